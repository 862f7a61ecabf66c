// node_ids, filtered_node_scan, zql_pipeline_filter, filter and the property
// filters, with the filter helpers.
#include "query/eval/zql_tree_util.hpp"
#include "query/run/filter_stages.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/node_source_stages.hpp"
#include "query/run/property_lookup.hpp"
#include "run_test_util.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Runs the source and filter stages over a small store and compares the ids they return, including
// their order. Node 4 holds an array instead of an object, so it shows how payloads without fields
// are treated. The stage tests use run_one and see raw stage output; the budget test builds its
// own large store and goes through run_stage_chain to get the chain's error. The filter helper
// tests need no store.
struct SourceStagesTest : ::testing::Test {
  MemTable<float> store{1};
  void SetUp() override {
    put_nodes(store, {{1, Json{{"a", 1}, {"b", 2}}},
                      {2, Json{{"a", 1}, {"b", 3}}},
                      {3, Json{{"a", 2}}},
                      {4, Json::array({1})},
                      {9, Json{{"a", 1}, {"b", 2}}}});
  }
};

TEST_F(SourceStagesTest, NodeIdsKeepLiveIdsOnceAscendingWithoutReadingPayloads) {
  PipelineContext ctx(store);
  const uint64_t before = lookups(store);
  // The incoming row 3 is ignored because this stage is a source. Node 12 does not exist and is
  // dropped without an error, and the repeated 9 yields one row.
  const NodeSet rows = run_one(NodeIdsStage({9, 4, 9, 12}), ctx, {sim_row(3, 1.0f)});
  EXPECT_EQ(ids_of(rows), (std::vector<NodeId>{4, 9}));
  // Equality with a bare row shows that no score or other column is filled in, nor carried over
  // from the input.
  for (const CandidateRow& r : rows) EXPECT_EQ(r, row_of(r.node_id));
  EXPECT_EQ(lookups(store), before);
  EXPECT_TRUE(run_one(NodeIdsStage({}), ctx).empty());
  MemTable<float> empty(1);
  PipelineContext none(empty);
  EXPECT_TRUE(run_one(NodeIdsStage({1, 2}), none).empty());
}

TEST_F(SourceStagesTest, FilteredScanKeepsMatchingPayloads) {
  PipelineContext ctx(store);
  EXPECT_EQ(ids_of(run_one(FilteredNodeScanStage(filter_of(R"({"a": 1})")), ctx, {row_of(3)})),
            (std::vector<NodeId>{1, 2, 9}));
  // A non-object payload lacks every field: only the negative tests match it.
  EXPECT_EQ(ids_of(run_one(FilteredNodeScanStage(filter_of(R"({"a": {"$ne": 2}})")), ctx)),
            (std::vector<NodeId>{1, 2, 4, 9}));
}

TEST_F(SourceStagesTest, PipelineFilterKeepsNoneOrAllInSimilarityOrder) {
  PipelineContext ctx(store);
  // Nodes 9 and 2 tie at 0.5, with 9 given first. The expected order 1, 2, 9 therefore needs
  // similarity descending and then the id ascending.
  const NodeSet input = {sim_row(9, 0.5f), sim_row(1, 0.9f), sim_row(2, 0.5f)};
  EXPECT_TRUE(run_one(ZqlPipelineFilterStage(cmp(prop("n", "a"), CompareOp::Eq, lit(7))), ctx, input).empty());
  EXPECT_EQ(ids_of(run_one(ZqlPipelineFilterStage(cmp(prop("n", "a"), CompareOp::Eq, lit(1))), ctx, input)),
            (std::vector<NodeId>{1, 2, 9}));
  // A comparison with a missing field is false, and true under NOT.
  EXPECT_EQ(ids_of(run_one(ZqlPipelineFilterStage(not_(cmp(prop("n", "b"), CompareOp::Eq, lit(3)))), ctx, input)),
            (std::vector<NodeId>{1, 9}));
}

TEST_F(SourceStagesTest, FilterStageKeepsInputOrderAndDropsDeletedNodes) {
  PipelineContext ctx(store);
  const FilterStage stage(filter_of(R"({"a": {"$gte": 1}})"));
  EXPECT_EQ(ids_of(run_one(stage, ctx, {row_of(3), row_of(1), row_of(2)})), (std::vector<NodeId>{3, 1, 2}));
  // The same stage and context run again after the delete, so liveness has to be read from the
  // store on each run. The stale row for node 2 is dropped, not reported as an error.
  store.delete_node(2);
  EXPECT_EQ(ids_of(run_one(stage, ctx, {row_of(3), row_of(1), row_of(2)})), (std::vector<NodeId>{3, 1}));
}

TEST_F(SourceStagesTest, PropertyFilterByKind) {
  // Field c gets no index, which is what the pass-through cases rely on.
  store.property_indexes().build_hash_index("a", store.node_source());
  store.property_indexes().build_hash_index("b", store.node_source());
  store.property_indexes().build_bitmap_index("a", store.node_source());
  store.property_indexes().build_composite_index({"a", "b"}, store.node_source());
  // The ids descend so that the output order tells the outcomes apart: a narrowed result comes
  // back ascending, while rows passed through unchanged keep 9, 3, 2, 1.
  const NodeSet input = {row_of(9), row_of(3), row_of(2), row_of(1)};
  using K = PropertyFilterKind;
  struct Case {
    std::vector<EqualityCondition> terms;
    K kind;
    std::vector<NodeId> out;
  };
  // An index that lacks the value proves that nothing matches, but a missing index proves nothing,
  // so the rows stay. In an intersection one unindexed term is enough: a=1 with c=2 keeps node 3,
  // although its a is 2.
  const std::vector<Case> cases = {
      {{{"a", 1}}, K::Hash, {1, 2, 9}},
      {{{"a", 1}, {"b", 99}}, K::Ordered, {1, 2, 9}},     // the first term only
      {{{"a", 5}}, K::Hash, {}},                          // indexed, no entry: drops all
      {{{"c", 1}}, K::Hash, {9, 3, 2, 1}},                // no index: unchanged, input order
      {{{"a", Json::array({1})}}, K::Hash, {9, 3, 2, 1}},  // no key: unchanged
      {{{"a", 1}, {"b", 2}}, K::Intersection, {1, 9}},
      {{{"a", 1}, {"c", 2}}, K::Intersection, {9, 3, 2, 1}},
      {{{"a", 1}, {"b", 2}}, K::Composite, {1, 9}},
      {{{"a", 1}}, K::Bitmap, {1, 2, 9}},
  };
  for (const Case& c : cases) {
    PipelineContext ctx(store);
    const PropertyFilterStage stage(c.terms, c.kind);
    EXPECT_EQ(ids_of(run_one(stage, ctx, input)), c.out) << stage.name();
  }
  EXPECT_EQ(PropertyFilterStage({}, K::Intersection).name(), "property_intersection_filter");
  EXPECT_EQ(PropertyFilterStage({}, K::Bitmap).name(), "property_bitmap_filter");
}

TEST(FilterHelpersTest, FieldEqualitiesAndIdEquality) {
  struct Case {
    const char* filter;
    bool only_equalities;
    std::optional<uint64_t> id;
  };
  // An id equality counts at the root or directly inside $and, but not under $or, where it would
  // not bind every match. Its value must be a non-negative integer literal: -5, 5.5, 5.0 and "5"
  // all give no id. A test on id is also not a field equality, so {"id": 5} is false in the first
  // column while {"name": "x"} is true.
  const std::vector<Case> cases = {
      {R"({"$and": []})", false, std::nullopt},
      {R"({"id": 5})", false, 5},
      {R"({"$and": [{"name": "x"}, {"id": 5}]})", false, 5},
      {R"({"$and": [{"name": "x"}, {"$or": [{"a": 1}]}]})", false, std::nullopt},
      {R"({"name": "x"})", true, std::nullopt},
      {R"({"$and": [{"name": "x"}, {"age": 3}]})", true, std::nullopt},
      {R"({"id": -5})", false, std::nullopt},
      {R"({"id": 5.5})", false, std::nullopt},
      {R"({"id": 5.0})", false, std::nullopt},
      {R"({"id": "5"})", false, std::nullopt},
      {R"({"$or": [{"id": 5}]})", false, std::nullopt},
      {R"({"name": {"$ne": "x"}})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const PayloadFilter f = filter_of(c.filter);
    EXPECT_EQ(filter_only_field_equalities(f), c.only_equalities) << c.filter;
    EXPECT_EQ(filter_id_equality(f), c.id) << c.filter;
  }
  IndexCandidates candidates{{3, 1}, AccessPath{AccessPath::Kind::OrderedPropertyIndex, 0, {"age"}, true}, 2};
  EXPECT_EQ(clone_index_candidates(candidates), candidates);
  EXPECT_EQ(access_path_name(AccessPath::Kind::ColdPayloadScan), "cold_payload_scan");
}

// Scans stop once the run's lookups pass their budget: a large store costs
// one read over it, whatever the thread count.
TEST(ScanBudgetTest, TwoHundredThousandNodesCostOneHundredThousandAndOneReads) {
  MemTable<float> store(1);
  // Odd ids get k = 1, so 100,000 nodes match, which is no more than the limit. The failure below
  // must come from counting payload reads, not matches.
  for (NodeId id = 1; id <= 200000; ++id) store.insert_node(id, std::vector<float>{1.0f}, Json{{"k", id % 2}});
  struct Case {
    const char* name;
    std::function<std::unique_ptr<PipelineStage>()> make;
    uint64_t threads;
  };
  const std::vector<Case> cases = {
      {"filtered_node_scan", [] { return std::make_unique<FilteredNodeScanStage>(filter_of(R"({"k": 1})")); }, 1},
      {"property_lookup serial", [] { return std::make_unique<PropertyLookupStage>("k", 1); }, 1},
      {"property_lookup on 8 threads", [] { return std::make_unique<PropertyLookupStage>("k", 1); }, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context gives each case its own payload_meter, so the exact count checked at the end
    // holds that case's lookups alone.
    PipelineContext ctx(store);
    ctx.threads = c.threads;
    ctx.parallel_threshold = 0;
    StageList stages;
    stages.push_back(c.make());
    EXPECT_EQ(message_of([&] { run_stage_chain(ctx, stages); }),
              "Payload 查询预算耗尽 (Payload query budget exceeded): lookups，已使用 100001，上限 100000");
    // The meter stops at the limit plus the one read that passed it, and 8 threads may not
    // overshoot further.
    EXPECT_EQ(ctx.payload_meter.lookups(), 100001u);
  }
}

}  // namespace
}  // namespace zorvanedb::zql
