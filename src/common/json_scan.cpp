#include "common/json_scan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace zorvanedb {
namespace {

using Byte = unsigned char;

// Deepest nesting the scan tracks itself; deeper texts go to the full parser.
constexpr size_t kTrackedDepth = 256;
// A number with no exponent and at most this many characters is finite as a
// double whatever its digits (the largest double has 309 integer digits).
constexpr ptrdiff_t kSurelyFiniteChars = 300;

bool is_space(Byte c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(Byte c) { return c >= '0' && c <= '9'; }
bool is_hex(Byte c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(Byte c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool in(Byte c, Byte lo, Byte hi) { return c >= lo && c <= hi; }

// One UTF-8 sequence starting at the lead byte *p (not ASCII), RFC 3629.
bool utf8_sequence(const Byte*& p, const Byte* end) {
  const Byte c = *p;
  const ptrdiff_t left = end - p;
  auto cont = [&](ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
  if (in(c, 0xC2, 0xDF)) {
    if (left < 2 || !cont(1)) return false;
    p += 2;
  } else if (c == 0xE0) {
    if (left < 3 || !in(p[1], 0xA0, 0xBF) || !cont(2)) return false;
    p += 3;
  } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
    if (left < 3 || !cont(1) || !cont(2)) return false;
    p += 3;
  } else if (c == 0xED) {
    if (left < 3 || !in(p[1], 0x80, 0x9F) || !cont(2)) return false;
    p += 3;
  } else if (c == 0xF0) {
    if (left < 4 || !in(p[1], 0x90, 0xBF) || !cont(2) || !cont(3)) return false;
    p += 4;
  } else if (in(c, 0xF1, 0xF3)) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
    p += 4;
  } else if (c == 0xF4) {
    if (left < 4 || !in(p[1], 0x80, 0x8F) || !cont(2) || !cont(3)) return false;
    p += 4;
  } else {
    return false;
  }
  return true;
}

// A string from its opening quote; leaves p after the closing quote and
// tells whether the string holds an escape.
bool scan_string(const Byte*& p, const Byte* end, bool& escaped) {
  ++p;
  while (p < end) {
#if defined(__SSE2__)
    // Sixteen plain ASCII bytes at a time (no quote, backslash or control).
    while (end - p >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
          // Signed compare: bytes 0x80 and up and controls below 0x20 both
          // fall under 0x20.
          _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)));
      const int hits = _mm_movemask_epi8(special);
      if (hits == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(static_cast<unsigned>(hits));
      break;
    }
    if (p >= end) return false;
#endif
    const Byte c = *p;
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c < 0x80 && c != '\\') {
      ++p;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      if (end - p < 2) return false;
      switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p += 2;
          continue;
        case 'u': {
          if (end - p < 6) return false;
          int unit = 0;
          for (int i = 2; i < 6; ++i) {
            if (!is_hex(p[i])) return false;
            unit = unit * 16 + hex_value(p[i]);
          }
          // Surrogate pairs are left to the full parser.
          if (unit >= 0xD800 && unit <= 0xDFFF) return false;
          p += 6;
          continue;
        }
        default:
          return false;
      }
    }
    if (!utf8_sequence(p, end)) return false;
  }
  return false;
}

bool scan_number(const Byte*& p, const Byte* end, bool& integral) {
  const Byte* start = p;
  if (*p == '-') ++p;
  if (p == end) return false;
  if (*p == '0') {
    ++p;
  } else if (in(*p, '1', '9')) {
    while (p < end && is_digit(*p)) ++p;
  } else {
    return false;
  }
  if (p < end && *p == '.') {
    integral = false;
    ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
  }
  bool exponent = false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    exponent = true;
    integral = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
  }
  if (exponent || p - start > kSurelyFiniteChars) {
    // The parser refuses a number that is not a finite double; an underflow
    // (which it accepts as 0) is left to it as well.
    double value;
    const auto r = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p), value);
    if (r.ec != std::errc() || r.ptr != reinterpret_cast<const char*>(p)) return false;
  }
  return true;
}

bool scan_literal(const Byte*& p, const Byte* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (p[i] != static_cast<Byte>(word[i])) return false;
  }
  p += word.size();
  return true;
}

// The sink of a scan that only checks.
struct NoSink {
  static constexpr bool kBuilds = false;
  bool open(bool) { return true; }
  void close(bool) {}
  bool key(const Byte*, const Byte*, bool) { return true; }
  bool string(const Byte*, const Byte*, bool) { return true; }
  bool number(const Byte*, const Byte*, bool) { return true; }
  bool literal(Byte) { return true; }
};

// The one pass over a text: strict syntax, nesting within `max_depth`,
// events to `sink` (a sink that refuses an event ends the scan with false).
template <class Sink>
bool scan_text(std::string_view text, size_t max_depth, Sink& sink) {
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  bool in_object[kTrackedDepth];
  size_t depth = 0;
  const size_t limit = max_depth < kTrackedDepth ? max_depth : kTrackedDepth;
  auto skip_space = [&] {
    while (p < end && is_space(*p)) ++p;
  };

value:
  skip_space();
  if (p == end) return false;
  switch (*p) {
    case '{':
    case '[': {
      if (depth >= limit) return false;
      const bool object = *p == '{';
      if (!sink.open(object)) return false;
      in_object[depth++] = object;
      ++p;
      skip_space();
      if (p < end && *p == (object ? '}' : ']')) {
        ++p;
        --depth;
        sink.close(object);
        goto after_value;
      }
      if (object) goto key;
      goto value;
    }
    case '"': {
      const Byte* start = p;
      bool escaped = false;
      if (!scan_string(p, end, escaped)) return false;
      if (!sink.string(start + 1, p - 1, escaped)) return false;
      goto after_value;
    }
    case 't':
      if (!scan_literal(p, end, "true") || !sink.literal('t')) return false;
      goto after_value;
    case 'f':
      if (!scan_literal(p, end, "false") || !sink.literal('f')) return false;
      goto after_value;
    case 'n':
      if (!scan_literal(p, end, "null") || !sink.literal('n')) return false;
      goto after_value;
    default: {
      if (*p != '-' && !is_digit(*p)) return false;
      const Byte* start = p;
      bool integral = true;
      if (!scan_number(p, end, integral)) return false;
      if (!sink.number(start, p, integral)) return false;
      goto after_value;
    }
  }

key: {
  if (p == end || *p != '"') return false;
  const Byte* start = p;
  bool escaped = false;
  if (!scan_string(p, end, escaped) || !sink.key(start + 1, p - 1, escaped)) return false;
  skip_space();
  if (p == end || *p != ':') return false;
  ++p;
  goto value;
}

after_value:
  skip_space();
  if (depth == 0) return p == end;
  if (p == end) return false;
  if (*p == ',') {
    ++p;
    if (!in_object[depth - 1]) goto value;
    skip_space();
    goto key;
  }
  if (*p == (in_object[depth - 1] ? '}' : ']')) {
    ++p;
    --depth;
    sink.close(in_object[depth]);
    goto after_value;
  }
  return false;
}

// Decodes the inside of a string the scan accepted (escapes valid, no
// surrogate escapes) and appends it to `out`.
void unescape_append(const Byte* p, const Byte* end, std::string& out) {
  while (p < end) {
    const Byte* run = p;
    while (p < end && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    const Byte c = p[1];
    p += 2;
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) unit = unit * 16 + static_cast<unsigned>(hex_value(p[i]));
        p += 4;
        if (unit < 0x80) {
          out.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
          out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
          out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
        break;
      }
      default: out.push_back(static_cast<char>(c)); break;  // '"', '\\', '/'
    }
  }
}

std::string string_of(const Byte* p, const Byte* end, bool escaped) {
  if (!escaped) return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
  std::string out;
  out.reserve(static_cast<size_t>(end - p));
  unescape_append(p, end, out);
  return out;
}

// A number as the full parser reads it: an integer of the unsigned kind, a
// negative one of the signed kind ("-0" the float -0.0), one too wide for
// 64 bits and every fraction or exponent a double (correctly rounded).
bool number_of(const char* p, const char* end, bool integral, Json& out) {
  if (integral) {
    const bool negative = *p == '-';
    const char* digits = negative ? p + 1 : p;
    uint64_t magnitude = 0;
    const auto r = std::from_chars(digits, end, magnitude);
    if (r.ec == std::errc() && r.ptr == end) {
      if (!negative) {
        out = Json(static_cast<Json::number_unsigned_t>(magnitude));
        return true;
      }
      if (magnitude == 0) {
        out = Json(-0.0);
        return true;
      }
      if (magnitude <= uint64_t{1} << 63) {
        out = Json(static_cast<Json::number_integer_t>(0 - magnitude));
        return true;
      }
    } else if (r.ec != std::errc::result_out_of_range) {
      return false;
    }
    // Too wide for its integer kind: read as a double.
  }
  double value = 0;
  const auto r = std::from_chars(p, end, value);
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(value)) return false;
  out = Json(value);
  return true;
}

// The sink of json_read_fast: builds the value as the full parser would.
// The members and elements of the open containers wait on two stacks and
// move into their container when it closes: every object and array is
// allocated once, at its final size.
class BuildSink {
 public:
  using Member = std::pair<std::string, Json>;

  BuildSink(Json& root, std::vector<Member>& members, std::vector<Json>& elements)
      : root_(root), members_(members), elements_(elements) {}

  bool open(bool object) {
    // The container's place in its parent is taken now (the parent's key
    // is at hand only here) and filled when it closes.
    place(Json());
    frames_.push_back({object, object ? members_.size() : elements_.size()});
    return true;
  }
  void close(bool object) {
    const size_t start = frames_.back().start;
    frames_.pop_back();
    Json container;
    if (object) {
      container = Json::object();
      auto& obj = container.get_ref<Json::object_t&>();
      obj.reserve(members_.size() - start);
      for (size_t i = start; i < members_.size(); ++i) {
        obj.append_unordered(std::move(members_[i].first), std::move(members_[i].second));
      }
      members_.resize(start);
      obj.settle();
    } else {
      container = Json::array();
      auto& arr = container.get_ref<Json::array_t&>();
      arr.reserve(elements_.size() - start);
      for (size_t i = start; i < elements_.size(); ++i) arr.push_back(std::move(elements_[i]));
      elements_.resize(start);
    }
    // Its place is the last one its parent took.
    if (frames_.empty()) {
      root_ = std::move(container);
    } else if (frames_.back().object) {
      members_.back().second = std::move(container);
    } else {
      elements_.back() = std::move(container);
    }
  }
  bool key(const Byte* p, const Byte* end, bool escaped) {
    key_ = string_of(p, end, escaped);
    return true;
  }
  bool string(const Byte* p, const Byte* end, bool escaped) {
    place(Json(string_of(p, end, escaped)));
    return true;
  }
  bool number(const Byte* p, const Byte* end, bool integral) {
    Json value;
    if (!number_of(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end), integral, value)) {
      return false;
    }
    place(std::move(value));
    return true;
  }
  bool literal(Byte first) {
    place(first == 'n' ? Json(nullptr) : Json(first == 't'));
    return true;
  }

 private:
  struct Frame {
    bool object;
    size_t start;
  };

  void place(Json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
    } else if (frames_.back().object) {
      members_.emplace_back(std::move(key_), std::move(v));
    } else {
      elements_.push_back(std::move(v));
    }
  }

  Json& root_;
  std::vector<Member>& members_;
  std::vector<Json>& elements_;
  std::vector<Frame> frames_;
  std::string key_;
};

}  // namespace

bool json_quick_accept(std::string_view text, size_t max_depth) {
  NoSink sink;
  return scan_text(text, max_depth, sink);
}

std::optional<Json> json_read_fast(std::string_view text, size_t max_depth) {
  // The waiting stacks are kept by the thread between reads (bounded).
  constexpr size_t kKeepSlots = 4096;
  thread_local std::vector<BuildSink::Member> members;
  thread_local std::vector<Json> elements;
  std::optional<Json> out(std::in_place);
  bool ok = false;
  {
    BuildSink sink(*out, members, elements);
    ok = scan_text(text, max_depth, sink);
  }
  members.clear();
  elements.clear();
  if (members.capacity() > kKeepSlots) std::vector<BuildSink::Member>().swap(members);
  if (elements.capacity() > kKeepSlots) std::vector<Json>().swap(elements);
  if (!ok) return std::nullopt;
  return out;
}

Json json_read_stored(std::string_view text, size_t max_depth, bool* ok) {
  if (std::optional<Json> fast = json_read_fast(text, max_depth)) {
    if (ok) *ok = true;
    return std::move(*fast);
  }
  JsonParseResult parsed = json_parse(text, max_depth);
  if (ok) *ok = parsed.status == JsonParseStatus::Ok;
  return std::move(parsed.value);
}

bool json_number_of(std::string_view text, Json& out) {
  if (text.empty()) return false;
  const char* p = text.data();
  const char* end = p + text.size();
  bool integral = true;
  for (const char* q = p; q < end; ++q) {
    if (*q == '.' || *q == 'e' || *q == 'E') integral = false;
  }
  return number_of(p, end, integral, out);
}

bool json_decode_string(std::string_view raw, std::string& out) {
  out.clear();
  const Byte* p = reinterpret_cast<const Byte*>(raw.data());
  const Byte* const end = p + raw.size();
  if (std::memchr(p, '\\', raw.size()) == nullptr) {
    out.assign(raw);
    return true;
  }
  // Checked as a whole string first: the decoder trusts what the scan
  // accepted (surrogate escapes are left to the full parser).
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted.push_back('"');
  quoted.append(raw);
  quoted.push_back('"');
  const Byte* q = reinterpret_cast<const Byte*>(quoted.data());
  bool escaped = false;
  if (scan_string(q, q + quoted.size(), escaped) && q == reinterpret_cast<const Byte*>(quoted.data()) + quoted.size()) {
    unescape_append(p, end, out);
    return true;
  }
  JsonParseResult parsed = json_parse(quoted);
  if (parsed.status != JsonParseStatus::Ok || !parsed.value.is_string()) return false;
  out = std::move(parsed.value.get_ref<std::string&>());
  return true;
}

namespace {

// The closing quote of a string whose inside starts at p (or nullptr).
const char* string_end(const char* p, const char* end) {
  while (p < end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))));
      if (hits == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(static_cast<unsigned>(hits));
      break;
    }
    if (p >= end) return nullptr;
#endif
    const char c = *p;
    if (c == '"') return p;
    p += c == '\\' ? 2 : 1;
  }
  return nullptr;
}

const char* skip_space(const char* p, const char* end) {
  while (p < end && is_space(static_cast<Byte>(*p))) ++p;
  return p;
}

}  // namespace

const char* json_skip_value(const char* p, const char* end) {
  p = skip_space(p, end);
  if (p >= end) return nullptr;
  const char c = *p;
  if (c == '"') {
    const char* close = string_end(p + 1, end);
    return close ? close + 1 : nullptr;
  }
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (p < end) {
      const char d = *p;
      if (d == '"') {
        const char* close = string_end(p + 1, end);
        if (!close) return nullptr;
        p = close + 1;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return nullptr;
  }
  // A number or literal: up to the next delimiter.
  while (p < end && *p != ',' && *p != '}' && *p != ']' && !is_space(static_cast<Byte>(*p))) ++p;
  return p;
}

JsonMemberCursor::JsonMemberCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
  p_ = skip_space(p_, end_);
  object_ = p_ < end_ && *p_ == '{';
  if (object_) ++p_;
}

bool JsonMemberCursor::next(JsonMember& member) {
  if (!object_ || failed_) return false;
  p_ = skip_space(p_, end_);
  if (p_ < end_ && *p_ == ',') p_ = skip_space(p_ + 1, end_);
  if (p_ >= end_ || *p_ == '}') {
    failed_ = p_ >= end_;
    p_ = end_;
    return false;
  }
  if (*p_ != '"') {
    failed_ = true;
    return false;
  }
  const char* key = p_ + 1;
  const char* close = string_end(key, end_);
  if (!close) {
    failed_ = true;
    return false;
  }
  member.key = std::string_view(key, static_cast<size_t>(close - key));
  member.key_escaped = std::memchr(key, '\\', member.key.size()) != nullptr;
  p_ = skip_space(close + 1, end_);
  if (p_ >= end_ || *p_ != ':') {
    failed_ = true;
    return false;
  }
  const char* value = skip_space(p_ + 1, end_);
  const char* value_end = json_skip_value(value, end_);
  if (!value_end) {
    failed_ = true;
    return false;
  }
  member.value = std::string_view(value, static_cast<size_t>(value_end - value));
  p_ = value_end;
  return true;
}

std::optional<std::string_view> json_member_text(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  JsonMemberCursor cursor(text);
  JsonMember m;
  std::string decoded;
  while (cursor.next(m)) {
    if (m.key_escaped) {
      if (json_decode_string(m.key, decoded) && decoded == key) found = m.value;
    } else if (m.key == key) {
      found = m.value;
    }
  }
  return found;
}

namespace {

#if defined(__SSE2__)
// Bit masks of 32 bytes: bit i stands for byte i.
struct BlockMasks {
  uint32_t quote = 0;
  uint32_t backslash = 0;
  uint32_t open = 0;   // '{' or '['
  uint32_t close = 0;  // '}' or ']'
  uint32_t colon = 0;
};

uint32_t byte_mask(__m128i lo, __m128i hi, char c) {
  const __m128i v = _mm_set1_epi8(c);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, v))) |
         (static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, v))) << 16);
}

[[gnu::always_inline]] inline BlockMasks block_masks(const char* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  // '[' and '{' differ only in the bit 0x20, and so do ']' and '}'.
  const __m128i bit = _mm_set1_epi8(0x20);
  const __m128i lo_folded = _mm_or_si128(lo, bit);
  const __m128i hi_folded = _mm_or_si128(hi, bit);
  BlockMasks m;
  m.quote = byte_mask(lo, hi, '"');
  m.backslash = byte_mask(lo, hi, '\\');
  m.open = byte_mask(lo_folded, hi_folded, '{');
  m.close = byte_mask(lo_folded, hi_folded, '}');
  m.colon = byte_mask(lo, hi, ':');
  return m;
}

// Bit i of the result: the XOR of bits 0..i of x.
uint32_t prefix_xor(uint32_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  return x;
}

// The member of a text without a backslash whose colon (at the top level)
// is at `at`: its key is the string just before the colon, which holds no
// quote (there is no escape), so it opens at the quote before its closing
// one. A wanted key's value is the value after the colon (json_skip_value,
// as the cursor reads it). False when the bytes before the colon are no
// string or the value does not end within the text.
[[gnu::always_inline]] inline bool read_top_member(const char* begin, const char* end, const char* at, std::span<const std::string_view> keys,
                     uint64_t lengths, std::span<std::string_view> values) {
  const char* e = at;
  while (e > begin && is_space(static_cast<Byte>(e[-1]))) --e;
  if (e - begin < 2 || e[-1] != '"') return false;
  const char* const close = e - 1;
  const char* open = close - 1;
  while (open >= begin && *open != '"') --open;
  if (open < begin) return false;
  const std::string_view key(open + 1, static_cast<size_t>(close - open - 1));
  if ((lengths >> std::min<size_t>(key.size(), 63) & 1) == 0) return true;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() == key.size() && (key.empty() || keys[i][0] == key[0]) &&
        std::memcmp(keys[i].data(), key.data(), key.size()) == 0) {
      const char* b = skip_space(at + 1, end);
      const char* value_end = json_skip_value(b, end);
      if (value_end == nullptr) return false;
      values[i] = std::string_view(b, static_cast<size_t>(value_end - b));
      return true;
    }
  }
  return true;
}

// json_member_texts for a text without a backslash. With no escape every
// quote opens or closes a string, so the bytes inside strings follow from
// the quotes alone (a running XOR of them), and the walk visits only the
// brackets and colons outside strings: a colon at the top level ends a
// member's key (read_top_member), and the brackets keep the depth (a block
// without any leaves it, so its colons are visited alone). For a valid text
// the values are the bytes the cursor gives. False, with `values` in an
// unspecified state, when the text holds a backslash or a member does not
// read as above: the caller then walks with the cursor.
bool member_texts_unescaped(std::string_view text, std::span<const std::string_view> keys,
                            std::span<std::string_view> values) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = skip_space(begin, end);
  if (p >= end || *p != '{') return true;
  int64_t depth = 0;
  uint32_t in_string = 0;  // all ones when the previous block ended inside a string
  // Bit n: some key asked is n bytes long (bit 63: 63 or more); most
  // members are told apart by their key's length alone.
  uint64_t lengths = 0;
  for (const std::string_view k : keys) lengths |= uint64_t{1} << std::min<size_t>(k.size(), 63);
  for (const char* block = p; block < end; block += 32) {
    BlockMasks m;
    if (end - block >= 32) {
      m = block_masks(block);
    } else {
      char tail[32] = {};
      std::memcpy(tail, block, static_cast<size_t>(end - block));
      m = block_masks(tail);
    }
    if (m.backslash != 0) return false;
    // Set from an opening quote up to (not including) its closing quote.
    const uint32_t inside = prefix_xor(m.quote) ^ in_string;
    in_string = (inside >> 31) != 0 ? ~uint32_t{0} : 0;
    const uint32_t brackets = (m.open | m.close) & ~inside;
    const uint32_t colons = m.colon & ~inside;
    if (brackets == 0) {
      if (depth != 1) continue;
      for (uint32_t bits = colons; bits != 0; bits &= bits - 1) {
        if (!read_top_member(begin, end, block + __builtin_ctz(bits), keys, lengths, values)) return false;
      }
      continue;
    }
    for (uint32_t bits = brackets | colons; bits != 0; bits &= bits - 1) {
      const uint32_t at_bit = bits & (0u - bits);
      if ((brackets & at_bit) != 0) {
        depth += (m.open & at_bit) != 0 ? 1 : -1;
        if (depth == 0) return true;
      } else if (depth == 1) {
        if (!read_top_member(begin, end, block + __builtin_ctz(bits), keys, lengths, values)) return false;
      }
    }
  }
  return true;
}
#endif

}  // namespace

void json_member_texts(std::string_view text, std::span<const std::string_view> keys,
                       std::span<std::string_view> values) {
  for (size_t i = 0; i < keys.size(); ++i) values[i] = {};
#if defined(__SSE2__)
  if (member_texts_unescaped(text, keys, values)) return;
  for (size_t i = 0; i < keys.size(); ++i) values[i] = {};
#endif
  JsonMemberCursor cursor(text);
  JsonMember m;
  std::string decoded;
  while (cursor.next(m)) {
    std::string_view key = m.key;
    if (m.key_escaped) {
      if (!json_decode_string(m.key, decoded)) continue;
      key = decoded;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        values[i] = m.value;
        break;
      }
    }
  }
}

}  // namespace zorvanedb
