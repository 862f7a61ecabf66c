// Subset kernels read from the store: PageRank, degree centrality, weakly
// connected components and label propagation, serial and on pools.
#include "graph/subset.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/platform.hpp"
#include "graph_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using namespace test;  // graph stores, message helpers and limits

const std::string& kQe = test::kQueryExecution;
constexpr uint64_t kBig = test::kNoLimit;

struct Store : GraphStore {
  using GraphStore::GraphStore;
  // By default there is no edge limit and no label filter, so edges under every label take part.
  SubsetInput input(uint64_t max_edges = kBig, std::optional<std::string_view> label = std::nullopt) const {
    return {store, max_edges, nodes, label};
  }
};

TEST(GraphSubsetTest, PageRankConfigurationAndBudget) {
  Store s({1, 2}, {{1, 2, 1.0f, "a"}, {1, 2, 1.0f, "b"}});
  const std::string config =
      kQe + "PageRank 配置非法：damping 必须位于 [0,1)，迭代次数和 tolerance 必须为正 (Invalid PageRank configuration)";
  const double nan = std::nan("");
  // NaN makes every ordered comparison false, so a check that only looks for values outside the
  // range would let it through. That is why both damping and tolerance are tried with it.
  for (const PageRankConfig& c : {PageRankConfig{1.0, 100, 1e-6}, PageRankConfig{-0.1, 100, 1e-6},
                                  PageRankConfig{nan, 100, 1e-6}, PageRankConfig{0.85, 0, 1e-6},
                                  PageRankConfig{0.85, 100, 0.0}, PageRankConfig{0.85, 100, -1.0},
                                  PageRankConfig{0.85, 100, nan}, PageRankConfig{0.85, 100, INFINITY}}) {
    // A budget of 0 would fail on this graph too; expecting the configuration message fixes the
    // order, settings before edges.
    EXPECT_EQ(message_of([&] { subset_pagerank(s.input(0), c, nullptr); }), config);
    Store empty({}, {});
    // An empty node set must not return early and hide the bad settings.
    EXPECT_EQ(message_of([&] { subset_pagerank(empty.input(), c, nullptr); }), config);
  }
  // Two parallel records are two examined edges.
  EXPECT_EQ(message_of([&] { subset_pagerank(s.input(1), {}, nullptr); }),
            kQe + "PageRank 超过边访问预算 (PageRank exceeds edge examination budget)");
  // The budget is inclusive: two records pass with 2 and fail with 1.
  EXPECT_EQ(subset_pagerank(s.input(2), {}, nullptr).examined_edges, 2u);
  Store none({}, {});
  EXPECT_TRUE(subset_pagerank(none.input(0), {}, nullptr).scores.empty());
}

TEST(GraphSubsetTest, PageRankValues) {
  Store s({1, 2}, {{1, 2}});
  const PageRankResult one = subset_pagerank(s.input(), {0.85, 100, 10.0}, nullptr);
  EXPECT_EQ(one.iterations, 1u);
  EXPECT_TRUE(one.converged);
  // Both ranks start at 0.5. Node 2 has no out-edge, so its 0.5 is spread as 0.25 each. Node 1
  // gets 0.075 + 0.85 x 0.25 = 0.2875, node 2 gets 0.075 + 0.85 x (0.5 + 0.25) = 0.7125, one
  // rounding step lower in doubles. Rows run from the highest score down.
  EXPECT_EQ(one.scores, (std::vector<std::pair<NodeId, double>>{{2, 0.7124999999999999}, {1, 0.2875}}));
  // Damping 0: every node 1/n and converged in iteration 1.
  const PageRankResult flat = subset_pagerank(s.input(), {0.0, 100, 1e-6}, nullptr);
  EXPECT_EQ(flat.iterations, 1u);
  EXPECT_EQ(flat.scores, (std::vector<std::pair<NodeId, double>>{{1, 0.5}, {2, 0.5}}));
  // A lone node keeps rank 1; a symmetric pair ties and is ordered by id.
  Store lone({7}, {});
  // Without out-edges the node's rank flows back to itself: 0.15 + 0.85 x 1 = 1.
  EXPECT_EQ(subset_pagerank(lone.input(), {}, nullptr).scores, (std::vector<std::pair<NodeId, double>>{{7, 1.0}}));
  // The edge from 4 is added first, so insertion order cannot be what puts 3 ahead in the tie.
  Store pair({3, 4}, {{4, 3}, {3, 4}});
  EXPECT_EQ(subset_pagerank(pair.input(), {}, nullptr).scores,
            (std::vector<std::pair<NodeId, double>>{{3, 0.5}, {4, 0.5}}));
  // The cap holds whatever the change: one iteration at a tiny tolerance.
  Store chain({1, 2, 3}, {{1, 2}, {2, 3}});
  const PageRankResult capped = subset_pagerank(chain.input(), {0.85, 1, 1e-300}, nullptr);
  EXPECT_EQ(capped.iterations, 1u);
  EXPECT_FALSE(capped.converged);
}

TEST(GraphSubsetTest, DegreeCentrality) {
  // a -> b, a -> c, b -> a with a = 1, b = 2, c = 3, plus an edge leaving the set.
  Store s({1, 2, 3}, {{1, 2}, {1, 3}, {2, 1}, {3, 3, 1.0f, "x"}});
  // Node 4 exists in the store but is not added to s.nodes, so the edge to it leaves the examined
  // set.
  s.store.insert_node(4, std::vector<float>{0.0f}, Json::object());
  s.store.add_edge(2, 4, "e", 1.0f, nullptr);
  const auto rows = subset_degree_centrality(s.input(5, "e"), nullptr);
  // Each row is id, out, in, total and total / (2 x (n - 1)). With n = 3, node 1 gives (2 + 1) / 4
  // = 0.75. The self loop of node 3 is filtered out by its label, and the edge from 2 to 4 adds
  // nothing to node 2.
  EXPECT_EQ(rows, (std::vector<DegreeCentralityRow>{{1, 2, 1, 3, 0.75}, {2, 1, 1, 2, 0.5}, {3, 0, 1, 1, 0.25}}));
  // Four records stay inside the set and would fit; the one leaving it is examined as well and
  // makes five.
  EXPECT_EQ(message_of([&] { subset_degree_centrality(s.input(4), nullptr); }),
            kQe + "度中心性超过边访问预算 (Degree centrality exceeds edge examination budget)");
  // A self loop counts once as out and once as in. With one node 2 x (n - 1) is 0, and the
  // expected score is the total divided by 1.
  Store loop({5}, {{5, 5}});
  EXPECT_EQ(subset_degree_centrality(loop.input(), nullptr), (std::vector<DegreeCentralityRow>{{5, 1, 1, 2, 2.0}}));
  // Parallel records under different labels count as one neighbour, so each score is 1 / 2 and not
  // 2 / 2.
  Store ab({8, 9}, {{8, 9, 1.0f, "p"}, {8, 9, 1.0f, "q"}});
  EXPECT_EQ(subset_degree_centrality(ab.input(), nullptr),
            (std::vector<DegreeCentralityRow>{{8, 1, 0, 1, 0.5}, {9, 0, 1, 1, 0.5}}));
  Store none({}, {});
  EXPECT_TRUE(subset_degree_centrality(none.input(), nullptr).empty());
}

TEST(GraphSubsetTest, WeaklyConnectedComponents) {
  using Components = std::vector<std::vector<NodeId>>;
  struct Case {
    std::vector<NodeId> nodes;
    std::vector<TestEdge> edges;
    Components expected;
  };
  // The cases fix the output order as well as the grouping: larger components first, equal sizes
  // by smallest id, ids ascending inside each. The third joins 10 and 12 although both edges point
  // at 11, so direction is ignored.
  const std::vector<Case> cases{
      {{}, {}, {}},
      {{3, 5, 9}, {}, {{3}, {5}, {9}}},
      {{10, 11, 12}, {{10, 11}, {12, 11}}, {{10, 11, 12}}},
      {{1, 2, 3, 7}, {{7, 1}, {2, 3}}, {{1, 7}, {2, 3}}},
      {{1, 2, 3, 4, 5}, {{1, 2}, {3, 4}, {5, 4}}, {{3, 4, 5}, {1, 2}}},
  };
  for (const Case& c : cases) {
    Store s(c.nodes, c.edges);
    EXPECT_EQ(subset_wcc(s.input(), nullptr).components, c.expected);
  }
  Store s({1, 2, 3}, {{1, 2}, {2, 3}});
  EXPECT_EQ(subset_wcc(s.input(2), nullptr).examined_edges, 2u);
  EXPECT_EQ(message_of([&] { subset_wcc(s.input(1), nullptr); }),
            kQe + "WCC 超过边访问预算 (WCC exceeds edge examination budget)");
}

TEST(GraphSubsetTest, LabelPropagation) {
  using Communities = std::vector<std::pair<NodeId, uint64_t>>;
  const std::string limits =
      kQe + "标签传播迭代次数和最小社区大小必须大于 0 (Label propagation limits must be positive)";
  Store swap({1, 2}, {{1, 2}});
  // The budget of 0 could not pay for the edge, so this message shows that the limits are checked
  // before any edge is examined.
  EXPECT_EQ(message_of([&] { subset_label_propagation(swap.input(0), {0, 1}, nullptr); }), limits);
  EXPECT_EQ(message_of([&] { subset_label_propagation(swap.input(0), {32, 0}, nullptr); }), limits);
  // Two nodes swap labels every iteration: after 32 each has its own again.
  const LabelPropagationResult swapped = subset_label_propagation(swap.input(), {32, 1}, nullptr);
  EXPECT_EQ(swapped.communities, (Communities{{1, 1}, {2, 2}}));
  EXPECT_EQ(swapped.iterations, 32u);
  EXPECT_FALSE(swapped.converged);
  // An odd number of swaps leaves the two labels exchanged.
  EXPECT_EQ(subset_label_propagation(swap.input(), {31, 1}, nullptr).communities, (Communities{{1, 2}, {2, 1}}));
  // 1 -> 2 -> 3 -> 1: (2, 1, 1), then (1, 1, 1), then no change.
  Store cycle({1, 2, 3}, {{1, 2}, {2, 3}, {3, 1}});
  // Equal weights go to the smaller label: node 1 sees 2 and 3 and takes 2, while nodes 2 and 3
  // both see 1. All nodes read the labels of the previous iteration, not those just assigned.
  EXPECT_EQ(subset_label_propagation(cycle.input(), {1, 1}, nullptr).communities,
            (Communities{{1, 2}, {2, 1}, {3, 1}}));
  const LabelPropagationResult settled = subset_label_propagation(cycle.input(), {32, 1}, nullptr);
  EXPECT_EQ(settled.communities, (Communities{{1, 1}, {2, 1}, {3, 1}}));
  // The pass that finds nothing to change is counted too, so two changing passes give 3.
  EXPECT_EQ(settled.iterations, 3u);
  EXPECT_TRUE(settled.converged);
  // Node 4 sees label 3 with 2 + 3 = 5 (both directions), above label 1 with 4.
  Store weighted({1, 2, 3, 4}, {{4, 3, 2.0f}, {3, 4, 3.0f}, {4, 1, 4.0f}, {4, 2, 1.0f}});
  // Nodes 1, 2 and 3 each see only node 4 and take label 4, while node 4 takes 3. The labels left,
  // 3 and 4, are then numbered 1 and 2 in ascending order.
  EXPECT_EQ(subset_label_propagation(weighted.input(), {1, 1}, nullptr).communities,
            (Communities{{1, 2}, {2, 2}, {3, 2}, {4, 1}}));
  // Zero and negative weights join nothing but are examined.
  Store zero({1, 2}, {{1, 2, 0.0f}, {2, 1, -1.0f}});
  const LabelPropagationResult apart = subset_label_propagation(zero.input(2), {32, 1}, nullptr);
  // A node with no positive weight around it keeps its own label.
  EXPECT_EQ(apart.communities, (Communities{{1, 1}, {2, 2}}));
  EXPECT_EQ(message_of([&] { subset_label_propagation(zero.input(1), {32, 1}, nullptr); }),
            kQe + "标签传播超过边访问预算 (Label propagation exceeds edge examination budget)");
  // A two-way triangle settles on label 4 (size 3); 7 <-> 8 with a self loop
  // of 8 weighing 2 x 2 settles on label 8 (size 2). Minimum 3 keeps only the
  // first; kept labels 4 and 8 are numbered 1 and 2.
  Store groups({4, 5, 6, 7, 8}, {{4, 5}, {5, 4}, {5, 6}, {6, 5}, {4, 6}, {6, 4}, {7, 8}, {8, 7}, {8, 8, 2.0f}});
  // Members of a group below the minimum size are left out of the result, so 7 and 8 have no row.
  EXPECT_EQ(subset_label_propagation(groups.input(), {32, 3}, nullptr).communities,
            (Communities{{4, 1}, {5, 1}, {6, 1}}));
  EXPECT_EQ(subset_label_propagation(groups.input(), {32, 1}, nullptr).communities,
            (Communities{{4, 1}, {5, 1}, {6, 1}, {7, 2}, {8, 2}}));
  Store none({}, {});
  const LabelPropagationResult empty = subset_label_propagation(none.input(), {32, 1}, nullptr);
  EXPECT_TRUE(empty.communities.empty());
  // An empty set still reports the one pass that found no change.
  EXPECT_EQ(empty.iterations, 1u);
}

// ---- parallel forms ----------------------------------------------------------------

struct Answers {
  PageRankResult pagerank;
  std::vector<DegreeCentralityRow> degree;
  WccResult wcc;
  LabelPropagationResult lp;
};

// Runs the four kernels with fixed settings, so two calls can differ only through the input or the
// pool. A null pool selects the serial form.
Answers run_all(const SubsetInput& input, GraphPool* pool) {
  Answers a;
  a.pagerank = subset_pagerank(input, {0.85, 100, 1e-10}, pool);
  a.degree = subset_degree_centrality(input, pool);
  a.wcc = subset_wcc(input, pool);
  a.lp = subset_label_propagation(input, {32, 1}, pool);
  return a;
}

void expect_same(const Answers& a, const Answers& b, const std::string& what) {
  // Scores are compared exactly, not within a tolerance. Floating-point sums depend on the order
  // of addition, so a pool form that adds in another order can fail here.
  EXPECT_EQ(a.pagerank.scores, b.pagerank.scores) << what;
  EXPECT_EQ(a.pagerank.iterations, b.pagerank.iterations) << what;
  EXPECT_EQ(a.pagerank.converged, b.pagerank.converged) << what;
  EXPECT_EQ(a.degree, b.degree) << what;
  EXPECT_EQ(a.wcc.components, b.wcc.components) << what;
  EXPECT_EQ(a.lp.communities, b.lp.communities) << what;
  EXPECT_EQ(a.lp.iterations, b.lp.iterations) << what;
}

TEST(GraphSubsetTest, PoolFormsAreBitIdenticalToTheSerialForm) {
  const NodeId n = 5000;
  // The weights are multiples of 0.1, mostly inexact in binary, which makes a changed order of
  // addition likely to show.
  Store s(id_range(1, n), random_edges(n, 12000, 21));
  const Answers serial = run_all(s.input(), nullptr);
  // These three checks keep the comparison meaningful: PageRank has to iterate, the graph has to
  // fall into several components, and nearly all edges must be present. Random draws may repeat a
  // source, target and label, so the count can stay below 12000.
  EXPECT_GT(serial.pagerank.iterations, 5u);
  EXPECT_GT(serial.wcc.components.size(), 1u);
  EXPECT_GT(serial.wcc.examined_edges, 11900u);
  // A process confined to one processor takes no pool.
  if (processor_count() < 2) GTEST_SKIP() << "one processor: always serial";
  for (int threads : {2, 3, 8, 64}) {
    // Threshold 0: any set takes the pool of the requested count.
    const std::shared_ptr<GraphPool> pool = subset_pool(threads, 0, n);
    // A null pool would make run_all take the serial path, and the comparison would pass without
    // testing any parallel code.
    ASSERT_NE(pool, nullptr);
    expect_same(serial, run_all(s.input(), pool.get()), "threads " + std::to_string(threads));
    // The second run on the same pool would expose state left behind by the first.
    expect_same(serial, run_all(s.input(), pool.get()), "rerun at threads " + std::to_string(threads));
    // The pool form checks the budget once, with the same outcome.
    const uint64_t examined = serial.wcc.examined_edges;
    // One below the exact count must fail and the exact count must pass, the same inclusive limit
    // as in the serial form.
    EXPECT_EQ(message_of([&] { subset_wcc(s.input(examined - 1), pool.get()); }),
              kQe + "WCC 超过边访问预算 (WCC exceeds edge examination budget)");
    EXPECT_EQ(subset_wcc(s.input(examined), pool.get()).examined_edges, examined);
  }
}

class GraphSubsetSidecarTest : public test::TempDirTest {};

TEST_F(GraphSubsetSidecarTest, SameAnswersFromTheGraphBlockSidecar) {
  const NodeId n = 300;
  const std::vector<TestEdge> edges = random_edges(n, 900, 5);
  Store memory(id_range(1, n), edges);
  Store attached(id_range(1, n), edges);
  // Stops the test unless the second store really reads its edges from the file; otherwise both
  // sides would answer from memory.
  ASSERT_TRUE(read_edges_from_sidecar(memory.store, attached.store, path("g.zdb")));
  expect_same(run_all(memory.input(), nullptr), run_all(attached.input(), nullptr), "sidecar");
}

TEST(GraphSubsetTest, PoolChoice) {
  // The arguments are thread count, threshold and node count. One node below the threshold means
  // serial.
  EXPECT_EQ(subset_pool(4, 4096, 4095), nullptr);
  // A single thread gets no pool, even with a threshold of 0.
  EXPECT_EQ(subset_pool(1, 0, 10), nullptr);
  if (processor_count() >= 2) {
    // A set exactly at the threshold qualifies. Comparing pointers shows that the pool is the one
    // query_thread_pool hands out, not a new one for this call.
    EXPECT_EQ(subset_pool(2, 4096, 4096), query_thread_pool(2));
  }
}

}  // namespace
}  // namespace zorvanedb
