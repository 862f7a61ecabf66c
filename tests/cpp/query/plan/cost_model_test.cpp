// Entry and step alternatives, the EXPAND fan-out, the WHERE index rule,
// the RANK shortcut, operator properties and the planner statistics.
#include "query/plan/cascades.hpp"
#include "query/plan/cost_model.hpp"
#include "query/plan/operator_properties.hpp"

#include "plan_test_util.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace test;
using K = PhysicalOperatorKind;

// Default-constructed limits that optimize() hands to the planner, so the plans expected below
// hold for the defaults of OptimizerLimits.
const OptimizerLimits kLimits{};

// Plans a statement end to end with the default limits. Tests that need a single estimate call
// entry_alternative or step_alternatives directly instead, which skips the memo and the choice of
// a best alternative.
CascadesPlan optimize(const QueryStatement& s, const MemTable<float>& store, const PlanOverrides* o = nullptr) {
  return cascades_optimize(s, store, kLimits, false, o);
}

// Reduces a plan to its operator kinds in pipeline order. Stage 0 is the entry, so step i normally
// sits at stage i + 1; a re-rank appended after an EXPAND takes a stage of its own and shifts the
// later ones.
std::vector<K> kinds_of(const CascadesPlan& plan) {
  std::vector<K> out;
  for (const PhysicalOperator& op : plan.pipeline_stages) out.push_back(op.op);
  return out;
}

// The property is read from variable "n", the name the WITH and Similarity steps in these tests
// also refer to.
Predicate eq(const char* field, Expression value) { return cmp(prop("n", field), CompareOp::Eq, std::move(value)); }

TEST(OperatorPropertiesTest, FlagsComeFromTheAlternative) {
  // Gives the alternative an exact flag that contradicts its operator kind. The properties must
  // follow the kind (Exactness::Exact) while the operator's own exact flag copies the alternative
  // (false), so one can't stand in for the other.
  PhysicalAlternative a;
  a.op = K::ExactVectorSearch;
  a.exact = false;
  a.materialized = false;
  a.cost = 3;
  a.rows = 7;
  // An empty stage index marks the entry, whose estimate counts as exact. The same call with an
  // index, as in the loop below, yields a heuristic estimate.
  const PhysicalOperator entry = describe_physical_operator(std::nullopt, a);
  EXPECT_FALSE(entry.stage_index);
  EXPECT_EQ(entry.properties.exactness, Exactness::Exact);
  EXPECT_FALSE(entry.exact);
  EXPECT_EQ(entry.properties.ordering.kind, OrderingKind::SimilarityDesc);
  EXPECT_EQ(entry.properties.available_columns, (std::vector<std::string>{"node_id", "payload"}));
  EXPECT_EQ(entry.budget_bytes, 0u);
  EXPECT_EQ(entry.estimate_source, EstimateSource::Exact);
  // Walks the enum by value up to its count, so a kind appended at the end is covered without
  // touching the test. The starting value 20 depends on the order of the enum; the streamed name
  // tells which kind failed.
  for (uint8_t k = 20; k < kPhysicalOperatorKindCount; ++k) {
    a.op = static_cast<K>(k);
    const PhysicalOperator op = describe_physical_operator(4, a);
    EXPECT_EQ(op.stage_index, 4u);
    EXPECT_EQ(op.estimate_source, EstimateSource::Heuristic) << physical_operator_name(a.op);
    EXPECT_EQ(op.estimate_confidence, 0.35f);
  }
  // The alternative is reused with its op alone changed, so the differences in the properties
  // below come from the kind.
  a.op = K::ReturnProjection;
  const OperatorProperties ret = describe_physical_operator(1, a).properties;
  EXPECT_EQ(ret.ordering.kind, OrderingKind::NodeId);
  EXPECT_EQ(ret.materialization, Materialization::Streaming);
  EXPECT_EQ(ret.score, ScoreKind::None);
  a.op = K::NodeSimilarity;
  EXPECT_EQ(describe_physical_operator(1, a).properties.path, PathAvailability::Available);
  EXPECT_EQ(physical_operator_name(K::GraphExpandLabelDirectory), "graph_expand_label_directory");
  EXPECT_EQ(plan_status_name(PlanStatus::BudgetExceeded), "budget_exceeded");
  EXPECT_EQ(estimate_source_name(EstimateSource::CachedColumnPair), "cached_column_pair");
}

TEST(FanOutTest, HandBuiltHistogramAndLabels) {
  // The bucket counts below add up to these 100 nodes. The average degree and the edge count are
  // not what the histogram yields (its degree sum is 606), so an estimate that used them in place
  // of the buckets would miss the expected values.
  GraphStats g;
  g.node_count = 100;
  g.edge_count = 300;
  g.avg_out_degree = 3.0;
  g.max_out_degree = 200;
  // degrees: 0 x10, 1 x50, 2 x20, 4 x15, 64 x4, open bucket (max 200) x1.
  const std::array<uint64_t, 8> counts = {10, 50, 20, 15, 0, 0, 4, 1};
  // Pairs each count with the planner's own bucket bound. The order of the counts must therefore
  // match kDegreeBucketBounds.
  for (size_t i = 0; i < 8; ++i) g.out_degree_histogram[i] = {kDegreeBucketBounds[i], counts[i]};
  // target 90: running 10, 60, 80, 95 -> p90 = 4. S1 = 50 + 40 + 60 + 256 + 200, S2 = 50 + 80 + 240 + 16384 + 40000.
  const double s1 = 50 + 40 + 60 + 256 + 200, s2 = 50 + 80 + 240 + 16384 + 40000;
  // An empty label list selects the histogram. The ratio of squared degrees to degrees weights a
  // node by its edges: 56754 / 606 is about 93.65, far above the average of 3 and still under the
  // cap of 200. Nodes of degree 0 add nothing to either sum.
  EXPECT_DOUBLE_EQ(expand_fan_out({}, g), s2 / s1);
  // The cap: with max_out_degree 30 the open bucket counts 30, S2 / S1 =
  // (16754 + 900) / (406 + 30) is about 40.5, so the fan-out is 30.
  g.max_out_degree = 30;
  EXPECT_DOUBLE_EQ(expand_fan_out({}, g), 30.0);
  // Without the open bucket's node S2 / S1 = 16754 / 406 lies under a cap of 50.
  g.max_out_degree = 50;
  // Emptying the open bucket takes the maximum out of both sums, so max_out_degree acts purely as
  // a cap here: 16754 / 406 is about 41.27.
  g.out_degree_histogram[7].node_count = 0;
  EXPECT_DOUBLE_EQ(expand_fan_out({}, g), 16754.0 / 406.0);
  GraphStats empty;
  // Statistics with no nodes would divide zero by zero; the result is 1, the same as with no
  // statistics at all.
  EXPECT_EQ(expand_fan_out({}, empty), 1.0);
  EXPECT_EQ(expand_fan_out({}, std::nullopt), 1.0);

  // Label fan-outs add up: L gives 30 / 10 = 3, M gives 5 although its second value is 0, and a
  // label without statistics adds nothing, for 8 in total.
  g.label_stats["L"] = LabelStats{30, 10, 5};
  g.label_stats["M"] = LabelStats{5, 0, 5};
  EXPECT_DOUBLE_EQ(expand_fan_out({"L", "M", "absent"}, g), 3.0 + 5.0);
  g.label_stats["L"] = LabelStats{1, 10, 1};
  EXPECT_DOUBLE_EQ(expand_fan_out({"L"}, g), 1.0);  // at least 1
  // With labels requested but no label statistics, the estimate is 1. It does not fall back to the
  // histogram, which is still filled and would give about 41.27.
  g.label_stats.clear();
  EXPECT_EQ(expand_fan_out({"L"}, g), 1.0);
}

// Fixture with 1000 nodes of dimension 4. GoogleTest builds a new fixture for each test, so
// indexes and edges that one test adds don't reach the others.
class CostModelTest : public ::testing::Test {
 protected:
  MemTable<float> store{4};
  void SetUp() override {
    // Even ids get "x" and odd ids "y", so an equality on "a" matches 500 nodes. "num" splits the
    // same way but holds integers, and "b" is true for 200 nodes.
    for (NodeId id = 1; id <= 1000; ++id) {
      store.insert_node(id, std::vector<float>(4, 0.5f),
                        Json{{"a", id % 2 == 0 ? "x" : "y"}, {"num", static_cast<int>(id % 2)}, {"b", id % 5 == 0}});
    }
    // The indexes are built from the nodes already inserted. "b" stays without one: the find entry
    // that filters on both "a" and "b" relies on that to end in a scan.
    store.property_indexes().build_hash_index("a", store.node_source());
    store.property_indexes().build_hash_index("num", store.node_source());
  }
};

TEST_F(CostModelTest, WhereHalfOfAThousandByHash) {
  // Group 0 of the memo is the entry and group 1 the WHERE, which offers a scan and a hash lookup.
  const CascadesPlan plan = optimize(statement_of(match_entry(), {where_step(eq("a", lit("x")))}), store);
  ASSERT_EQ(plan.memo.groups.size(), 2u);
  const MemoGroup& where = plan.memo.groups[1];
  ASSERT_EQ(where.alternatives.size(), 2u);
  EXPECT_EQ(where.alternatives[0].op, K::PayloadFilterScan);
  // The scan costs 1 per input row and reads one payload page per row, hence 1000 for both.
  EXPECT_EQ(where.alternatives[0].cost, 1000.0);
  EXPECT_EQ(where.alternatives[0].payload_page_reads, 1000u);
  EXPECT_EQ(where.alternatives[1].op, K::PropertyHashLookup);
  EXPECT_EQ(where.alternatives[1].cost, 108.0);
  // Half of the 1000 nodes have "x". The 4000 temp bytes below come to 8 for each of these 500
  // rows.
  EXPECT_EQ(where.alternatives[1].rows, 500u);
  EXPECT_EQ(where.alternatives[1].temp_bytes, 4000u);
  // An index into the alternatives: the lookup at 108 beats the scan at 1000.
  EXPECT_EQ(where.best, 1u);
  const PhysicalOperator& op = plan.pipeline_stages[1];
  EXPECT_EQ(op.op, K::PropertyHashLookup);
  EXPECT_EQ(op.estimate_source, EstimateSource::IndexStatistics);
  EXPECT_EQ(op.estimate_confidence, 0.9f);
}

// Index keys are type-strict (1 is not 1.0) while ZQL compares numbers by
// value: a number term never gets an index filter; strings, booleans and
// null do. Adjacent WHEREs are judged together, as they merge.
TEST_F(CostModelTest, WhereIndexFilterOnlyForNonNumbers) {
  // Without this index the boolean case would fall back to a scan for lack of an index, and so say
  // nothing about the type rule.
  store.property_indexes().build_hash_index("b", store.node_source());
  struct Case {
    const char* name;
    std::vector<PipelineStep> steps;
    // The kind expected at stage 1, the first WHERE, even where a case has more steps.
    K first;
  };
  // The null case picks the lookup although no node holds a null "a": the choice rests on the
  // literal's type, not on matches. In the merging case the number sits in the second WHERE and
  // still takes the index away from the first, since both are judged as one filter.
  const std::vector<Case> cases = {
      {"string", {where_step(eq("a", lit("x")))}, K::PropertyHashLookup},
      {"integer", {where_step(eq("num", lit(1)))}, K::PayloadFilterScan},
      {"float", {where_step(eq("num", lit(1.0)))}, K::PayloadFilterScan},
      {"boolean", {where_step(eq("b", lit(true)))}, K::PropertyHashLookup},
      {"null", {where_step(eq("a", null_lit()))}, K::PropertyHashLookup},
      {"string and a number term", {where_step(and_(eq("a", lit("x")), eq("num", lit(1))))}, K::PayloadFilterScan},
      {"number in the WHERE that merges", {where_step(eq("a", lit("x"))), where_step(eq("num", lit(0)))},
       K::PayloadFilterScan},
      {"number after a WITH does not merge",
       {where_step(eq("a", lit("x"))), with_step({{"m", var("n")}}), where_step(eq("num", lit(0)))},
       K::PropertyHashLookup},
      // A range with no equality term: nothing for the driver to look up, no rows lost.
      {"range", {where_step(cmp(prop("n", "a"), CompareOp::Gt, lit("m")))}, K::PropertyHashLookup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optimize(statement_of(match_entry(), c.steps), store).pipeline_stages[1].op, c.first);
  }
}

// Expected values are listed as cost, rows, temp bytes, page reads, then kind and flags. A full
// pass costs 1000 nodes x 4 dimensions = 4000, and temp bytes are 304 per row, so 20 rows give
// 6080 and 7 give 2128.
TEST_F(CostModelTest, EntryAlternatives) {
  struct Case {
    const char* name;
    QueryEntry entry;
    PhysicalAlternative expected;
  };
  QueryEntry::Text text;
  text.top_k = 7;
  // 16000 / 4096 is 3 in integer division, plus 1 makes 4 pages.
  const uint64_t scan_pages = 1000 * 4 * 4 / 4096 + 1;  // 16000 bytes
  // A find is estimated at the full 1000 rows and cost 4000 whether or not an index answers it;
  // the operator kind is the sole difference. The text entry costs its top_k, 7.
  const std::vector<Case> cases = {
      {"match", match_entry(), {4000, 1000, 304000, scan_pages, 0, 0, K::NodeScan, true, true}},
      {"match with start filter", match_entry(path_of({node("n", filter_of(R"({"a": "x"})"))})),
       {4000, 1000, 304000, scan_pages, 0, 0, K::GraphFirstSource, true, true}},
      {"find by hash", find_entry(filter_of(R"({"a": "x"})")),
       {4000, 1000, 304000, scan_pages, 0, 0, K::PropertyHashLookup, true, true}},
      {"find otherwise", find_entry(filter_of(R"({"a": "x", "b": true})")),
       {4000, 1000, 304000, scan_pages, 0, 0, K::NodeScan, true, true}},
      {"search exact", search_entry({1, 0, 0, 0}, 20), {4000, 20, 6080, scan_pages, 0, 0, K::ExactVectorSearch, true, true}},
      {"text", text, {7, 7, 2128, scan_pages, 0, 0, K::TextFirstSource, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryStatement s = statement_of(c.entry);
    const PlannerStatistics stats;
    EXPECT_EQ(entry_alternative(CostInputs{s, store, 4, stats}), c.expected);
  }
  // The row estimate is capped by the node count, so a TOP of 5 over an empty store gives 0 rows.
  MemTable<float> empty(4);
  const QueryStatement s = statement_of(search_entry({1, 0, 0, 0}, 5));
  const PlannerStatistics stats;
  EXPECT_EQ(entry_alternative(CostInputs{s, empty, 4, stats}).rows, 0u);
}

// With a QuIVer index a vector search is approximate and costs
// dim x floor(log2 k); a RANK after it is never free.
TEST_F(CostModelTest, ApproximateEntryWithAQuiverIndex) {
  // Must be fatal: without a built index the entries would be planned as exact searches and the
  // cases below would fail for the wrong reason.
  ASSERT_GT(store.rebuild_quiver_index(), 0u);
  const uint64_t scan_pages = 1000 * 4 * 4 / 4096 + 1;
  struct Case {
    uint64_t top_k;
    PhysicalAlternative expected;
  };
  // With dimension 4, k = 20 gives 4 x floor(4.32) = 16. k = 5000 is first cut to the 1000 nodes,
  // giving 4 x floor(9.97) = 36, and k = 1 costs 0.
  const std::vector<Case> cases = {
      {1, {0, 1, 304, scan_pages, 0, 0, K::QuiverVectorSearch, false, true}},
      {20, {16, 20, 6080, scan_pages, 0, 0, K::QuiverVectorSearch, false, true}},
      {5000, {36, 1000, 304000, scan_pages, 0, 0, K::QuiverVectorSearch, false, true}},  // k = N
  };
  const PlannerStatistics stats;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top_k);
    const QueryStatement s = statement_of(search_entry({1, 0, 0, 0}, c.top_k));
    EXPECT_EQ(entry_alternative(CostInputs{s, store, 4, stats}), c.expected);
  }
  // Same vector and a larger TOP, which makes a RANK free after an exact entry. After the
  // approximate one the heap re-rank has to stay.
  const std::vector<double> v = {1, 0, 0, 0};
  const CascadesPlan plan = optimize(statement_of(search_entry(v, 5), {rank_step(v, 10)}), store);
  EXPECT_EQ(kinds_of(plan), (std::vector<K>{K::QuiverVectorSearch, K::ExactRerankHeap}));
  EXPECT_EQ(plan.pipeline_stages[0].properties.exactness, Exactness::Approximate);
}

// Checks the estimate of single steps by calling step_alternatives directly, with a chosen number
// of input rows.
TEST_F(CostModelTest, StepTable) {
  const PlannerStatistics stats;  // no graph statistics: deg 1
  PhysicalOperator last;
  // Puts the step at index 0 of a MATCH statement and feeds it r rows. The steps passed here must
  // have exactly one alternative, so this helper doesn't suit a WHERE with an index.
  auto one = [&](PipelineStep step, uint64_t r) {
    const QueryStatement s = statement_of(match_entry(), {std::move(step)});
    const auto alts = step_alternatives(CostInputs{s, store, 4, stats}, 0, r, last);
    EXPECT_EQ(alts.size(), 1u);
    return alts[0];
  };
  PipelineStep::GraphAlgorithm hits;
  hits.algorithm = GraphAlgorithmKind::Hits;
  EXPECT_EQ(one(hits, 10).cost, 200.0);
  EXPECT_EQ(one(hits, 10).temp_bytes, 3360u);
  // Cost counts unordered pairs: 5 rows make 5 x 4 / 2 = 10, while 0 and 1 rows make none. The 0
  // case guards against unsigned wraparound in r - 1.
  PipelineStep::NodeSimilarity similar;
  similar.top_k = 3;
  EXPECT_EQ(one(similar, 0).cost, 0.0);
  EXPECT_EQ(one(similar, 1).cost, 0.0);
  EXPECT_EQ(one(similar, 5).cost, 10.0);
  EXPECT_EQ(one(similar, 5).rows, 3u);
  PipelineStep::Residual residual;
  residual.top_k = 5000;
  residual.iterations = 3;
  EXPECT_EQ(one(residual, 10).rows, 1000u);  // capped by N, not by r
  EXPECT_EQ(one(residual, 10).cost, 300.0);
  // Up to k paths per input row: 4 x 3 = 12.
  PipelineStep::YenPaths yen;
  yen.k = 3;
  EXPECT_EQ(one(yen, 4).rows, 12u);
  EXPECT_EQ(one(yen, 4).graph_page_reads, 1u);
  EXPECT_EQ(one(with_step({{"m", var("n")}}), 100).cost, 1.0);
  // The RANK scores all 100 input rows over 4 dimensions, cost 400, and passes on its TOP of 5.
  // 100 vectors take 1600 bytes, which is one page.
  EXPECT_EQ(one(rank_step({1, 0, 0, 0}, 5), 100).rows, 5u);
  EXPECT_EQ(one(rank_step({1, 0, 0, 0}, 5), 100).cost, 400.0);
  EXPECT_EQ(one(rank_step({1, 0, 0, 0}, 5), 100).vector_page_reads, 1u);
  // An EXPAND whose second hop count is 20 is estimated as 8 hops.
  const auto deep = one(expand_step({}, 20), 3);
  EXPECT_EQ(deep.rows, 3u);  // f = 1 without graph statistics
  // The direction is looked at before the labels: without labels the expansion is serial, an
  // incoming one stays GraphExpandIncoming even with a label, and a label with the default
  // direction uses the label directory.
  EXPECT_EQ(deep.op, K::GraphExpandSerial);
  EXPECT_EQ(one(expand_step({"L"}, 1, TraversalDirection::Incoming), 3).op, K::GraphExpandIncoming);
  EXPECT_EQ(one(expand_step({"L"}), 3).op, K::GraphExpandLabelDirectory);
}

TEST_F(CostModelTest, ExpandFanOutFromStatisticsAndFilterSkew) {
  // Ten nodes with 8 edges and ninety with one: 170 edges whose uneven degrees push the fan-out
  // above 1.
  for (NodeId id = 1; id <= 100; ++id) {
    for (NodeId t = 1; t <= (id <= 10 ? 8u : 1u); ++t) store.add_edge(id, 500 + t, "L", 1.0f, nullptr);
  }
  QueryStatement s = statement_of(match_entry(), {where_step(eq("a", lit("x"))), expand_step({}, 2)});
  const CascadesPlan plan = optimize(s, store);
  // Group 2 is the EXPAND, after the entry and the WHERE. Its input is the 500 rows the WHERE
  // estimate keeps.
  const PhysicalAlternative& expand = plan.memo.groups[2].alternatives[0];
  // The graph statistics are gathered for the EXPAND; rows grow by f^2 and stop at N.
  const GraphStats g = store.read_graph_stats([](const GraphStatsTracker& t) { return compute_graph_stats(t); });
  double f = expand_fan_out({}, g);
  // Fan-out skew of the nodes with a = "x", the value the WHERE before the EXPAND selects.
  const std::optional<FieldStats> skew = store.field_statistics("a", "x");
  ASSERT_TRUE(skew);
  // The skew counts from two samples on, and the product is held between 0 and the largest degree.
  // std::fmax returns the operand that is a number, so a NaN product becomes 0 here.
  if (skew->sampled >= 2) f = std::fmin(std::fmax(f * skew->fanout_skew, 0.0), static_cast<double>(g.max_out_degree));
  // Two hops square the fan-out: 1.25 would give ceil(781.25) = 782 rows, and 2 would give 2000,
  // cut to the 1000 nodes.
  const uint64_t rows = static_cast<uint64_t>(std::fmin(std::ceil(f * f * 500.0), 1000.0));
  EXPECT_EQ(expand.rows, rows);
  // Compared for exact equality, so f must be built here with the same operations in the same
  // order as in the planner.
  EXPECT_EQ(expand.cost, f * static_cast<double>(rows));
  EXPECT_EQ(plan.pipeline_stages[2].estimate_source, EstimateSource::Sampled);
}

// The fused re-rank keeps the best TOP k of its RANK: the steps after the
// free RANK see k rows, as they would after a separate re-rank.
TEST_F(CostModelTest, FusedExpansionYieldsTheRankTop) {
  const QueryStatement s = statement_of(match_entry(), {expand_step(), rank_step({1, 0, 0, 0}, 3),
                                                        with_step({{"m", var("n")}})});
  // The RANK directly after the EXPAND is what offers the fused operator.
  const CascadesPlan plan = optimize(s, store);
  EXPECT_EQ(kinds_of(plan), (std::vector<K>{K::NodeScan, K::ExpandExactRerank, K::RankAlreadyOrdered,
                                            K::ScopeProjection}));
  const std::vector<PhysicalAlternative>& expand = plan.memo.groups[1].alternatives;
  ASSERT_EQ(expand.size(), 2u);
  // No edges: fan-out 1, the expansion keeps 1000 rows.
  EXPECT_EQ(expand[0], (PhysicalAlternative{1000, 1000, 304000, 0, 0, 8, K::GraphExpandSerial, true, true}));
  // The fused form is cheaper (800 against 1000) and passes on 3 rows, yet its temp bytes remain
  // 304 for each of the 1000 expanded rows.
  EXPECT_EQ(expand[1], (PhysicalAlternative{800, 3, 304000, 4, 0, 8, K::ExpandExactRerank, true, true}));
  // Starts at 1 because the entry still yields all 1000 nodes.
  for (size_t i = 1; i < plan.pipeline_stages.size(); ++i) EXPECT_EQ(plan.pipeline_stages[i].estimated_rows, 3u);
  // A TOP above the expanded rows keeps them all.
  const CascadesPlan wide = optimize(statement_of(match_entry(), {expand_step(), rank_step({1, 0, 0, 0}, 5000)}), store);
  EXPECT_EQ(wide.pipeline_stages[1].estimated_rows, 1000u);
}

// A RANK is free only when the rows already are its answer.
TEST_F(CostModelTest, RankShortcutOnlyForItsOwnAnswer) {
  // Two orthogonal vectors, so a RANK by w can't be answered by an order made for v.
  const std::vector<double> v = {1, 0, 0, 0}, w = {0, 1, 0, 0};
  struct Case {
    const char* name;
    QueryEntry entry;
    std::vector<PipelineStep> steps;
    std::vector<K> plan;
  };
  // Same search as the other cases plus a one-hop expansion. The neighbours it brings in were not
  // part of the ranked answer, so the later RANK must run.
  QueryEntry::Search expanded = std::get<QueryEntry::Search>(search_entry(v, 5).node);
  expanded.expand = ExpandSpec{{}, 1, 1, TraversalDirection::Outgoing};
  const std::vector<Case> cases = {
      {"exact entry, same vector, larger TOP", search_entry(v, 5), {rank_step(v, 10)},
       {K::ExactVectorSearch, K::RankAlreadyOrdered}},
      {"exact entry, smaller TOP", search_entry(v, 5), {rank_step(v, 3)}, {K::ExactVectorSearch, K::ExactRerankHeap}},
      // As written, a RANK with another vector would be dropped with its TOP.
      {"exact entry, other vector", search_entry(v, 5), {rank_step(w, 10)},
       {K::ExactVectorSearch, K::ExactRerankHeap}},
      {"entry with expansion", QueryEntry{expanded}, {rank_step(v, 10)}, {K::ExactVectorSearch, K::ExactRerankHeap}},
      {"RANK after RANK", match_entry(), {rank_step(v, 4), rank_step(v, 4)},
       {K::NodeScan, K::ExactRerankHeap, K::RankAlreadyOrdered}},
      {"RANK after RANK of another vector", match_entry(), {rank_step(v, 4), rank_step(w, 4)},
       {K::NodeScan, K::ExactRerankHeap, K::ExactRerankHeap}},
      {"fused expansion", match_entry(), {expand_step(), rank_step(v, 4)},
       {K::NodeScan, K::ExpandExactRerank, K::RankAlreadyOrdered}},
      {"after WITH", search_entry(v, 5), {with_step({{"m", var("n")}}), rank_step(v, 10)},
       {K::ExactVectorSearch, K::ScopeProjection, K::ExactRerankHeap}},
  };
  // Compares whole pipelines, so a RANK that was dropped instead of marked RankAlreadyOrdered also
  // fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kinds_of(optimize(statement_of(c.entry, c.steps), store)), c.plan);
  }
  // The re-rank appended after an EXPAND (no TOP) never makes a RANK free.
  QueryStatement s = statement_of(search_entry(v, 5), {expand_step(), with_step({{"s", Expression::Similarity{"n"}}}),
                                                       rank_step(v, 10)});
  const CascadesPlan plan = optimize(s, store);
  EXPECT_EQ(kinds_of(plan), (std::vector<K>{K::ExactVectorSearch, K::GraphExpandSerial, K::ExactRerankHeap,
                                            K::ScopeProjection, K::ExactRerankHeap}));
  // Holds the index of the EXPAND among the statement's steps, not its pipeline stage. The extra
  // heap at stage 2 comes from it, which is why three steps and an entry make five stages.
  EXPECT_EQ(plan.exact_rerank_after, (std::set<uint64_t>{0}));
}

// An EXPAND leaves new rows without a settled order; a re-rank is appended where a later part of
// the statement reads similarity and no RANK will score the rows anyway.
TEST_F(CostModelTest, NoRerankAfterExpandWhenARankFollows) {
  const Predicate by_a = eq("a", lit("x"));
  // The WHERE between the two steps must not hide the RANK from the check.
  QueryStatement through_where = statement_of(match_entry(), {expand_step(), where_step(by_a), rank_step({1, 0, 0, 0}, 3)});
  EXPECT_TRUE(optimize(through_where, store).exact_rerank_after.empty());
  QueryStatement statement_rank = statement_of(match_entry(), {expand_step()});
  // A RANK clause of the statement itself counts like a RANK step.
  statement_rank.rank = RankClause{"n", {1, 0, 0, 0}, 3};
  statement_rank.order_by = {OrderKey{Expression::Similarity{"n"}, true}};
  EXPECT_TRUE(optimize(statement_rank, store).exact_rerank_after.empty());
  // With the clause gone the ORDER BY on similarity remains and needs scores, so the re-rank after
  // step 0 returns.
  statement_rank.rank.reset();
  EXPECT_EQ(optimize(statement_rank, store).exact_rerank_after, (std::set<uint64_t>{0}));
}

}  // namespace
}  // namespace zorvanedb::zql
