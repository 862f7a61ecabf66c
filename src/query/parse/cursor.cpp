/*
 * Reads ZQL tokens one at a time and turns mismatches into thrown failures. The reading methods
 * take a token with advance() before testing it, so a caller choosing between alternatives has to
 * look first, for example with at_word(), which leaves the position alone.
 */
#include "query/parse/cursor.hpp"

#include <cmath>

namespace zorvanedb::zql {

// One shared token that lives until the program ends, so the references that current() and peek()
// give past the end of the list stay valid.
const Token& Parser::eof_token() {
  static const Token eof(TokenKind::Eof);
  return eof;
}

void fail_expected(const Token& expected, const Token& found) {
  std::string message = "Expected ";
  append_token(message, expected);
  message += ", got ";
  append_token(message, found);
  fail(std::move(message));
}

void fail_with_token(std::string_view prefix, const Token& token) {
  std::string message(prefix);
  append_token(message, token);
  fail(std::move(message));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Only the ASCII capitals are folded, as 'R' (82) to 'r' (114); bytes of multi-byte characters
    // must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

void Parser::expect(const Token& expected) {
  const Token& found = advance();
  if (!(found == expected)) fail_expected(expected, found);
}

std::string Parser::identifier() {
  const Token& t = advance();
  if (t.is(TokenKind::Ident)) return std::string(t.text());
  // RANK is a token kind of its own, not an Ident, so it needs this case to serve as a name; the
  // result is lower case.
  if (t.is(TokenKind::Rank)) return "rank";
  fail_with_token("Expected identifier, got ", t);
}

void Parser::expect_word(std::string_view word) {
  const Token& t = advance();
  if (t.is(TokenKind::Ident) && equals_ignoring_ascii_case(t.text(), word)) return;
  std::string message = "Expected ";
  message += word;
  message += ", got ";
  append_token(message, t);
  fail(std::move(message));
}

uint64_t Parser::expect_count() {
  const Token& t = advance();
  // The sign is tested before the cast, which would turn -1 into 2^64 - 1; zero passes.
  if (t.is(TokenKind::IntLit) && t.int_value() >= 0) return static_cast<uint64_t>(t.int_value());
  fail_with_token("Expected positive integer, got ", t);
}

float Parser::expect_finite_f32() {
  const Token& t = advance();
  double value = 0;
  if (t.is(TokenKind::IntLit)) {
    value = static_cast<double>(t.int_value());
  } else if (t.is(TokenKind::FloatLit)) {
    value = t.float_value();
  } else {
    fail_with_token("Expected finite number, got ", t);
  }
  // The bound is the largest finite float, tested while the value is still a double, so the
  // narrowing cast below never meets a value out of range.
  if (!std::isfinite(value) || std::fabs(value) > 3.4028234663852886e38) {
    fail("参数必须是有限 f32 数值 (Parameter must be finite f32)");
  }
  return static_cast<float>(value);
}

std::optional<double> literal_number(const Token& token) {
  // Integers beyond 2^53 can lose their last digit here: 9007199254740993 becomes
  // 9007199254740992.
  if (token.is(TokenKind::IntLit)) return static_cast<double>(token.int_value());
  if (token.is(TokenKind::FloatLit)) return token.float_value();
  return std::nullopt;
}

double Parser::number() {
  const Token& t = advance();
  if (std::optional<double> value = literal_number(t)) return *value;
  fail_with_token("Expected number, got ", t);
}

std::string Parser::field_name() {
  const Token& t = advance();
  if (t.is(TokenKind::Ident) || t.is(TokenKind::StringLit)) return std::string(t.text());
  if (t.is(TokenKind::Rank)) return "rank";
  fail_with_token("Expected field name, got ", t);
}

bool Parser::at_word(std::string_view word) const {
  const Token& t = current();
  return t.is(TokenKind::Ident) && equals_ignoring_ascii_case(t.text(), word);
}

}  // namespace zorvanedb::zql
