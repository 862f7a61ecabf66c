// The token cursor's reading operations, and the node-id and label lists
// that pipeline steps read through it.
#include "query/parse/cursor.hpp"
#include "query/parse/lexer.hpp"
#include "query/parse/pattern_parser.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <variant>

namespace zorvanedb::zql {
namespace {

// Checks the token cursor by lexing short texts and running one reading operation, or one list
// reader, over the tokens. A text that fails to lex is reported as a test failure, so texts here
// must be lexically valid even when the parse is meant to fail. The tables pair a text with an
// expected message, and an empty message means success. Failures arrive as ParseFailure
// exceptions, which are turned into text and compared exactly, so rewording a parser message
// breaks rows here.
Parser parser_over(std::string_view text) {
  ParseResult<std::vector<Token>> tokens = tokenize_zql(text);
  EXPECT_TRUE(tokens) << tokens.error;
  return Parser(std::move(*tokens.value));
}

// Runs `op` on a cursor over `text` and returns the failure message, or ""
// when it succeeds; `pos_after` receives the cursor position afterwards.
std::string failure_of(std::string_view text, const std::function<void(Parser&)>& op, uint64_t* pos_after = nullptr) {
  Parser p = parser_over(text);
  std::string message;
  try {
    op(p);
  } catch (const ParseFailure& failure) {
    message = failure.message();
  }
  // Read after the catch, so a failing operation reports its position too.
  if (pos_after) *pos_after = p.pos;
  return message;
}

TEST(ParserCursor, ReadsPastTheEndAsEof) {
  Parser p = parser_over("");
  ASSERT_EQ(p.tokens.size(), 1u);
  EXPECT_TRUE(p.advance().is(TokenKind::Eof));
  EXPECT_TRUE(p.advance().is(TokenKind::Eof));
  // The position keeps counting past the single Eof token: two advances give 2 with a token list
  // of size 1. Reads must therefore be bounds-checked and not index the list by `pos` directly.
  EXPECT_EQ(p.pos, 2u);
  EXPECT_TRUE(p.check(Token(TokenKind::Eof)));
  EXPECT_TRUE(p.peek(5).is(TokenKind::Eof));
}

TEST(ParserCursor, CheckComparesKindAndPayload) {
  Parser p = parser_over("name 5");
  EXPECT_TRUE(p.check(Token::ident("name")));
  EXPECT_FALSE(p.check(Token::ident("Name")));
  // An identifier token without its text doesn't equal `name`, so check can't be used to ask for
  // the kind alone.
  EXPECT_FALSE(p.check(Token(TokenKind::Ident)));
  // The three checks above consumed nothing.
  EXPECT_EQ(p.pos, 0u);
  p.advance();
  EXPECT_TRUE(p.check(Token::int_lit(5)));
  EXPECT_FALSE(p.check(Token::float_lit(5.0)));
}

TEST(ParserCursor, OperationsAndTheirMessages) {
  struct Case {
    const char* text;
    std::function<void(Parser&)> op;
    const char* message;  // "" when the operation succeeds
  };
  // The f32 limit is tested on both sides: 3.4028234663852886e38 is exactly FLT_MAX, while
  // 3.4028235e38 lies just above it as a double but would round back to FLT_MAX as a float.
  // Refusing it means the range must be judged before narrowing. RANK read as an identifier comes
  // back in lower case, whereas Rank_1 keeps its spelling.
  const Case cases[] = {
      {"RETURN", [](Parser& p) { p.expect(TokenKind::Return); }, ""},
      {"", [](Parser& p) { p.expect(TokenKind::Return); }, "Expected Return, got Eof"},
      {"'x'", [](Parser& p) { p.expect(Token::string_lit("y")); }, "Expected StringLit(\"y\"), got StringLit(\"x\")"},
      {"RANK", [](Parser& p) { EXPECT_EQ(p.identifier(), "rank"); }, ""},
      {"Rank_1", [](Parser& p) { EXPECT_EQ(p.identifier(), "Rank_1"); }, ""},
      {"COUNT", [](Parser& p) { p.identifier(); }, "Expected identifier, got Count"},
      {"$x", [](Parser& p) { p.identifier(); }, "Expected identifier, got DollarOp(\"$x\")"},
      {"text", [](Parser& p) { p.expect_word("text"); }, ""},
      {"TEXT", [](Parser& p) { p.expect_word("text"); }, ""},
      {"Text", [](Parser& p) { p.expect_word("text"); }, ""},
      {"texts", [](Parser& p) { p.expect_word("text"); }, "Expected text, got Ident(\"texts\")"},
      {"'text'", [](Parser& p) { p.expect_word("text"); }, "Expected text, got StringLit(\"text\")"},
      {"0", [](Parser& p) { EXPECT_EQ(p.expect_count(), 0u); }, ""},
      {"9223372036854775807", [](Parser& p) { EXPECT_EQ(p.expect_count(), 9223372036854775807u); }, ""},
      {"-1", [](Parser& p) { p.expect_count(); }, "Expected positive integer, got IntLit(-1)"},
      {"1.5", [](Parser& p) { p.expect_count(); }, "Expected positive integer, got FloatLit(1.5)"},
      {"2", [](Parser& p) { EXPECT_EQ(p.expect_finite_f32(), 2.0f); }, ""},
      {"0.1", [](Parser& p) { EXPECT_EQ(p.expect_finite_f32(), 0.1f); }, ""},
      {"-3.4028234663852886e38", [](Parser& p) { EXPECT_EQ(p.expect_finite_f32(), -FLT_MAX); }, ""},
      {"3.4028235e38", [](Parser& p) { p.expect_finite_f32(); },
       "参数必须是有限 f32 数值 (Parameter must be finite f32)"},
      {"1e39", [](Parser& p) { p.expect_finite_f32(); }, "参数必须是有限 f32 数值 (Parameter must be finite f32)"},
      {"'x'", [](Parser& p) { p.expect_finite_f32(); }, "Expected finite number, got StringLit(\"x\")"},
      {"name", [](Parser& p) { EXPECT_EQ(p.field_name(), "name"); }, ""},
      {"'a.b'", [](Parser& p) { EXPECT_EQ(p.field_name(), "a.b"); }, ""},
      {"rank", [](Parser& p) { EXPECT_EQ(p.field_name(), "rank"); }, ""},
      {"limit", [](Parser& p) { p.field_name(); }, "Expected field name, got Limit"},
      {"1", [](Parser& p) { p.field_name(); }, "Expected field name, got IntLit(1)"},
  };
  for (const Case& c : cases) {
    uint64_t pos = 0;
    EXPECT_EQ(failure_of(c.text, c.op, &pos), c.message) << c.text;
    // Every consuming operation moves by exactly one token, failing or not.
    EXPECT_EQ(pos, 1u) << c.text;
  }
}

TEST(ParserCursor, NestingGuardRefusesLevel129AndRestoresTheCounter) {
  Parser p = parser_over("");
  // Each level holds its guard while the deeper levels run, so nest(n) has n guards alive at once.
  std::function<void(int)> nest = [&](int levels) {
    if (levels == 0) return;
    NestingGuard guard(p, "too deep");
    nest(levels - 1);
  };
  EXPECT_NO_THROW(nest(128));
  EXPECT_EQ(p.depth, 0u);
  EXPECT_THROW(nest(129), ParseFailure);
  // Unwinding destroys the 128 guards that were built, but the 129th threw in its constructor and
  // gets no destructor call. Zero here shows that the refused level leaves nothing on the counter.
  EXPECT_EQ(p.depth, 0u);
}

TEST(NodeIdAndLabelLists, ParseOrRefuse) {
  struct Case {
    const char* text;
    // In failing rows the empty list only selects the reader; the throw comes before any
    // comparison.
    std::variant<std::vector<uint64_t>, std::vector<std::string>> expected;  // which list to read
    const char* message;
  };
  using Ids = std::vector<uint64_t>;
  using Labels = std::vector<std::string>;
  // One trailing comma is accepted, and ids keep their order and duplicates: [3, 1, 3,] gives 3,
  // 1, 3.
  const Case cases[] = {
      {"[3, 1, 3,]", Ids{3, 1, 3}, ""},
      {"[7]", Ids{7}, ""},
      {"[]", Ids{}, "节点 ID 列表不能为空 (Node ID list cannot be empty)"},
      {"[0]", Ids{}, "节点 ID 必须为正整数 (Node ID must be positive), got IntLit(0)"},
      {"[-2]", Ids{}, "节点 ID 必须为正整数 (Node ID must be positive), got IntLit(-2)"},
      {"[1, 'a']", Ids{}, "节点 ID 必须为正整数 (Node ID must be positive), got StringLit(\"a\")"},
      {"[1,", Ids{}, "节点 ID 必须为正整数 (Node ID must be positive), got Eof"},
      {"[1 2]", Ids{}, "Expected RBracket, got IntLit(2)"},
      {"(1)", Ids{}, "Expected LBracket, got LParen"},
      {"[KNOWS, rank,]", Labels{"KNOWS", "rank"}, ""},
      {"[]", Labels{}, "标签列表不能为空 (Label list cannot be empty)"},
      {"['x']", Labels{}, "Expected identifier, got StringLit(\"x\")"},
      {"[a b]", Labels{}, "Expected RBracket, got Ident(\"b\")"},
  };
  for (const Case& c : cases) {
    Parser p = parser_over(c.text);
    std::string message;
    try {
      if (const auto* ids = std::get_if<Ids>(&c.expected)) {
        Ids got = parse_node_id_list(p);
        EXPECT_EQ(got, *ids) << c.text;
      } else {
        Labels got = parse_label_list(p);
        EXPECT_EQ(got, std::get<Labels>(c.expected)) << c.text;
      }
      // Reached only when the list parsed, this shows that the closing bracket was consumed as
      // well.
      EXPECT_TRUE(p.at(TokenKind::Eof)) << c.text;
    } catch (const ParseFailure& failure) {
      message = failure.message();
    }
    EXPECT_EQ(message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace zorvanedb::zql
