// Tokens own their text, inline when short and on the heap when long: a
// copy, a move and an assignment keep the text and free nothing twice (the
// sanitizer build checks the latter).
#include "query/parse/token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zorvanedb::zql {
namespace {

TEST(Token, TextSurvivesCopyMoveAndAssignment) {
  const std::string texts[] = {"", "n", std::string(14, 'a'), std::string(15, 'b'), std::string(300, 'c')};
  for (const std::string& text : texts) {
    const Token original = Token::ident(text);
    Token copy = original;
    EXPECT_EQ(copy.text(), text);
    EXPECT_TRUE(copy == original);
    Token moved = std::move(copy);
    EXPECT_EQ(moved.text(), text);
    Token assigned = Token::string_lit("previous text that is long enough to live on the heap");
    assigned = moved;
    EXPECT_EQ(assigned.text(), text);
    EXPECT_EQ(assigned.kind(), TokenKind::Ident);
    assigned = Token::int_lit(-7);  // a long text replaced by a number
    EXPECT_EQ(assigned.int_value(), -7);
    EXPECT_EQ(assigned.text(), "");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.text(), text);
    const Token& same = assigned;
    assigned = same;  // self-assignment keeps the text
    EXPECT_EQ(render_token(assigned), render_token(original));
  }
  // Tokens of both sizes in a growing list (moved on every reallocation).
  std::vector<Token> tokens;
  for (int i = 0; i < 100; ++i) tokens.push_back(Token::dollar("$" + std::string(static_cast<size_t>(i), 'x')));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(tokens[static_cast<size_t>(i)].text().size(), static_cast<size_t>(i) + 1);
  EXPECT_FALSE(Token::ident(std::string(20, 'a')) == Token::ident(std::string(20, 'a') + "b"));
  EXPECT_FALSE(Token::ident("a") == Token::string_lit("a"));
}

}  // namespace
}  // namespace zorvanedb::zql
