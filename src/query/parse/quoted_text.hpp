// The one quoted-text form of ZQL's diagnostic and structural texts: token
// renderings (Ident("a b")), payload-filter renderings and predicate and
// expression renderings.
//
// Form: a double quote, the characters, a double quote. Inside, '"' and
// '\' are preceded by a backslash; TAB, CR, LF and NUL are written \t, \r,
// \n and \0; every other code point of the escape classes
// (escape_class_table.hpp: Grapheme_Extend, Cc, Cf, Cs, Co, Cn, Zl, Zp and
// Zs except the ASCII space) is written \u{h} with h in lower-case
// hexadecimal without leading zeros; everything else (the single quote,
// letters beyond ASCII, CJK text) stands for itself. A byte sequence that
// is not UTF-8 is written as U+FFFD.
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zorvanedb::zql {

void append_quoted_text(std::string& out, std::string_view text);

// Whether a code point takes the \u{h} form.
bool escaped_in_quoted_text(char32_t cp);

}  // namespace zorvanedb::zql
