#include "common/json_scan.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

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

// A string from its opening quote; leaves p after the closing quote.
bool scan_string(const Byte*& p, const Byte* end) {
  ++p;
  while (p < end) {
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

bool scan_number(const Byte*& p, const Byte* end) {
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
    ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
  }
  bool exponent = false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    exponent = true;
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

}  // namespace

bool json_quick_accept(std::string_view text, size_t max_depth) {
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
      in_object[depth++] = object;
      ++p;
      skip_space();
      if (p < end && *p == (object ? '}' : ']')) {
        ++p;
        --depth;
        goto after_value;
      }
      if (object) goto key;
      goto value;
    }
    case '"':
      if (!scan_string(p, end)) return false;
      goto after_value;
    case 't':
      if (!scan_literal(p, end, "true")) return false;
      goto after_value;
    case 'f':
      if (!scan_literal(p, end, "false")) return false;
      goto after_value;
    case 'n':
      if (!scan_literal(p, end, "null")) return false;
      goto after_value;
    default:
      if (*p != '-' && !is_digit(*p)) return false;
      if (!scan_number(p, end)) return false;
      goto after_value;
  }

key:
  if (p == end || *p != '"' || !scan_string(p, end)) return false;
  skip_space();
  if (p == end || *p != ':') return false;
  ++p;
  goto value;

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
    goto after_value;
  }
  return false;
}

}  // namespace zorvanedb
