/*
 * Lower-cases text and splits it into index terms. Lower-casing maps characters one by one through
 * tables, except capital sigma, whose form depends on its neighbours, and passes malformed bytes
 * through unchanged. Tokenizing works on the lowered text: ASCII letters and digits gather into
 * words, characters of three CJK ranges gather into runs that become overlapping pairs, and any
 * other character ends both. Pure ASCII input takes a shorter path with the same result.
 */
#include "index/text/text_tokenize.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/utf8.hpp"
#include "index/text/text_lower_table.hpp"

namespace zorvanedb {
namespace {

using namespace text_tables;

// A byte that does not start a valid UTF-8 sequence decodes to this tag plus
// the byte and is written back unchanged.
constexpr char32_t kRawByteTag = 0x80000000u;
constexpr char32_t kCapitalSigma = 0x3A3;

// Needs ranges sorted by `first` that do not overlap: the search finds the first range starting
// above cp, so only the one before it can contain cp. With ranges 10-20 and 30-40, cp 25 stops at
// the second and fails the check against 20.
bool in_ranges(const CodeRange* ranges, size_t count, char32_t cp) {
  const CodeRange* end = ranges + count;
  const CodeRange* it =
      std::upper_bound(ranges, end, cp, [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges && cp <= (it - 1)->last;
}

// Decodes one character at s[i] and advances i; a malformed sequence
// consumes one byte and yields kRawByteTag | byte.
char32_t decode_one(std::string_view s, size_t& i) {
  const size_t at = i;
  const char32_t cp = decode_utf8(s, i);
  return cp == kInvalidUtf8 ? (kRawByteTag | static_cast<unsigned char>(s[at])) : cp;
}

void append_char(std::string& out, char32_t cp) {
  // The tag is bit 31, above any Unicode code point, so one test tells raw bytes from characters.
  if (cp & kRawByteTag) {
    out.push_back(static_cast<char>(cp & 0xFF));
  } else {
    append_utf8(out, cp);
  }
}

bool is_ignorable(char32_t cp) {
  return !(cp & kRawByteTag) && in_ranges(kCaseIgnorable, kCaseIgnorableCount, cp);
}
bool is_cased(char32_t cp) { return !(cp & kRawByteTag) && in_ranges(kCasedOnly, kCasedOnlyCount, cp); }

// The final-sigma context: a cased letter before (skipping case-ignorable
// characters) and none after.
bool final_sigma(const std::vector<char32_t>& cps, size_t i) {
  size_t j = i;
  while (j > 0 && is_ignorable(cps[j - 1])) --j;
  // A sigma with no cased letter before it, such as one standing alone, is not final.
  if (j == 0 || !is_cased(cps[j - 1])) return false;
  size_t k = i + 1;
  while (k < cps.size() && is_ignorable(cps[k])) ++k;
  // The end of the text counts as having no letter after, so a sigma that closes the last word is
  // final.
  return k == cps.size() || !is_cased(cps[k]);
}

void append_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    return;
  }
  if (cp & kRawByteTag) {
    append_char(out, cp);
    return;
  }
  // This search needs kSingleLower sorted by `from`; kMultiLower below is scanned in full and
  // needs no order.
  const LowerPair* end = kSingleLower + kSingleLowerCount;
  const LowerPair* it =
      std::lower_bound(kSingleLower, end, cp, [](const LowerPair& p, char32_t v) { return p.from < v; });
  if (it != end && it->from == cp) {
    append_utf8(out, it->to);
    return;
  }
  for (size_t m = 0; m < kMultiLowerCount; ++m) {
    if (kMultiLower[m].from != cp) continue;
    for (char32_t to : kMultiLower[m].to) {
      // Zero entries are skipped, so a mapping may fill only part of its array.
      if (to != 0) append_utf8(out, to);
    }
    return;
  }
  append_utf8(out, cp);
}

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool all_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

const char* text_unicode_version() { return kUnicodeVersion; }

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (all_ascii(text)) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  // The whole text is decoded up front because final_sigma() looks both ways from a character.
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (size_t i = 0; i < text.size();) cps.push_back(decode_one(text, i));
  for (size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == kCapitalSigma) {
      append_utf8(out, final_sigma(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      append_lower(out, cps[i]);
    }
  }
  return out;
}

// Turns a run into terms and empties it for the next one: a single character becomes one term,
// while three characters ABC become AB and BC.
void cjk_run_terms(std::vector<char32_t>& run, std::vector<std::string>& out) {
  if (run.size() == 1) {
    std::string term;
    append_utf8(term, run[0]);
    out.push_back(std::move(term));
  } else {
    for (size_t i = 0; i + 1 < run.size(); ++i) {
      std::string term;
      append_utf8(term, run[i]);
      append_utf8(term, run[i + 1]);
      out.push_back(std::move(term));
    }
  }
  run.clear();
}

std::vector<std::string> tokenize_text(std::string_view text) {
  std::vector<std::string> out;
  if (all_ascii(text)) {
    // Fast path: the lower-casing of ASCII stays ASCII and no CJK run forms.
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      while (p < end && !is_ascii_alnum(static_cast<unsigned char>(*p))) ++p;
      const char* start = p;
      while (p < end && is_ascii_alnum(static_cast<unsigned char>(*p))) ++p;
      if (p == start) break;
      std::string& word = out.emplace_back(start, p);
      for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
    }
    return out;
  }
  const std::string lowered = lower_text(text);
  std::string word;
  // `word` and `run` are never both pending: starting one flushes the other, which keeps the terms
  // in text order.
  std::vector<char32_t> run;
  for (size_t i = 0; i < lowered.size();) {
    const char32_t c = decode_one(lowered, i);
    if (c < 0x80 && is_ascii_alnum(c)) {
      if (!run.empty()) cjk_run_terms(run, out);
      word.push_back(static_cast<char>(c));
    } else if (is_cjk(c)) {
      if (!word.empty()) out.push_back(std::exchange(word, {}));
      run.push_back(c);
    } else {
      // Letters outside ASCII and the CJK ranges land here too, so "café" with a precomposed last
      // letter yields "caf".
      if (!word.empty()) out.push_back(std::exchange(word, {}));
      if (!run.empty()) cjk_run_terms(run, out);
    }
  }
  // The text may end inside a term, with no separator to flush it.
  if (!word.empty()) out.push_back(std::move(word));
  if (!run.empty()) cjk_run_terms(run, out);
  return out;
}

}  // namespace zorvanedb
