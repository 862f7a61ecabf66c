// Parser: the token cursor every ZQL parser reads through (token list,
// current position, shared nesting counter) and its reading operations.
//
// Contract
// - The current token is tokens[pos], or Eof when pos is at or past the
//   end; looking past the end is never an error by itself.
// - Every consuming operation moves pos forward by exactly one token, also
//   when it then fails; only check() and current() look without consuming.
// - Failures are thrown as ParseFailure with the message texts below; a
//   token in a message is its diagnostic rendering.
// - depth is the nesting counter shared by conditions, document filters,
//   JSON arrays, NOT, parenthesised expressions and coalesce; a NestingGuard
//   raises it for the extent of one construct and refuses a level above
//   kMaxNesting.
// Threading: one Parser per parse, used by one thread.
#pragma once

#include "query/parse/parse_result.hpp"
#include "query/parse/token.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb::zql {

inline constexpr uint64_t kMaxNesting = 128;

class Parser {
 public:
  explicit Parser(std::vector<Token> token_list) : tokens(std::move(token_list)) {}

  std::vector<Token> tokens;  // the lexer's output, ending with Eof
  uint64_t pos = 0;
  uint64_t depth = 0;

  const Token& current() const { return pos < tokens.size() ? tokens[pos] : eof_token(); }
  // The token `ahead` places after the current one (Eof past the end).
  const Token& peek(uint64_t ahead) const {
    return pos + ahead < tokens.size() ? tokens[pos + ahead] : eof_token();
  }
  bool at(TokenKind kind) const { return current().kind() == kind; }

  // Whether the current token equals `expected` (kind and payload).
  bool check(const Token& expected) const { return current() == expected; }
  // The current token, consumed.
  const Token& advance() {
    const Token& t = current();
    ++pos;
    return t;
  }
  // Consumes the current token; fails "Expected {}, got {}" unless it
  // equals `expected`.
  void expect(const Token& expected);
  void expect(TokenKind kind) { expect(Token(kind)); }
  // Consumes an Ident (its text) or RANK ("rank"); else "Expected
  // identifier, got {}".
  std::string identifier();
  // Consumes an Ident equal to `word` ignoring ASCII case; else
  // "Expected {word}, got {}".
  void expect_word(std::string_view word);
  // Consumes a non-negative IntLit; else "Expected positive integer, got {}".
  uint64_t expect_count();
  // Consumes an IntLit or FloatLit within the finite 32-bit range, rounded
  // to the nearest float; "Expected finite number, got {}" for another
  // token, "参数必须是有限 f32 数值 (Parameter must be finite f32)" out of range.
  float expect_finite_f32();
  // Consumes an Ident or StringLit (its text) or RANK ("rank"); else
  // "Expected field name, got {}".
  std::string field_name();

  // Whether the current token is an Ident equal to `word` ignoring ASCII
  // case (nothing consumed).
  bool at_word(std::string_view word) const;

 private:
  static const Token& eof_token();
};

// Raises the nesting counter for one construct; fails with `message` when
// the level would pass kMaxNesting (the counter is left unchanged then).
class NestingGuard {
 public:
  NestingGuard(Parser& parser, std::string_view message) : parser_(parser) {
    if (parser_.depth >= kMaxNesting) fail(std::string(message));
    ++parser_.depth;
  }
  ~NestingGuard() { --parser_.depth; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  Parser& parser_;
};

// "Expected {}, got {}" with the renderings of the two tokens.
[[noreturn]] void fail_expected(const Token& expected, const Token& found);
// `prefix` followed by the rendering of `token`.
[[noreturn]] void fail_with_token(std::string_view prefix, const Token& token);

// ASCII case-insensitive equality of two texts of the same length.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace zorvanedb::zql
