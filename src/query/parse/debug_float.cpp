/*
 * Takes the value's shortest digits and decimal exponent and places the point by comparing that
 * exponent with the digit count. Text is appended, so what out already holds is kept.
 */
#include "query/parse/debug_float.hpp"

#include "common/shortest_digits.hpp"

#include <cmath>

namespace zorvanedb::zql {

void append_debug_f64(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  const ShortestDigits d = shortest_digits(value);
  if (d.negative) out.push_back('-');
  const char* digits = d.digits;
  const int n = d.count;
  const int exp = d.exponent;

  const bool zero = n == 1 && digits[0] == '0';
  // Zero skips the range test and gets fixed text, after its sign was written: -0.0.
  if (!zero && (exp >= 16 || exp < -4)) {
    append_exponent_form(out, d);
    return;
  }
  if (zero) {
    out += "0.0";
  } else if (exp < 0) {
    out += "0.";
    // Digits 15 with exponent -4 need three zeros: 0.00015.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, static_cast<size_t>(n));
  } else if (n <= exp + 1) {
    out.append(digits, static_cast<size_t>(n));
    // Digit 3 with exponent 1 needs one: 30.0.
    out.append(static_cast<size_t>(exp + 1 - n), '0');
    out += ".0";
  } else {
    out.append(digits, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits + exp + 1, static_cast<size_t>(n - exp - 1));
  }
}

std::string debug_f64(double value) {
  std::string out;
  append_debug_f64(out, value);
  return out;
}

}  // namespace zorvanedb::zql
