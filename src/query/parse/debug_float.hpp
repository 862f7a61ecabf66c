// The debug float form of ZQL texts: FloatLit(...) tokens, Float(...)
// literals, vectors and counts of 32-bit options in statement texts, and the
// Gt/Gte/Lt/Lte operands of filter renderings. (JSON numbers use the
// system's JSON number text, format_f64 of common/json.hpp, instead.)
//
// Form: the shortest digits that read back to the same double. A value of
// magnitude at least 1e16, or non-zero and below 1e-4, is written in
// exponent form (1e16, 1.5e-5, -2.5e20: a point only when there is more
// than one digit, no "+", no leading zeros); every other value positionally
// with at least one digit after the point (30.0, 0.0001, -0.0). NaN is
// "NaN", the infinities "inf" and "-inf".
// Pure; safe from any thread.
#pragma once

#include <string>

namespace zorvanedb::zql {

void append_debug_f64(std::string& out, double value);
std::string debug_f64(double value);

}  // namespace zorvanedb::zql
