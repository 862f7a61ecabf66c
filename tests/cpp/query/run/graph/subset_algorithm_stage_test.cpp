// SubsetAlgorithmStage: the six workspace-kernel stages, their rows and
// columns, the node budget, the scope modes and the output order.
#include "query/run/graph/subset_algorithm_stage.hpp"

#include "query/run/hit_order.hpp"
#include "subset_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;
using Alg = SubsetAlgorithm;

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

// The stage's rows against the rule written out with public pieces: per
// analysed node ascending its last input row (or a bare row), the kernel's
// values written as metrics and graph_score (f32), then the stable sort by
// identity, pairwise merges and the similarity order when every row has
// one. Inputs in id order and shuffled, with repeats, similarity on all or
// some rows and up to three metrics already set, so maps in both forms
// take the new entries.
TEST(SubsetAlgorithmStageTest, RowsMatchTheWrittenRuleOnRandomInputs) {
  MemTable<float> store(1);
  fill_graph(store, id_range(1, 400), random_edges(400, 1600, 57));
  std::mt19937_64 rng(5);
  for (int round = 0; round < 24; ++round) {
    const Alg a = std::vector<Alg>{Alg::KCore, Alg::TriangleCount, Alg::Hits}[round % 3];
    const bool in_order = round % 2 == 0;
    NodeSet input;
    for (NodeId id = 1 + rng() % 3; id <= 400; id += 1 + rng() % 4) {
      CandidateRow r = row_of(id);
      if (round % 4 < 2 || rng() % 2 == 0) r.similarity = Score{static_cast<float>(rng() % 8), ScoreGrade::High};
      for (uint64_t k = 0, n = rng() % 4; k < n; ++k) {
        r.graph_metrics.set(static_cast<GraphMetricKind>(rng() % 12), Score{0.25f, ScoreGrade::Medium});
      }
      r.origin_ids = SharedIdList::one(id);
      input.push_back(r);
      if (!in_order && rng() % 5 == 0) input.push_back(row_of(id));
    }
    if (!in_order) std::shuffle(input.begin(), input.end(), rng);

    std::vector<NodeId> analysed;
    for (const CandidateRow& r : input) analysed.push_back(r.node_id);
    std::sort(analysed.begin(), analysed.end());
    analysed.erase(std::unique(analysed.begin(), analysed.end()), analysed.end());
    const GraphWorkspace ws = build_graph_workspace(store, analysed, std::nullopt, kNoLimit, kNoLimit);
    const auto write = [](CandidateRow& r, GraphMetricKind kind, float v) {
      r.graph_metrics.set(kind, Score{v, ScoreGrade::High});
      r.graph_score = Score{v, ScoreGrade::High};
    };
    NodeSet expected;
    for (size_t i = 0; i < analysed.size(); ++i) {
      CandidateRow r = row_of(analysed[i]);
      for (const CandidateRow& in : input) {
        if (in.node_id == analysed[i]) r = in;
      }
      expected.push_back(std::move(r));
    }
    if (a == Alg::KCore) {
      const std::vector<uint64_t> core = k_core_numbers(ws);
      for (size_t i = 0; i < expected.size(); ++i) write(expected[i], kMetricCoreNumber, static_cast<float>(core[i]));
    } else if (a == Alg::TriangleCount) {
      const std::vector<TriangleStats> t = triangle_counts(ws, kNoLimit);
      for (size_t i = 0; i < expected.size(); ++i) {
        write(expected[i], kMetricTriangleCount, static_cast<float>(t[i].triangle_count));
        write(expected[i], kMetricClusteringCoefficient, static_cast<float>(t[i].clustering_coefficient));
      }
    } else {
      const std::vector<HitsScore> h = hits_scores(ws, kHits, kNoLimit);
      for (size_t i = 0; i < expected.size(); ++i) {
        write(expected[i], kMetricAuthorityScore, static_cast<float>(h[i].authority));
        write(expected[i], kMetricHubScore, static_cast<float>(h[i].hub));
      }
    }
    const auto similar = [](const CandidateRow& r) { return r.similarity.has_value(); };
    if (std::all_of(expected.begin(), expected.end(), similar)) {
      std::stable_sort(expected.begin(), expected.end(), row_ranks_before);
    }
    const Knobs k{.max_edges = kNoLimit};
    EXPECT_EQ(dump_rows(run_stage(stage_of(a), store, input, k)), dump_rows(expected)) << round;
  }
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
