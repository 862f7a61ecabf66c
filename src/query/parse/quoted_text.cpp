/*
 * Writes text between double quotes, escaping what would be invisible or ambiguous. The loop
 * alternates between copying a run of plain ASCII in one append and decoding the single code point
 * that ended the run.
 */
#include "query/parse/quoted_text.hpp"

#include "common/utf8.hpp"
#include "query/parse/escape_class_table.hpp"

#include <algorithm>
#include <charconv>

namespace zorvanedb::zql {

// ASCII is answered without the table. Above it, upper_bound finds the first range starting beyond
// cp, so only the range before it can contain cp; this needs ranges sorted by first and not
// overlapping.
bool escaped_in_quoted_text(char32_t cp) {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
  using escape_tables::EscapeRange;
  const EscapeRange* end = escape_tables::kEscaped + escape_tables::kEscapedCount;
  const EscapeRange* it = std::upper_bound(escape_tables::kEscaped, end, cp,
                                           [](char32_t v, const EscapeRange& r) { return v < r.first; });
  return it != escape_tables::kEscaped && cp <= (it - 1)->last;
}

void append_quoted_text(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Runs of printable ASCII other than '"' and '\' are copied whole.
    size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const size_t start = i;
    const char32_t cp = decode_utf8(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      case kInvalidUtf8: append_utf8(out, 0xFFFD); continue;
      default: break;
    }
    if (escaped_in_quoted_text(cp)) {
      char buf[8];
      const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(cp), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out.push_back('}');
    } else {
      out.append(text.data() + start, i - start);
    }
  }
  out.push_back('"');
}

}  // namespace zorvanedb::zql
