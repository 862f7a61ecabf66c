/*
 * Turns text into tokens in one forward pass. The run loop skips white space, picks a branch by
 * the next byte, and lets that branch or a helper consume the token and move the shared position
 * i_ past it. Words are scanned first and only then looked up in keyword tables chosen by length.
 * Any error leaves the loop as a ParseFailure, which tokenize_zql turns into the result's message,
 * so a partial token list never gets out.
 */
#include "query/parse/lexer.hpp"

#include "common/utf8.hpp"

#include <charconv>
#include <cstdint>
#include <string>

namespace zorvanedb::zql {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }
// The range from tab to carriage return is bytes 9 to 13, so it also takes in line feed, vertical
// tab and form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode White_Space beyond ASCII.
bool is_wide_space(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// ASCII case-insensitive comparison of a word with an upper-case keyword.
bool word_is(std::string_view word, std::string_view upper) {
  // Compares upper.size() characters without checking the word's length: the caller must pass a
  // word of exactly that length. A longer word would match on its prefix, and a shorter one would
  // be read past its end.
  for (size_t i = 0; i < upper.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper[i]) return false;
  }
  return true;
}

// One reserved word in upper case, the form word_is compares against, and the token kind it
// yields.
struct Keyword {
  std::string_view upper;
  TokenKind kind;
};

// The reserved words by length (2 to 8 characters). TRUE, FALSE and NULL
// are literals; IS is an operator.
constexpr Keyword kLen2[] = {{"OR", TokenKind::Or}, {"BY", TokenKind::By}, {"AS", TokenKind::As}, {"IS", TokenKind::Is}};
// Each entry must have exactly the length in its table's name, because push_word picks the table
// by word size and word_is relies on it. A new length also needs its own case in push_word.
constexpr Keyword kLen3[] = {{"AND", TokenKind::And}, {"TOP", TokenKind::Top}, {"ASC", TokenKind::Asc},
                             {"NOT", TokenKind::Not}, {"SUM", TokenKind::Sum}, {"AVG", TokenKind::Avg},
                             {"MIN", TokenKind::Min}, {"MAX", TokenKind::Max}, {"SET", TokenKind::Set}};
constexpr Keyword kLen4[] = {{"WITH", TokenKind::With}, {"FIND", TokenKind::Find}, {"RANK", TokenKind::Rank},
                             {"BOTH", TokenKind::Both}, {"DESC", TokenKind::Desc}, {"TRUE", TokenKind::BoolLit},
                             {"NULL", TokenKind::Null}};
constexpr Keyword kLen5[] = {{"MATCH", TokenKind::Match}, {"WHERE", TokenKind::Where}, {"LIMIT", TokenKind::Limit},
                             {"ORDER", TokenKind::Order}, {"COUNT", TokenKind::Count}, {"FALSE", TokenKind::BoolLit}};
constexpr Keyword kLen6[] = {{"RETURN", TokenKind::Return}, {"SEARCH", TokenKind::Search},
                             {"VECTOR", TokenKind::Vector}, {"EXPAND", TokenKind::Expand},
                             {"OFFSET", TokenKind::Offset}, {"CREATE", TokenKind::Create},
                             {"DELETE", TokenKind::Delete}, {"DETACH", TokenKind::Detach}};
constexpr Keyword kLen7[] = {{"MATCHES", TokenKind::Matches}, {"COLLECT", TokenKind::Collect},
                             {"EXPLAIN", TokenKind::Explain}, {"ANALYZE", TokenKind::Analyze}};
constexpr Keyword kLen8[] = {{"OUTGOING", TokenKind::Outgoing}, {"INCOMING", TokenKind::Incoming},
                             {"DISTINCT", TokenKind::Distinct}, {"OPTIONAL", TokenKind::Optional}};

template <size_t N>
bool find_keyword(std::string_view word, const Keyword (&words)[N], TokenKind& kind) {
  // A linear scan; kind is written only on a match.
  for (const Keyword& k : words) {
    if (word_is(word, k.upper)) {
      kind = k.kind;
      return true;
    }
  }
  return false;
}

// Appends the token of a word: a reserved word's kind, a boolean literal or
// an identifier.
void push_word(std::vector<Token>& tokens, std::string_view word) {
  TokenKind kind = TokenKind::Ident;
  bool found = false;
  switch (word.size()) {
    case 2: found = find_keyword(word, kLen2, kind); break;
    case 3: found = find_keyword(word, kLen3, kind); break;
    case 4: found = find_keyword(word, kLen4, kind); break;
    case 5: found = find_keyword(word, kLen5, kind); break;
    case 6: found = find_keyword(word, kLen6, kind); break;
    case 7: found = find_keyword(word, kLen7, kind); break;
    case 8: found = find_keyword(word, kLen8, kind); break;
    default: break;
  }
  if (!found) {
    // An identifier token carries its text as written, while a reserved word's token below carries
    // only its kind, so "where" and "WHERE" become the same token.
    tokens.emplace_back(TokenKind::Ident, word);
  } else if (kind == TokenKind::BoolLit) {
    tokens.push_back(Token::bool_lit(word.size() == 4));  // TRUE has four letters, FALSE five
  } else {
    tokens.emplace_back(kind);
  }
}

[[noreturn]] void unexpected_character(std::string_view text, size_t at, char32_t cp) {
  std::string message = "Unexpected character: '";
  // A bad sequence cannot be quoted in a UTF-8 message, so U+FFFD stands in for it. A valid
  // character is decoded again to find its byte length and is quoted whole.
  if (cp == kInvalidUtf8) {
    append_utf8(message, 0xFFFD);
  } else {
    size_t end = at;
    decode_utf8(text, end);
    message.append(text.substr(at, end - at));
  }
  message.push_back('\'');
  fail(std::move(message));
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    // A capacity guess of one token per three bytes, which saves regrowth; the result does not
    // depend on it.
    tokens.reserve(s_.size() / 3 + 8);
    for (;;) {
      skip_space();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      switch (c) {
        case '(': one(tokens, TokenKind::LParen); break;
        case ')': one(tokens, TokenKind::RParen); break;
        case '[': one(tokens, TokenKind::LBracket); break;
        case ']': one(tokens, TokenKind::RBracket); break;
        case '{': one(tokens, TokenKind::LBrace); break;
        case '}': one(tokens, TokenKind::RBrace); break;
        case ':': one(tokens, TokenKind::Colon); break;
        case ',': one(tokens, TokenKind::Comma); break;
        case '|': one(tokens, TokenKind::Pipe); break;
        case '*': one(tokens, TokenKind::Star); break;
        case '+': one(tokens, TokenKind::Plus); break;
        case '/': one(tokens, TokenKind::Slash); break;
        case '.':
          // Two dots are tried before one. Since number() takes a dot only when a digit follows
          // it, "1..3" gives 1, DotDot, 3.
          if (at(1) == '.') {
            i_ += 2;
            tokens.emplace_back(TokenKind::DotDot);
          } else {
            one(tokens, TokenKind::Dot);
          }
          break;
        case '-':
          // The order of these tests decides how dashes group. "-- x" is a comment, but "-->"
          // gives Dash then Arrow and "--5" gives Dash then -5, because the first dash fails every
          // test and is emitted alone.
          if (at(1) == '-' && comment_follows()) {
            skip_comment();
          } else if (at(1) == '>') {
            i_ += 2;
            tokens.emplace_back(TokenKind::Arrow);
          } else if (is_digit(at(1))) {
            // The sign is skipped and the value negated afterwards. number() returns at most
            // 9223372036854775807, so the integer negation cannot overflow. As no earlier token is
            // consulted, "a-1" gives a and -1 without a Dash, while "a - 1" gives all three.
            ++i_;
            Token t = number();
            tokens.push_back(t.is(TokenKind::IntLit) ? Token::int_lit(-t.int_value())
                                                     : Token::float_lit(-t.float_value()));
          } else {
            one(tokens, TokenKind::Dash);
          }
          break;
        case '<':
          // The two-character forms are tried before Lt, so "<-" is one token even before a digit:
          // "a<-1" gives a, LeftArrow, 1.
          if (at(1) == '-') {
            i_ += 2;
            tokens.emplace_back(TokenKind::LeftArrow);
          } else if (at(1) == '=') {
            i_ += 2;
            tokens.emplace_back(TokenKind::Lte);
          } else {
            one(tokens, TokenKind::Lt);
          }
          break;
        case '>':
          if (at(1) == '=') {
            i_ += 2;
            tokens.emplace_back(TokenKind::Gte);
          } else {
            one(tokens, TokenKind::Gt);
          }
          break;
        case '=':
          // A single '=' is no token in this grammar, and neither is a single '!' below.
          if (at(1) != '=') fail("Expected '==' but got '='");
          i_ += 2;
          tokens.emplace_back(TokenKind::Eq);
          break;
        case '!':
          if (at(1) != '=') fail("Expected '!=' but got '!'");
          i_ += 2;
          tokens.emplace_back(TokenKind::Ne);
          break;
        case '"':
        case '\'': tokens.emplace_back(TokenKind::StringLit, string_literal(c)); break;
        case '$': {
          // start is taken before the step, so the token text keeps the '$'. Word characters may
          // be absent, in which case the text is "$" alone, or begin with a digit.
          const size_t start = i_++;
          while (i_ < s_.size() && is_word_char(s_[i_])) ++i_;
          tokens.emplace_back(TokenKind::DollarOp, s_.substr(start, i_ - start));
          break;
        }
        default:
          if (is_digit(c)) {
            tokens.push_back(number());
          } else if (is_word_start(c)) {
            const size_t start = i_++;
            while (i_ < s_.size() && is_word_char(s_[i_])) ++i_;
            push_word(tokens, s_.substr(start, i_ - start));
          } else {
            // skip_space has already refused bad UTF-8 at this position, so what arrives here is a
            // valid character that starts no token, such as '#'.
            size_t next = i_;
            unexpected_character(s_, i_, decode_utf8(s_, next));
          }
      }
    }
    tokens.emplace_back(TokenKind::Eof);
    return tokens;
  }

 private:
  // The byte `ahead` places after the current one, or NUL past the end.
  char at(size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  void one(std::vector<Token>& tokens, TokenKind kind) {
    ++i_;
    tokens.emplace_back(kind);
  }

  // Skips white space; stops at the first other character.
  void skip_space() {
    // Decoding works on a copy of the position, and i_ advances only once the character proves to
    // be white space; any other character is left for run to handle.
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_ascii_space(c)) {
        ++i_;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) return;
      size_t next = i_;
      const char32_t cp = decode_utf8(s_, next);
      if (cp == kInvalidUtf8) unexpected_character(s_, i_, cp);
      if (!is_wide_space(cp)) return;
      i_ = next;
    }
  }

  // At "--": whether white space or the end of the text follows.
  bool comment_follows() const {
    // Works on a local position, so nothing is consumed. A bad sequence after the dashes answers
    // false; the dashes are then emitted and skip_space reports the sequence.
    size_t k = i_ + 2;
    if (k >= s_.size()) return true;
    if (is_ascii_space(s_[k])) return true;
    if (static_cast<unsigned char>(s_[k]) < 0x80) return false;
    const char32_t cp = decode_utf8(s_, k);
    return cp != kInvalidUtf8 && is_wide_space(cp);
  }

  // Skips a comment up to, not including, the next line feed; its text must
  // be UTF-8 as well.
  void skip_comment() {
    // The line feed is left for skip_space. A carriage return alone does not end the comment.
    i_ += 2;
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (static_cast<unsigned char>(s_[i_]) < 0x80) {
        ++i_;
        continue;
      }
      // decode_utf8 advances i_, so the start is saved for the error.
      const size_t at = i_;
      if (decode_utf8(s_, i_) == kInvalidUtf8) unexpected_character(s_, at, kInvalidUtf8);
    }
  }

  // The text of a string literal opened by `quote` at the current position.
  std::string string_literal(char quote) {
    ++i_;
    std::string text;
    for (;;) {
      // Copy the run of plain bytes up to the next quote, backslash or
      // non-ASCII byte.
      size_t run = i_;
      // Testing single bytes is enough, as every byte of a multi-byte UTF-8 character is 0x80 or
      // above and cannot be mistaken for a quote or backslash. Line feeds and the other kind of
      // quote are copied as plain text.
      while (run < s_.size()) {
        const char c = s_[run];
        if (c == quote || c == '\\' || static_cast<unsigned char>(c) >= 0x80) break;
        ++run;
      }
      text.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) fail("Unterminated string literal");
      const char c = s_[i_];
      if (c == quote) {
        ++i_;
        return text;
      }
      if (c == '\\') {
        // A backslash as the very last byte has nothing to escape, and esc would lie past the end.
        if (i_ + 1 >= s_.size()) fail("Unterminated string escape");
        const size_t esc = i_ + 1;
        const char e = s_[esc];
        if (e == '\\') {
          text.push_back('\\');
        } else if (e == 'n') {
          text.push_back('\n');
        } else if (e == 't') {
          // Only the quote that opened the literal can be escaped: \" inside double quotes gives
          // ", while \' there keeps its backslash.
          text.push_back('\t');
        } else if (e == quote) {
          text.push_back(quote);
        } else {
          // Any other escaped character stays as written, backslash included.
          text.push_back('\\');
          // The escaped character may span several bytes, so it is decoded and copied whole, and
          // i_ jumps to its end instead of to esc + 1. For example, \d stays the two characters
          // \d.
          size_t next = esc;
          const char32_t cp = decode_utf8(s_, next);
          if (cp == kInvalidUtf8) unexpected_character(s_, esc, cp);
          text.append(s_.data() + esc, next - esc);
          i_ = next;
          continue;
        }
        i_ = esc + 1;
        continue;
      }
      // A non-ASCII character.
      const size_t start = i_;
      if (decode_utf8(s_, i_) == kInvalidUtf8) unexpected_character(s_, start, kInvalidUtf8);
      text.append(s_.data() + start, i_ - start);
    }
  }

  // An unsigned number literal starting at a digit.
  Token number() {
    const size_t start = i_;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    bool is_float = false;
    // A dot belongs to the number only when a digit follows, so "1.x" gives 1, Dot, x.
    if (at(0) == '.' && is_digit(at(1))) {
      is_float = true;
      ++i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    // An 'e' right after the digits is always taken as an exponent: "1e3" is the float 1000, and
    // "12em" fails instead of splitting into a number and a word.
    if (at(0) == 'e' || at(0) == 'E') {
      is_float = true;
      ++i_;
      if (at(0) == '+' || at(0) == '-') ++i_;
      if (!is_digit(at(0))) fail("Bad float exponent: " + std::string(s_.substr(start, i_ - start)));
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    const std::string_view literal = s_.substr(start, i_ - start);
    const char* first = literal.data();
    const char* last = first + literal.size();
    if (!is_float) {
      int64_t value = 0;
      // from_chars reports overflow through r.ec, so 9223372036854775808 is refused and not
      // wrapped.
      const auto r = std::from_chars(first, last, value);
      if (r.ec == std::errc::result_out_of_range) fail("Bad int: number too large to fit in target type");
      if (r.ec != std::errc() || r.ptr != last) fail("Bad int: invalid digit found in string");
      return Token::int_lit(value);
    }
    double value = 0;
    const auto r = std::from_chars(first, last, value);
    if (r.ec == std::errc::result_out_of_range) {
      // Out of range is either an overflow (refused) or an underflow to
      // zero (accepted); the literal's decimal magnitude tells them apart.
      if (decimal_magnitude(literal) < 0) return Token::float_lit(0.0);
      fail("Non-finite float literal: " + std::string(literal));
    }
    if (r.ec != std::errc() || r.ptr != last) fail("Bad float: invalid float literal");
    return Token::float_lit(value);
  }

  // The decimal exponent of the first significant digit of a float literal
  // (digits, optional fraction, optional exponent); used only for literals
  // out of the double range, whose magnitude is far from 0.
  static int64_t decimal_magnitude(std::string_view literal) {
    // Example: "123e400" has its first significant digit at place 2, giving 402, an overflow.
    // "0.001e-400" has it at place -3, giving -403, an underflow.
    size_t k = 0;
    int64_t lead = 0;  // exponent of the first significant digit before the exponent part
    bool found = false;
    while (k < literal.size() && is_digit(literal[k])) {
      if (!found && literal[k] != '0') {
        found = true;
        lead = 0;
      } else if (found) {
        // Each further integer digit moves the first significant one up a place; leading zeros do
        // not count.
        ++lead;
      }
      ++k;
    }
    if (k < literal.size() && literal[k] == '.') {
      ++k;
      // Fraction digits sit at places -1, -2 and so on; they set lead only if the integer part was
      // all zeros.
      int64_t place = -1;
      while (k < literal.size() && is_digit(literal[k])) {
        if (!found && literal[k] != '0') {
          found = true;
          lead = place;
        }
        --place;
        ++k;
      }
    }
    if (!found) return INT64_MIN / 2;  // zero
    int64_t exp = 0;
    if (k < literal.size() && (literal[k] == 'e' || literal[k] == 'E')) {
      ++k;
      bool negative = false;
      // Indexing without a bounds check works because number() has already required a digit after
      // the exponent mark and sign.
      if (literal[k] == '+' || literal[k] == '-') negative = literal[k++] == '-';
      // Saturate: only the sign and a rough size matter.
      while (k < literal.size()) {
        // Below INT64_MAX / 20, one more digit still fits in int64_t. Past that, further digits
        // are dropped and exp stays huge, which also leaves room to add lead.
        if (exp < INT64_MAX / 20) exp = exp * 10 + (literal[k] - '0');
        ++k;
      }
      if (negative) exp = -exp;
    }
    return lead + exp;
  }

  // The lexer only borrows the text, which must outlive it. i_ is a byte offset that only moves
  // forward.
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

ParseResult<std::vector<Token>> tokenize_zql(std::string_view text) {
  ParseResult<std::vector<Token>> result;
  try {
    // Only ParseFailure becomes an error result; other exceptions pass through to the caller.
    result.value = Lexer(text).run();
  } catch (const ParseFailure& failure) {
    result.error = failure.message();
  }
  return result;
}

}  // namespace zorvanedb::zql
