// Selectivity, predicate forms, similarity use and the rewrite records.
#include "query/plan/predicate_analysis.hpp"
#include "query/plan/rewrite_rules.hpp"

#include "plan_test_util.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace test;

Predicate doc_f() { return doc(filter_of(R"({"x": 1})")); }
// The property is put on the left. The order matters to the selectivity estimate, so tests that
// need the literal first call cmp themselves.
Predicate eq(const char* field, Expression value) { return cmp(prop("n", field), CompareOp::Eq, std::move(value)); }
Expression sim() { return Expression::Similarity{"n"}; }

// The map key repeats info.field, and the result holds one field only. A test that needs two
// fields merges two of these maps.
IndexStatisticsMap stats_with(const char* field, uint64_t distinct) {
  PropertyIndexInfo info;
  info.field = field;
  info.fields = {field};
  info.kind = PropertyIndexKind::Hash;
  info.distinct_count = distinct;
  return {{field, info}};
}

// Each row is estimated without column pairs, so AND is a plain product: 0.1 * 0.1 for two
// document filters. NOT is the complement, 1 - 0.1, and OR subtracts the overlap, 0.1 + 0.1 -
// 0.01.
TEST(SelectivityTest, Table) {
  const IndexStatisticsMap none;
  const ColumnPairMap no_pairs;
  struct Case {
    const char* name;
    Predicate predicate;
    uint64_t n;
    IndexStatisticsMap stats;
    double expected;
  };
  // An equality on a field with statistics is expected to give 1 / distinct. With 4 distinct
  // values that is 0.25, the same as the default without statistics, so the row with 50 values, 1
  // / 50 = 0.02, is the one that tells the two apart. Zero distinct values over zero rows must
  // give 1.0 and not divide by zero. A literal on the left or a field without statistics falls
  // back to 0.25, while Gt is estimated like Eq.
  const std::vector<Case> cases = {
      {"doc", doc_f(), 100, none, 0.1},
      {"not doc", not_(doc_f()), 100, none, 0.9},
      {"or docs", or_(doc_f(), doc_f()), 100, none, 0.1 + 0.1 - 0.1 * 0.1},
      {"and docs", and_(doc_f(), doc_f()), 100, none, 0.1 * 0.1},
      {"no statistics", eq("a", lit(1)), 100, none, 0.25},
      {"distinct 4 of 100", eq("a", lit(1)), 100, stats_with("a", 4), 0.25},
      {"distinct 50 of 100", eq("a", lit(1)), 100, stats_with("a", 50), 0.02},
      {"distinct 0 of 0", eq("a", lit(1)), 0, stats_with("a", 0), 1.0},
      {"greater-than as equality", cmp(prop("n", "a"), CompareOp::Gt, lit(1)), 100, stats_with("a", 50), 0.02},
      {"literal first", cmp(lit(1), CompareOp::Eq, prop("n", "a")), 100, stats_with("a", 50), 0.25},
      {"other field", eq("b", lit(1)), 100, stats_with("a", 50), 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(predicate_selectivity(c.predicate, c.n, c.stats, no_pairs), c.expected);
  }
  // With a single row the estimate is not raised to a whole row: 0.1 stays 0.1 and the AND stays
  // near 0.01. These two compare exactly, without the tolerance of EXPECT_DOUBLE_EQ.
  EXPECT_EQ(predicate_selectivity(doc_f(), 1, none, no_pairs), 0.1);
  EXPECT_EQ(predicate_selectivity(and_(doc_f(), doc_f()), 1, none, no_pairs), 0.1 * 0.1);
}

TEST(SelectivityTest, ColumnPairCorrelation) {
  IndexStatisticsMap stats = stats_with("a", 10);
  // merge takes over only keys that are not there yet. "b" is new, so both fields end up with 10
  // distinct values, and each equality alone is 1 / 10.
  stats.merge(stats_with("b", 10));
  const Predicate both = and_(eq("a", lit("x")), eq("b", lit("y")));
  const double x = 0.1, y = 0.1;
  // The key is built from ("b", "a") while the entry lists a before b. The lookup still works
  // because column_pair_key orders the two names.
  auto with_pairs = [&](uint64_t distinct_pairs, uint64_t rows) {
    ColumnPairMap pairs;
    pairs[column_pair_key("b", "a")] = ColumnPairStats{"a", "b", 10, 10, distinct_pairs, rows};
    return predicate_selectivity(both, 100, stats, pairs);
  };
  // The correlation is (product - pairs) / (product - 1), here (10 * 10 - 10) / (10 * 10 - 1) = 90
  // / 99, about 0.909. It blends the smaller selectivity with the independent product: 0.1 * 0.909
  // + 0.01 * 0.091, about 0.092.
  const double c = 90.0 / 99.0;
  EXPECT_DOUBLE_EQ(with_pairs(10, 50), std::fmin(x, y) * c + x * y * (1 - c));
  // With 100 distinct pairs each combination occurs, so the correlation is 0 and the estimate is
  // 0.1 * 0.1. An entry with zero rows and a missing entry must end at the same product.
  EXPECT_DOUBLE_EQ(with_pairs(100, 50), x * y);
  EXPECT_DOUBLE_EQ(with_pairs(10, 0), x * y);
  EXPECT_DOUBLE_EQ(predicate_selectivity(both, 100, stats, {}), x * y);
  // More pairs than the product (possible in a sample): no correlation, not a negative one.
  EXPECT_DOUBLE_EQ(with_pairs(500, 50), x * y);
  // A pair with a distinct product below 2 gives no correlation either.
  ColumnPairMap tiny;
  // Here the product is 1 * 1, so the divisor product - 1 would be 0.
  tiny[column_pair_key("a", "b")] = ColumnPairStats{"a", "b", 1, 1, 1, 5};
  EXPECT_DOUBLE_EQ(predicate_selectivity(both, 100, stats, tiny), x * y);
  // Saturating product: finite and within [0, 1].
  ColumnPairMap huge;
  // The product of these two counts does not fit in 64 bits. Wrapped around it would be 1, which
  // would read as no correlation; kept huge, it puts the correlation close to 1 and the estimate
  // close to the smaller selectivity, 0.1.
  huge[column_pair_key("a", "b")] = ColumnPairStats{"a", "b", UINT64_MAX, UINT64_MAX, 1, 5};
  const double s = predicate_selectivity(both, 100, stats, huge);
  EXPECT_TRUE(std::isfinite(s));
  EXPECT_NEAR(s, 0.1, 1e-12);
}

TEST(PredicateFormsTest, KeysAndComparisons) {
  // The names are put in string order, where a prefix comes first, so "ab" and "a" give ("a",
  // "ab"). Equal names are kept as a pair.
  EXPECT_EQ(column_pair_key("b", "a"), (ColumnPairKey{"a", "b"}));
  EXPECT_EQ(column_pair_key("ab", "a"), (ColumnPairKey{"a", "ab"}));
  EXPECT_EQ(column_pair_key("a", "a"), (ColumnPairKey{"a", "a"}));

  // The literal may stand on either side, and the result is the same field and value pair in both
  // cases.
  EXPECT_EQ(property_literal_comparison(eq("a", lit(-3))), (std::pair<std::string, Json>{"a", -3}));
  EXPECT_EQ(property_literal_comparison(cmp(lit("v"), CompareOp::Eq, prop("n", "a"))),
            (std::pair<std::string, Json>{"a", "v"}));
  // JSON has no infinity, so the value becomes null, yet the comparison is still recognised.
  // Callers can therefore get a null that was not written as one.
  const auto inf = property_literal_comparison(eq("a", lit(std::numeric_limits<double>::infinity())));
  ASSERT_TRUE(inf);
  EXPECT_TRUE(inf->second.is_null());
  // Nothing is returned for Ne, for a property on both sides, or for an AND, even when each half
  // of it would qualify alone.
  EXPECT_FALSE(property_literal_comparison(cmp(prop("n", "a"), CompareOp::Ne, lit(1))));
  EXPECT_FALSE(property_literal_comparison(cmp(prop("n", "a"), CompareOp::Eq, prop("m", "b"))));
  EXPECT_FALSE(property_literal_comparison(and_(eq("a", lit(1)), eq("b", lit(2)))));

  // Two literals count as property only, and so does a document filter below NOT and OR.
  // Arithmetic on a property does not, and one similarity operand makes the whole AND fail.
  EXPECT_TRUE(predicate_is_property_only(cmp(lit(1), CompareOp::Eq, lit(2))));
  EXPECT_TRUE(predicate_is_property_only(not_(or_(doc_f(), eq("a", lit(1))))));
  EXPECT_FALSE(predicate_is_property_only(cmp(add(prop("n", "a"), lit(1)), CompareOp::Gt, lit(2))));
  EXPECT_FALSE(predicate_is_property_only(and_(eq("a", lit(1)), cmp(sim(), CompareOp::Gt, lit(0.5)))));

  // Names are collected left to right through AND, OR and NOT, and repeats are kept: b from the
  // first equality, a and b from the comparison of two properties, then c from below the NOT.
  std::vector<std::string> names;
  predicate_property_names(and_(or_(eq("b", lit(1)), cmp(prop("n", "a"), CompareOp::Eq, prop("m", "b"))),
                                not_(cmp(lit(1), CompareOp::Lt, prop("n", "c")))),
                           names);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b", "c"}));

  const IndexStatisticsMap stats = stats_with("c", 3);
  // The field is found below a NOT and to the right of a literal. With empty statistics no field
  // counts as indexed.
  EXPECT_TRUE(predicate_uses_indexed_field(not_(cmp(lit(1), CompareOp::Lt, prop("n", "c"))), stats));
  EXPECT_FALSE(predicate_uses_indexed_field(eq("a", lit(1)), stats));
  EXPECT_FALSE(predicate_uses_indexed_field(eq("c", lit(1)), {}));

  ColumnPairMap pairs;
  pairs[column_pair_key("a", "b")] = ColumnPairStats{"a", "b", 2, 2, 2, 2};
  // The AND is found inside NOT and OR, and its fields may come in either order, here b before a.
  // A single comparison forms no pair, and a with c has no entry.
  EXPECT_TRUE(predicate_uses_cached_column_pair(not_(or_(doc_f(), and_(eq("b", lit(1)), eq("a", lit(2))))), pairs));
  EXPECT_FALSE(predicate_uses_cached_column_pair(eq("a", lit(1)), pairs));
  EXPECT_FALSE(predicate_uses_cached_column_pair(and_(eq("a", lit(1)), eq("c", lit(2))), pairs));
}

TEST(SimilarityUseTest, ExpressionsAndPredicates) {
  // The search goes through each nested argument, here coalesce, is_null and add. A graph score is
  // a different column and does not count.
  EXPECT_TRUE(expression_uses_similarity(coalesce({lit(1), is_null(add(lit(1), sim()))})));
  EXPECT_FALSE(expression_uses_similarity(Expression::GraphScore{"n"}));
  EXPECT_TRUE(predicate_uses_similarity(not_(cmp(lit(1), CompareOp::Lt, sim()))));
  EXPECT_FALSE(predicate_uses_similarity(doc_f()));
}

// The search starts at step index from, reads steps in order and goes on to the statement's own
// clauses if no RANK step stops it. With one step and from = 1 no step is left, so those rows test
// the statement's clauses alone. There WHERE is read before RANK, so it counts even when rank is
// set, but RANK hides the ORDER BY behind it.
TEST(SimilarityUseTest, LaterStepsStopAtTheFirstRank) {
  const Predicate by_score = cmp(sim(), CompareOp::Gt, lit(0.5));
  struct Case {
    const char* name;
    std::vector<PipelineStep> steps;
    std::optional<Predicate> where;
    bool rank;
    std::vector<OrderKey> order;
    ReturnClause ret;
    size_t from;
    bool expected;
  };
  const ReturnClause star = ReturnClause::Star{};
  const ReturnClause by_sim_agg = ReturnClause::Items{{item(r_agg(AggregateFunction::Max, r_scalar(sim())))}};
  const std::vector<Case> cases = {
      {"only an EXPAND, RETURN *", {expand_step(), expand_step()}, {}, false, {}, star, 1, false},
      {"WHERE reads similarity", {expand_step(), where_step(by_score)}, {}, false, {}, star, 1, true},
      {"WITH reads similarity", {expand_step(), with_step({{"s", sim()}})}, {}, false, {}, star, 1, true},
      // A RANK scores its rows with its own vector: false, and nothing after it counts.
      {"RANK next", {expand_step(), rank_step({1.0}, 3), where_step(by_score)}, {}, false, {}, star, 1, false},
      {"WHERE then RANK", {expand_step(), where_step(eq("a", lit(1))), rank_step({1.0}, 3)}, {}, false, {}, star, 1,
       false},
      {"ORDER BY after the steps", {expand_step()}, {}, false, {OrderKey{sim(), true}}, star, 1, true},
      {"statement WHERE", {expand_step()}, by_score, true, {OrderKey{sim(), true}}, star, 1, true},
      {"statement RANK hides ORDER BY", {expand_step()}, {}, true, {OrderKey{sim(), true}}, star, 1, false},
      {"RETURN aggregate of similarity", {expand_step()}, {}, false, {}, by_sim_agg, 1, true},
      {"from the end", {expand_step()}, {}, false, {}, star, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryStatement s = statement_of(match_entry(), c.steps);
    s.where = c.where;
    if (c.rank) s.rank = RankClause{"n", {1.0}, 3};
    s.order_by = c.order;
    s.return_clause = c.ret;
    EXPECT_EQ(later_steps_use_similarity(s, c.from), c.expected);
  }
}

// Each record holds a rule name, the index of a step, a flag that is true when the rule applies or
// the order is kept with profit, and a reason text.
TEST(RewriteRulesTest, Records) {
  using R = RewriteRuleRecord;
  const Predicate prop_only = eq("a", lit(1));
  const Predicate scalar = cmp(sim(), CompareOp::Gt, lit(0.5));
  // Reason texts are part of the comparison, so a wording change in the rules has to be repeated
  // here.
  const std::string identity = "恒等 WITH 不改变作用域或可用列";
  const std::string renamed = "WITH 包含重命名或标量投影";
  const std::string merged = "相邻过滤按 AND 合并且保持求值顺序";
  struct Case {
    const char* name;
    std::vector<PipelineStep> steps;
    std::vector<R> expected;
  };
  // A WITH is an identity only if it has one item whose alias equals its variable. Merges are
  // recorded at the left step of each adjacent pair, so three WHEREs give indexes 0 and 1. Records
  // follow the step where a search starts, not the index they carry: in EXPAND WITH WHERE, the
  // EXPAND at 0 looks past the WITH and reports the WHERE at 2 before the WITH reports itself at
  // 1. A DIVERSIFY in between ends that search with no record.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"identity WITH", {with_step({{"x", var("x")}})}, {{"eliminate_identity_with", 0, true, identity}}},
      {"rename", {with_step({{"y", var("x")}})}, {{"eliminate_identity_with", 0, false, renamed}}},
      {"two items", {with_step({{"x", var("x")}, {"y", var("y")}})}, {{"eliminate_identity_with", 0, false, renamed}}},
      {"not a variable", {with_step({{"x", prop("x", "a")}})}, {{"eliminate_identity_with", 0, false, renamed}}},
      {"three WHEREs",
       {where_step(prop_only), where_step(prop_only), where_step(prop_only)},
       {{"merge_adjacent_filters", 0, true, merged}, {"merge_adjacent_filters", 1, true, merged}}},
      {"WHERE WITH WHERE",
       {where_step(prop_only), with_step({{"y", var("x")}}), where_step(prop_only)},
       {{"eliminate_identity_with", 1, false, renamed}}},
      {"EXPAND WITH WHERE",
       {expand_step(), with_step({{"x", var("x")}}), where_step(prop_only)},
       {{"push_filter_below_expand", 2, false, "过滤目标是 EXPAND 输出变量，跨越扩展会改变语义"},
        {"eliminate_identity_with", 1, true, identity}}},
      {"EXPAND WHERE on scores",
       {expand_step(), where_step(scalar)},
       {{"push_filter_below_expand", 1, false, "分数过滤依赖 EXPAND 输出列"}}},
      {"scalar WHERE EXPAND",
       {where_step(scalar), expand_step()},
       {{"retain_filter_before_expand", 0, false, "标量过滤保持原序以保护列依赖"}}},
      {"property WHERE EXPAND",
       {where_step(prop_only), expand_step()},
       {{"retain_filter_before_expand", 0, true, "属性过滤已位于扩展前，可减少锚点"}}},
      {"EXPAND RANK",
       {expand_step(), rank_step({1.0}, 2)},
       {{"rank_expand_commute", 0, false, "RANK 与 EXPAND 不可交换：候选集合与 Recall 语义不同"}}},
      {"RANK EXPAND", {rank_step({1.0}, 2), expand_step()}, {{"retain_rank_before_expand", 0, true, "原查询显式要求先精排锚点再扩展"}}},
      {"DIVERSIFY stops the search",
       {expand_step(), PipelineStep::Diversify{"_", 3, 1.0f, "_"}, where_step(prop_only)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole vectors are compared, so an extra, missing or reordered record fails too.
    EXPECT_EQ(enumerate_rewrite_rules(c.steps), c.expected);
  }
}

}  // namespace
}  // namespace zorvanedb::zql
