// Tokens of ZQL: the 70 kinds in their fixed order, the token value and its
// diagnostic rendering, which every parse message shows for a token.
//
// Contract
// - TokenKind numbers are part of the language's visible vocabulary: the
//   kind names below are what messages print ("Expected RParen, got Eof").
// - A Token is a kind plus, for seven kinds, a payload: Ident, DollarOp and
//   StringLit a text; IntLit a signed 64-bit integer; FloatLit a finite
//   double; BoolLit a boolean. Tokens carry no position. A token owns its
//   text (held inline when short).
// - Equality: same kind and, for payload kinds, equal payloads (texts byte
//   for byte, integers exactly, floats by numeric value, booleans exactly).
// - Rendering: a kind without payload renders as its name; with payload as
//   Name(payload): texts quoted by append_quoted_text, integers in decimal,
//   floats in the debug float form, booleans as true/false.
// Threading: plain values; rendering is pure.
#pragma once

#include <cstdint>
#include <cstring>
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
  Token(TokenKind kind, std::string_view text) : kind_(kind) { set_text(text); }

  static Token ident(std::string_view text) { return Token(TokenKind::Ident, text); }
  static Token dollar(std::string_view text) { return Token(TokenKind::DollarOp, text); }
  static Token string_lit(std::string_view text) { return Token(TokenKind::StringLit, text); }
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

  Token(const Token& other) : kind_(other.kind_) { copy_payload(other); }
  Token(Token&& other) noexcept : size_(other.size_), kind_(other.kind_), heap_(other.heap_) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.heap_ = false;
    other.size_ = 0;
  }
  Token& operator=(const Token& other) {
    if (this != &other) {
      release();
      kind_ = other.kind_;
      copy_payload(other);
    }
    return *this;
  }
  Token& operator=(Token&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      size_ = other.size_;
      kind_ = other.kind_;
      heap_ = other.heap_;
      other.heap_ = false;
      other.size_ = 0;
    }
    return *this;
  }
  ~Token() { release(); }

  TokenKind kind() const { return kind_; }
  bool is(TokenKind kind) const { return kind_ == kind; }
  // Payload accessors; each is meaningful only for its kind (text() is
  // empty for a kind without text).
  std::string_view text() const { return {heap_ ? heap_text_ : bytes_, size_}; }  // Ident, DollarOp, StringLit
  int64_t int_value() const { return int_; }                                      // IntLit
  double float_value() const { return float_; }                                   // FloatLit
  bool bool_value() const { return bool_; }                                       // BoolLit

  friend bool operator==(const Token& a, const Token& b);

 private:
  // Texts up to this length are held in the token itself. The token is 24
  // bytes: a long statement's token list is the largest block of a parse.
  static constexpr size_t kInlineText = 16;

  void set_text(std::string_view text) {
    size_ = static_cast<uint32_t>(text.size());
    if (text.size() <= kInlineText) {
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      return;
    }
    heap_text_ = new char[text.size()];
    std::memcpy(heap_text_, text.data(), text.size());
    heap_ = true;
  }
  void copy_payload(const Token& other) {
    if (other.size_ == 0 || !other.heap_) {
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      size_ = other.size_;
      heap_ = false;
    } else {
      set_text(other.text());
    }
  }
  void release() {
    if (heap_) delete[] heap_text_;
    heap_ = false;
    size_ = 0;
  }

  union {
    int64_t int_ = 0;
    double float_;
    bool bool_;
    char* heap_text_;  // when heap_
    char bytes_[kInlineText];
  };
  uint32_t size_ = 0;  // text length
  TokenKind kind_;
  bool heap_ = false;
};

// Appends the diagnostic rendering of a token: Match, Ident("name"),
// IntLit(-7), FloatLit(1e16), StringLit("a\n"), BoolLit(true).
void append_token(std::string& out, const Token& token);
std::string render_token(const Token& token);

}  // namespace zorvanedb::zql
