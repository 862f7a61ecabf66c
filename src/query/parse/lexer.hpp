// The ZQL lexer: statement text (UTF-8) to tokens.
//
// Contract
// - tokenize_zql returns the token list, whose last element is always Eof,
//   or the first failure's message (English, no position); tokens read
//   before a failure are discarded.
// - Reserved words match ASCII case-insensitively and are reserved
//   everywhere; identifiers keep their case. White space is every Unicode
//   White_Space code point. "--" starts a comment (to the next line feed)
//   only when white space or the end of the text follows it; otherwise each
//   dash lexes on its own.
// - A minus sign directly before a digit belongs to the number literal.
// - Text that is not UTF-8 fails at the first bad sequence with
//   "Unexpected character: '\u{fffd}'" (the replacement character itself),
//   inside string literals and comments too.
// Pure; safe from any thread; only std::bad_alloc is thrown.
#pragma once

#include "query/parse/parse_result.hpp"
#include "query/parse/token.hpp"

#include <string_view>
#include <vector>

namespace zorvanedb::zql {

ParseResult<std::vector<Token>> tokenize_zql(std::string_view text);

}  // namespace zorvanedb::zql
