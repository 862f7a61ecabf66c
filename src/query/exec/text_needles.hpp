// A cheap first look at a stored payload text before a filter is tested
// on it: the byte strings every text that can pass the filter holds.
//
// TextNeedles(filter) takes the string conditions that must hold for the
// filter to pass: the filter itself when it is one such leaf, else the
// children of a top-level And (nested Ands depth-first). Per leaf:
//   - StartsWith P (P not empty): '"' P, the opening quote of the value;
//   - Contains P (P not empty): P;
//   - Eq on a string V: '"' V '"'.
// Other leaves (and an Or) give none. A string member's text in a stored
// text is its bytes between two quotes, and without a backslash anywhere in
// the text those bytes are exactly the decoded string: so when the text
// holds no backslash, a member passing such a leaf leaves its needle in the
// text (a duplicate key or a value of another member does no harm: the
// needle is only required, never enough).
//
// may_pass(text): false only when the text holds no backslash and misses
// some needle, and then PayloadFilter::matches_text(text) is false too (as
// is matches of the value the text parses to). True otherwise, with nothing
// decided: the filter must still be tested. Allocates nothing.
//
// Threading: built once, then only read; any number of threads may call
// may_pass.
//
// IntegerMemberTest(field, v): the same first look for "the member `field`
// is a number equal to the integer v" (v read as an Int, numbers compared
// by value). No digit of v is required (5 may be written 0.5e1 or
// 4.99999999999999999999, which reads as 5.0), so it looks at the member
// itself: may_pass(text) is false only when the text holds no backslash
// and every '"' field '"' in it that is followed by a colon (white space
// around it allowed) is followed by a value that cannot equal v: a string,
// true, false, null, an array, an object, or an integer of at most 18
// digits written without fraction or exponent, not "-0", whose value is not
// v. Without a backslash every quote of a valid text opens or closes a
// string, so the member's key is one of those places (a repeated key or a
// key of a nested object is only looked at too); none at all means the
// member is missing.
#pragma once

#include "filter/payload_filter.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb::zql {

class TextNeedles {
 public:
  explicit TextNeedles(const PayloadFilter& filter);

  bool empty() const { return needles_.empty(); }
  const std::vector<std::string>& needles() const { return needles_; }

  bool may_pass(std::string_view text) const {
    for (const std::string& needle : needles_) {
      if (!holds_or_escaped(text, needle)) return false;
    }
    return true;
  }

 private:
  // Whether `text` holds `needle` (not empty) or a backslash.
  static bool holds_or_escaped(std::string_view text, std::string_view needle);

  std::vector<std::string> needles_;
};

class IntegerMemberTest {
 public:
  IntegerMemberTest(std::string_view field, int64_t value);

  bool may_pass(std::string_view text) const;

 private:
  std::string key_;  // '"' field '"'
  int64_t value_;
};

}  // namespace zorvanedb::zql
