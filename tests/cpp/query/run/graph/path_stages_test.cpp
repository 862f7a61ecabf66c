// The path and similarity stages: weighted_dijkstra, yen_k_shortest_paths,
// node_similarity and the traversal wrappers batch_shortest_paths and
// bounded_all_paths (rows, folds, budgets, texts, the sidecar).
#include "graph/graph_test_util.hpp"
#include "graph/pathfinding.hpp"
#include "query/run/graph/node_similarity_stage.hpp"
#include "query/run/graph/row_fold.hpp"
#include "query/run/graph/traversal_path_stages.hpp"
#include "query/run/graph/weighted_path_stages.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/run_test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;
using zorvanedb::test::fill_graph;
using zorvanedb::test::id_range;
using zorvanedb::test::random_edges;
using zorvanedb::test::read_edges_from_sidecar;
using zorvanedb::test::TestEdge;
using zorvanedb::test::TestGraph;

const std::string kWeightedNodes =
    kQueryError + "加权最短路径全图节点数超过预算 (Weighted shortest path graph exceeds node budget)";
const std::string kYenNodes = kQueryError + "Yen 全图节点数超过预算 (Yen graph exceeds node budget)";
const std::string kWorkBudget = kQueryError + "加权路径超过工作预算 (Weighted path exceeds work budget)";
const std::string kEdgeBudget = kQueryError + "图算法超过边访问预算 (Graph algorithm exceeds edge examination budget)";
const std::string kWeights =
    kInvalidInput + "加权算法要求非负有限边权 (Weighted algorithms require finite non-negative edge weights)";
const std::string kYenParameters =
    kInvalidInput + "Yen 的 K 和候选上限必须大于 0 (Yen K and candidate limit must be positive)";
const std::string kYenMemory =
    kQueryError + "Yen 候选路径超过临时内存预算 (Yen candidate paths exceed temporary memory budget)";
const std::string kSimilarityParameters = kInvalidInput + "节点相似度参数无效 (Invalid node similarity parameters)";
const std::string kComparisons = kQueryError + "节点相似度超过比较预算 (Node similarity exceeds comparison budget)";
const std::string kIntersections =
    kQueryError + "节点相似度超过邻居交集预算 (Node similarity exceeds neighbor intersection budget)";

std::string nodeset_text(uint64_t rows, uint64_t bytes) {
  return kQueryError + fmt::format("管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds budget: {} nodes, {} bytes)",
                                   rows, bytes, rows, bytes);
}

NodeSet rows_of(std::initializer_list<NodeId> ids) {
  NodeSet rows;
  for (NodeId id : ids) rows.push_back(row_of(id));
  return rows;
}

std::vector<NodeId> path_of(const CandidateRow& r) {
  return r.extras().path ? r.extras().path->to_vector() : std::vector<NodeId>{};
}
float distance_of(const CandidateRow& r) { return r.graph_metrics.find(kMetricWeightedDistance)->value; }

// Runs `stage` over `rows` with `setup` applied to a fresh context.
NodeSet run_stage(const PipelineStage& stage, const MemTable<float>& store, NodeSet rows,
                  const std::function<void(PipelineContext&)>& setup = {}) {
  PipelineContext ctx(store);
  if (setup) setup(ctx);
  return run_one(stage, ctx, std::move(rows));
}

std::string error_text(const PipelineStage& stage, const MemTable<float>& store, NodeSet rows,
                       const std::function<void(PipelineContext&)>& setup = {}) {
  return message_of([&] { run_stage(stage, store, std::move(rows), setup); });
}

// ---- RowFold --------------------------------------------------------------------

TEST(RowFoldTest, FoldsExactlyAsTheChainNormalises) {
  // Random rows with repeated identities, distances, paths, ranks, pairs and
  // origin lists: folding on arrival equals folding the whole list later.
  std::mt19937_64 rng(7);
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  for (int round = 0; round < 200; ++round) {
    NodeSet rows;
    const size_t count = 1 + pick(40);
    for (size_t i = 0; i < count; ++i) {
      CandidateRow r = row_of(1 + pick(6));
      std::vector<NodeId> origins;
      for (uint64_t k = pick(4); k > 0; --k) origins.push_back(1 + pick(9));
      if (pick(2)) std::sort(origins.begin(), origins.end());
      r.origin_ids = SharedIdList::of(origins);
      if (pick(2)) r.edit_extras().path = SharedIdList::of({1 + pick(3), 1 + pick(3)});
      if (pick(3) == 0) r.edit_extras().path_rank = 1 + pick(2);
      if (pick(4) == 0) r.edit_extras().pair = RowPair{r.node_id, r.node_id + pick(2)};
      if (pick(2)) r.path_count = 1 + pick(3);
      if (pick(2)) r.depth = pick(4);
      if (pick(2)) {
        const Score d{static_cast<float>(pick(4)), ScoreGrade::High};
        r.graph_score = d;
        r.graph_metrics.set(kMetricWeightedDistance, d);
      } else if (pick(2)) {
        r.graph_score = Score{static_cast<float>(pick(5)) / 4.0f, pick(2) ? ScoreGrade::High : ScoreGrade::Medium};
      }
      rows.push_back(std::move(r));
    }
    RowFold fold(1000);
    for (const CandidateRow& r : rows) fold.add(r);
    const NodeSet folded = std::move(fold).finish();
    EXPECT_EQ(dump_rows(folded), dump_rows(with_normalized_hit_order(rows))) << round;
  }
}

TEST(RowFoldTest, RowsWithTheSameUnsortedOriginsFoldToTheirSortedUnion) {
  for (const size_t copies : {2, 3}) {
    SCOPED_TRACE(copies);
    RowFold fold(10);
    for (size_t i = 0; i < copies; ++i) {
      CandidateRow r = row_of(4);
      r.origin_ids = SharedIdList::of({9, 2, 9});
      fold.add(std::move(r));
    }
    const NodeSet rows = std::move(fold).finish();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].origin_ids.to_vector(), (std::vector<NodeId>{2, 9}));
  }
}

TEST(RowFoldTest, FailsAtTheFirstDistinctRowPastTheLimit) {
  RowFold fold(2);
  EXPECT_TRUE(fold.add(row_of(5)));
  EXPECT_FALSE(fold.add(row_of(5)));
  EXPECT_TRUE(fold.add(row_of(3)));
  EXPECT_FALSE(fold.add(row_of(3)));  // repeats past the limit still fold
  CandidateRow metric = row_of(4);
  metric.graph_metrics.set(kMetricNodeSimilarity, Score{});
  EXPECT_EQ(message_of([&] { fold.add(metric); }), nodeset_text(3, 3 * 304 + 41));
}

// ---- weighted_dijkstra and yen_k_shortest_paths -----------------------------------

TEST(WeightedPathStagesTest, NodeBudgetCountsLiveNodesBeforeAnyWork) {
  TestGraph g;
  g.nodes(1, 5);
  g.edge(1, 2, "e", -1.0f);  // a negative weight: never reached without requests
  const WeightedDijkstraStage weighted({2}, std::nullopt);
  const YenKShortestPathsStage yen({2}, std::nullopt, 0);
  struct Case {
    const PipelineStage* stage;
    uint64_t max_rows;
    std::string expected;
  };
  for (const Case& c : {Case{&weighted, 5, "no error"}, Case{&weighted, 4, kWeightedNodes},
                        Case{&yen, 5, "no error"}, Case{&yen, 4, kYenNodes}}) {
    // No input rows: neither k = 0 nor the negative weight is looked at.
    EXPECT_EQ(error_text(*c.stage, g.store, {}, [&](PipelineContext& ctx) { ctx.max_rows = c.max_rows; }), c.expected)
        << c.stage->name() << " " << c.max_rows;
  }
  // The workspace is built even without rows: its edge budget still applies.
  EXPECT_EQ(error_text(weighted, g.store, {}, [](PipelineContext& ctx) { ctx.max_edges = 0; }), kEdgeBudget);
  // With a request the weight check and k = 0 fail.
  EXPECT_EQ(error_text(weighted, g.store, rows_of({3})), kWeights);
  EXPECT_EQ(error_text(yen, g.store, rows_of({3})), kWeights);
  TestGraph ok;
  ok.edge(1, 2);
  EXPECT_EQ(error_text(YenKShortestPathsStage({2}, std::nullopt, 0), ok.store, rows_of({1})), kYenParameters);
}

TEST(WeightedPathStagesTest, WorkspaceEdgeBudgetOfTenEdges) {
  TestGraph g;
  for (NodeId i = 1; i <= 10; ++i) g.edge(i, i + 1, i % 2 ? "a" : "b");
  for (const uint64_t budget : {9u, 10u}) {
    const std::string expected = budget == 10 ? "no error" : kEdgeBudget;
    // The label narrows the kept edges, not the examined ones; the input
    // rows play no part (the whole graph is read).
    for (const NodeSet& input : {NodeSet{}, rows_of({1})}) {
      EXPECT_EQ(error_text(WeightedDijkstraStage({11}, "a"), g.store, input,
                           [&](PipelineContext& ctx) { ctx.max_edges = budget; }),
                expected);
      EXPECT_EQ(error_text(YenKShortestPathsStage({3}, "b", 1), g.store, input,
                           [&](PipelineContext& ctx) { ctx.max_edges = budget; }),
                expected);
    }
  }
}

// The whole-graph workspace is kept between calls: a call after a write
// must see the written graph, one without a write the same graph.
TEST(WeightedPathStagesTest, CallsAfterAWriteSeeTheWrittenGraph) {
  TestGraph g;
  g.edge(1, 2, "e", 2.0f);
  g.edge(2, 3, "e", 2.0f);
  g.edge(1, 3, "e", 9.0f);
  auto weighted = [&] { return run_stage(WeightedDijkstraStage({3}, std::nullopt), g.store, rows_of({1})); };
  auto yen = [&] { return run_stage(YenKShortestPathsStage({3}, std::nullopt, 1), g.store, rows_of({1})); };
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(distance_of(weighted().at(0)), 4.0f);
    EXPECT_EQ(path_of(yen().at(0)), (std::vector<NodeId>{1, 2, 3}));
  }
  g.store.add_edge(1, 3, "e", 1.0f, nullptr);  // the direct edge gets cheaper
  EXPECT_EQ(distance_of(weighted().at(0)), 1.0f);
  EXPECT_EQ(path_of(yen().at(0)), (std::vector<NodeId>{1, 3}));
  g.store.remove_edges_between(1, 3);
  g.store.delete_node(2);
  EXPECT_TRUE(weighted().empty());
  EXPECT_TRUE(yen().empty());
}

TEST(WeightedPathStagesTest, TargetsMergeIntoOneRowPerTarget) {
  // 1 -> 5 -> 9 (3.0) and 2 -> 9 (2.0).
  TestGraph g;
  g.edge(1, 5, "e", 1.0f);
  g.edge(5, 9, "e", 2.0f);
  g.edge(2, 9, "e", 2.0f);
  g.node(7);
  const NodeSet rows = run_stage(WeightedDijkstraStage({9, 7, 12}, std::nullopt), g.store, rows_of({1, 2}));
  ASSERT_EQ(ids_of(rows), std::vector<NodeId>{9});  // 7 unreachable, 12 not a node
  const CandidateRow& nine = rows[0];
  EXPECT_EQ(distance_of(nine), 2.0f);
  EXPECT_EQ(nine.graph_score, (Score{2.0f, ScoreGrade::High}));
  EXPECT_EQ(path_of(nine), (std::vector<NodeId>{2, 9}));
  EXPECT_EQ(nine.path_count, 2u);
  EXPECT_EQ(nine.depth, 1u);
  EXPECT_EQ(nine.origin_ids.to_vector(), (std::vector<NodeId>{1, 2}));
  EXPECT_FALSE(nine.extras().path_rank.has_value());
  EXPECT_FALSE(nine.similarity.has_value());
  EXPECT_EQ(nine.graph_metrics.size(), 1u);

  // Equal distances: the path that starts with 1 wins, from either order.
  TestGraph tie;
  tie.edge(2, 9, "e", 3.0f);
  tie.edge(1, 9, "e", 3.0f);
  for (const NodeSet& input : {rows_of({2, 1}), rows_of({1, 2})}) {
    const NodeSet t = run_stage(WeightedDijkstraStage({9}, std::nullopt), tie.store, input);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(path_of(t[0]), (std::vector<NodeId>{1, 9}));
  }

  // A target equal to its source: the one-node path, depth 0, distance 0.
  const NodeSet self = run_stage(WeightedDijkstraStage({1}, std::nullopt), g.store, rows_of({1}));
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(path_of(self[0]), std::vector<NodeId>{1});
  EXPECT_EQ(self[0].depth, 0u);
  EXPECT_EQ(distance_of(self[0]), 0.0f);
}

TEST(WeightedPathStagesTest, MergedDepthCanBeSmallerThanTheKeptPath) {
  // From 1: one hop of weight 5; from 2: three hops of weight 1 in all.
  TestGraph g;
  g.edge(1, 9, "e", 5.0f);
  g.edge(2, 3, "e", 0.25f);
  g.edge(3, 4, "e", 0.25f);
  g.edge(4, 9, "e", 0.5f);
  const NodeSet rows = run_stage(WeightedDijkstraStage({9}, std::nullopt), g.store, rows_of({1, 2}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(distance_of(rows[0]), 1.0f);
  EXPECT_EQ(path_of(rows[0]), (std::vector<NodeId>{2, 3, 4, 9}));
  EXPECT_EQ(rows[0].depth, 1u);
}

TEST(WeightedPathStagesTest, RequestsShareTheEdgeBudget) {
  // 1 -> 2 -> 3: a search from 1 to 3 examines two edges.
  TestGraph g;
  g.chain(1, 3);
  NodeSet ten;
  for (int i = 0; i < 10; ++i) ten.push_back(row_of(1));
  const WeightedDijkstraStage stage(std::vector<NodeId>(10, 3), std::nullopt);
  // 100 requests: 200 / 100 = 2 per search passes, 199 / 100 = 1 does not.
  EXPECT_EQ(run_stage(stage, g.store, ten, [](PipelineContext& ctx) { ctx.max_edges = 200; })[0].path_count, 100u);
  EXPECT_EQ(error_text(stage, g.store, ten, [](PipelineContext& ctx) { ctx.max_edges = 199; }), kWorkBudget);
}

TEST(WeightedPathStagesTest, RowsFoldUnderTheRowLimit) {
  // Four live nodes; 1 -> 2 -> 4 and 1 -> 3 -> 4.
  TestGraph g;
  g.edge(1, 2);
  g.edge(2, 4);
  g.edge(1, 3);
  g.edge(3, 4);
  auto rows_limit = [](uint64_t n) { return [n](PipelineContext& ctx) { ctx.max_rows = n; }; };
  // Weighted rows fold per target: six requests, two rows.
  const NodeSet weighted = run_stage(WeightedDijkstraStage({2, 4, 2}, std::nullopt), g.store, rows_of({1, 1}),
                                     rows_limit(4));
  ASSERT_EQ(ids_of(weighted), (std::vector<NodeId>{2, 4}));
  EXPECT_EQ(weighted[0].path_count, 4u);
  // Yen rows differ by rank and path: from 1, 4 via 2 and via 3, then 2
  // and 3 (four rows); from 2, 4 and 2 itself (six in all).
  const YenKShortestPathsStage yen({4, 2, 3}, std::nullopt, 2);
  EXPECT_EQ(run_stage(yen, g.store, rows_of({1}), rows_limit(4)).size(), 4u);
  EXPECT_EQ(error_text(yen, g.store, rows_of({1, 2}), rows_limit(4)), nodeset_text(5, 5 * (304 + 41)));
  EXPECT_EQ(error_text(yen, g.store, rows_of({1, 2}), rows_limit(5)), nodeset_text(6, 6 * (304 + 41)));
  EXPECT_EQ(run_stage(yen, g.store, rows_of({1, 2}), rows_limit(6)).size(), 6u);
  // Similarity pairs: the third pair fails under a limit of 2.
  EXPECT_EQ(error_text(NodeSimilarityStage(std::nullopt, 3, 0.0), g.store, rows_of({1, 2, 3, 4}), rows_limit(2)),
            nodeset_text(3, 3 * (304 + 41)));
}

TEST(YenStageTest, RanksEveryLooplessPath) {
  // Two loopless paths 1 -> 4: via 2 (2.0) and via 3 (3.0).
  TestGraph g;
  g.edge(1, 2, "e", 1.0f);
  g.edge(2, 4, "e", 1.0f);
  g.edge(1, 3, "e", 1.0f);
  g.edge(3, 4, "e", 2.0f);
  const NodeSet rows = run_stage(YenKShortestPathsStage({4}, std::nullopt, 3), g.store, rows_of({1}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].extras().path_rank, 1u);
  EXPECT_EQ(path_of(rows[0]), (std::vector<NodeId>{1, 2, 4}));
  EXPECT_EQ(distance_of(rows[0]), 2.0f);
  EXPECT_EQ(rows[1].extras().path_rank, 2u);
  EXPECT_EQ(path_of(rows[1]), (std::vector<NodeId>{1, 3, 4}));
  EXPECT_EQ(distance_of(rows[1]), 3.0f);
  for (const CandidateRow& r : rows) {
    EXPECT_EQ(r.path_count, 1u);
    EXPECT_EQ(r.depth, 2u);
    EXPECT_EQ(r.origin_ids.to_vector(), std::vector<NodeId>{1});
  }
  // A repeated target folds rows of equal rank and path: counts add up.
  const NodeSet twice = run_stage(YenKShortestPathsStage({4, 4}, std::nullopt, 3), g.store, rows_of({1}));
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].path_count, 2u);
  EXPECT_EQ(twice[1].path_count, 2u);
}

TEST(YenStageTest, OneWorkBudgetForEveryRequest) {
  // A search 1 -> 3 along the chain examines two edges; each request would
  // fit a budget of 3 alone, two together do not.
  TestGraph g;
  g.chain(1, 3);
  const YenKShortestPathsStage stage({3, 3}, std::nullopt, 1);
  EXPECT_EQ(error_text(stage, g.store, rows_of({1}), [](PipelineContext& ctx) { ctx.max_edges = 3; }), kWorkBudget);
  const NodeSet rows = run_stage(stage, g.store, rows_of({1}), [](PipelineContext& ctx) { ctx.max_edges = 4; });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path_count, 2u);
  EXPECT_EQ(run_stage(YenKShortestPathsStage({3}, std::nullopt, 1), g.store, rows_of({1}),
                      [](PipelineContext& ctx) { ctx.max_edges = 3; })
                .size(),
            1u);
}

TEST(YenStageTest, HeldPathIdsLeaveLessTemporaryMemory) {
  // A chain 1 -> ... -> 40 and a detour 1 -> 41 -> 40. From 1 (k = 2) the
  // search holds the chain (40 ids) and the detour candidate (3 ids): 344
  // bytes. Every other source has one path and no candidate.
  TestGraph g;
  for (NodeId i = 1; i < 40; ++i) g.edge(i, i + 1, "e", 1.0f);
  g.edge(1, 41, "e", 1.0f);
  g.edge(41, 40, "e", 100.0f);
  const YenKShortestPathsStage stage({40}, std::nullopt, 2);
  auto bytes = [](uint64_t limit) { return [limit](PipelineContext& ctx) { ctx.max_nodeset_bytes = limit; }; };
  // The workspace takes 41 x 80 + 41 x 48 = 5,248 bytes of the limit first.
  EXPECT_EQ(error_text(stage, g.store, rows_of({1}), bytes(5247)), kQueryError +
            "图算法邻接表超过临时内存预算 (Graph adjacency exceeds temporary memory budget)");
  EXPECT_EQ(run_stage(stage, g.store, rows_of({1}), bytes(5248)).size(), 2u);
  // Sources 2 .. 23 hold 39 + 38 + ... + 18 = 627 path ids (5,016 bytes)
  // before source 1 runs, which then needs 5,016 + 344 = 5,360.
  NodeSet sources;
  for (NodeId s = 2; s <= 23; ++s) sources.push_back(row_of(s));
  sources.push_back(row_of(1));
  EXPECT_EQ(error_text(stage, g.store, sources, bytes(5359)), kYenMemory);
  EXPECT_EQ(run_stage(stage, g.store, sources, bytes(5360)).size(), 24u);
}

// ---- node_similarity ---------------------------------------------------------------

TEST(NodeSimilarityStageTest, PairsComeOutInNodeOrderWithTheirScores) {
  // Neighbour sets within the input's nodes: N(3) = {10, 11} and
  // N(8) = {10, 11, 12} score 2/3; N(10) = N(11) = {3, 8} score 1; every
  // other pair scores 1/2 or less.
  TestGraph g;
  for (NodeId t : {10, 11}) g.edge(3, t);
  for (NodeId t : {10, 11, 12}) g.edge(8, t);
  g.edge(2, 20);
  g.edge(5, 20);
  g.edge(5, 21);
  NodeSet input;
  for (NodeId id : {12, 3, 8, 21, 10, 20, 5, 2, 11, 3}) input.push_back(row_of(id));  // 3 twice: one node
  const NodeSet rows = run_stage(NodeSimilarityStage(std::nullopt, 2, 0.6), g.store, input);
  ASSERT_EQ(rows.size(), 2u);
  // By node, not by score: (3, 8) before (10, 11).
  EXPECT_EQ(rows[0].node_id, 3u);
  EXPECT_EQ(rows[0].extras().pair, (RowPair{3, 8}));
  EXPECT_EQ(rows[0].origin_ids.to_vector(), (std::vector<NodeId>{3, 8}));
  EXPECT_EQ(rows[0].graph_score, (Score{static_cast<float>(2.0 / 3.0), ScoreGrade::High}));
  EXPECT_EQ(*rows[0].graph_metrics.find(kMetricNodeSimilarity), *rows[0].graph_score);
  EXPECT_EQ(rows[1].extras().pair, (RowPair{10, 11}));
  EXPECT_EQ(rows[1].graph_score->value, 1.0f);
  for (const CandidateRow& r : rows) {
    EXPECT_FALSE(r.extras().path.has_value());
    EXPECT_FALSE(r.depth.has_value());
    EXPECT_FALSE(r.path_count.has_value());
    EXPECT_EQ(r.graph_metrics.size(), 1u);
  }
  // Top 1 keeps the best pair only; a label keeps only its edges.
  EXPECT_EQ(run_stage(NodeSimilarityStage(std::nullopt, 1, 0.0), g.store, input)[0].extras().pair,
            (RowPair{10, 11}));
  EXPECT_TRUE(run_stage(NodeSimilarityStage("other", 5, 0.1), g.store, input).empty());
}

TEST(NodeSimilarityStageTest, ParametersAndBudgets) {
  TestGraph g;
  g.nodes(1, 4);
  struct Case {
    uint64_t k;
    double cutoff;
    std::string expected;
  };
  for (const Case& c : {Case{0, 0.5, kSimilarityParameters}, Case{3, 1.5, kSimilarityParameters},
                        Case{3, -0.1, kSimilarityParameters}, Case{3, std::nan(""), kSimilarityParameters},
                        Case{3, 0.0, "no error"}}) {
    EXPECT_EQ(error_text(NodeSimilarityStage(std::nullopt, c.k, c.cutoff), g.store, rows_of({1, 2, 3})), c.expected)
        << c.k << " " << c.cutoff;
  }
  // Cutoff 0 keeps pairs without a common neighbour (score 0), up to k.
  const NodeSet zero = run_stage(NodeSimilarityStage(std::nullopt, 2, 0.0), g.store, rows_of({4, 1, 2, 3}));
  ASSERT_EQ(zero.size(), 2u);
  EXPECT_EQ(zero[0].extras().pair, (RowPair{1, 2}));
  EXPECT_EQ(zero[1].extras().pair, (RowPair{1, 3}));
  EXPECT_EQ(zero[0].graph_score->value, 0.0f);
}

TEST(NodeSimilarityStageTest, ComparisonBudgetOver447And448Nodes) {
  TestGraph g;
  g.nodes(1, 448);
  NodeSet n447, n448;
  for (NodeId id = 1; id <= 448; ++id) {
    if (id <= 447) n447.push_back(row_of(id));
    n448.push_back(row_of(id));
  }
  const NodeSimilarityStage stage(std::nullopt, 3, 0.0);
  // 448 x 447 / 2 = 100,128 pairs > 100,000: refused before any scoring.
  EXPECT_EQ(error_text(stage, g.store, n448), kComparisons);
  // 447 nodes: 99,681 pairs; no neighbours, so no intersection work.
  const NodeSet rows = run_stage(stage, g.store, n447);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].extras().pair, (RowPair{1, 4}));
  // The same 447 as 446 spokes of hub 447: the intersection steps count
  // against the same 100,000 and run out inside an intersection.
  TestGraph hub;
  for (NodeId id = 1; id <= 446; ++id) hub.edge(id, 447);
  EXPECT_EQ(error_text(stage, hub.store, n447), kIntersections);
}

// ---- the traversal wrappers --------------------------------------------------------

TEST(TraversalPathStagesTest, KernelRowsBecomePipelineRows) {
  TestGraph g;
  g.edge(1, 2, "e", 0.5f);
  g.edge(2, 4, "e", 0.5f);
  g.edge(1, 3, "e", 0.8f);
  g.edge(3, 4, "e", 0.5f);
  g.edge(5, 4, "f", 1.0f);
  NodeSet input = rows_of({5, 1});
  input[1].edit_extras().matched_property = MatchedProperty{"kind", Json("a")};
  std::vector<PathSource> sources{{5, std::nullopt}, {1, NamedValue{"kind", Json("a")}}};
  const PathBudgets budgets;

  const ShortestPathsStage shortest({4, 3}, std::nullopt);
  const BatchShortestPathsStage shortest_record{{4, 3}, std::nullopt};
  const AllPathsStage all({4}, std::nullopt, 3, 10, {2}, PathAggregation::SumProduct);
  const BoundedAllPathsStage all_record{{4}, std::nullopt, 3, 10, {2}, PathAggregate::SumProduct};
  struct Case {
    const PipelineStage* stage;
    std::vector<PathRow> expected;
    bool strength;
  };
  for (const Case& c : {Case{&shortest, batch_shortest_paths(g.store, shortest_record, sources, budgets), false},
                        Case{&all, bounded_all_paths(g.store, all_record, sources, budgets), true}}) {
    const NodeSet rows = run_stage(*c.stage, g.store, input);
    ASSERT_EQ(rows.size(), c.expected.size()) << c.stage->name();
    ASSERT_FALSE(rows.empty());
    for (size_t i = 0; i < rows.size(); ++i) {
      const CandidateRow& r = rows[i];
      const PathRow& p = c.expected[i];
      EXPECT_EQ(r.node_id, p.node_id);
      EXPECT_EQ(path_of(r), p.path);
      EXPECT_EQ(r.depth, p.depth);
      EXPECT_EQ(r.path_count, p.path_count);
      EXPECT_EQ(r.origin_ids.to_vector(), p.source_ids);
      EXPECT_EQ(c.strength ? r.extras().path_strength : r.graph_score, (Score{p.score, ScoreGrade::High}));
      EXPECT_FALSE(c.strength ? r.graph_score.has_value() : r.extras().path_strength.has_value());
      EXPECT_EQ(r.extras().matched_property.has_value(), p.named_value.has_value());
      EXPECT_TRUE(r.graph_metrics.empty());
    }
  }
  // Target 4 from 5 and 1: both sources; the named value is only 1's, so the
  // merged row keeps none; target 3 only from 1 keeps it.
  const NodeSet rows = run_stage(shortest, g.store, input);
  ASSERT_EQ(ids_of(rows), (std::vector<NodeId>{3, 4}));
  EXPECT_EQ(rows[0].extras().matched_property, (MatchedProperty{"kind", Json("a")}));
  EXPECT_EQ(rows[1].origin_ids.to_vector(), (std::vector<NodeId>{1, 5}));
  EXPECT_EQ(rows[1].graph_score->value, 1.0f);
  // Two rows under a limit of one: the second fails.
  EXPECT_EQ(error_text(shortest, g.store, input, [](PipelineContext& ctx) { ctx.max_rows = 1; }), nodeset_text(2, 608));
  EXPECT_EQ(error_text(shortest, g.store, input, [](PipelineContext& ctx) { ctx.max_rows = 2; }), "no error");
  // Errors pass: a missing source, max_paths 0, the global budget.
  EXPECT_EQ(error_of([&] { run_stage(shortest, g.store, rows_of({77})); }).kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(error_text(AllPathsStage({4}, std::nullopt, 3, 0, {}, PathAggregation::MaxProduct), g.store, rows_of({1})),
            kInvalidInput + kMaxPathsZero);
  EXPECT_EQ(error_text(shortest, g.store, rows_of({1}), [](PipelineContext& ctx) { ctx.max_edges = 1; }).find("预算") !=
                std::string::npos,
            true);
}

// ---- the graph-block sidecar ---------------------------------------------------------

class PathStagesSidecarTest : public zorvanedb::test::TempDirTest {};

TEST_F(PathStagesSidecarTest, EdgesFromTheSidecarGiveTheSameRows) {
  const std::vector<TestEdge> edges = random_edges(300, 900, 31);
  MemTable<float> memory(1), reopened(1);
  fill_graph(memory, id_range(1, 300), edges);
  fill_graph(reopened, id_range(1, 300), edges);
  ASSERT_TRUE(read_edges_from_sidecar(memory, reopened, path("g.zdb")));
  NodeSet sources;
  for (NodeId s = 1; s <= 300; s += 29) sources.push_back(row_of(s));
  std::vector<NodeId> targets{5, 77, 150, 299};
  const WeightedDijkstraStage weighted(targets, std::nullopt);
  const YenKShortestPathsStage yen(targets, "e", 3);
  const NodeSimilarityStage similarity(std::nullopt, 20, 0.0);
  const ShortestPathsStage shortest(targets, std::nullopt);
  const AllPathsStage all(targets, std::nullopt, 3, 5, {}, PathAggregation::MaxProduct);
  auto roomy = [](PipelineContext& ctx) { ctx.max_edges = 10000000; };
  for (const PipelineStage* stage :
       std::initializer_list<const PipelineStage*>{&weighted, &yen, &similarity, &shortest, &all}) {
    const NodeSet from_memory = run_stage(*stage, memory, sources, roomy);
    EXPECT_FALSE(from_memory.empty()) << stage->name();
    EXPECT_EQ(dump_rows(run_stage(*stage, reopened, sources, roomy)), dump_rows(from_memory)) << stage->name();
  }
}

}  // namespace
}  // namespace zorvanedb::zql
