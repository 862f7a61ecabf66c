/*
 * Gives tokens their printed names, their equality and their diagnostic text. All three hang on
 * TokenKind: its number indexes the name table, and its value decides which payload accessor may
 * be read, since Token does not check that itself. Kinds without payload fall to the default
 * branches, so a new kind with a payload needs a case in both the equality and append_token.
 */
#include "query/parse/token.hpp"

#include "query/parse/debug_float.hpp"
#include "query/parse/quoted_text.hpp"

#include <charconv>

namespace zorvanedb::zql {

namespace {

// Indexed by the enum's number, so the names must keep the order of TokenKind: Ident is 38 and Eof
// is 69. A name left out would shift those after it and leave an empty one at the end.
constexpr std::string_view kKindNames[kTokenKindCount] = {
    "Match",    "With",      "Where",   "Return",   "Limit",    "And",      "Or",       "Find",
    "Search",   "Vector",    "Top",     "Expand",   "Rank",     "Outgoing", "Incoming", "Both",
    "Matches",  "Order",     "By",      "Asc",      "Desc",     "Offset",   "Not",      "Distinct",
    "As",       "Optional",  "Count",   "Sum",      "Avg",      "Min",      "Max",      "Collect",
    "Explain",  "Analyze",   "Create",  "Set",      "Delete",   "Detach",   "Ident",    "DollarOp",
    "IntLit",   "FloatLit",  "StringLit", "BoolLit", "Null",    "LParen",   "RParen",   "LBracket",
    "RBracket", "LBrace",    "RBrace",  "Colon",    "Dot",      "DotDot",   "Comma",    "Arrow",
    "LeftArrow", "Dash",     "Pipe",    "Star",     "Plus",     "Slash",    "Is",       "Eq",
    "Ne",       "Gte",       "Lte",     "Gt",       "Lt",       "Eof",
};

}  // namespace

std::string_view token_kind_name(TokenKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

bool operator==(const Token& a, const Token& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case TokenKind::Ident:
    case TokenKind::DollarOp:
    case TokenKind::StringLit: return a.text() == b.text();
    case TokenKind::IntLit: return a.int_value() == b.int_value();
    // Numeric comparison, so 0.0 equals -0.0.
    case TokenKind::FloatLit: return a.float_value() == b.float_value();
    case TokenKind::BoolLit: return a.bool_value() == b.bool_value();
    default: return true;
  }
}

void append_token(std::string& out, const Token& token) {
  out += token_kind_name(token.kind());
  switch (token.kind()) {
    case TokenKind::Ident:
    case TokenKind::DollarOp:
    case TokenKind::StringLit:
      out.push_back('(');
      append_quoted_text(out, token.text());
      out.push_back(')');
      break;
    case TokenKind::IntLit: {
      // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out
      // of room and its error code is not read.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, token.int_value());
      out.push_back('(');
      out.append(buf, r.ptr);
      out.push_back(')');
      break;
    }
    case TokenKind::FloatLit:
      out.push_back('(');
      append_debug_f64(out, token.float_value());
      out.push_back(')');
      break;
    case TokenKind::BoolLit: out += token.bool_value() ? "(true)" : "(false)"; break;
    default: break;
  }
}

std::string render_token(const Token& token) {
  std::string out;
  append_token(out, token);
  return out;
}

}  // namespace zorvanedb::zql
