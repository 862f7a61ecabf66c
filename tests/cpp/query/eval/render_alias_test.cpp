/*
 * Pins the text that expressions, return items and path patterns render to, the replacement of
 * aliases by their mapped expressions, and the equality pairs drawn from a predicate. Trees come
 * from the small builder helpers and are compared either as rendered text or directly with ==. The
 * alias tests share the map kS, and the limit tests build trees sized to sit just at or just over
 * a bound, then compare the whole error text with kTooBig. The equality tests check which
 * comparisons yield a pair and how pairs are ordered.
 */
#include "query/eval/alias_resolution.hpp"
#include "query/eval/render.hpp"

#include "test_util.hpp"
#include "zql_tree_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace zorvanedb::zql {
namespace {

using namespace test;

TEST(RenderTest, ExpressionTexts) {
  // A literal renders as the word literal whatever its value, null and strings included, so
  // expressions that differ only in constants share one text. Each binary operation brings its own
  // parentheses, so the nesting is readable without precedence rules.
  const std::vector<std::pair<Expression, std::string>> cases = {
      {param("limit"), "$limit"},
      {coalesce({prop("n", "a"), prop("n", "b"), lit(0)}), "coalesce(n.a, n.b, literal)"},
      {coalesce({}), "coalesce()"},
      {is_null(prop("n", "x"), true), "n.x IS NOT NULL"},
      {is_null(prop("n", "x")), "n.x IS NULL"},
      {bin(add(prop("n", "a"), prop("n", "b")), BinaryOp::Divide, lit(2)), "((n.a Add n.b) Divide literal)"},
      {add(prop("n", "a"), lit(1)), "(n.a Add literal)"},
      {bin(var("a"), BinaryOp::Subtract, bin(lit("s"), BinaryOp::Multiply, null_lit())),
       "(a Subtract (literal Multiply literal))"},
      {metric("n", "hub_score"), "hub_score(n)"},
      {var("n"), "n"},
      {fn<E::Similarity>("n"), "similarity(n)"},
      {fn<E::GraphScore>("n"), "graph_score(n)"},
      {fn<E::TextScore>("n"), "text_score(n)"},
      {fn<E::DiversityScore>("n"), "diversity_score(n)"},
      {fn<E::ResidualScore>("n"), "residual_score(n)"},
      {fn<E::Topic>("n"), "topic(n)"},
      {fn<E::TopicScore>("n"), "topic_score(n)"},
      {fn<E::Depth>("n"), "depth(n)"},
      {fn<E::PathStrength>("n"), "path_strength(n)"},
      {fn<E::PathCount>("n"), "path_count(n)"},
      {fn<E::Community>("n"), "community(n)"},
      {fn<E::Path>("n"), "path(n)"},
      {fn<E::PathLength>("n"), "path_length(n)"},
      {fn<E::PathRank>("n"), "path_rank(n)"},
      {fn<E::PairLeft>("n"), "pair_left(n)"},
      {fn<E::PairRight>("n"), "pair_right(n)"},
  };
  for (const auto& [expr, text] : cases) EXPECT_EQ(expr_display(expr), text);
}

TEST(RenderTest, ItemTexts) {
  EXPECT_EQ(return_item_display(r_agg(AggregateFunction::Count, r_var("n"))), "Count(n)");
  EXPECT_EQ(return_item_display(r_agg(AggregateFunction::Count, r_var("*"))), "Count(*)");
  EXPECT_EQ(return_item_display(r_agg(AggregateFunction::Sum, r_prop("n", "price"))), "Sum(n.price)");
  EXPECT_EQ(return_item_display(r_agg(AggregateFunction::Collect, r_scalar(add(prop("n", "a"), lit(1))))),
            "Collect((n.a Add literal))");
  // The projection text carries both the DISTINCT mark and the alias; without an alias the AS part
  // is left out.
  EXPECT_EQ(projection_item_display(item(r_prop("n", "name"), "name", true)), "DISTINCT n.name AS name");
  EXPECT_EQ(projection_item_display(item(r_agg(AggregateFunction::Count, r_prop("n", "city")), {}, true)),
            "DISTINCT Count(n.city)");
  EXPECT_EQ(projection_item_display(item(r_var("n"))), "n");
  // A column name is the alias when there is one. Without it the item's text is used, and DISTINCT
  // does not become part of the name: Max(n.x) here.
  EXPECT_EQ(item_column_name(item(r_agg(AggregateFunction::Avg, r_prop("n", "x")), "m", true)), "m");
  EXPECT_EQ(item_column_name(item(r_agg(AggregateFunction::Max, r_prop("n", "x")), {}, true)), "Max(n.x)");
}

TEST(RenderTest, PatternTexts) {
  PathPattern p1;
  // An unnamed node shows as an underscore and an edge without labels as empty brackets. Two nodes
  // take one edge between them.
  p1.nodes = {NodePattern{std::nullopt, std::nullopt}, NodePattern{"b", std::nullopt}};
  p1.edges = {EdgePattern{}};
  EXPECT_EQ(pattern_display(p1), "(_)-[]->(b)");
  PathPattern p2;
  // The filter's content does not reach the text; only the marker {filter} tells that there is
  // one.
  p2.nodes = {NodePattern{"a", filter_of(R"({"x": 1})")}, NodePattern{"b", std::nullopt}};
  EdgePattern e;
  e.labels = {"KNOWS", "LIKES"};
  e.direction = EdgeDirection::Incoming;  // every hop renders with ->
  e.hop_range = HopRange{1, 3};
  p2.edges = {e};
  EXPECT_EQ(pattern_display(p2), "(a {filter})-[:KNOWS|LIKES*1..3]->(b)");
  PathPattern p3;
  p3.nodes = {NodePattern{"a", std::nullopt}};
  EXPECT_EQ(pattern_display(p3), "(a)");
}

TEST(RenderTest, VariablesReadOnlyThroughProperties) {
  // Sorted here so that the checks do not depend on the order in which the names are returned.
  auto vars = [](std::vector<ReturnItem> items) {
    std::vector<std::string> v = return_items_variables(items);
    std::sort(v.begin(), v.end());
    return v;
  };
  // One bare use of n is enough to drop it from the result, even though n.name is read as well.
  EXPECT_EQ(vars({item(r_var("n")), item(r_prop("n", "name"))}), std::vector<std::string>{});
  EXPECT_EQ(vars({item(r_prop("n", "name")), item(r_prop("m", "age"))}), (std::vector<std::string>{"m", "n"}));
  // A function over n counts as a use beyond its properties, so n drops out just as with a bare n.
  EXPECT_EQ(vars({item(r_prop("n", "name")), item(r_scalar(fn<E::Similarity>("n")))}), std::vector<std::string>{});
  // Aggregating a property is still a property read and keeps n, while Count(n) in the next case
  // takes the variable itself and drops it.
  EXPECT_EQ(vars({item(r_agg(AggregateFunction::Count, r_prop("n", "age")))}), std::vector<std::string>{"n"});
  EXPECT_EQ(vars({item(r_prop("n", "a")), item(r_agg(AggregateFunction::Count, r_var("n")))}),
            std::vector<std::string>{});
  // Two properties of the same variable yield its name once.
  EXPECT_EQ(vars({item(r_prop("n", "a")), item(r_prop("n", "b"))}), std::vector<std::string>{"n"});
}

const AliasMap kS = {{"s", fn<E::Similarity>("n")}};

TEST(AliasResolutionTest, BareAliasesAreReplaced) {
  EXPECT_EQ(resolve_predicate_aliases(cmp(var("s"), CompareOp::Gt, lit(0.5)), kS),
            cmp(fn<E::Similarity>("n"), CompareOp::Gt, lit(0.5)));
  EXPECT_EQ(resolve_expr_aliases(coalesce({var("s"), lit(0)}), kS),
            coalesce({fn<E::Similarity>("n"), lit(0)}));
  EXPECT_EQ(resolve_expr_aliases(is_null(var("s")), kS), is_null(fn<E::Similarity>("n")));
  // Replacement applies to a variable standing alone as an expression. Where s names the owner of
  // a property or the argument of a function, it stays as written.
  EXPECT_EQ(resolve_expr_aliases(prop("s", "x"), kS), prop("s", "x"));
  EXPECT_EQ(resolve_expr_aliases(fn<E::Topic>("s"), kS), fn<E::Topic>("s"));
  // A name the map does not hold passes through unchanged, and with an empty map the whole tree
  // does.
  EXPECT_EQ(resolve_expr_aliases(var("t"), kS), var("t"));
  EXPECT_EQ(resolve_expr_aliases(add(var("s"), var("t")), AliasMap{}), add(var("s"), var("t")));
  // A document filter over s is not rewritten, whether it is the whole predicate or sits under NOT
  // and AND beside a comparison that is.
  const Predicate filtered = doc(filter_of(R"({"a": 1})"), "s");
  EXPECT_EQ(resolve_predicate_aliases(filtered, kS), filtered);
  EXPECT_EQ(resolve_predicate_aliases(not_(and_(cmp(var("s"), CompareOp::Eq, lit(1)), filtered)), kS),
            not_(and_(cmp(fn<E::Similarity>("n"), CompareOp::Eq, lit(1)), filtered)));
  // The mapped expression is not resolved again.
  const AliasMap chained = {{"a", var("b")}, {"b", lit(2)}};
  EXPECT_EQ(resolve_expr_aliases(var("a"), chained), var("b"));
}

// An IsNull chain `levels` high over a literal.
Expression tower(size_t levels) {
  // The literal is level one, so the loop adds levels - 1 IsNull nodes: tower(1023) holds 1,022 of
  // them. Zero gives the same lone literal as one.
  Expression e = lit(1);
  for (size_t i = 1; i < levels; ++i) e = is_null(std::move(e));
  return e;
}

const std::string kTooBig = "查询执行错误 (Query execution error): " + std::string(kAliasExpansionMessage);

TEST(AliasResolutionTest, LimitsAtTheBoundaryAndOneOver) {
  // Height: exactly 1,024 levels pass, 1,025 fail.
  const AliasMap tall = {{"a", tower(1023)}};
  // The replaced variable does not count, only what takes its place: one IsNull over 1,023 levels
  // makes 1,024. The second IsNull in the next check makes 1,025.
  EXPECT_NO_THROW(resolve_expr_aliases(is_null(var("a")), tall));
  EXPECT_EQ(zorvanedb::test::message_of([&] { resolve_expr_aliases(is_null(is_null(var("a"))), tall); }), kTooBig);
  EXPECT_EQ(zorvanedb::test::message_of(
                [&] { resolve_predicate_aliases(cmp(is_null(var("a")), CompareOp::Eq, lit(1)), tall); }),
            kTooBig);  // the comparison is a level of its own
  // Comparison plus 1,023 levels is exactly 1,024, so the same map passes once the IsNull is gone.
  EXPECT_NO_THROW(resolve_predicate_aliases(cmp(var("a"), CompareOp::Eq, lit(1)), tall));
  // Nodes: exactly 65,536 pass, 65,537 fail.
  std::vector<Expression> args(65535, lit(0));
  // The coalesce node counts along with its 65,535 arguments. The tree is only two levels high, so
  // the node limit alone can refuse it.
  const AliasMap wide = {{"w", coalesce(args)}};  // 65,536 nodes
  EXPECT_NO_THROW(resolve_expr_aliases(var("w"), wide));
  // The added IsNull is node 65,537.
  EXPECT_EQ(zorvanedb::test::message_of([&] { resolve_expr_aliases(is_null(var("w")), wide); }), kTooBig);
  const AliasMap half = {{"h", coalesce(std::vector<Expression>(32767, lit(0)))}};  // 32,768 nodes
  EXPECT_EQ(zorvanedb::test::message_of(
                [&] { resolve_predicate_aliases(cmp(var("h"), CompareOp::Eq, var("h")), half); }),
            kTooBig);  // 1 + 2 x 32,768
  // An expansion below the limit passes: one Add, one literal and 32,767 nodes from the coalesce
  // make 32,769.
  EXPECT_NO_THROW(resolve_expr_aliases(add(var("h"), lit(1)), AliasMap{{"h", coalesce(std::vector<Expression>(
                                                                                   32766, lit(0)))}}));
}

TEST(AliasResolutionTest, DoublingWithStepsAreRefusedBeforeTheyAreBuilt) {
  // Each step is WITH s, a + a AS a over the previous map: the tree doubles.
  AliasMap aliases = {{"a", prop("n", "x")}};
  const auto start = std::chrono::steady_clock::now();
  size_t refused_at = 0;
  for (size_t step = 1; step <= 60; ++step) {
    try {
      // The result goes into a local first, so a throw leaves the map with the last tree that
      // fitted. Each later step therefore retries the same oversized sum and must be refused too.
      Expression next = resolve_expr_aliases(add(var("a"), var("a")), aliases);
      aliases.insert_or_assign("a", std::move(next));
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.message(), kTooBig);
      // Records the first refusal only; later ones are checked for their message but do not move
      // the number.
      if (refused_at == 0) refused_at = step;
    }
  }
  // Sizes run 3, 7, ..., 2^(k+1) - 1: step 15 builds 65,535 nodes, step 16
  // would build 131,071 and is refused, and so is every later step.
  EXPECT_EQ(refused_at, 16u);
  // Steps 16 to 60 are refused, 45 in all. The wide bound is there to catch work that grows out of
  // hand, not to measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(EqualityTest, TopLevelConjunctionOnly) {
  // Writes each pair as field=value with the value in JSON form, so a string shows its quotes and
  // differs from a number or a boolean.
  auto pairs = [](const Predicate& p) {
    std::vector<EqualityPair> out;
    predicate_equalities(p, out);
    std::vector<std::string> texts;
    for (const EqualityPair& e : out) texts.push_back(e.field + "=" + json_dump(e.value));
    return texts;
  };
  const Predicate a1 = cmp(prop("n", "a"), CompareOp::Eq, lit(1));
  // The literal stands on the left here, and the pair still comes out as b=2.
  const Predicate b2 = cmp(lit(2), CompareOp::Eq, prop("n", "b"));
  const Predicate c3 = cmp(prop("n", "c"), CompareOp::Gt, lit(3));
  // The Gt comparison adds no pair but does not spoil its neighbours. Pairs follow the
  // left-to-right order of the conjunction.
  EXPECT_EQ(pairs(and_(and_(a1, b2), c3)), (std::vector<std::string>{"a=1", "b=2"}));
  // Under OR or NOT a matching row need not satisfy the equality, so nothing may be collected from
  // there.
  EXPECT_EQ(pairs(or_(a1, b2)), std::vector<std::string>{});
  EXPECT_EQ(pairs(not_(a1)), std::vector<std::string>{});
  // The other side has to be a literal: a second property or a parameter yields no pair.
  EXPECT_EQ(pairs(cmp(prop("n", "a"), CompareOp::Eq, prop("n", "b"))), std::vector<std::string>{});
  EXPECT_EQ(pairs(cmp(prop("n", "a"), CompareOp::Eq, param("p"))), std::vector<std::string>{});
  // The filter contributes nothing even though it names the same field; the single a=1 comes from
  // the comparison.
  EXPECT_EQ(pairs(and_(doc(filter_of(R"({"a": 1})")), a1)), std::vector<std::string>{"a=1"});
  // Conjunctions nested to the right are followed to the end, and null, booleans and negative
  // numbers all count as literal values.
  EXPECT_EQ(pairs(and_(cmp(prop("n", "s"), CompareOp::Eq, lit("x")),
                       and_(cmp(prop("n", "f"), CompareOp::Eq, lit(-2.5)),
                            and_(cmp(prop("n", "g"), CompareOp::Eq, lit(true)),
                                 and_(cmp(prop("n", "h"), CompareOp::Eq, null_lit()),
                                      cmp(prop("n", "i"), CompareOp::Eq, lit(-7))))))),
            (std::vector<std::string>{"s=\"x\"", "f=-2.5", "g=true", "h=null", "i=-7"}));
  // Kinds follow the payloads: a non-negative integer is unsigned.
  std::vector<EqualityPair> out;
  predicate_equalities(a1, out);
  EXPECT_TRUE(json_strict_equal(out[0].value, Json::parse("1")));
}

TEST(EqualityTest, PairOrder) {
  // The field decides first, so a with 2 comes before ab with 1. Within one field 10 sorts before
  // 9, the order of their texts and not of the numbers.
  const EqualityPair ab1{"ab", 1}, a2{"a", 2}, a10{"a", 10}, a9{"a", 9};
  EXPECT_TRUE(equality_pair_less(a2, ab1));
  EXPECT_FALSE(equality_pair_less(ab1, a2));
  EXPECT_TRUE(equality_pair_less(a10, a9));
  EXPECT_FALSE(equality_pair_less(a9, a10));
  const EqualityPair x1{"city", "x"}, x2{"city", "x"};
  // Equal pairs are not less than each other in either direction, which sorting with this function
  // as comparator requires.
  EXPECT_FALSE(equality_pair_less(x1, x2));
  EXPECT_FALSE(equality_pair_less(x2, x1));
}

}  // namespace
}  // namespace zorvanedb::zql
