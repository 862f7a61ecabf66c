// The statement tree is a plain value: copies are deep and independent,
// equality is structural and kind-strict for JSON values.
#include "query/parse/statement.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

// Returns a Property node, converted implicitly to the Expression that holds it.
Expression property(const char* var, const char* field) { return Expression::Property{var, field}; }

// Changes an operator two levels down in the copy. If the copy shared child nodes with the
// original, both would change together and still compare equal.
TEST(SyntaxTree, CopiesAreDeepAndIndependent) {
  Predicate where = Predicate::And{
      Predicate::Compare{property("n", "age"), CompareOp::Gte, Expression::Literal{ParamValue::of_int(30)}},
      Predicate::Not{Predicate::DocFilter{std::string("n"), PayloadFilter::eq("status", Json("active"))}}};
  QueryStatement original;
  original.where = where;
  original.return_clause = ReturnClause::Variables{{"n"}};

  QueryStatement copy = original;
  EXPECT_EQ(copy, original);
  auto& inner = std::get<Predicate::And>(copy.where->node);
  std::get<Predicate::Compare>(inner.left->node).op = CompareOp::Lt;
  EXPECT_NE(copy, original);
  // Inequality alone does not tell which tree changed, so this pins the original to its old
  // operator.
  EXPECT_EQ(std::get<Predicate::Compare>(std::get<Predicate::And>(original.where->node).left->node).op,
            CompareOp::Gte);
}

// The operands of the subtraction differ in kind, a variable on the left and an IsNull on the
// right, so a copy that swapped them would be noticed.
TEST(SyntaxTree, CopiesKeepOperandOrderAndAssignmentReplacesWholeTrees) {
  Expression lhs = Expression::Binary{Expression::Variable{"a"}, BinaryOp::Subtract,
                                      Expression::IsNull{Expression::Coalesce{{Expression::Variable{"b"},
                                                                               Expression::Literal{ParamValue::of_int(0)}}},
                                                         true}};
  Expression copy = lhs;
  EXPECT_EQ(copy, lhs);
  const auto& binary = std::get<Expression::Binary>(copy.node);
  EXPECT_EQ(*binary.left, Expression(Expression::Variable{"a"}));
  EXPECT_TRUE(std::holds_alternative<Expression::IsNull>(binary.right->node));

  Predicate p = Predicate::Or{Predicate::Not{Predicate::DocFilter{std::nullopt, PayloadFilter::exists("x", true)}},
                              Predicate::Compare{lhs, CompareOp::Lt, Expression::Parameter{"p"}}};
  // Starts as a Compare while p holds an Or, so the assignment has to switch the alternative as
  // well as its contents.
  Predicate q = Predicate::Compare{Expression::Variable{"z"}, CompareOp::Eq, Expression::Variable{"z"}};
  q = p;
  EXPECT_EQ(q, p);
  EXPECT_TRUE(std::holds_alternative<Predicate::Not>(std::get<Predicate::Or>(q.node).left->node));
  // Assigns q from itself through a reference. An assignment that released the old children before
  // copying would read destroyed nodes here.
  const Predicate& alias = q;
  q = alias;  // self-assignment keeps the tree
  EXPECT_EQ(q, p);
  // Takes the right operand of the Compare on the right of the Or, replacing the whole Binary tree
  // in copy with a single Parameter.
  copy = std::get<Predicate::Compare>(std::get<Predicate::Or>(p.node).right->node).right;
  EXPECT_EQ(copy, Expression(Expression::Parameter{"p"}));
}

// 1 and 1.0 are equal as numbers, so comparing by value alone would fail the second check. The
// kind has to count too.
TEST(SyntaxTree, EqualityTellsJsonNumberKindsApart) {
  auto find = [](Json value) {
    QueryStatement s;
    s.entry = QueryEntry::Find{PayloadFilter::eq("a", std::move(value))};
    return s;
  };
  EXPECT_EQ(find(Json(1)), find(Json(1)));
  EXPECT_NE(find(Json(1)), find(Json(1.0)));
  EXPECT_EQ(find(Json(-5)), find(Json(-5)));
}

// Pins positions inside the variants. Inserting, removing or moving an alternative ahead of a
// checked one shifts its index, which also matters to expression_variant_name, since it finds a
// name by that index.
TEST(SyntaxTree, VariantNumbersFollowDeclaredOrder) {
  EXPECT_EQ(Expression(Expression::Literal{}).node.index(), 23u);
  EXPECT_EQ(Expression(Expression::PathRank{"p"}).node.index(), 20u);
  EXPECT_EQ(Expression(Expression::GraphMetric{"n", "hub_score"}).node.index(), 8u);
  EXPECT_EQ(expression_variant_name(Expression(Expression::PairRight{"p"}).node.index()), "PairRight");
  EXPECT_EQ(QueryEntry(QueryEntry::Text{}).node.index(), 4u);
  EXPECT_EQ(PipelineStep(PipelineStep::Iterate{}).node.index(), 15u);
  EXPECT_EQ(ReturnExpr(ReturnExpr::Aggregate{AggregateFunction::Count, ReturnExpr::Variable{"*"}}).node.index(), 3u);
}

}  // namespace
}  // namespace zorvanedb::zql
