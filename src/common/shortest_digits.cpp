/*
 * Takes a double apart into sign, decimal digits and exponent by formatting it with std::to_chars
 * and reading that text back, and writes such parts out again in exponent form.
 */
#include "common/shortest_digits.hpp"

#include <charconv>

namespace zorvanedb {

ShortestDigits shortest_digits(double value) {
  // The scientific form "d.ddde±xx" carries the shortest digits.
  ShortestDigits out;
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;  // the exponent's sign, always present
  // from_chars accepts no leading plus, so the sign is read and stepped over first: -2.5e-07 gives
  // negative, digits 25, count 2 and exponent -7.
  std::from_chars(p, res.ptr, out.exponent);
  if (exp_negative) out.exponent = -out.exponent;
  return out;
}

void append_exponent_form(std::string& out, const ShortestDigits& d) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
  }
  out.push_back('e');
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, d.exponent);
  out.append(buf, r.ptr);
}

}  // namespace zorvanedb
