#include "query/exec/text_needles.hpp"

#include "query/exec/flat_members.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvanedb::zql {

namespace {

// The needle of a leaf, or nothing (see the header).
void add_needle(const PayloadFilter& leaf, std::vector<std::string>& out) {
  switch (leaf.kind) {
    case FilterKind::StartsWith:
      if (!leaf.text.empty()) out.push_back('"' + leaf.text);
      return;
    case FilterKind::Contains:
      if (!leaf.text.empty()) out.push_back(leaf.text);
      return;
    case FilterKind::Eq:
      if (leaf.value.is_string()) out.push_back('"' + leaf.value.get_ref<const std::string&>() + '"');
      return;
    default:
      return;
  }
}

void collect(const PayloadFilter& filter, std::vector<std::string>& out) {
  if (filter.kind == FilterKind::And) {
    for (const PayloadFilter& child : filter.children) collect(child, out);
    return;
  }
  add_needle(filter, out);
}

}  // namespace

TextNeedles::TextNeedles(const PayloadFilter& filter) { collect(filter, needles_); }

bool TextNeedles::holds_or_escaped(std::string_view text, std::string_view needle) {
  const char* const begin = text.data();
  const size_t size = text.size();
  const size_t n = needle.size();
  if (n > size) return std::memchr(begin, '\\', size) != nullptr;
  size_t at = 0;
#if defined(__SSE2__)
  // Sixteen starting places a step: the bytes that equal the needle's first
  // byte and are followed by its second, each then compared whole; the
  // second load reads one byte past the step's own.
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i second = _mm_set1_epi8(n > 1 ? needle[1] : needle[0]);
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; at + 17 <= size; at += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + at));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(here, backslash)) != 0) return true;
    __m128i hit = _mm_cmpeq_epi8(here, first);
    if (n > 1) {
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + at + 1));
      hit = _mm_and_si128(hit, _mm_cmpeq_epi8(next, second));
    }
    for (uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(hit)); bits != 0; bits &= bits - 1) {
      const size_t place = at + static_cast<size_t>(__builtin_ctz(bits));
      if (place + n <= size && std::memcmp(begin + place, needle.data(), n) == 0) return true;
    }
  }
#endif
  for (; at < size; ++at) {
    if (begin[at] == '\\') return true;
    if (begin[at] == needle[0] && at + n <= size && std::memcmp(begin + at, needle.data(), n) == 0) return true;
  }
  return false;
}

IntegerMemberTest::IntegerMemberTest(std::string_view field, int64_t value)
    : key_('"' + std::string(field) + '"'), value_(value) {}

namespace {

// Whether the value text starting at `at` (after a key's colon) cannot be a
// number equal to `value`; false when undecided.
bool rules_out(std::string_view text, size_t at, int64_t value) {
  if (at >= text.size()) return false;
  const char c = text[at];
  if (c == '"' || c == 't' || c == 'f' || c == 'n' || c == '[' || c == '{') return true;
  size_t end = c == '-' ? at + 1 : at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E')) return false;
  const std::optional<int64_t> number = plain_integer_text(text.substr(at, end - at));
  return number && *number != value;
}

}  // namespace

bool IntegerMemberTest::may_pass(std::string_view text) const {
  if (std::memchr(text.data(), '\\', text.size()) != nullptr) return true;
  for (size_t at = text.find(key_); at != std::string_view::npos; at = text.find(key_, at + 1)) {
    size_t i = at + key_.size();
    while (i < text.size() && json_white_space(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;  // a string value, not a key
    ++i;
    while (i < text.size() && json_white_space(text[i])) ++i;
    if (!rules_out(text, i, value_)) return true;
  }
  return false;
}

}  // namespace zorvanedb::zql
