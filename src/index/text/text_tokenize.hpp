// Lower-casing and tokenisation of the text index.
//
// lower_text maps a UTF-8 text to Unicode lower case character by character
// with the full mappings (one character may become several) and the
// final-sigma rule, from the pinned tables of text_lower_table.hpp; for every
// assigned code point it agrees with the interpreter's str.lower() of the
// same Unicode version. Bytes that are not valid UTF-8 pass through unchanged.
//
// tokenize_text lower-cases a text and splits it into terms: runs of ASCII
// letters and digits are words; characters of the kana (U+3040-U+30FF), CJK
// ideograph (U+3400-U+9FFF) and Hangul syllable (U+AC00-U+D7AF) ranges form
// runs that cjk_run_terms turns into overlapping pairs (a run of one yields
// itself); every other character separates and yields nothing.
//
// Pure functions over their arguments; safe from any thread; never throw
// except std::bad_alloc.
#pragma once

#include "common/utf8.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb {

std::string lower_text(std::string_view text);

std::vector<std::string> tokenize_text(std::string_view text);

// Appends the terms of a CJK run to `out` and empties the run.
void cjk_run_terms(std::vector<char32_t>& run, std::vector<std::string>& out);

// The Unicode version the lower-casing tables were generated from.
const char* text_unicode_version();

}  // namespace zorvanedb
