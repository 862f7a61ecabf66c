// Step lowering over hand-built statements and plans: the input checks, WITH
// and the alias map, WHERE with index filters and merged pairs, RANK and the
// fused expansion, the dense and set steps, the statement's final WHERE and
// RANK, and the step indices every stage carries.
#include "lowering_test_util.hpp"
#include "query/run/dpp_diversify.hpp"
#include "query/run/exact_rerank.hpp"
#include "query/run/expand_stage.hpp"
#include "query/run/filter_stages.hpp"
#include "query/run/fista_residual_recall.hpp"
#include "query/run/nmf_topics.hpp"
#include "query/run/node_source_stages.hpp"
#include "query/run/set_combine.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace test;
using Steps = std::vector<std::optional<uint64_t>>;
using Names = std::vector<std::string>;

// Stands for the step index of the entry operator and its stage, which belong to no pipeline step.
// As nullopt_t it converts to whichever optional the plan or the expected list needs.
constexpr std::nullopt_t kNone = std::nullopt;

// This entry lowers to one filtered_node_scan stage, so in tests that use it the stages made by
// steps begin at position 1.
QueryEntry scan_entry() { return find_entry(filter_of(R"({"k": 1})")); }

// A plan whose entry operator is a node scan, then `ops`.
CascadesPlan scan_plan(std::vector<std::pair<std::optional<uint64_t>, K>> ops = {}) {
  // The entry operator goes in front of the step operators. ops is a by-value copy, so the
  // caller's list does not change.
  ops.insert(ops.begin(), {kNone, K::NodeScan});
  return plan_of(std::move(ops));
}

LoweredPipeline lower(const QueryStatement& st, const CascadesPlan& plan) {
  return lower_pipeline<float>(st, plan, no_entry_run());
}

// Returns the full message including the kQueryError prefix, unlike the input-check test, which
// compares the bare text inside the error.
std::string lowering_error(const QueryStatement& st, const CascadesPlan& plan) {
  return message_of([&] { lower(st, plan); });
}

// The depths 1 and 2 and the direction Both are fixed here, and the config tests read them back
// from the lowered stages.
PipelineStep expand_io(std::string in, std::string out, std::vector<std::string> labels = {}) {
  return PipelineStep::Expand{std::move(in), ExpandSpec{std::move(labels), 1, 2, TraversalDirection::Both},
                              std::move(out)};
}
PipelineStep rank_of(std::vector<double> v, uint64_t top) { return PipelineStep::Rank{RankClause{"x", v, top}}; }

// Every step kind with an input check, named "x" while the current NodeSet is "_".
TEST(StepLoweringTest, NineInputChecksNameInputAndCurrentSet) {
  struct Case {
    PipelineStep step;
    std::string text;
  };
  // Apart from the input name these steps keep their default fields. They still give the input
  // error, so the name is checked before anything else in the step can be rejected.
  PipelineStep::GraphAlgorithm algorithm;
  algorithm.input = "x";
  PipelineStep::AllPaths all;
  all.input = "x";
  PipelineStep::ShortestPaths shortest;
  shortest.input = "x";
  PipelineStep::WeightedPaths weighted;
  weighted.input = "x";
  PipelineStep::YenPaths yen;
  yen.input = "x";
  PipelineStep::NodeSimilarity similarity;
  similarity.input = "x";
  PipelineStep::SetOperation set;
  set.input = "x";
  PipelineStep::Iterate iterate;
  iterate.input = "x";
  // The expected texts are compared whole, and the WEIGHTED_PATHS, YEN_PATHS and NODE_SIMILARITY
  // ones have no English half.
  const Case cases[] = {
      {expand_io("x", "y"), "EXPAND 输入 x 不是当前 NodeSet _ (EXPAND input x is not current NodeSet _)"},
      {algorithm, "图算法输入 x 不是当前 NodeSet _ (Graph algorithm input x is not current NodeSet _)"},
      {all, "ALL_PATHS 输入 x 不是当前 NodeSet _ (ALL_PATHS input x is not current NodeSet _)"},
      {shortest, "SHORTEST_PATHS 输入 x 不是当前 NodeSet _ (SHORTEST_PATHS input x is not current NodeSet _)"},
      {weighted, "WEIGHTED_PATHS 输入 x 不是当前 NodeSet _"},
      {yen, "YEN_PATHS 输入 x 不是当前 NodeSet _"},
      {similarity, "NODE_SIMILARITY 输入 x 不是当前 NodeSet _"},
      {set, "集合运算输入 x 不是当前 NodeSet _ (Set operation input x is not current NodeSet _)"},
      {iterate, "ITERATE 输入 x 不是当前 NodeSet _ (ITERATE input x is not current NodeSet _)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DatabaseError e = error_of([&] { lower(statement_of(scan_entry(), {c.step}), scan_plan()); });
    // Reading the QueryExecution value gives the message without the common prefix, and also pins
    // the kind of the error.
    const auto* q = e.get_if<err::QueryExecution>();
    ASSERT_NE(q, nullptr) << e.message();
    EXPECT_EQ(q->message, c.text);
  }
}

// A step's output name replaces the current one, so the second EXPAND is checked against x and not
// against the name the pipeline began with.
TEST(StepLoweringTest, InputChecksFollowTheCurrentName) {
  // "_" passes first; after EXPAND ... AS x only x does (byte for byte).
  const LoweredPipeline ok = lower(statement_of(scan_entry(), {expand_io("_", "x"), expand_io("x", "y")}), scan_plan());
  EXPECT_EQ(ok.nodeset_name, "y");
  EXPECT_EQ(stage_names(ok.stages), (Names{"filtered_node_scan", "expand", "expand"}));
  EXPECT_EQ(stage_steps(ok.stages), (Steps{kNone, 0, 1}));
  EXPECT_EQ(lowering_error(statement_of(scan_entry(), {expand_io("_", "x"), expand_io("_", "y")}), scan_plan()),
            kQueryError + "EXPAND 输入 _ 不是当前 NodeSet x (EXPAND input _ is not current NodeSet x)");
  // Differs from the accepted chain only in the case of one letter, so names must not be folded
  // before they are compared.
  EXPECT_EQ(lowering_error(statement_of(scan_entry(), {expand_io("_", "x"), expand_io("X", "y")}), scan_plan()),
            kQueryError + "EXPAND 输入 X 不是当前 NodeSet x (EXPAND input X is not current NodeSet x)");
}

TEST(StepLoweringTest, ExpandBuildsItsConfigWithoutSources) {
  const LoweredPipeline all = lower(statement_of(scan_entry(), {expand_io("_", "n")}), scan_plan());
  const ExpandConfig& config = stage_as<ExpandStage>(all.stages, 1).config();
  // An EXPAND with no labels is lowered to nullopt, not to an empty vector; a list with labels
  // keeps them as written.
  EXPECT_EQ(config.labels, std::nullopt);
  EXPECT_EQ(config.min_depth, 1u);
  EXPECT_EQ(config.max_depth, 2u);
  // The reached set leaves out the nodes the expansion starts from, and the fused expansion below
  // is held to the same rule.
  EXPECT_FALSE(config.include_input);
  EXPECT_EQ(config.direction, TraversalDirection::Both);
  const LoweredPipeline some = lower(statement_of(scan_entry(), {expand_io("_", "n", {"a", "b"})}), scan_plan());
  EXPECT_EQ(stage_as<ExpandStage>(some.stages, 1).config().labels, (std::vector<std::string>{"a", "b"}));
}

TEST(StepLoweringTest, WithRenamesOrEntersAliases) {
  // WITH n AS m with n current renames; WITH _ AS a on a fresh pipeline renames.
  const LoweredPipeline renamed =
      lower(statement_of(scan_entry(), {expand_io("_", "n"), with_step({{"m", var("n")}}), expand_io("m", "k")}),
            scan_plan());
  EXPECT_EQ(renamed.nodeset_name, "k");
  EXPECT_TRUE(renamed.aliases.empty());
  EXPECT_EQ(stage_names(renamed.stages), (Names{"filtered_node_scan", "expand", "expand"}));
  // WITH adds no stage but still uses up its step number, so the second EXPAND carries 2 and not
  // 1. Stage positions and step indices must not be mixed up.
  EXPECT_EQ(stage_steps(renamed.stages), (Steps{kNone, 0, 2}));
  EXPECT_EQ(lower(statement_of(scan_entry(), {with_step({{"a", var("_")}})}), scan_plan()).nodeset_name, "a");
  // A name that is neither current nor "_" is an alias, not a rename.
  const LoweredPipeline other = lower(statement_of(scan_entry(), {with_step({{"a", var("q")}})}), scan_plan());
  // Entering an alias leaves the NodeSet name alone, so a following step would still have to name
  // "_" as its input.
  EXPECT_EQ(other.nodeset_name, "_");
  EXPECT_EQ(other.aliases.at("a"), var("q"));
}

TEST(StepLoweringTest, WhereSeesAliasesOfTheLastWithOnly) {
  const Predicate s_big = cmp(var("s"), CompareOp::Gt, lit(0.5));
  // The steps are numbered WITH 0, WHERE 1, WITH 2, WHERE 3, WHERE 4, and the three filter stages
  // carry 1, 3 and 4. The same predicate s > 0.5 is used on both sides of the second WITH to show
  // that its meaning changes.
  const QueryStatement st = statement_of(
      scan_entry(), {with_step({{"s", prop("x", "score")}, {"t", add(var("s"), lit(1))}}), where_step(s_big),
                     with_step({{"u", var("t")}}), where_step(s_big), where_step(cmp(var("u"), CompareOp::Lt, lit(3)))});
  const LoweredPipeline out = lower(st, scan_plan());
  ASSERT_EQ(stage_names(out.stages),
            (Names{"filtered_node_scan", "zql_pipeline_filter", "zql_pipeline_filter", "zql_pipeline_filter"}));
  EXPECT_EQ(stage_steps(out.stages), (Steps{kNone, 1, 3, 4}));
  // s stood for x.score; t was resolved through the map before it (s is not
  // yet an alias within the same WITH, so t keeps the variable s).
  EXPECT_EQ(stage_as<ZqlPipelineFilterStage>(out.stages, 1).predicate(),
            cmp(prop("x", "score"), CompareOp::Gt, lit(0.5)));
  // After a WITH that does not mention s, s is a plain variable again.
  EXPECT_EQ(stage_as<ZqlPipelineFilterStage>(out.stages, 2).predicate(), s_big);
  // u was defined as t, and t already stood for s + 1, so the filter reads s + 1 < 3. The s in it
  // stays a variable although it once was an alias, because a stored expression is not resolved
  // again.
  EXPECT_EQ(stage_as<ZqlPipelineFilterStage>(out.stages, 3).predicate(),
            cmp(add(var("s"), lit(1)), CompareOp::Lt, lit(3)));
  // The second WITH replaced the map instead of adding to it: s and t are gone and u alone
  // remains.
  EXPECT_EQ(out.aliases.size(), 1u);
  EXPECT_EQ(out.aliases.at("u"), add(var("s"), lit(1)));
}

// b is resolved when its WITH is lowered, against the map left by the WITH before it, so a + a
// becomes n.w + n.w in both operands. That is why b still works after a has left the map.
TEST(StepLoweringTest, WithAliasesChainThroughTheSnapshot) {
  const QueryStatement st =
      statement_of(scan_entry(), {with_step({{"a", prop("n", "w")}}), with_step({{"b", add(var("a"), var("a"))}}),
                                  where_step(cmp(var("b"), CompareOp::Eq, lit(2)))});
  const LoweredPipeline out = lower(st, scan_plan());
  EXPECT_EQ(stage_as<ZqlPipelineFilterStage>(out.stages, 1).predicate(),
            cmp(add(prop("n", "w"), prop("n", "w")), CompareOp::Eq, lit(2)));
  EXPECT_FALSE(out.aliases.contains("a"));
}

TEST(StepLoweringTest, MergedWherePairsAndSkips) {
  const Predicate p0 = cmp(prop("n", "a"), CompareOp::Eq, lit(0));
  const Predicate p1 = cmp(prop("n", "b"), CompareOp::Eq, lit(1));
  const Predicate p2 = cmp(prop("n", "c"), CompareOp::Eq, lit(2));
  {
    CascadesPlan plan = scan_plan();
    // Pairs hold step indices. The merged stage carries the index of the first WHERE, and the
    // second one yields no stage of its own. The order of the operands is part of the check:
    // and_(p0, p1).
    plan.merged_filter_pairs = {{0, 1}};
    const LoweredPipeline out = lower(statement_of(scan_entry(), {where_step(p0), where_step(p1)}), plan);
    ASSERT_EQ(stage_names(out.stages), (Names{"filtered_node_scan", "zql_pipeline_filter"}));
    EXPECT_EQ(stage_steps(out.stages), (Steps{kNone, 0}));
    EXPECT_EQ(stage_as<ZqlPipelineFilterStage>(out.stages, 1).predicate(), and_(p0, p1));
  }
  {
    // Three WHEREs, both pairs merged: (0, 1) merged, 2 alone.
    CascadesPlan plan = scan_plan();
    // Step 1 is used up by the pair (0, 1), so the pair (1, 2) never gets to start and p2 keeps
    // its own stage with index 2. Applying both pairs blindly would filter by p1 twice.
    plan.merged_filter_pairs = {{0, 1}, {1, 2}};
    const LoweredPipeline out =
        lower(statement_of(scan_entry(), {where_step(p0), where_step(p1), where_step(p2)}), plan);
    ASSERT_EQ(stage_names(out.stages), (Names{"filtered_node_scan", "zql_pipeline_filter", "zql_pipeline_filter"}));
    EXPECT_EQ(stage_steps(out.stages), (Steps{kNone, 0, 2}));
    EXPECT_EQ(stage_as<ZqlPipelineFilterStage>(out.stages, 1).predicate(), and_(p0, p1));
    EXPECT_EQ(stage_as<ZqlPipelineFilterStage>(out.stages, 2).predicate(), p2);
  }
  {
    // The skipped WHERE is skipped before the eliminated-step test.
    CascadesPlan plan = scan_plan();
    plan.merged_filter_pairs = {{0, 1}};
    // Step 1 is both the second half of a pair and eliminated. Its predicate must still reach the
    // merged filter, since losing it would let through nodes that fail p1.
    plan.eliminated_with_stages = {1};
    const LoweredPipeline out = lower(statement_of(scan_entry(), {where_step(p0), where_step(p1)}), plan);
    EXPECT_EQ(stage_names(out.stages), (Names{"filtered_node_scan", "zql_pipeline_filter"}));
  }
  const std::string mismatch = kQueryError + "Cascades 相邻过滤计划与 AST 不一致";
  CascadesPlan last = scan_plan();
  // The statement has steps 0 and 1 only, so the pair names a step past the end. It has to be
  // rejected before that step is read.
  last.merged_filter_pairs = {{1, 2}};
  EXPECT_EQ(lowering_error(statement_of(scan_entry(), {expand_io("_", "n"), where_step(p0)}), last), mismatch);
  CascadesPlan not_where = scan_plan();
  // Here step 1 exists but is an EXPAND, so there is no second predicate to merge. A plan that
  // does not fit its statement is an error and not a hint to ignore.
  not_where.merged_filter_pairs = {{0, 1}};
  EXPECT_EQ(lowering_error(statement_of(scan_entry(), {where_step(p0), expand_io("_", "n")}), not_where), mismatch);
}

TEST(StepLoweringTest, IndexOperatorsAddAPropertyFilterOfTheirKind) {
  // One equality and one range under an AND: only the equality can become an index condition,
  // whichever of the five index operators the plan picks.
  const Predicate eq_and_range =
      and_(cmp(prop("a", "x"), CompareOp::Eq, lit(1)), cmp(prop("a", "y"), CompareOp::Gt, lit(3)));
  struct Case {
    K op;
    std::string name;
  };
  const Case cases[] = {
      {K::PropertyHashLookup, "property_hash_filter"},
      {K::PropertyOrderedLookup, "property_ordered_filter"},
      {K::PropertyCompositeLookup, "property_composite_filter"},
      {K::PropertyBitmapLookup, "property_bitmap_filter"},
      {K::PropertyIndexIntersection, "property_intersection_filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoweredPipeline out = lower(statement_of(scan_entry(), {where_step(eq_and_range)}), scan_plan({{0, c.op}}));
    ASSERT_EQ(stage_names(out.stages), (Names{"filtered_node_scan", c.name, "zql_pipeline_filter"}));
    // The index filter and the full filter come from the same WHERE, so both carry step 0.
    EXPECT_EQ(stage_steps(out.stages), (Steps{kNone, 0, 0}));
    const auto& filter = stage_as<PropertyFilterStage>(out.stages, 1);
    ASSERT_EQ(filter.conditions().size(), 1u);
    EXPECT_EQ(filter.conditions()[0].field, "x");
    EXPECT_EQ(filter.conditions()[0].value, Json(1));
    // The full predicate is kept whole, with x = 1 tested again. The index filter only narrows the
    // input; y > 3 is decided here alone.
    EXPECT_EQ(stage_as<ZqlPipelineFilterStage>(out.stages, 2).predicate(), eq_and_range);
  }
  // An OR root gives no term, so only the full filter; a scalar-filter operator never adds one.
  const Predicate either =
      or_(cmp(prop("a", "x"), CompareOp::Eq, lit(1)), cmp(prop("a", "x"), CompareOp::Eq, lit(2)));
  EXPECT_EQ(stage_names(lower(statement_of(scan_entry(), {where_step(either)}),
                              scan_plan({{0, K::PropertyHashLookup}}))
                            .stages),
            (Names{"filtered_node_scan", "zql_pipeline_filter"}));
  EXPECT_EQ(stage_names(lower(statement_of(scan_entry(), {where_step(eq_and_range)}),
                              scan_plan({{0, K::ScalarFilter}}))
                            .stages),
            (Names{"filtered_node_scan", "zql_pipeline_filter"}));
}

TEST(StepLoweringTest, IndexTermsComeFromThePredicateAsWritten) {
  // s = 1 through an alias: the index filter keeps the written term (none
  // here, s is a variable), the full filter reads the resolved property.
  const QueryStatement st = statement_of(
      scan_entry(), {with_step({{"s", prop("n", "k")}}),
                     where_step(and_(cmp(var("s"), CompareOp::Eq, lit(1)), cmp(lit("v"), CompareOp::Eq, prop("n", "t"))))});
  // The operator is attached to step 1 because the WITH is step 0. The second equality has its
  // literal on the left, "v" = n.t, and still gives the condition t = "v".
  const LoweredPipeline out = lower(st, scan_plan({{1, K::PropertyHashLookup}}));
  ASSERT_EQ(stage_names(out.stages), (Names{"filtered_node_scan", "property_hash_filter", "zql_pipeline_filter"}));
  const auto& filter = stage_as<PropertyFilterStage>(out.stages, 1);
  ASSERT_EQ(filter.conditions().size(), 1u);
  EXPECT_EQ(filter.conditions()[0].field, "t");
  EXPECT_EQ(filter.conditions()[0].value, Json("v"));
  // Aliases are replaced in the full filter only, so s = 1 is still enforced as n.k = 1 although
  // the index filter passed it over.
  EXPECT_EQ(stage_as<ZqlPipelineFilterStage>(out.stages, 2).predicate(),
            and_(cmp(prop("n", "k"), CompareOp::Eq, lit(1)), cmp(lit("v"), CompareOp::Eq, prop("n", "t"))));
}

TEST(StepLoweringTest, RankFollowsThePlan) {
  const std::vector<double> v = {1.0, 0.0};
  // Plain RANK: exact_rerank with its TOP and vector.
  const LoweredPipeline plain = lower(statement_of(scan_entry(), {rank_of(v, 4)}), scan_plan({{0, K::ExactRerankHeap}}));
  ASSERT_EQ(stage_names(plain.stages), (Names{"filtered_node_scan", "exact_rerank"}));
  EXPECT_EQ(stage_as<ExactRerankStage<float>>(plain.stages, 1).k(), std::optional<uint64_t>(4));
  EXPECT_EQ(stage_as<ExactRerankStage<float>>(plain.stages, 1).query(), (std::vector<float>{1.0f, 0.0f}));
  // Already ordered: nothing (any operator of the step with that kind counts).
  EXPECT_EQ(stage_names(lower(statement_of(scan_entry(), {rank_of(v, 4)}),
                              scan_plan({{0, K::ExactRerankHeap}, {0, K::RankAlreadyOrdered}}))
                            .stages),
            (Names{"filtered_node_scan"}));
  // EXPAND + RANK fused by the plan: one expand_exact_rerank, nothing for the RANK.
  const LoweredPipeline fused = lower(statement_of(scan_entry(), {expand_io("_", "n"), rank_of(v, 6)}),
                                      scan_plan({{0, K::ExpandExactRerank}, {1, K::ExactRerankHeap}}));
  ASSERT_EQ(stage_names(fused.stages), (Names{"filtered_node_scan", "expand_exact_rerank"}));
  EXPECT_EQ(stage_steps(fused.stages), (Steps{kNone, 0}));
  const auto& f = stage_as<ExpandExactRerankStage<float>>(fused.stages, 1);
  EXPECT_EQ(f.k(), 6u);
  EXPECT_EQ(f.query(), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(f.expand().max_depth, 2u);
  EXPECT_FALSE(f.expand().include_input);
  // The same pair with a plain expansion operator: expand then exact_rerank TOP 6.
  const LoweredPipeline apart = lower(statement_of(scan_entry(), {expand_io("_", "n"), rank_of(v, 6)}),
                                      scan_plan({{0, K::GraphExpandSerial}, {1, K::ExactRerankHeap}}));
  ASSERT_EQ(stage_names(apart.stages), (Names{"filtered_node_scan", "expand", "exact_rerank"}));
  EXPECT_EQ(stage_steps(apart.stages), (Steps{kNone, 0, 1}));
  EXPECT_EQ(stage_as<ExactRerankStage<float>>(apart.stages, 2).k(), std::optional<uint64_t>(6));
}

TEST(StepLoweringTest, RerankAfterExpandNeedsAVectorEntry) {
  CascadesPlan plan = plan_of({{kNone, K::GraphFirstSource}, {0, K::GraphExpandSerial}});
  // Asks for a re-rank after step 0 with no RANK clause to supply a vector, so the query must come
  // from the entry. A match entry has none, and the error is raised while lowering, before any
  // chain runs.
  plan.exact_rerank_after = {0};
  RecordingRunner entry;
  EXPECT_EQ(message_of([&] {
              lower_pipeline<float>(statement_of(match_entry(), {expand_io("_", "n")}), plan, entry.runner());
            }),
            kQueryError + "当前管线没有查询向量，不能计算 similarity() (Pipeline has no query vector for similarity())");
  // Element 0 is the entry operator and element 1 the operator of step 0. The plan is edited in
  // place, so exact_rerank_after still holds step 0 in the cases that follow.
  plan.pipeline_stages[0].op = K::ExactVectorSearch;
  const LoweredPipeline out = lower_pipeline<float>(statement_of(search_entry({0.25, 2.0}, 3), {expand_io("_", "n")}),
                                                    plan, no_entry_run());
  ASSERT_EQ(stage_names(out.stages), (Names{"exact_vector_search", "expand", "exact_rerank"}));
  EXPECT_EQ(stage_steps(out.stages), (Steps{kNone, 0, 0}));
  // The re-rank takes the entry's vector but not its limit of 3: with no k it orders the expanded
  // rows and cuts none.
  EXPECT_EQ(stage_as<ExactRerankStage<float>>(out.stages, 2).k(), std::nullopt);
  EXPECT_EQ(stage_as<ExactRerankStage<float>>(out.stages, 2).query(), (std::vector<float>{0.25f, 2.0f}));
  // Fused with the next RANK, the re-rank after the expansion is not added.
  plan.pipeline_stages[1].op = K::ExpandExactRerank;
  const LoweredPipeline fused = lower_pipeline<float>(
      statement_of(search_entry({0.25, 2.0}, 3), {expand_io("_", "n"), rank_of({1.0, 1.0}, 2)}), plan, no_entry_run());
  EXPECT_EQ(stage_names(fused.stages), (Names{"exact_vector_search", "expand_exact_rerank"}));
}

TEST(StepLoweringTest, DenseStepsTakeTheOutputNameWithoutInputCheck) {
  // zz, yy and xx never name the current set and lowering still succeeds. The numbers differ
  // within a step, so a swap of, say, lambda 0.25 and threshold 0.125 would show in the checks
  // below.
  const QueryStatement st = statement_of(
      scan_entry(), {PipelineStep::Diversify{"zz", 5, 0.5f, "d"},
                     PipelineStep::Residual{"yy", {1.0, -1.0}, 7, 0.25f, 0.125f, 9, "r"},
                     PipelineStep::Topics{"xx", 3, 11, "t"}, PipelineStep::Residual{"t", {}, 1, 1.0f, 0.0f, 1, "r2"}});
  const LoweredPipeline out = lower(st, scan_plan());
  ASSERT_EQ(stage_names(out.stages), (Names{"filtered_node_scan", "dpp_diversify", "fista_residual_recall",
                                            "nmf_topics", "fista_residual_recall"}));
  EXPECT_EQ(stage_steps(out.stages), (Steps{kNone, 0, 1, 2, 3}));
  EXPECT_EQ(out.nodeset_name, "r2");
  const auto& dpp = stage_as<DppDiversifyStage<float>>(out.stages, 1);
  EXPECT_EQ(dpp.top(), 5u);
  EXPECT_EQ(dpp.quality_weight(), 0.5f);
  const auto& fista = stage_as<FistaResidualRecallStage<float>>(out.stages, 2);
  EXPECT_EQ(fista.query(), (std::vector<float>{1.0f, -1.0f}));
  EXPECT_EQ(fista.config().top, 7u);
  EXPECT_EQ(fista.config().iterations, 9u);
  EXPECT_EQ(fista.config().lambda, 0.25f);
  EXPECT_EQ(fista.config().threshold, 0.125f);
  EXPECT_EQ(stage_as<NmfTopicsStage<float>>(out.stages, 3).k(), 3u);
  EXPECT_EQ(stage_as<NmfTopicsStage<float>>(out.stages, 3).iterations(), 11u);
  // An empty residual vector is accepted and handed on empty; lowering neither reports it nor
  // fills it in.
  EXPECT_TRUE(stage_as<FistaResidualRecallStage<float>>(out.stages, 4).query().empty());
}

TEST(StepLoweringTest, SetOperationKeepsItsIdsAsWritten) {
  const LoweredPipeline out = lower(
      statement_of(scan_entry(), {PipelineStep::SetOperation{SetOperationKind::Except, "_", {5, 5, 2}, "s"}}),
      scan_plan());
  ASSERT_EQ(stage_names(out.stages), (Names{"filtered_node_scan", "zql_set_combine"}));
  // The repeated 5 and the written order both survive, so lowering neither sorts the ids nor
  // removes duplicates.
  EXPECT_EQ(stage_as<SetCombineStage>(out.stages, 1).node_ids(), (std::vector<NodeId>{5, 5, 2}));
  EXPECT_EQ(stage_as<SetCombineStage>(out.stages, 1).operation(), SetOperationKind::Except);
  EXPECT_EQ(out.nodeset_name, "s");
}

TEST(StepLoweringTest, FinalWhereAndRankAreTheLastTwoStages) {
  // The WITH enters an alias and does not rename, so the EXPAND may still name "_". The alias also
  // outlives the EXPAND: the final WHERE on s becomes n.w > 2.
  QueryStatement st = statement_of(scan_entry(), {with_step({{"s", prop("n", "w")}}), expand_io("_", "n")});
  st.where = cmp(var("s"), CompareOp::Gt, lit(2));
  st.rank = RankClause{"n", {3.0, 4.0}, 2};
  // The RANK step's operators do not apply to the final RANK.
  CascadesPlan plan = scan_plan({{1, K::ExpandExactRerank}, {2, K::RankAlreadyOrdered}});
  const LoweredPipeline out = lower(st, plan);
  ASSERT_EQ(stage_names(out.stages), (Names{"filtered_node_scan", "expand", "zql_pipeline_filter", "exact_rerank"}));
  EXPECT_EQ(stage_steps(out.stages), (Steps{kNone, 1, 2, 2}));
  EXPECT_EQ(stage_as<ZqlPipelineFilterStage>(out.stages, 2).predicate(), cmp(prop("n", "w"), CompareOp::Gt, lit(2)));
  EXPECT_EQ(stage_as<ExactRerankStage<float>>(out.stages, 3).k(), std::optional<uint64_t>(2));
  EXPECT_EQ(stage_as<ExactRerankStage<float>>(out.stages, 3).query(), (std::vector<float>{3.0f, 4.0f}));
}

TEST(StepLoweringTest, EliminatedWithStepsAreSkippedWhateverTheirKind) {
  CascadesPlan plan = scan_plan();
  // Step 0 would rename the set to a, and step 1 is an EXPAND whose input zz would fail its check.
  // No error and an unchanged name show that elimination is tested before a step is looked at.
  plan.eliminated_with_stages = {0, 1};
  const LoweredPipeline out =
      lower(statement_of(scan_entry(), {with_step({{"a", var("_")}}), expand_io("zz", "q")}), plan);
  EXPECT_EQ(stage_names(out.stages), (Names{"filtered_node_scan"}));
  EXPECT_EQ(out.nodeset_name, "_");
  EXPECT_TRUE(out.aliases.empty());
}

TEST(StepLoweringTest, RankVectorsConvertToTheElementType) {
  // 16777217 is 2^24 + 1, which a float would round to 16777216, so the word store shows the
  // double is converted directly. The negative -3.5 becomes 0 in an unsigned word instead of
  // wrapping.
  const QueryStatement st = statement_of(scan_entry(), {rank_of({16777217.0, -3.5, 70000.0}, 1)});
  const LoweredPipeline words = lower_pipeline<uint64_t>(st, scan_plan(), no_entry_run());
  EXPECT_EQ(stage_as<ExactRerankStage<uint64_t>>(words.stages, 1).query(), (std::vector<uint64_t>{16777217, 0, 70000}));
  const LoweredPipeline halves = lower_pipeline<F16>(st, scan_plan(), no_entry_run());
  const std::vector<F16>& h = stage_as<ExactRerankStage<F16>>(halves.stages, 1).query();
  ASSERT_EQ(h.size(), 3u);
  // Sign 1, exponent field 16 and fraction 0.75, since 3.5 = 1.75 * 2, give the bits 1 10000
  // 1100000000.
  EXPECT_EQ(h[1].bits, 0xC300);  // -3.5
  // The largest finite binary16 value is 65504, so 70000 is carried as infinity and not rejected
  // while lowering.
  EXPECT_EQ(h[2].bits, 0x7C00);  // beyond binary16: +infinity
}

}  // namespace
}  // namespace zorvanedb::zql
