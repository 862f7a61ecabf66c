/*
 * Locates the members a filter names directly in stored JSON text and settles integer conditions
 * on them without building a JSON value. The key set is prepared once, so a lookup only sweeps the
 * bytes for quotes that begin a wanted key, remembers the colon behind each, and cuts out the
 * values at the end. Whatever the sweep cannot vouch for goes to the general member scan. The
 * resulting texts feed the verdict half, which parses plain integers and compares them leaf by
 * leaf. It reports no answer when the integers alone do not settle the filter. Both halves pair
 * texts with names by position, so the key list and the field list must be in the same order.
 */
#include "query/exec/flat_members.hpp"

#include "common/json_scan.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvanedb::zql {

namespace {

// Returns `end` when only white space is left, so callers check the bound before reading the byte.
const char* skip_space(const char* p, const char* end) {
  while (p < end && json_white_space(*p)) ++p;
  return p;
}

// As the filter compares: three-way without a branch on the values, and
// the IEEE total order key of a double (-0.0 below +0.0).
template <class T>
int three_way(const T& a, const T& b) {
  return static_cast<int>(b < a) - static_cast<int>(a < b);
}

int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<int64_t>(x);
  // Flipping all bits but the sign makes a larger negative magnitude sort lower: -0.0 is INT64_MIN
  // as bits and becomes -1, just below the 0 of +0.0.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

bool apply(RangeOp op, int c) {
  switch (op) {
    case RangeOp::Gt: return c > 0;
    case RangeOp::Gte: return c >= 0;
    case RangeOp::Lt: return c < 0;
    case RangeOp::Lte: return c <= 0;
  }
  return false;
}

// The exact comparison of the integer `v` with a number operand: integers
// by value, a float by the total order of doubles.
int compare_integer(int64_t v, const Json& operand) {
  // Unsigned is asked first because is_number_integer() also holds for unsigned values, and one
  // above INT64_MAX would be read as negative there.
  if (operand.is_number_unsigned()) {
    const uint64_t u = *operand.get_ptr<const Json::number_unsigned_t*>();
    // A negative `v` is below every unsigned operand; cast without this test, -1 would become
    // 2^64-1 and compare as the largest.
    return v < 0 ? -1 : three_way(static_cast<uint64_t>(v), u);
  }
  if (operand.is_number_integer()) return three_way(v, *operand.get_ptr<const Json::number_integer_t*>());
  // The conversion may round: 9007199254740993 becomes 9007199254740992.0 and so equals that float
  // operand.
  return three_way(total_order_key(static_cast<double>(v)),
                   total_order_key(*operand.get_ptr<const Json::number_float_t*>()));
}

}  // namespace

bool json_white_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::optional<int64_t> plain_integer_text(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  // Eighteen digits reach at most 999999999999999999, below INT64_MAX, so the accumulation below
  // cannot overflow. A lone "-" leaves no digits and is refused here too.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  int64_t magnitude = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
  }
  if (negative && magnitude == 0) return std::nullopt;  // "-0" reads as -0.0
  return negative ? -magnitude : magnitude;
}

bool FlatMembers::plain_key(std::string_view key) {
  if (key.empty()) return false;
  const char first = key.front();
  if (json_white_space(first) || first == ':' || first == ',' || first == ']' || first == '}') return false;
  for (const char c : key) {
    // Without the unsigned cast, bytes from 0x80 up (UTF-8) could be negative where char is
    // signed, and would be taken for control bytes.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

FlatMembers::FlatMembers(std::span<const std::string_view> keys) : keys_(keys.begin(), keys.end()) {
  // The cap also bounds the fixed `colons` array in find_flat, and plain keys are never empty, so
  // reading their first byte there is valid.
  plain_ = keys_.size() <= kMostKeys;
  for (const std::string_view key : keys_) plain_ = plain_ && plain_key(key);
  // A key of fewer than eight bytes and its closing quote, as a word read
  // from the text (in the machine's byte order), and the word's mask.
  masks_.assign(keys_.size(), 0);
  words_.assign(keys_.size(), 0);
  for (size_t k = 0; k < keys_.size(); ++k) {
    const std::string_view key = keys_[k];
    if (key.size() >= 8) continue;
    // For the key age the bytes are a, g, e, quote and four zeros, and the mask covers the first
    // four. A seven-byte key with its quote fills the word, hence the limit above.
    std::array<unsigned char, 8> bytes{}, mask{};
    for (size_t i = 0; i < key.size(); ++i) bytes[i] = static_cast<unsigned char>(key[i]);
    bytes[key.size()] = '"';
    for (size_t i = 0; i <= key.size(); ++i) mask[i] = 0xff;
    std::memcpy(&words_[k], bytes.data(), sizeof(uint64_t));
    std::memcpy(&masks_[k], mask.data(), sizeof(uint64_t));
  }
  // A key asked twice: the member scan gives its text to the first place only.
  repeated_.assign(keys_.size(), false);
  for (size_t k = 0; k < keys_.size(); ++k) {
    for (size_t j = 0; j < k; ++j) {
      if (keys_[j] == keys_[k]) repeated_[k] = true;
    }
  }
}

void FlatMembers::find(std::string_view text, std::span<std::string_view> values) const {
  if (plain_ && find_flat(text, values)) return;
  json_member_texts(text, keys_, values);
}

bool FlatMembers::find_flat(std::string_view text, std::span<std::string_view> values) const {
  const char* const begin = text.data();
  const size_t size = text.size();
  const char* const end = begin + size;
  const char* const first = skip_space(begin, end);
  if (first >= end || *first != '{') return false;
  // Per key, the colon after its last place as a key.
  std::array<const char*, kMostKeys> colons{};
  size_t braces = 0;
  // A quote at `at` followed by a key's first byte: the key when its other
  // bytes, the closing quote and (after white space) a colon follow.
  auto try_key = [&](size_t at, size_t k) {
    const std::string_view key = keys_[k];
    // The word covers the eight bytes after the quote, at + 1 to at + 8, so it is loaded only when
    // all of them lie in the text. Longer keys and places near the end are compared bytewise.
    if (at + 9 <= size && key.size() < 8) {
      // The key and its closing quote as one word.
      uint64_t word = 0;
      std::memcpy(&word, begin + at + 1, sizeof word);
      if ((word & masks_[k]) != words_[k]) return;
    } else if (at + key.size() + 2 > size || std::memcmp(begin + at + 1, key.data(), key.size()) != 0 ||
               begin[at + 1 + key.size()] != '"') {
      return;
    }
    const char* colon = skip_space(begin + at + 2 + key.size(), end);
    // In {"a":"b","b":1} the first "b" is followed by a comma and is ignored as a value; the
    // second has its colon and is kept. Places are tried in ascending order for each key, so a
    // later duplicate overwrites an earlier one.
    if (colon < end && *colon == ':') colons[k] = colon;
  };
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i brace = _mm_set1_epi8('{');
  const __m128i quote = _mm_set1_epi8('"');
  // Sixteen places a step; the second load reads one byte past the step's own.
  for (; at + 17 <= size; at += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + at));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(here, backslash)) != 0) return false;
    // A second '{' makes the text not flat.
    const uint32_t opens = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, brace)));
    if (opens != 0) {
      // Clearing the lowest set bit leaves something only when this step holds two or more braces.
      if (braces != 0 || (opens & (opens - 1)) != 0) return false;
      braces = 1;
    }
    const uint32_t quotes = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, quote)));
    if (quotes == 0) continue;
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + at + 1));
    for (size_t k = 0; k < keys_.size(); ++k) {
      if (repeated_[k]) continue;
      // Bit i of `next` describes the byte after bit i of `here`, so the intersection keeps just
      // the quotes directly followed by the key's first byte.
      uint32_t bits = quotes & static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(next, _mm_set1_epi8(keys_[k][0]))));
      for (; bits != 0; bits &= bits - 1) try_key(at + static_cast<size_t>(std::countr_zero(bits)), k);
    }
  }
#endif
  // Takes the bytes the wide steps left, or the whole text without SSE2; `at`, `braces` and
  // `colons` carry over.
  for (; at < size; ++at) {
    const char c = begin[at];
    if (c == '\\') return false;
    if (c == '{' && braces++ != 0) return false;
    if (c != '"' || at + 1 >= size) continue;
    for (size_t k = 0; k < keys_.size(); ++k) {
      if (!repeated_[k] && begin[at + 1] == keys_[k][0]) try_key(at, k);
    }
  }
  if (braces != 1) return false;
  for (size_t k = 0; k < keys_.size(); ++k) {
    values[k] = {};
    if (colons[k] == nullptr) continue;
    const char* value = skip_space(colons[k] + 1, end);
    const char* value_end = json_skip_value(value, end);
    // An unreadable value gives up the flat path, and find() then runs the general scan over the
    // same text.
    if (value_end == nullptr) return false;
    values[k] = std::string_view(value, static_cast<size_t>(value_end - value));
  }
  return true;
}

// The leaves keep pointers into `filter`, so it must outlive this object and its children must not
// move.
IntegerVerdict::IntegerVerdict(const PayloadFilter& filter, std::span<const std::string_view> fields) {
  std::vector<const PayloadFilter*> leaves;
  if (filter.kind == FilterKind::And) {
    for (const PayloadFilter& child : filter.children) leaves.push_back(&child);
  } else {
    leaves.push_back(&filter);
  }
  for (const PayloadFilter* leaf : leaves) {
    bool comparable = false;
    switch (leaf->kind) {
      case FilterKind::Range: comparable = leaf->range.kind == RangeValue::Kind::Number && leaf->range.number.is_number(); break;
      case FilterKind::Gt:
      case FilterKind::Gte:
      case FilterKind::Lt:
      case FilterKind::Lte: comparable = true; break;
      case FilterKind::Eq: comparable = leaf->value.is_number_integer(); break;
      default: break;
    }
    size_t field = 0;
    while (field < fields.size() && fields[field] != leaf->field) ++field;
    if (!comparable || field == fields.size()) {
      // One unfit leaf drops them all, since a true verdict from the remaining leaves would ignore
      // its condition. An Or lands here as a single leaf that is not comparable.
      leaves_.clear();
      return;
    }
    leaves_.push_back(Leaf{leaf, field});
  }
}

std::optional<bool> IntegerVerdict::leaf_verdict(const PayloadFilter& leaf, int64_t value) {
  switch (leaf.kind) {
    case FilterKind::Range: return apply(leaf.op, compare_integer(value, leaf.range.number));
    case FilterKind::Gt: return static_cast<double>(value) > leaf.bound;
    case FilterKind::Gte: return static_cast<double>(value) >= leaf.bound;
    case FilterKind::Lt: return static_cast<double>(value) < leaf.bound;
    case FilterKind::Lte: return static_cast<double>(value) <= leaf.bound;
    case FilterKind::Eq: return compare_integer(value, leaf.value) == 0;
    default: return std::nullopt;
  }
}

std::optional<bool> IntegerVerdict::verdict(std::span<const std::string_view> values) const {
  // Without this, an empty list would fall through the loop and report true.
  if (leaves_.empty()) return std::nullopt;
  bool decided = true;
  for (const Leaf& leaf : leaves_) {
    const std::optional<int64_t> value = plain_integer_text(values[leaf.field]);
    if (!value) {
      // The loop goes on because a later false leaf still settles an And. With a > 0 and b > 5,
      // the texts 1.5 and 3 give false, while 1.5 and 7 stay undecided. An absent member's empty
      // text is undecided as well.
      decided = false;
      continue;
    }
    const std::optional<bool> holds = leaf_verdict(*leaf.filter, *value);
    if (!holds) {
      decided = false;
    } else if (!*holds) {
      return false;
    }
  }
  if (decided) return true;
  return std::nullopt;
}

}  // namespace zorvanedb::zql
