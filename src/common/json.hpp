// The JSON value of ZorvaneDB and the helpers that pin down its behaviour.
//
// `Json` is the only name the rest of the code uses for a JSON value; this
// header is the only place that names the underlying library, so the value
// type can be replaced later.
//
// Properties the system relies on:
// - objects iterate their keys in ascending byte order of the UTF-8 text;
//   they are flat sorted arrays (FlatObject): a member's address changes
//   when another member is added or removed;
// - numbers keep their kind: unsigned 64-bit (0 and above), signed 64-bit
//   (negative values only) and finite 64-bit float;
// - every JSON text the system writes (payloads in the log and sidecars,
//   reports, EXPLAIN output) comes from `json_dump`, whose number format is
//   fixed: integers in plain decimal, floats in the shortest form that reads
//   back to the same double, integral floats keeping ".0", and an exponent
//   form ("1e16", "1e-7", "1.5e300") outside [1e-5, 1e16);
// - nesting is limited to kMaxJsonDepth levels, checked without recursion.
//
// Threading: all functions are pure; Json values follow the usual rules of
// standard containers.
#pragma once

#include "common/flat_object.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvanedb {

using Json = nlohmann::basic_json<FlatObject>;

// Deepest nesting of arrays and objects accepted anywhere (128 levels nested
// are accepted, 129 are not). A scalar has depth 0, [] and [1] have depth 1.
inline constexpr size_t kMaxJsonDepth = 128;

// Depth of a value (number of nested arrays/objects), computed iteratively.
size_t json_depth(const Json& value);
// json_depth(value) > kMaxJsonDepth, found without recursion or allocation
// (the walk stops at the first level past the limit).
bool json_too_deep(const Json& value);

// Kind-sensitive equality: 1, 1.0 and true are three different values;
// unsigned and signed integers of the same value are equal (a signed integer
// is only used for negative values); floats compare by value.
bool json_strict_equal(const Json& a, const Json& b);

// The compact JSON text of a value (no spaces), numbers formatted as above,
// strings escaped minimally: '"', '\\' and control characters (\b \f \n \r \t,
// other controls as \u00XX); everything else, non-ASCII included, as is.
std::string json_dump(const Json& value);
void json_dump_append(std::string& out, const Json& value);

// The text of one finite double in the system's number format. A NaN or an
// infinity, which no JSON value holds, is written as "null".
std::string format_f64(double value);
void format_f64_append(std::string& out, double value);

enum class JsonParseStatus { Ok, Syntax, TooDeep };

struct JsonParseResult {
  JsonParseStatus status = JsonParseStatus::Ok;
  Json value;           // set when status == Ok
  std::string message;  // parser's description when status != Ok
};

// Parses exactly one JSON value (surrounding white space allowed). Nesting
// deeper than max_depth is refused with TooDeep before the value is built,
// and no input can overflow the stack (an 8 MiB "[[[[..." text included).
// Integers keep their kind; an integer too large for 64 bits becomes a float,
// and "-0" becomes the float -0.0 (a signed integer is always negative).
// A later duplicate key replaces an earlier one. A NUL byte anywhere, a byte
// order mark, comments and trailing non-white-space text are syntax errors.
JsonParseResult json_parse(std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace zorvanedb
