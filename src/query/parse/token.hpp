// Tokens of ZQL: the 70 kinds in their fixed order, the token value and its
// diagnostic rendering, which every parse message shows for a token.
//
// Contract
// - TokenKind numbers are part of the language's visible vocabulary: the
//   kind names below are what messages print ("Expected RParen, got Eof").
// - A Token is a kind plus, for seven kinds, a payload: Ident, DollarOp and
//   StringLit a text; IntLit a signed 64-bit integer; FloatLit a finite
//   double; BoolLit a boolean. Tokens carry no position. A token owns its
//   text (held in the token's 16 bytes when short).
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
  Token() : Token(TokenKind::Eof) {}
  explicit Token(TokenKind kind) {  // a kind without payload
    std::memset(raw_, 0, sizeof raw_);
    raw_[kKindAt] = static_cast<unsigned char>(kind);
  }
  // Ident, DollarOp or StringLit with its text.
  Token(TokenKind kind, std::string_view text) : Token(kind) { set_text(text); }

  static Token ident(std::string_view text) { return Token(TokenKind::Ident, text); }
  static Token dollar(std::string_view text) { return Token(TokenKind::DollarOp, text); }
  static Token string_lit(std::string_view text) { return Token(TokenKind::StringLit, text); }
  static Token int_lit(int64_t value) {
    Token t(TokenKind::IntLit);
    t.store(value);
    return t;
  }
  static Token float_lit(double value) {
    Token t(TokenKind::FloatLit);
    t.store(value);
    return t;
  }
  static Token bool_lit(bool value) {
    Token t(TokenKind::BoolLit);
    t.store(value);
    return t;
  }

  Token(const Token& other) { copy_from(other); }
  Token(Token&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[kTagAt] = 0;  // the text, if on the heap, is ours now
  }
  Token& operator=(const Token& other) {
    if (this != &other) {
      release();
      copy_from(other);
    }
    return *this;
  }
  Token& operator=(Token&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.raw_[kTagAt] = 0;
    }
    return *this;
  }
  ~Token() { release(); }

  TokenKind kind() const { return static_cast<TokenKind>(raw_[kKindAt]); }
  bool is(TokenKind kind) const { return this->kind() == kind; }
  // Payload accessors; each is meaningful only for its kind (text() is
  // empty for a kind without text).
  std::string_view text() const {  // Ident, DollarOp, StringLit
    if (raw_[kTagAt] != kHeapTag) return {reinterpret_cast<const char*>(raw_ + kInlineAt), raw_[kTagAt]};
    return {load<const char*>(), load_size()};
  }
  int64_t int_value() const { return load<int64_t>(); }  // IntLit
  double float_value() const { return load<double>(); }  // FloatLit
  bool bool_value() const { return load<bool>(); }       // BoolLit

  friend bool operator==(const Token& a, const Token& b);

 private:
  // Layout of the 16 bytes: the kind at 0; at 1 the inline text's length,
  // or kHeapTag when the text is on the heap; an inline text from 2 (up to
  // 14 bytes); a heap text's length at 4 and its pointer at 8; a number or
  // boolean at 8. Small tokens matter: a long statement's token list is the
  // largest block of its parse.
  static constexpr size_t kKindAt = 0;
  static constexpr size_t kTagAt = 1;
  static constexpr size_t kInlineAt = 2;
  static constexpr size_t kInlineText = 14;
  static constexpr size_t kSizeAt = 4;
  static constexpr size_t kPayloadAt = 8;
  static constexpr unsigned char kHeapTag = 0xff;

  template <class T>
  void store(T value) {
    std::memcpy(raw_ + kPayloadAt, &value, sizeof value);
  }
  template <class T>
  T load() const {
    T value;
    std::memcpy(&value, raw_ + kPayloadAt, sizeof value);
    return value;
  }
  size_t load_size() const {
    uint32_t size = 0;
    std::memcpy(&size, raw_ + kSizeAt, sizeof size);
    return size;
  }
  void set_text(std::string_view text) {
    if (text.size() <= kInlineText) {
      if (!text.empty()) std::memcpy(raw_ + kInlineAt, text.data(), text.size());
      raw_[kTagAt] = static_cast<unsigned char>(text.size());
      return;
    }
    char* heap = new char[text.size()];
    std::memcpy(heap, text.data(), text.size());
    const auto size = static_cast<uint32_t>(text.size());
    std::memcpy(raw_ + kSizeAt, &size, sizeof size);
    store<const char*>(heap);
    raw_[kTagAt] = kHeapTag;
  }
  void copy_from(const Token& other) {
    if (other.raw_[kTagAt] != kHeapTag) {
      std::memcpy(raw_, other.raw_, sizeof raw_);
      return;
    }
    std::memset(raw_, 0, sizeof raw_);
    raw_[kKindAt] = other.raw_[kKindAt];
    set_text(other.text());
  }
  void release() {
    if (raw_[kTagAt] == kHeapTag) delete[] load<const char*>();
    raw_[kTagAt] = 0;
  }

  alignas(8) unsigned char raw_[16];
};

// Appends the diagnostic rendering of a token: Match, Ident("name"),
// IntLit(-7), FloatLit(1e16), StringLit("a\n"), BoolLit(true).
void append_token(std::string& out, const Token& token);
std::string render_token(const Token& token);

}  // namespace zorvanedb::zql
