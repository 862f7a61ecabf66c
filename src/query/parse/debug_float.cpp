#include "query/parse/debug_float.hpp"

#include <charconv>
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
  // The shortest digits and their exponent, from the scientific form
  // "d.ddde±xx": value = d.ddd × 10^exp.
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;  // sign
  int exp = 0;
  std::from_chars(p, res.ptr, exp);
  if (exp_negative) exp = -exp;

  const bool zero = n == 1 && digits[0] == '0';
  if (!zero && (exp >= 16 || exp < -4)) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    out.push_back('e');
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, exp);
    out.append(buf, r.ptr);
    return;
  }
  if (zero) {
    out += "0.0";
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, static_cast<size_t>(n));
  } else if (n <= exp + 1) {
    out.append(digits, static_cast<size_t>(n));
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
