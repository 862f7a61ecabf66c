// The shortest decimal digits of a double: the digit string that reads back
// to the same value, with its decimal exponent. The JSON number text and the
// ZQL debug float form lay these digits out differently.
// Pure; safe from any thread.
#pragma once

#include <string>

namespace zorvanedb {

struct ShortestDigits {
  bool negative = false;  // the sign bit (set for -0.0 too)
  char digits[24] = {};   // without leading or trailing zeros; "0" for zero
  int count = 0;          // digits used
  int exponent = 0;       // value = d.ddd x 10^exponent
};

// For a finite value.
ShortestDigits shortest_digits(double value);

// Appends the digits in exponent form without the sign: the first digit, a
// point and the others when there are more, "e" and the exponent (no "+",
// no leading zeros): 1e16, 2.5e-7.
void append_exponent_form(std::string& out, const ShortestDigits& digits);

}  // namespace zorvanedb
