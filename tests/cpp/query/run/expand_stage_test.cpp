// The expand stages: rows, budgets over all sources, modes, the sidecar.
#include "query/run/expand_stage.hpp"

#include "graph/graph_test_util.hpp"
#include "query/run/hit_order.hpp"
#include "run_test_util.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace test;
using zorvanedb::test::TestGraph;
using zorvanedb::test::TestEdge;
using zorvanedb::test::fill_graph;
using zorvanedb::test::id_range;
using zorvanedb::test::random_edges;
using zorvanedb::test::read_edges_from_sidecar;

ExpandConfig cfg(uint64_t min_depth, uint64_t max_depth, bool include_input = false,
                 TraversalDirection direction = TraversalDirection::Outgoing,
                 std::optional<std::vector<std::string>> labels = std::nullopt) {
  return ExpandConfig{std::move(labels), min_depth, max_depth, include_input, direction};
}

NodeSet expand(const MemTableBase& base, const ExpandConfig& c, NodeSet rows, uint64_t threads = 1,
               uint64_t threshold = kPipelineParallelThreshold) {
  const auto& store = static_cast<const MemTable<float>&>(base);
  PipelineContext ctx(store);
  ctx.threads = threads;
  ctx.parallel_threshold = threshold;
  return with_normalized_hit_order(run_one(ExpandStage(c), ctx, std::move(rows)));
}

TEST(ExpandStageTest, RowsCarryOriginsSmallestDepthAndDepthScore) {
  TestGraph g;
  g.edge(9, 4);
  g.edge(4, 7);
  g.edge(4, 3);
  g.edge(3, 7);
  g.edge(7, 3);
  g.edge(3, 8, "other");
  const NodeSet rows = expand(g.store, cfg(1, 2), {row_of(9), row_of(3)});
  // 7: from 3 at depth 1 and from 9 at depth 2.
  ASSERT_EQ(ids_of(rows), (std::vector<NodeId>{3, 4, 7, 8}));
  const CandidateRow& seven = rows[2];
  EXPECT_EQ(seven.origin_ids.to_vector(), (std::vector<NodeId>{3, 9}));
  EXPECT_EQ(seven.depth, 1u);
  EXPECT_EQ(seven.graph_score, (Score{1.0f, ScoreGrade::High}));
  // 3 is reached from 9 (9 -> 4 -> 3); from 3 itself only through a cycle,
  // which does not report a source again.
  EXPECT_EQ(rows[0].origin_ids.to_vector(), std::vector<NodeId>{9});
  EXPECT_EQ(rows[0].depth, 2u);
  EXPECT_EQ(rows[0].graph_score->value, 0.5f);

  const NodeSet with_sources = expand(g.store, cfg(0, 1), {row_of(9), row_of(3)});
  EXPECT_EQ(ids_of(with_sources), (std::vector<NodeId>{3, 4, 7, 8, 9}));
  EXPECT_EQ(with_sources[4].depth, 0u);
  EXPECT_EQ(with_sources[4].graph_score->value, 1.0f);

  EXPECT_EQ(ids_of(expand(g.store, cfg(1, 1, false, TraversalDirection::Incoming), {row_of(7)})),
            (std::vector<NodeId>{3, 4}));
  EXPECT_EQ(ids_of(expand(g.store, cfg(1, 1, false, TraversalDirection::Outgoing, std::vector<std::string>{"other"}),
                          {row_of(3)})),
            std::vector<NodeId>{8});
}

TEST(ExpandStageTest, IncludeInputMergesTheHitsWithTheirExpansion) {
  TestGraph g;
  g.edge(1, 2);
  g.node(5);
  CandidateRow two = sim_row(2, 0.4f);
  const NodeSet off = expand(g.store, cfg(1, 1), {sim_row(1, 0.9f), two, sim_row(5, 0.1f)});
  EXPECT_EQ(ids_of(off), std::vector<NodeId>{2});
  EXPECT_FALSE(off[0].similarity.has_value());
  const NodeSet on = expand(g.store, cfg(1, 1, true), {sim_row(1, 0.9f), two, sim_row(5, 0.1f)});
  ASSERT_EQ(ids_of(on), (std::vector<NodeId>{1, 2, 5}));  // node 2's merged row has a similarity and a depth
  EXPECT_EQ(on[1].similarity->value, 0.4f);
  EXPECT_EQ(on[1].depth, 1u);
  EXPECT_EQ(on[1].graph_score->value, 1.0f);
  EXPECT_EQ(on[1].origin_ids.to_vector(), (std::vector<NodeId>{1, 2}));

  // An empty input is never validated.
  EXPECT_TRUE(expand(g.store, cfg(5, 1, true), {}).empty());
}

TEST(ExpandStageTest, HopLimitAndValidation) {
  TestGraph g;
  g.chain(1, 80);
  struct Case {
    ExpandConfig config;
    std::vector<NodeId> sources;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {cfg(70, 100), {1}, kInvalidInput + "Reachability min_depth 不能大于 max_depth"},
      {cfg(1, 1), {1, 99}, "节点不存在 (Node not found): 99"},
      {cfg(3, 2), {1}, kInvalidInput + "Reachability min_depth 不能大于 max_depth"},
  };
  for (const Case& c : cases) {
    PipelineContext ctx(g.store);
    NodeSet rows;
    for (NodeId s : c.sources) rows.push_back(row_of(s));
    EXPECT_EQ(message_of([&] { run_one(ExpandStage(c.config), ctx, rows); }, ""), c.error);
  }
  // The stage's hop limit is lowered to the context's: 64 hops at most, and
  // a limit of 2^63 - 1 gives the rows of 64 without spinning.
  const NodeSet capped = expand(g.store, cfg(1, 9223372036854775807ull), {row_of(1)});
  EXPECT_EQ(capped.size(), 64u);
  EXPECT_EQ(dump_rows(capped), dump_rows(expand(g.store, cfg(1, 64), {row_of(1)})));

  PipelineContext zero(g.store);
  zero.max_frontier = 0;
  EXPECT_EQ(message_of([&] { run_one(ExpandStage(cfg(1, 1)), zero, {row_of(1)}); }),
            kInvalidInput + "Reachability 查询预算必须大于 0");
}

TEST(ExpandStageTest, ReachEstimateIsBoundedAndStopsWhenItSettles) {
  EXPECT_EQ(estimate_single_source_reach(10.0, 1000000, 4), 10000u);
  EXPECT_EQ(estimate_single_source_reach(10.0, 99999, 64), 99999u);  // below 100000: serial whatever the threshold
  EXPECT_EQ(estimate_single_source_reach(0.3, 500, 9223372036854775807ull), 1u);
  EXPECT_EQ(estimate_single_source_reach(2.0, 1u << 20, 9223372036854775807ull), 1u << 20);
  EXPECT_EQ(estimate_single_source_reach(2.0, 0, 3), 0u);
}

// Sources 1..n, each with 29 targets of its own: every source visits 30.
void star_sources(MemTable<float>& store, NodeId n) {
  for (NodeId s = 1; s <= n; ++s) store.insert_node(s, std::vector<float>{0.0f}, Json::object());
  NodeId next = n + 1;
  for (NodeId s = 1; s <= n; ++s) {
    for (int i = 0; i < 29; ++i) {
      store.insert_node(next, std::vector<float>{0.0f}, Json::object());
      store.add_edge(s, next++, "e", 1.0f, nullptr);
    }
  }
}

TEST(ExpandStageTest, GlobalBudgetOverAllSourcesInSourceOrder) {
  MemTable<float> store(1);
  star_sources(store, 5000);
  const std::string global = kQueryError + kMultiSourceBudgetMessage;
  NodeSet all;
  for (NodeId s = 1; s <= 5000; ++s) all.push_back(row_of(s));
  // A missing source before the source that crosses the budget wins; one
  // after it does not.
  NodeSet early = all;
  early[5] = row_of(999999);
  NodeSet late = all;
  late[4000] = row_of(999999);
  for (uint64_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    for (const auto& [rows, error] : std::vector<std::pair<NodeSet, std::string>>{
             {all, global}, {early, "节点不存在 (Node not found): 999999"}, {late, global}}) {
      PipelineContext ctx(store);
      ctx.threads = threads;
      ctx.parallel_threshold = 0;
      EXPECT_EQ(message_of([&] { run_one(ExpandStage(cfg(1, 1)), ctx, rows); }), error);
    }
    // 3,333 sources visit 99,990 nodes: within the budget.
    PipelineContext ok(store);
    ok.threads = threads;
    ok.parallel_threshold = 0;
    EXPECT_EQ(run_one(ExpandStage(cfg(1, 1)), ok, NodeSet(all.begin(), all.begin() + 3333)).size(), 3333u * 29);
  }
}

TEST(ExpandStageTest, ParallelModesGiveTheSerialRows) {
  MemTable<float> store(1);
  const std::vector<TestEdge> edges = random_edges(6000, 30000, 17);
  fill_graph(store, id_range(1, 6000), edges);
  NodeSet sources;
  for (NodeId s = 1; s <= 6000; s += 3) sources.push_back(sim_row(s, static_cast<float>(s % 7)));
  sources.push_back(row_of(4));
  const ExpandConfig c = cfg(1, 2, true, TraversalDirection::Both, std::vector<std::string>{"e"});
  PipelineContext base(store);
  base.threads = 1;
  base.max_visited_nodes = base.max_edges = base.max_frontier = UINT64_MAX;
  const std::string serial = dump_rows(with_normalized_hit_order(run_one(ExpandStage(c), base, sources)));
  ASSERT_GT(serial.size(), 1000u);
  for (uint64_t threads : {1, 2, 8}) {
    PipelineContext ctx(store);
    ctx.threads = threads;
    ctx.parallel_threshold = 0;
    ctx.max_visited_nodes = ctx.max_edges = ctx.max_frontier = UINT64_MAX;
    EXPECT_EQ(dump_rows(with_normalized_hit_order(run_one(ExpandStage(c), ctx, sources))), serial) << threads;
  }
  // One source with a large reach expands level by level on the pool.
  MemTable<float> wide(1);
  fill_graph(wide, id_range(1, 120000), random_edges(120000, 600000, 5));
  const ExpandConfig deep = cfg(1, 6);
  std::string one_serial;
  for (uint64_t threads : {1, 8}) {
    PipelineContext ctx(wide);
    ctx.threads = threads;
    ctx.parallel_threshold = 0;
    ctx.max_visited_nodes = ctx.max_edges = ctx.max_frontier = UINT64_MAX;
    ctx.max_rows = UINT64_MAX;
    const std::string got = dump_rows(run_one(ExpandStage(deep), ctx, {row_of(1)}));
    if (threads == 1) one_serial = got;
    EXPECT_EQ(got, one_serial);
  }
}

class ExpandSidecarTest : public zorvanedb::test::TempDirTest {};

TEST_F(ExpandSidecarTest, EdgesFromTheGraphBlockSidecarGiveTheSameRows) {
  const std::vector<TestEdge> edges = random_edges(400, 2000, 23);
  MemTable<float> memory(1), reopened(1);
  fill_graph(memory, id_range(1, 400), edges);
  fill_graph(reopened, id_range(1, 400), edges);
  ASSERT_TRUE(read_edges_from_sidecar(memory, reopened, path("g.zdb")));
  NodeSet sources;
  for (NodeId s = 1; s <= 400; s += 7) sources.push_back(row_of(s));
  for (const ExpandConfig& c : {cfg(1, 3), cfg(0, 2, true, TraversalDirection::Both),
                                cfg(1, 2, false, TraversalDirection::Incoming, std::vector<std::string>{"x"})}) {
    EXPECT_EQ(dump_rows(expand(reopened, c, sources)), dump_rows(expand(memory, c, sources)));
  }
}

TEST(ExpandExactRerankTest, RerankAfterExpansion) {
  MemTable<float> store(2);
  for (NodeId id = 1; id <= 5; ++id) {
    store.insert_node(id, std::vector<float>{static_cast<float>(id), 1.0f}, Json::object());
  }
  for (NodeId id = 2; id <= 5; ++id) store.add_edge(1, id, "e", 1.0f, nullptr);
  store.delete_node(5);
  store.insert_node(5, std::vector<float>{1.0f, 0.0f}, Json::object());
  PipelineContext ctx(store);
  ctx.max_vector_read_bytes = UINT64_MAX;
  EXPECT_TRUE(run_one(ExpandExactRerankStage<float>({1.0f, 0.0f}, cfg(1, 1), 0), ctx, {row_of(1)}).empty());
  const NodeSet top = run_one(ExpandExactRerankStage<float>({1.0f, 0.0f}, cfg(1, 1), 2), ctx, {row_of(1)});
  EXPECT_EQ(ids_of(top), (std::vector<NodeId>{4, 3}));
  EXPECT_EQ(top[0].depth, 1u);
  EXPECT_EQ(ExpandExactRerankStage<float>({}, cfg(1, 1), 2).name(), "expand_exact_rerank");
}

}  // namespace
}  // namespace zorvanedb::zql
