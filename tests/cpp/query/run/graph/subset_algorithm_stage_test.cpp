// SubsetAlgorithmStage: the six workspace-kernel stages, their rows and
// columns, the node budget, the scope modes and the output order.
#include "query/run/graph/subset_algorithm_stage.hpp"

#include "subset_test_util.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace test;
using Alg = SubsetAlgorithm;

const HitsConfig kHits{20, 1e-6};

SubsetAlgorithmStage stage_of(Alg a, SubsetScope scope = {}, std::optional<std::string> label = std::nullopt) {
  return SubsetAlgorithmStage(std::move(label), std::move(scope), kHits, a);
}

const std::vector<Alg> kAll = {Alg::Scc, Alg::KCore, Alg::ArticulationPoints, Alg::TriangleCount, Alg::Hits,
                               Alg::HarmonicCentrality};

float metric(const CandidateRow& r, GraphMetricKind kind) {
  const Score* s = r.graph_metrics.find(kind);
  EXPECT_NE(s, nullptr) << "metric " << int(kind) << " of node " << r.node_id;
  if (s == nullptr) return NAN;
  EXPECT_EQ(s->grade, ScoreGrade::High);
  return s->value;
}

TEST(SubsetAlgorithmStageTest, NamesAndEmptyInput) {
  const std::vector<std::string_view> names = {"subset_scc", "subset_k_core", "subset_articulation_points",
                                               "subset_triangle_count", "subset_hits",
                                               "subset_harmonic_centrality"};
  TestGraph g;
  g.edge(1, 2);
  for (size_t i = 0; i < kAll.size(); ++i) {
    EXPECT_EQ(stage_of(kAll[i]).name(), names[i]);
    EXPECT_EQ(subset_algorithm_name(kAll[i]), names[i]);
    for (const SubsetScope& scope : {induced(), expanded(0), boundary(3)}) {
      EXPECT_TRUE(run_stage(stage_of(kAll[i], scope), g.store, {}).empty()) << names[i];
    }
  }
}

TEST(SubsetAlgorithmStageTest, SccKeepsRowsAndWritesTheSmallestMember) {
  TestGraph g;
  g.edge(5, 7);
  g.edge(7, 5);
  g.node(9);
  CandidateRow five = marked_row(5, 0.1f);
  five.community = 42;
  const NodeSet out = run_stage(stage_of(Alg::Scc), g.store, {row_of(9), five, marked_row(7, 0.3f), marked_row(5, 0.2f)});
  // The later row of 5 is the one kept; every row carries a similarity
  // except 9's, so the rows come out by id.
  EXPECT_EQ(communities_of(out), (std::vector<std::pair<NodeId, uint64_t>>{{5, 5}, {7, 5}, {9, 9}}));
  CandidateRow expected = marked_row(5, 0.2f);
  expected.community = 5;
  EXPECT_EQ(out[0], expected);
}

TEST(SubsetAlgorithmStageTest, StructureAndScores) {
  TestGraph path;  // 1 - 2 - 3
  path.edge(1, 2);
  path.edge(3, 2);
  TestGraph tri;  // 1, 2, 3 pairwise
  tri.edge(1, 2);
  tri.edge(2, 3);
  tri.edge(3, 1);
  EXPECT_EQ(ids_of(run_stage(stage_of(Alg::ArticulationPoints), path.store, rows_of({1, 2, 3}))),
            std::vector<NodeId>{2});
  EXPECT_TRUE(run_stage(stage_of(Alg::ArticulationPoints), tri.store, rows_of({1, 2, 3})).empty());

  const NodeSet lone = run_stage(stage_of(Alg::KCore), path.store, rows_of({9}));
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(metric(lone[0], kMetricCoreNumber), 0.0f);
  EXPECT_EQ(lone[0].graph_score, (Score{0.0f, ScoreGrade::High}));
  const NodeSet cores = run_stage(stage_of(Alg::KCore), tri.store, rows_of({1, 2, 3}));
  for (const CandidateRow& r : cores) EXPECT_EQ(metric(r, kMetricCoreNumber), 2.0f);

  const NodeSet triangles = run_stage(stage_of(Alg::TriangleCount), tri.store, rows_of({3, 1, 2}));
  ASSERT_EQ(ids_of(triangles), (std::vector<NodeId>{1, 2, 3}));
  for (const CandidateRow& r : triangles) {
    EXPECT_EQ(metric(r, kMetricTriangleCount), 1.0f);
    EXPECT_EQ(metric(r, kMetricClusteringCoefficient), 1.0f);
    EXPECT_EQ(r.graph_score, (Score{1.0f, ScoreGrade::High}));
  }
  // Path: no triangle, coefficient 0 (2 has degree 2, the ends 1).
  const NodeSet open = run_stage(stage_of(Alg::TriangleCount), path.store, rows_of({1, 2, 3}));
  for (const CandidateRow& r : open) EXPECT_EQ(r.graph_score->value, 0.0f);

  // HITS on the path 1 -> 2 <- 3: 2 is the authority, 1 and 3 the hubs;
  // graph_score is the hub score.
  const NodeSet hits = run_stage(stage_of(Alg::Hits), path.store, rows_of({1, 2, 3}));
  ASSERT_EQ(hits.size(), 3u);
  for (const CandidateRow& r : hits) EXPECT_EQ(r.graph_score->value, metric(r, kMetricHubScore));
  EXPECT_GT(metric(hits[1], kMetricAuthorityScore), 0.9f);
  EXPECT_EQ(metric(hits[1], kMetricHubScore), 0.0f);
  EXPECT_GT(metric(hits[0], kMetricHubScore), 0.5f);

  // Harmonic: 1 -> 2 (weight 2) -> 3 (weight 0.5): 1 reaches 2 at 2 and 3
  // at 2.5.
  TestGraph weighted;
  weighted.edge(1, 2, "e", 2.0f);
  weighted.edge(2, 3, "e", 0.5f);
  const NodeSet harmonic = run_stage(stage_of(Alg::HarmonicCentrality), weighted.store, rows_of({1, 2, 3}));
  EXPECT_EQ(metric(harmonic[0], kMetricHarmonicCentrality), static_cast<float>(1.0 / 2.0 + 1.0 / 2.5));
  EXPECT_EQ(harmonic[0].graph_score->value, static_cast<float>(1.0 / 2.0 + 1.0 / 2.5));
  EXPECT_EQ(metric(harmonic[1], kMetricHarmonicCentrality), 2.0f);
  EXPECT_EQ(metric(harmonic[2], kMetricHarmonicCentrality), 0.0f);
}

TEST(SubsetAlgorithmStageTest, ScopesAndEdgeLabel) {
  // 1 -> 2 -> 3 -> 1 ("e"), 3 -> 4 ("f").
  TestGraph g;
  g.edge(1, 2, "e");
  g.edge(2, 3, "e");
  g.edge(3, 1, "e");
  g.edge(3, 4, "f");
  // Boundary from 1 two hops out: the cycle is analysed, only 1 reported.
  EXPECT_EQ(communities_of(run_stage(stage_of(Alg::Scc, boundary(2)), g.store, {marked_row(1, 0.5f)})),
            (std::vector<std::pair<NodeId, uint64_t>>{{1, 1}}));
  // Expand: new rows for the reached nodes carry only their id and values.
  const NodeSet grown = run_stage(stage_of(Alg::Scc, expanded(3)), g.store, {marked_row(1, 0.5f)});
  EXPECT_EQ(communities_of(grown), (std::vector<std::pair<NodeId, uint64_t>>{{1, 1}, {2, 1}, {3, 1}, {4, 4}}));
  CandidateRow bare;
  bare.node_id = 4;
  bare.community = 4;
  EXPECT_EQ(grown[3], bare);
  // The edge label keeps the workspace to "e" edges, while the expansion
  // still follows "f": 3 -> 4 is no path for k-core.
  const NodeSet labelled = run_stage(stage_of(Alg::KCore, expanded(3), "e"), g.store, rows_of({3}));
  ASSERT_EQ(ids_of(labelled), (std::vector<NodeId>{1, 2, 3, 4}));
  EXPECT_EQ(metric(labelled[3], kMetricCoreNumber), 0.0f);
  EXPECT_EQ(metric(labelled[2], kMetricCoreNumber), 2.0f);
  const NodeSet unlabelled = run_stage(stage_of(Alg::KCore, expanded(3)), g.store, rows_of({3}));
  EXPECT_EQ(metric(unlabelled[3], kMetricCoreNumber), 1.0f);
  // hops 0 fails in the expansion.
  EXPECT_EQ(message_of([&] { run_stage(stage_of(Alg::Hits, boundary(0)), g.store, rows_of({1})); }),
            kInvalidInput + "Reachability min_depth 不能大于 max_depth");
}

TEST(SubsetAlgorithmStageTest, BudgetsAndErrors) {
  TestGraph g;
  g.chain(1, 4);  // 3 edges
  g.edge(4, 9, "e", 1.0f);
  // Node budget: exactly max_rows passes, one more fails before the
  // workspace (whose edge budget of 0 would fail otherwise).
  EXPECT_EQ(run_stage(stage_of(Alg::Scc), g.store, rows_of({1, 2, 3}), {.max_rows = 3}).size(), 3u);
  EXPECT_EQ(message_of([&] { run_stage(stage_of(Alg::Scc), g.store, rows_of({1, 2, 3, 4}), {.max_edges = 0, .max_rows = 3}); }),
            kQueryError + "图算法节点数超过预算 (Graph algorithm node count exceeds budget)");
  EXPECT_EQ(message_of([&] { run_stage(stage_of(Alg::Scc), g.store, rows_of({1, 2, 3, 4}), {.max_edges = 3}); }),
            kQueryError + "图算法超过边访问预算 (Graph algorithm exceeds edge examination budget)");
  EXPECT_EQ(message_of([&] {
              run_stage(stage_of(Alg::Scc), g.store, rows_of({1, 2, 3, 4}), {.max_nodeset_bytes = 4 * 80 - 1});
            }),
            kQueryError + "图算法工作区超过临时内存预算 (Graph workspace exceeds temporary memory budget)");
  EXPECT_EQ(message_of([&] {
              run_stage(stage_of(Alg::Scc), g.store, rows_of({1, 2, 3, 4}), {.max_nodeset_bytes = 4 * 80});
            }),
            kQueryError + "图算法邻接表超过临时内存预算 (Graph adjacency exceeds temporary memory budget)");
  // HITS parameters are the record's.
  const SubsetAlgorithmStage bad_hits(std::nullopt, induced(), HitsConfig{0, 1e-6}, Alg::Hits);
  EXPECT_EQ(message_of([&] { run_stage(bad_hits, g.store, rows_of({1, 2})); }),
            kInvalidInput + "HITS 参数无效 (Invalid HITS parameters)");
  // A negative weight matters only inside the analysed set.
  TestGraph neg;
  neg.edge(1, 2, "e", 1.0f);
  neg.edge(2, 3, "e", -1.0f);
  EXPECT_EQ(message_of([&] { run_stage(stage_of(Alg::HarmonicCentrality), neg.store, rows_of({1, 2, 3})); }),
            kInvalidInput + "加权算法要求非负有限边权 (Weighted algorithms require finite non-negative edge weights)");
  EXPECT_EQ(run_stage(stage_of(Alg::HarmonicCentrality), neg.store, rows_of({1, 2})).size(), 2u);
}

TEST(SubsetAlgorithmStageTest, OutputOrderFollowsTheHitOrder) {
  TestGraph g;
  g.edge(1, 2);
  g.edge(2, 3);
  const NodeSet in = {marked_row(1, 0.2f), marked_row(2, 0.9f), marked_row(3, 0.5f)};
  // Every row has a similarity: similarity descending, induced and boundary.
  EXPECT_EQ(ids_of(run_stage(stage_of(Alg::KCore), g.store, in)), (std::vector<NodeId>{2, 3, 1}));
  EXPECT_EQ(ids_of(run_stage(stage_of(Alg::KCore, boundary(1)), g.store, {in[0], in[2]})),
            (std::vector<NodeId>{3, 1}));
  // Expand that reaches nothing new keeps that order; one new row without a
  // similarity puts them in id order.
  EXPECT_EQ(ids_of(run_stage(stage_of(Alg::KCore, expanded(1)), g.store, {marked_row(2, 0.1f), in[2]})),
            (std::vector<NodeId>{3, 2}));
  EXPECT_EQ(ids_of(run_stage(stage_of(Alg::KCore, expanded(1)), g.store, {in[0], in[1]})),
            (std::vector<NodeId>{1, 2, 3}));
}

class SubsetAlgorithmSidecarTest : public zorvanedb::test::TempDirTest {};

// A 5,000-node random graph read from memory and from the graph-block
// sidecar: the same rows for every algorithm, induced and boundary.
TEST_F(SubsetAlgorithmSidecarTest, SidecarGivesTheRowsOfMemory) {
  const RandomGraphPair graphs(15000, 91, path("graph.zvdb"));
  ASSERT_TRUE(graphs.reads_sidecar);
  const MemTable<float>& memory = graphs.memory;
  const MemTable<float>& sidecar = graphs.sidecar;
  NodeSet rows;
  for (NodeId id = 2; id <= 5000; id += 10) rows.push_back(row_of(id));
  for (const Alg a : kAll) {
    for (const SubsetScope& scope : {induced(), boundary(1)}) {
      // All-pairs distances over the grown set would only cost time.
      if (a == Alg::HarmonicCentrality && scope.mode != SubsetMode::Induced) continue;
      const SubsetAlgorithmStage stage = stage_of(a, scope, "e");
      SCOPED_TRACE(std::string(stage.name()));
      const Knobs k{.threads = 2, .threshold = 0, .max_edges = kNoLimit};
      const NodeSet expected = run_stage(stage, memory, rows, k);
      if (a != Alg::ArticulationPoints) {
        EXPECT_EQ(expected.size(), rows.size());
      }
      EXPECT_EQ(dump_rows(run_stage(stage, sidecar, rows, k)), dump_rows(expected));
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
