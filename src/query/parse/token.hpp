// Tokens of ZQL: the 70 kinds in their fixed order, the token value and its
// diagnostic rendering, which every parse message shows for a token.
//
// Contract
// - TokenKind numbers are part of the language's visible vocabulary: the
//   kind names below are what messages print ("Expected RParen, got Eof").
// - A Token is a kind plus, for seven kinds, a payload: Ident, DollarOp and
//   StringLit a text; IntLit a signed 64-bit integer; FloatLit a finite
//   double; BoolLit a boolean. Tokens carry no position.
// - Equality: same kind and, for payload kinds, equal payloads (texts byte
//   for byte, integers exactly, floats by numeric value, booleans exactly).
// - Rendering: a kind without payload renders as its name; with payload as
//   Name(payload): texts quoted by append_quoted_text, integers in decimal,
//   floats in the debug float form, booleans as true/false.
// Threading: plain values; rendering is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvanedb::zql {

enum class TokenKind : uint8_t {
  // Reserved words, each produced by its name in any letter case.
  Match = 0, With, Where, Return, Limit, And, Or, Find, Search, Vector, Top, Expand, Rank,
  Outgoing, Incoming, Both, Matches, Order, By, Asc, Desc, Offset, Not, Distinct, As,
  Optional, Count, Sum, Avg, Min, Max, Collect, Explain, Analyze, Create, Set, Delete,
  Detach,  // 37
  // Words and literals.
  Ident = 38, DollarOp, IntLit, FloatLit, StringLit, BoolLit, Null,  // 44
  // Punctuation and operators.
  LParen = 45, RParen, LBracket, RBracket, LBrace, RBrace, Colon, Dot, DotDot, Comma, Arrow,
  LeftArrow, Dash, Pipe, Star, Plus, Slash, Is, Eq, Ne, Gte, Lte, Gt, Lt,
  Eof = 69,
};

inline constexpr size_t kTokenKindCount = 70;

// The kind's name as messages print it ("Match", "LBracket", "Eof").
std::string_view token_kind_name(TokenKind kind);

class Token {
 public:
  Token() : kind_(TokenKind::Eof) {}
  explicit Token(TokenKind kind) : kind_(kind) {}  // a kind without payload
  // Ident, DollarOp or StringLit with its text.
  Token(TokenKind kind, std::string_view text) : kind_(kind), text_(text) {}
  Token(TokenKind kind, std::string&& text) : kind_(kind), text_(std::move(text)) {}

  static Token ident(std::string text) { return Token(TokenKind::Ident, std::move(text)); }
  static Token dollar(std::string text) { return Token(TokenKind::DollarOp, std::move(text)); }
  static Token string_lit(std::string text) { return Token(TokenKind::StringLit, std::move(text)); }
  static Token int_lit(int64_t value) {
    Token t(TokenKind::IntLit);
    t.int_ = value;
    return t;
  }
  static Token float_lit(double value) {
    Token t(TokenKind::FloatLit);
    t.float_ = value;
    return t;
  }
  static Token bool_lit(bool value) {
    Token t(TokenKind::BoolLit);
    t.bool_ = value;
    return t;
  }

  TokenKind kind() const { return kind_; }
  bool is(TokenKind kind) const { return kind_ == kind; }
  // Payload accessors; each is meaningful only for its kind.
  const std::string& text() const { return text_; }  // Ident, DollarOp, StringLit
  int64_t int_value() const { return int_; }          // IntLit
  double float_value() const { return float_; }       // FloatLit
  bool bool_value() const { return bool_; }           // BoolLit

  friend bool operator==(const Token& a, const Token& b);

 private:
  TokenKind kind_;
  union {
    int64_t int_ = 0;
    double float_;
    bool bool_;
  };
  std::string text_;
};

// Appends the diagnostic rendering of a token: Match, Ident("name"),
// IntLit(-7), FloatLit(1e16), StringLit("a\n"), BoolLit(true).
void append_token(std::string& out, const Token& token);
std::string render_token(const Token& token);

}  // namespace zorvanedb::zql
