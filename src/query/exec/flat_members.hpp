// The members a filter reads, found and compared straight on a stored text
// in its commonest shape: a flat object.
//
// FlatMembers(keys): find(text, values) gives exactly what
// json_member_texts(text, keys, values) gives (values[i] the text of the
// last top-level member keys[i], empty when absent). A text is flat when
// its first byte after white space is '{', it holds no backslash and that
// '{' is its only one: no escape, so every quote opens or closes a string,
// and no other object, so every key in it is a top-level key. A plain key
// (not empty, no quote, backslash or control byte, not starting with white
// space or one of ":,]}") then is found by its bytes: '"' key '"' in a flat
// text is that string (the bytes between a closing quote and the next
// opening one start with white space or one of ":,]}"), and a string
// followed by white space and a colon is a key. The last such place wins,
// and its value is read as the cursor reads it (json_skip_value). Any other
// text, or a key that is not plain, takes json_member_texts itself. A key
// asked twice gets its text at its first place only, as there. The
// text must be one json_parse accepts, as every stored payload is.
//
// IntegerVerdict(filter, fields): for a filter that is one leaf, or an And
// of leaves, each an integer-comparable condition (a Range on a number,
// Gt, Gte, Lt, Lte, or Eq on an integer) on one of `fields`:
// verdict(values) (values[i] the member text of fields[i], as
// json_member_texts gives it) tells PayloadFilter::matches_member_texts's
// verdict when it can be told from the plain integer texts alone: a leaf
// whose member text is an integer without sign or fraction or exponent of
// at most 18 digits, or with a minus sign and not zero (json_number_of reads
// it as that integer; "-0" reads as a float and is left undecided), is
// compared exactly as the filter compares that integer (integers exactly,
// against a float operand by the total order of doubles); the filter is
// false when one such leaf is false, true when every leaf is such and true,
// and undecided otherwise (nothing: the caller asks the filter). Other
// filters are never decided.
//
// Both allocate nothing per text. Threading: built once, then only read.
//
// plain_integer_text(text): the integer a member text is when
// json_number_of reads it as an integer of at most 18 digits (no sign or a
// minus, no leading zero, no fraction or exponent, not "-0", which reads as
// a float); nothing otherwise. json_white_space(c): whether c is JSON white
// space.
#pragma once

#include "filter/payload_filter.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorvanedb::zql {

bool json_white_space(char c);

std::optional<int64_t> plain_integer_text(std::string_view text);

class FlatMembers {
 public:
  // The most keys found by their bytes; more take json_member_texts.
  static constexpr size_t kMostKeys = 8;

  // `keys` are viewed: their bytes must outlive this.
  explicit FlatMembers(std::span<const std::string_view> keys);

  void find(std::string_view text, std::span<std::string_view> values) const;

  // Whether `key` is found by its bytes in a flat text (see above).
  static bool plain_key(std::string_view key);

 private:
  // find() of a flat text; false when the text is not flat (values then
  // unspecified).
  bool find_flat(std::string_view text, std::span<std::string_view> values) const;

  std::vector<std::string_view> keys_;
  // Per key: whether an earlier key is the same (its text then stays empty).
  std::vector<bool> repeated_;
  // Per key of fewer than eight bytes: its bytes and closing quote as a
  // word, and the mask of those bytes in a word read from the text.
  std::vector<uint64_t> words_;
  std::vector<uint64_t> masks_;
  bool plain_ = false;
};

class IntegerVerdict {
 public:
  IntegerVerdict(const PayloadFilter& filter, std::span<const std::string_view> fields);

  bool applies() const { return !leaves_.empty(); }

  std::optional<bool> verdict(std::span<const std::string_view> values) const;

 private:
  struct Leaf {
    const PayloadFilter* filter = nullptr;
    size_t field = 0;
  };
  static std::optional<bool> leaf_verdict(const PayloadFilter& leaf, int64_t value);

  std::vector<Leaf> leaves_;
};

}  // namespace zorvanedb::zql
