// The four subset stages: the shared frame (budgets, duplicates, labels,
// scopes, the pool), each stage's values and rows, and serial against pool
// and memory against the graph-block sidecar.
#include "query/run/graph/subset_stages.hpp"

#include "common/platform.hpp"
#include "query/run/pipeline_pools.hpp"
#include "subset_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

namespace zorvanedb::zql {
namespace {

using namespace test;

using Communities = std::vector<std::pair<NodeId, uint64_t>>;
using Scores = std::vector<std::pair<NodeId, float>>;

const std::string kPageRankConfig =
    kQueryError + "PageRank 配置非法：damping 必须位于 [0,1)，迭代次数和 tolerance 必须为正 (Invalid PageRank configuration)";
const std::string kLabelLimits =
    kQueryError + "标签传播迭代次数和最小社区大小必须大于 0 (Label propagation limits must be positive)";

// One stage of each kind over `label` and `scope`, with the lowering's
// constants.
std::vector<std::unique_ptr<PipelineStage>> every_stage(std::optional<std::string> label = std::nullopt,
                                                        SubsetScope scope = {}) {
  std::vector<std::unique_ptr<PipelineStage>> out;
  out.push_back(std::make_unique<SubsetPageRankStage>(label, scope, PageRankConfig{0.85, 100, 1e-6}));
  out.push_back(std::make_unique<SubsetDegreeCentralityStage>(label, scope));
  out.push_back(std::make_unique<SubsetWccStage>(label, scope));
  out.push_back(std::make_unique<LabelPropagationStage>(label, scope, LabelPropagationConfig{32, 1}));
  return out;
}

TEST(SubsetStagesTest, NamesAndEmptyInput) {
  TestGraph g;
  g.edge(1, 2);
  const std::vector<std::string_view> names = {"subset_pagerank", "subset_degree_centrality", "subset_wcc",
                                               "deterministic_label_propagation"};
  for (const SubsetScope& scope : {induced(), expanded(0), boundary(2)}) {
    const auto stages = every_stage(std::nullopt, scope);
    for (size_t i = 0; i < stages.size(); ++i) {
      EXPECT_EQ(stages[i]->name(), names[i]);
      EXPECT_TRUE(run_stage(*stages[i], g.store, {}).empty()) << names[i];
      // The pool path for an empty subset (threshold 0) gives no rows either.
      EXPECT_TRUE(run_stage(*stages[i], g.store, {}, {.threads = 2, .threshold = 0}).empty()) << names[i];
    }
  }
  // Parameters are checked even with no rows.
  const double nan = std::nan("");
  for (const PageRankConfig& c : {PageRankConfig{1.0, 100, 1e-6}, PageRankConfig{-0.1, 100, 1e-6},
                                  PageRankConfig{nan, 100, 1e-6}, PageRankConfig{0.85, 0, 1e-6},
                                  PageRankConfig{0.85, 100, 0.0}, PageRankConfig{0.85, 100, -1.0},
                                  PageRankConfig{0.85, 100, nan}, PageRankConfig{0.85, 100, INFINITY}}) {
    const SubsetPageRankStage stage(std::nullopt, induced(), c);
    EXPECT_EQ(message_of([&] { run_stage(stage, g.store, {}); }), kPageRankConfig);
    EXPECT_EQ(message_of([&] { run_stage(stage, g.store, rows_of({1, 2}), {.max_edges = 0}); }), kPageRankConfig);
  }
  for (const LabelPropagationConfig& c : {LabelPropagationConfig{0, 1}, LabelPropagationConfig{32, 0}}) {
    const LabelPropagationStage stage(std::nullopt, induced(), c);
    EXPECT_EQ(message_of([&] { run_stage(stage, g.store, {}); }), kLabelLimits);
    EXPECT_EQ(message_of([&] { run_stage(stage, g.store, rows_of({1, 2}), {.threads = 2, .threshold = 0}); }),
              kLabelLimits);
  }
}

// The pool is taken before any check of the stage. Run in a child process,
// where no pool of the count exists yet, so that its creation can fail.
TEST(SubsetStagesTest, PoolFailurePrintDigest) {
  if (std::getenv("ZORVANEDB_SUBSET_POOL_CHILD") == nullptr) GTEST_SKIP() << "run by PoolFailureComesFirst";
  TestGraph g;
  g.edge(1, 2);
  std::vector<std::unique_ptr<PipelineStage>> stages;
  stages.push_back(std::make_unique<SubsetPageRankStage>(std::nullopt, induced(), PageRankConfig{1.0, 100, 1e-6}));
  stages.push_back(std::make_unique<SubsetDegreeCentralityStage>(std::nullopt, induced()));
  stages.push_back(std::make_unique<SubsetWccStage>(std::nullopt, induced()));
  stages.push_back(std::make_unique<LabelPropagationStage>(std::nullopt, induced(), LabelPropagationConfig{0, 0}));
  std::string digest;
  for (const auto& stage : stages) {
    for (const NodeSet& rows : {NodeSet{}, rows_of({1, 2})}) {
      zorvanedb::testing::fail_next_query_pool_creation("no threads left");
      digest += message_of([&] { run_stage(*stage, g.store, rows, {.threads = 2, .threshold = 0, .max_edges = 0}); });
      digest += "|";
    }
  }
  std::printf("DIGEST %s\n", digest.c_str());
}

TEST(SubsetStagesTest, PoolFailureComesFirst) {
  if (processor_count() < 2) GTEST_SKIP() << "one processor: always serial";
  const std::string failure = kQueryError +
                              "创建查询并行线程池失败：no threads left (Failed to create query parallel thread pool: "
                              "no threads left)|";
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += failure;
  EXPECT_EQ(digest_of_child("ZORVANEDB_SUBSET_POOL_CHILD=1", "SubsetStagesTest.PoolFailurePrintDigest"), expected);
}

TEST(SubsetStagesTest, EveryStoredOutEdgeCountsAgainstTheBudget) {
  // Nodes 1 and 2 hold 10 stored out-edges, all leaving the subset {1, 2}.
  TestGraph g;
  for (NodeId t = 10; t < 15; ++t) {
    g.edge(1, t);
    g.edge(2, t, "other");
  }
  const std::vector<std::string> messages = {
      "PageRank 超过边访问预算 (PageRank exceeds edge examination budget)",
      "度中心性超过边访问预算 (Degree centrality exceeds edge examination budget)",
      "WCC 超过边访问预算 (WCC exceeds edge examination budget)",
      "标签传播超过边访问预算 (Label propagation exceeds edge examination budget)",
  };
  for (const std::optional<std::string>& label : {std::optional<std::string>(), std::optional<std::string>("other")}) {
    const auto stages = every_stage(label);
    for (size_t i = 0; i < stages.size(); ++i) {
      for (uint64_t threshold : {kPipelineParallelThreshold, uint64_t{0}}) {
        const Knobs k9{.threads = 2, .threshold = threshold, .max_edges = 9};
        EXPECT_EQ(message_of([&] { run_stage(*stages[i], g.store, rows_of({1, 2}), k9); }), kQueryError + messages[i]);
        const Knobs k10{.threads = 2, .threshold = threshold, .max_edges = 10};
        EXPECT_EQ(ids_of(run_stage(*stages[i], g.store, rows_of({2, 1}), k10)).size(), 2u) << messages[i];
      }
    }
  }
}

TEST(SubsetStagesTest, DuplicateInputRowsGiveOneCopyOfTheLater) {
  TestGraph g;
  g.edge(1, 2);
  for (const auto& stage : every_stage()) {
    const NodeSet out = run_stage(*stage, g.store, {marked_row(2, 0.1f), marked_row(1, 0.2f), marked_row(2, 0.3f)});
    ASSERT_EQ(out.size(), 2u) << stage->name();
    const CandidateRow& two = out[0].node_id == 2 ? out[0] : out[1];
    EXPECT_EQ(two.similarity, (Score{0.3f, ScoreGrade::High})) << stage->name();
    EXPECT_EQ(two.extras().topic, 4u);
    EXPECT_EQ(two.depth, 2u);
    EXPECT_EQ(two.origin_ids.to_vector(), std::vector<NodeId>{2});
    EXPECT_EQ(two.graph_metrics.find(kMetricNodeSimilarity)->value, 0.5f);
  }
}

// The row index has a one-pass form for rows in id order (in place when
// they are exactly the reported nodes) and a sorted form for other orders;
// the analysed positions a direct table for dense ids and a search for
// sparse ones. Every form gives the same rows.
TEST(SubsetStagesTest, InputOrderAndIdSpreadDoNotChangeTheRows) {
  for (const NodeId scale : {NodeId{1}, NodeId{1000000007}}) {
    SCOPED_TRACE(scale);
    TestGraph g;
    g.edge(1 * scale, 3 * scale, "e", 1.0f);
    g.edge(3 * scale, 5 * scale, "e", 2.0f);
    g.edge(5 * scale, 1 * scale, "e", 1.0f);
    g.edge(6 * scale, 5 * scale, "e", 0.5f);
    g.node(9 * scale);
    auto r = [&](NodeId id, float sim) { return marked_row(id * scale, sim); };
    const NodeSet ascending = {r(1, 0.1f), r(3, 0.3f), r(5, 0.5f), r(6, 0.6f), r(9, 0.9f)};
    const std::vector<NodeSet> others = {
        {r(1, 0.1f), r(3, 0.7f), r(3, 0.3f), r(5, 0.5f), r(6, 0.6f), r(9, 0.9f)},
        {r(9, 0.9f), r(3, 0.7f), r(6, 0.6f), r(5, 0.5f), r(1, 0.1f), r(3, 0.3f)},
        {r(5, 0.2f), r(9, 0.9f), r(5, 0.5f), r(1, 0.1f), r(6, 0.6f), r(3, 0.3f)},
    };
    std::vector<std::unique_ptr<PipelineStage>> stages = every_stage();
    for (auto& s : every_stage(std::nullopt, boundary(1))) stages.push_back(std::move(s));
    for (const auto& stage : stages) {
      SCOPED_TRACE(std::string(stage->name()));
      const std::string expected = dump_rows(run_stage(*stage, g.store, ascending));
      EXPECT_NE(expected.find("sim=" + fmt::format("{:a}", 0.3f)), std::string::npos);
      for (const NodeSet& rows : others) EXPECT_EQ(dump_rows(run_stage(*stage, g.store, rows)), expected);
    }
    // Expand mode adds bare rows between the copied ones.
    const NodeSet grown = run_stage(SubsetWccStage(std::nullopt, expanded(1)), g.store, {r(6, 0.6f), r(1, 0.1f)});
    ASSERT_EQ(ids_of(grown), (std::vector<NodeId>{1 * scale, 3 * scale, 5 * scale, 6 * scale}));
    EXPECT_EQ(grown[0].similarity, (Score{0.1f, ScoreGrade::High}));
    EXPECT_FALSE(grown[1].similarity.has_value());
    EXPECT_FALSE(grown[2].similarity.has_value());
    EXPECT_EQ(grown[3].similarity, (Score{0.6f, ScoreGrade::High}));
  }
}

// Larger random graphs: in place (rows ascending, the degree stage
// reordering them where they stand, along long cycles) against the row index
// (shuffled rows with a repeat); ids spaced so that the positions come from
// a direct table (spacing 1 and 11) and from a search (spacing 1000000007).
TEST(SubsetStagesTest, InPlaceRowsEqualIndexedRowsOnRandomGraphs) {
  for (const NodeId spacing : {NodeId{1}, NodeId{11}, NodeId{1000000007}}) {
    SCOPED_TRACE(spacing);
    TestGraph g;
    const NodeId n = 300;
    for (NodeId id = 1; id <= n; ++id) g.node(id * spacing);
    for (const TestEdge& e : random_edges(n, 900, 11 + spacing)) g.edge(e.src * spacing, e.dst * spacing, e.label);
    NodeSet ascending;
    for (NodeId id = 1; id <= n; ++id) ascending.push_back(marked_row(id * spacing, static_cast<float>(id) / 8));
    NodeSet shuffled = ascending;
    std::mt19937_64 rng(spacing);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // A repeat before the kept row changes nothing: the later row wins.
    shuffled.insert(shuffled.begin(), marked_row(7 * spacing, -1.0f));
    std::vector<std::unique_ptr<PipelineStage>> stages = every_stage();
    for (auto& s : every_stage(std::nullopt, boundary(1))) stages.push_back(std::move(s));
    for (const auto& stage : stages) {
      SCOPED_TRACE(std::string(stage->name()));
      const NodeSet in_place = run_stage(*stage, g.store, ascending);
      EXPECT_EQ(in_place.size(), n);
      EXPECT_EQ(dump_rows(in_place), dump_rows(run_stage(*stage, g.store, shuffled)));
    }
  }
}

TEST(SubsetStagesTest, EdgeLabelChoosesTheEdgesThatTakePart) {
  // 1 -> 2 labelled "a", 2 -> 3 labelled "b".
  TestGraph g;
  g.edge(1, 2, "a");
  g.edge(2, 3, "b");
  const NodeSet rows = rows_of({1, 2, 3});
  // WCC: with label "a" node 3 stands alone; without a label all are one.
  EXPECT_EQ(communities_of(run_stage(SubsetWccStage(std::string("a"), induced()), g.store, rows)),
            (Communities{{1, 1}, {2, 1}, {3, 2}}));
  EXPECT_EQ(communities_of(run_stage(SubsetWccStage(std::nullopt, induced()), g.store, rows)),
            (Communities{{1, 1}, {2, 1}, {3, 1}}));
  // Degree with label "b": 2 -> 3 only.
  EXPECT_EQ(scores_of(run_stage(SubsetDegreeCentralityStage(std::string("b"), induced()), g.store, rows)),
            (Scores{{2, 0.25f}, {3, 0.25f}, {1, 0.0f}}));
  // Labels compare byte for byte.
  EXPECT_EQ(communities_of(run_stage(SubsetWccStage(std::string("A"), induced()), g.store, rows)),
            (Communities{{1, 1}, {2, 2}, {3, 3}}));
}

TEST(SubsetStagesTest, PageRankValues) {
  TestGraph g;
  g.edge(1, 2);  // a -> b
  const SubsetPageRankStage one_iteration(std::nullopt, induced(), {0.85, 100, 10.0});
  const NodeSet a_b = run_stage(one_iteration, g.store, rows_of({2, 1}));
  ASSERT_EQ(ids_of(a_b), (std::vector<NodeId>{1, 2}));  // id order, not score order
  EXPECT_EQ(a_b[0].graph_score, (Score{0.2875f, ScoreGrade::High}));
  EXPECT_EQ(a_b[1].graph_score, (Score{0.7125f, ScoreGrade::High}));
  EXPECT_EQ(a_b[1].graph_score->value, static_cast<float>(0.7124999999999999));
  for (const CandidateRow& r : a_b) {
    ASSERT_EQ(r.graph_metrics.size(), 1u);
    EXPECT_EQ(*r.graph_metrics.find(kMetricPageRank), *r.graph_score);
  }
  // The lowering's record converges after 17 iterations to 20/57 and 37/57.
  const PageRankConfig lowered{0.85, 100, 1e-6};
  const NodeSet converged = run_stage(SubsetPageRankStage(std::nullopt, induced(), lowered), g.store, rows_of({1, 2}));
  EXPECT_NEAR(converged[0].graph_score->value, 20.0 / 57.0, 1e-6);
  EXPECT_NEAR(converged[1].graph_score->value, 37.0 / 57.0, 1e-6);
  const std::vector<NodeId> ab = {1, 2};
  const PageRankResult kernel = subset_pagerank({g.store, kPipelineTraversalBudget, ab, std::nullopt}, lowered, nullptr);
  EXPECT_EQ(kernel.iterations, 17u);
  EXPECT_TRUE(kernel.converged);
  EXPECT_EQ(converged[0].graph_score->value, static_cast<float>(kernel.scores[1].second));

  // Damping 0: every score 1/n from iteration 1.
  TestGraph tri;
  tri.edge(1, 2);
  tri.edge(2, 3);
  EXPECT_EQ(scores_of(run_stage(SubsetPageRankStage(std::nullopt, induced(), {0.0, 100, 1e-6}), tri.store,
                                rows_of({1, 2, 3}))),
            (Scores{{1, static_cast<float>(1.0 / 3)}, {2, static_cast<float>(1.0 / 3)}, {3, static_cast<float>(1.0 / 3)}}));
  // A lone node: rank 1. An id of no stored node is a node without edges.
  EXPECT_EQ(scores_of(run_stage(SubsetPageRankStage(std::nullopt, induced(), lowered), g.store, rows_of({5}))),
            (Scores{{5, 1.0f}}));
  // A self loop keeps 1 out of the dangling set: with 1 -> 1 and 1 -> 2 it
  // gives half its share to itself.
  TestGraph loop;
  loop.edge(1, 1);
  loop.edge(1, 2);
  const NodeSet looped = run_stage(SubsetPageRankStage(std::nullopt, induced(), {0.85, 1, 1e-6}), loop.store,
                                   rows_of({1, 2}));
  // dangling 0.5 (node 2): base 0.2875; share of 1 = 0.5 x 0.85 / 2.
  EXPECT_EQ(looped[0].graph_score->value, static_cast<float>(0.2875 + 0.2125));
  EXPECT_EQ(looped[1].graph_score->value, static_cast<float>(0.2875 + 0.2125));
}

TEST(SubsetStagesTest, PageRankEdgesThatTakePart) {
  const PageRankConfig one{0.85, 100, 10.0};
  // Two records a -> b under different labels: one out-neighbour, two
  // examined edges; with a label only that record takes part.
  TestGraph two;
  two.edge(1, 2, "x");
  two.edge(1, 2, "y");
  const Scores a_b{{1, 0.2875f}, {2, 0.7125f}};
  EXPECT_EQ(scores_of(run_stage(SubsetPageRankStage(std::nullopt, induced(), one), two.store, rows_of({1, 2}))), a_b);
  EXPECT_EQ(scores_of(run_stage(SubsetPageRankStage(std::string("y"), induced(), one), two.store, rows_of({1, 2}))),
            a_b);
  EXPECT_EQ(message_of([&] {
              run_stage(SubsetPageRankStage(std::nullopt, induced(), one), two.store, rows_of({1, 2}), {.max_edges = 1});
            }),
            kQueryError + "PageRank 超过边访问预算 (PageRank exceeds edge examination budget)");
  // With label "z" no record takes part: both dangling, 0.5 each.
  EXPECT_EQ(scores_of(run_stage(SubsetPageRankStage(std::string("z"), induced(), one), two.store, rows_of({1, 2}))),
            (Scores{{1, 0.5f}, {2, 0.5f}}));
  // A node whose only edge leaves the subset is dangling.
  TestGraph out;
  out.edge(1, 3);
  out.node(2);
  EXPECT_EQ(scores_of(run_stage(SubsetPageRankStage(std::nullopt, induced(), one), out.store, rows_of({1, 2}))),
            (Scores{{1, 0.5f}, {2, 0.5f}}));
  // Scores add up to 1 after the run.
  TestGraph g;
  g.edge(1, 2);
  g.edge(2, 3);
  g.edge(3, 1);
  g.edge(3, 4);
  g.edge(4, 4);
  double sum = 0;
  for (const auto& [id, score] : scores_of(run_stage(SubsetPageRankStage(std::nullopt, induced(), {0.85, 100, 1e-6}),
                                                     g.store, rows_of({1, 2, 3, 4, 5})))) {
    sum += score;
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(SubsetStagesTest, PageRankOverwritesItsColumnsOnly) {
  TestGraph g;
  g.edge(1, 2);
  CandidateRow in = marked_row(1, 0.9f);
  in.graph_score = Score{7.0f, ScoreGrade::Low};
  in.graph_metrics.set(kMetricPageRank, Score{8.0f, ScoreGrade::Low});
  in.community = 3;
  const NodeSet out =
      run_stage(SubsetPageRankStage(std::nullopt, induced(), {0.85, 100, 10.0}), g.store, {in, row_of(2)});
  CandidateRow expected = in;
  expected.graph_score = Score{0.2875f, ScoreGrade::High};
  expected.graph_metrics.set(kMetricPageRank, Score{0.2875f, ScoreGrade::High});
  EXPECT_EQ(out[0], expected);
  // A node without an input row (expand mode) gets a bare row.
  const NodeSet grown =
      run_stage(SubsetPageRankStage(std::nullopt, expanded(1), {0.85, 100, 10.0}), g.store, {marked_row(1, 0.9f)});
  ASSERT_EQ(ids_of(grown), (std::vector<NodeId>{1, 2}));
  CandidateRow bare;
  bare.node_id = 2;
  bare.graph_score = Score{0.7125f, ScoreGrade::High};
  bare.graph_metrics.set(kMetricPageRank, *bare.graph_score);
  EXPECT_EQ(grown[1], bare);
  EXPECT_TRUE(grown[1].origin_ids.empty());
  // Boundary: ranked within {1, 2}, only the seed reported.
  const NodeSet seed =
      run_stage(SubsetPageRankStage(std::nullopt, boundary(1), {0.85, 100, 10.0}), g.store, rows_of({1}));
  EXPECT_EQ(scores_of(seed), (Scores{{1, 0.2875f}}));
}

TEST(SubsetStagesTest, DegreeCentralityValuesAndOrder) {
  TestGraph g;
  g.edge(1, 2);  // a -> b
  g.edge(1, 3);  // a -> c
  g.edge(2, 1);  // b -> a
  g.edge(1, 2, "other");
  g.edge(3, 50);  // leaves the subset
  g.edge(7, 7);   // a self loop
  const SubsetDegreeCentralityStage stage(std::nullopt, induced());
  EXPECT_EQ(scores_of(run_stage(stage, g.store, rows_of({3, 2, 1}))), (Scores{{1, 0.75f}, {2, 0.5f}, {3, 0.25f}}));
  EXPECT_EQ(scores_of(run_stage(stage, g.store, rows_of({9}))), (Scores{{9, 0.0f}}));
  EXPECT_EQ(scores_of(run_stage(stage, g.store, rows_of({7}))), (Scores{{7, 2.0f}}));
  // Equal degrees come out by ascending id: 2 and 3 both have degree 1.
  EXPECT_EQ(scores_of(run_stage(stage, g.store, rows_of({3, 2, 1, 9}))),
            (Scores{{1, 0.5f}, {2, static_cast<float>(2.0 / 6)}, {3, static_cast<float>(1.0 / 6)}, {9, 0.0f}}));
  // Boundary from 3 and 2: degrees over {1, 2, 3, 50}, rows for the seeds in
  // degree order (2 has degree 2, 3 has 2 as well: 2 first).
  EXPECT_EQ(scores_of(run_stage(SubsetDegreeCentralityStage(std::nullopt, boundary(1)), g.store, rows_of({3, 2}))),
            (Scores{{2, static_cast<float>(2.0 / 6)}, {3, static_cast<float>(2.0 / 6)}}));
}

TEST(SubsetStagesTest, WccNumbersComponentsBySizeThenSmallestMember) {
  TestGraph g;
  g.nodes(5, 5);
  g.nodes(7, 7);
  g.nodes(9, 9);
  g.edge(10, 11);
  g.edge(12, 11);
  g.edge(1, 2);
  g.edge(3, 4);
  g.edge(5, 3);  // joins 3, 4, 5
  g.edge(4, 6, "x");
  g.edge(20, 21);
  g.edge(13, 19);
  const SubsetWccStage stage(std::nullopt, induced());
  EXPECT_EQ(communities_of(run_stage(stage, g.store, rows_of({9, 7, 5}))), (Communities{{5, 1}, {7, 2}, {9, 3}}));
  EXPECT_EQ(communities_of(run_stage(stage, g.store, rows_of({10, 11, 12}))),
            (Communities{{10, 1}, {11, 1}, {12, 1}}));
  EXPECT_EQ(communities_of(run_stage(stage, g.store, rows_of({1, 2, 3, 4, 5}))),
            (Communities{{1, 2}, {2, 2}, {3, 1}, {4, 1}, {5, 1}}));
  // Equal sizes: {13, 19} before {20, 21}.
  EXPECT_EQ(communities_of(run_stage(stage, g.store, rows_of({21, 20, 19, 13}))),
            (Communities{{13, 1}, {19, 1}, {20, 2}, {21, 2}}));
  // Boundary: numbered over the expanded set, only seeds reported. From 1
  // and 4 one hop out: {1, 2} and {4, 6}, equal sizes, {1, 2} first.
  EXPECT_EQ(communities_of(run_stage(SubsetWccStage(std::nullopt, boundary(1)), g.store, rows_of({4, 1, 9}))),
            (Communities{{1, 1}, {4, 2}, {9, 3}}));
  // From 5 two hops out, {3, 4, 5} is the largest and 1 is numbered 2
  // while 2 gets no row: the output numbers need not run 1, 2, 3.
  EXPECT_EQ(communities_of(run_stage(SubsetWccStage(std::nullopt, boundary(2)), g.store, rows_of({5, 1, 9}))),
            (Communities{{1, 2}, {5, 1}, {9, 3}}));
  // The input row keeps every column but community.
  CandidateRow in = marked_row(10, 0.4f);
  in.community = 77;
  CandidateRow expected = in;
  expected.community = 1;
  EXPECT_EQ(run_stage(stage, g.store, {in, row_of(11)})[0], expected);
}

TEST(SubsetStagesTest, LabelPropagationCommunities) {
  auto run = [](const TestGraph& g, NodeSet rows, LabelPropagationConfig c) {
    return communities_of(run_stage(LabelPropagationStage(std::nullopt, induced(), c), g.store, std::move(rows)));
  };
  // Two nodes swap labels every iteration: after 32 each holds its own
  // label again; after 31 they hold each other's.
  TestGraph pair;
  pair.edge(3, 8);
  EXPECT_EQ(run(pair, rows_of({3, 8}), {32, 1}), (Communities{{3, 1}, {8, 2}}));
  EXPECT_EQ(run(pair, rows_of({3, 8}), {31, 1}), (Communities{{3, 2}, {8, 1}}));
  // A triangle settles on the smallest label.
  TestGraph tri;
  tri.edge(1, 2);
  tri.edge(2, 3);
  tri.edge(3, 1);
  EXPECT_EQ(run(tri, rows_of({3, 2, 1}), {32, 1}), (Communities{{1, 1}, {2, 1}, {3, 1}}));
  // Equal scores: the smaller label. 9 sees label 7 with weight 2 and label
  // 3 with 1 + 1 (both directions); 5 is isolated and keeps its label.
  TestGraph tie;
  tie.edge(9, 7, "e", 2.0f);
  tie.edge(9, 3, "e", 1.0f);
  tie.edge(3, 9, "e", 1.0f);
  tie.node(5);
  // Labels after one iteration: 3 -> 9, 5 -> 5, 7 -> 9, 9 -> 3.
  EXPECT_EQ(run(tie, rows_of({3, 5, 7, 9}), {1, 1}), (Communities{{3, 3}, {5, 2}, {7, 3}, {9, 1}}));
  // The isolated node is a community of one: no row from size 2 on.
  EXPECT_EQ(run(tie, rows_of({3, 5, 7, 9}), {1, 2}), (Communities{{3, 1}, {7, 1}}));
  // A self loop of weight 1 counts twice: 1 keeps its label against 2's 1.5.
  TestGraph loop;
  loop.edge(1, 1, "e", 1.0f);
  loop.edge(1, 2, "e", 1.5f);
  EXPECT_EQ(run(loop, rows_of({1, 2}), {1, 1}), (Communities{{1, 1}, {2, 1}}));
  // 5 -> 2 (1) and 2 -> 5 (2) weigh 3 together, as much as 5 -> 8 (3):
  // the tie goes to label 2.
  TestGraph both;
  both.edge(5, 2, "e", 1.0f);
  both.edge(2, 5, "e", 2.0f);
  both.edge(5, 8, "e", 3.0f);
  // Labels after one iteration: 2 -> 5, 5 -> 2, 8 -> 5.
  EXPECT_EQ(run(both, rows_of({2, 5, 8}), {1, 1}), (Communities{{2, 2}, {5, 1}, {8, 2}}));
  // Weights of 0 or below never count, but are examined (the store
  // refuses weights that are not finite).
  TestGraph bad;
  bad.edge(1, 2, "e", 0.0f);
  bad.edge(1, 2, "f", -1.0f);  // same (source, target, label) would replace
  EXPECT_EQ(run(bad, rows_of({1, 2}), {32, 1}), (Communities{{1, 1}, {2, 2}}));
  EXPECT_EQ(message_of([&] {
              run_stage(LabelPropagationStage(std::nullopt, induced(), {32, 1}), bad.store, rows_of({1, 2}),
                        {.max_edges = 1});
            }),
            kQueryError + "标签传播超过边访问预算 (Label propagation exceeds edge examination budget)");
  // Boundary: only seeds that keep a community get rows.
  EXPECT_EQ(communities_of(run_stage(LabelPropagationStage(std::nullopt, boundary(1), {32, 1}), tri.store,
                                     rows_of({2}))),
            (Communities{{2, 1}}));
}

class SubsetStagesSidecarTest : public zorvanedb::test::TempDirTest {};

// A 5,000-node random graph, in memory and read from the graph-block
// sidecar; every stage at threads 1, 2, 8, 64 with threshold 0 against the
// serial path, and the sidecar store against memory.
TEST_F(SubsetStagesSidecarTest, PoolAndSidecarGiveTheSerialRows) {
  const RandomGraphPair graphs(15000, 77, path("graph.zvdb"));
  ASSERT_TRUE(graphs.reads_sidecar);
  const MemTable<float>& memory = graphs.memory;
  const MemTable<float>& sidecar = graphs.sidecar;
  NodeSet rows;
  for (NodeId id = 1; id <= 5000; id += 3) rows.push_back(marked_row(id, static_cast<float>(id % 97) / 97.0f));
  std::vector<std::unique_ptr<PipelineStage>> stages = every_stage();
  for (auto& s : every_stage(std::string("e"), boundary(1))) stages.push_back(std::move(s));
  for (const auto& stage : stages) {
    SCOPED_TRACE(std::string(stage->name()));
    const NodeSet serial = run_stage(*stage, memory, rows, {.threads = 1, .threshold = 0});
    ASSERT_FALSE(serial.empty());
    const std::string expected = dump_rows(serial);
    EXPECT_EQ(dump_rows(run_stage(*stage, memory, rows, {.threads = 8})), expected);  // below the threshold
    for (uint64_t threads : {1, 2, 8, 64}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(dump_rows(run_stage(*stage, memory, rows, {.threads = threads, .threshold = 0})), expected);
      EXPECT_EQ(dump_rows(run_stage(*stage, sidecar, rows, {.threads = threads, .threshold = 0})), expected);
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
