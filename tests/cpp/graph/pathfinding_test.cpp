// Batch shortest paths and bounded path enumeration.
#include "graph/pathfinding.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "graph_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {

// How a failing comparison shows a row.
inline void PrintTo(const PathRow& r, std::ostream* os) {
  *os << "{" << r.node_id << " path[";
  for (NodeId n : r.path) *os << n << ",";
  *os << "] d" << r.depth << " n" << r.path_count << " s" << r.score << " src[";
  for (NodeId n : r.source_ids) *os << n << ",";
  *os << "]}";
}

namespace {

using test::message_of;
using test::TestGraph;

// Sources carry no named value here; the tests that merge named values build their PathSource
// lists by hand.
std::vector<PathSource> rows(std::initializer_list<NodeId> ids) {
  std::vector<PathSource> out;
  for (NodeId id : ids) out.push_back({id, std::nullopt});
  return out;
}

// Builds an expected row. The depth is the number of hops, path.size() - 1, so the path needs at
// least one node, and its size has to be read before the vector is moved into the row. No named
// value is set.
PathRow row(NodeId target, std::vector<NodeId> path, uint64_t count, float score, std::vector<NodeId> sources) {
  PathRow r;
  r.node_id = target;
  r.depth = path.size() - 1;
  r.path = std::move(path);
  r.path_count = count;
  r.score = score;
  r.source_ids = std::move(sources);
  return r;
}

// ---- batch shortest paths -------------------------------------------------------

std::vector<PathRow> shortest(const TestGraph& g, std::vector<NodeId> targets, std::vector<PathSource> sources,
                              std::optional<std::string> label = std::nullopt, PathBudgets budgets = {}) {
  // Label and budgets are optional for the caller: nullopt lets edges of every label through, and
  // a default PathBudgets applies unless a test lowers a limit.
  return batch_shortest_paths(g.store, BatchShortestPathsStage{std::move(targets), std::move(label)}, sources,
                              budgets);
}

// Separate small components share one store, so each case is isolated by its choice of sources and
// targets. The expected scores follow 1 / hops (two edges give 0.5, four give 0.25), with 1.0 for
// the path of no edges.
TEST(BatchShortestPaths, Rows) {
  TestGraph g;
  g.edge(1, 2);
  g.edge(1, 3);
  g.edge(2, 4);
  g.edge(3, 4);
  g.edge(10, 11, "x");
  g.edge(11, 12, "y");
  g.edge(21, 20);  // only B -> A
  g.chain(30, 34);
  g.edge(40, 4);
  g.edge(40, 3);
  struct Case {
    const char* name;
    std::vector<NodeId> targets;
    std::vector<PathSource> sources;
    std::optional<std::string> label;
    std::vector<PathRow> expected;
  };
  // path_count counts the source and target pairs that found a path, not the distinct shortest
  // paths: the diamond has two routes from 1 to 4 yet expects 1, while naming target 4 twice
  // expects 2. Rows come back by ascending target, whatever order was asked for.
  const Case cases[] = {
      {"same node", {1}, rows({1}), std::nullopt, {row(1, {1}, 1, 1.0f, {1})}},
      {"one edge", {2}, rows({1}), std::nullopt, {row(2, {1, 2}, 1, 1.0f, {1})}},
      {"four edges", {34}, rows({30}), std::nullopt, {row(34, {30, 31, 32, 33, 34}, 1, 0.25f, {30})}},
      {"diamond: smaller meeting", {4}, rows({1}), std::nullopt, {row(4, {1, 2, 4}, 1, 0.5f, {1})}},
      {"chain", {12}, rows({10}), std::nullopt, {row(12, {10, 11, 12}, 1, 0.5f, {10})}},
      {"label blocks", {12}, rows({10}), "x", {}},
      {"against the edges", {21}, rows({20}), std::nullopt, {}},
      // Two rows reach 4: counts add, the shorter path wins, sources unite.
      {"merged", {4}, rows({1, 40}), std::nullopt, {row(4, {40, 4}, 2, 1.0f, {1, 40})}},
      {"target twice", {4, 4}, rows({1}), std::nullopt, {row(4, {1, 2, 4}, 2, 0.5f, {1})}},
      {"ascending targets", {4, 2, 3}, rows({1}), std::nullopt,
       {row(2, {1, 2}, 1, 1.0f, {1}), row(3, {1, 3}, 1, 1.0f, {1}), row(4, {1, 2, 4}, 1, 0.5f, {1})}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortest(g, c.targets, c.sources, c.label), c.expected) << c.name;
  }
}

// Both sources reach 3 in one hop, so their rows merge into one. The merged row keeps the named
// value if the sources agree on it and drops it otherwise; a and b share a name and differ in
// value alone.
TEST(BatchShortestPaths, NamedValuesSurviveOnlyWhenEqual) {
  TestGraph g;
  g.edge(1, 3);
  g.edge(2, 3);
  const NamedValue a{"k", 1};
  const NamedValue b{"k", 2};
  std::vector<PathRow> same = shortest(g, {3}, {{1, a}, {2, a}});
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].named_value, a);
  std::vector<PathRow> differ = shortest(g, {3}, {{1, a}, {2, b}});
  EXPECT_FALSE(differ[0].named_value.has_value());
  EXPECT_EQ(differ[0].path, (std::vector<NodeId>{1, 3}));  // equal lengths: element-wise smaller
}

TEST(BatchShortestPaths, Failures) {
  TestGraph g;
  // Nodes 1 and 70 are 69 hops apart, more than the depth of 64 at which the search stops. Each of
  // the 64 steps examines one edge and reaches one new node, which with the two end nodes gives
  // visited=66.
  g.chain(1, 70);
  // Two edges leave 100, so a budget of one edge runs out inside the first expansion, with 100,
  // 101 and the target 1 visited.
  g.edge(100, 101);
  g.edge(100, 102);
  PathBudgets zero;
  zero.max_frontier = 0;
  PathBudgets one_edge;
  one_edge.max_edges = 1;
  struct Case {
    const char* name;
    std::vector<NodeId> targets;
    std::vector<PathSource> sources;
    PathBudgets budgets;
    std::string expected;
  };
  // The cases also fix the order of the checks: a missing source is reported before a missing
  // target, and with no targets or no sources the call returns before it looks at budgets or
  // nodes, so even a zero budget raises nothing.
  const Case cases[] = {
      {"depth", {70}, rows({1}), {},
       "图遍历预算耗尽 (Graph traversal budget exceeded): Depth，visited=66，edges=64，frontier=2，depth=64"},
      {"zero budget", {2}, rows({1}), zero,
       "无效输入 (Invalid input): 遍历预算必须大于 0 (Traversal budgets must be greater than zero)"},
      {"missing source first", {999}, rows({998}), {}, "节点不存在 (Node not found): 998"},
      {"missing target", {999}, rows({1}), {}, "节点不存在 (Node not found): 999"},
      {"edges", {1}, rows({100}), one_edge,
       "图遍历预算耗尽 (Graph traversal budget exceeded): ExaminedEdges，visited=3，edges=1，frontier=2，depth=1"},
      {"nothing to do", {}, rows({998}), zero, "no error"},
      {"no rows", {999}, {}, zero, "no error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { shortest(g, c.targets, c.sources, std::nullopt, c.budgets); }), c.expected) << c.name;
  }
  // The chain with its fifth edge removed: the forward side runs dry first.
  g.store.remove_edge_label(5, 6, "related");
  // The same pair failed with a Depth error above. Now the forward side stops at node 5 after four
  // hops, well before the depth limit, and an exhausted side means no path: an empty result, not
  // an error.
  EXPECT_TRUE(shortest(g, {70}, rows({1})).empty());
}

TEST(BatchShortestPaths, CallWideBudgetSumsEveryPair) {
  TestGraph g;
  // Source 1 fans out to 600 leaves; no leaf leads to target 2 (3 -> 2 only).
  g.edge(3, 2);
  // The leaves take ids 10 to 609, clear of nodes 1, 2 and 3, and have no outgoing edges.
  for (NodeId i = 0; i < 600; ++i) g.edge(1, 10 + i);
  PathBudgets budgets;
  budgets.max_edges = 1000;
  // One pair examines 601 neighbour ids; two pairs exceed 1000 together.
  EXPECT_TRUE(shortest(g, {2}, rows({1}), std::nullopt, budgets).empty());
  // A repeated target is searched again and charged again: 2 x 601 = 1202 is over 1000 although
  // either pair fits alone. The sum across pairs fails as a query execution error, unlike the
  // traversal budget error a single search gives.
  EXPECT_EQ(message_of([&] { shortest(g, {2, 2}, rows({1}), std::nullopt, budgets); }),
            "查询执行错误 (Query execution error): 批量最短路径超过全局遍历预算 (Batch shortest paths exceed global "
            "traversal budget)");
}

// ---- bounded path enumeration -----------------------------------------------------

std::vector<PathRow> all_paths(const TestGraph& g, BoundedAllPathsStage stage, std::vector<PathSource> sources,
                               PathBudgets budgets = {}) {
  return bounded_all_paths(g.store, stage, sources, budgets);
}

// The default limits exceed what the small graphs need, so a case passes its own hop or path limit
// where that limit is under test.
BoundedAllPathsStage stage(std::vector<NodeId> targets, uint64_t max_hops = 10, uint64_t max_paths = 100,
                           PathAggregate aggregate = PathAggregate::MaxProduct) {
  BoundedAllPathsStage s;
  s.targets = std::move(targets);
  s.max_hops = max_hops;
  s.max_paths = max_paths;
  s.aggregate = aggregate;
  return s;
}

// Two routes of two hops from 1 to 4: through 2 the product is 0.5 x 1.0 = 0.5, through 3 it is
// 0.8 x 0.5 = 0.4.
void weighted_diamond(TestGraph& g) {
  g.edge(1, 2, "related", 0.5f);
  g.edge(1, 3, "related", 0.8f);
  g.edge(2, 4, "related", 1.0f);
  g.edge(3, 4, "related", 0.5f);
}

TEST(BoundedAllPaths, DiamondAggregatesAreExactInF32) {
  TestGraph g;
  weighted_diamond(g);
  struct Case {
    PathAggregate aggregate;
    float expected;
  };
  // The larger product is 0.5 and the products sum to 0.9. The averages of the two paths are 0.75
  // and 0.65, whose mean is 0.7.
  const Case cases[] = {
      {PathAggregate::MaxProduct, 0.5f},
      {PathAggregate::SumProduct, 0.9f},
      {PathAggregate::AverageWeight, 0.7f},
  };
  for (const Case& c : cases) {
    std::vector<PathRow> out = all_paths(g, stage({4}, 2, 100, c.aggregate), rows({1}));
    ASSERT_EQ(out.size(), 1u);
    // Compared by bit pattern, so a result one rounding step away fails, as it could if the
    // arithmetic were done in another order or precision.
    EXPECT_EQ(std::bit_cast<uint32_t>(out[0].score), std::bit_cast<uint32_t>(c.expected))
        << static_cast<int>(c.aggregate) << " gave " << out[0].score;
    EXPECT_EQ(out[0].path, (std::vector<NodeId>{1, 2, 4}));
    EXPECT_EQ(out[0].depth, 2u);
    // Unlike the batch search, this counts the paths themselves, so one source and one target give
    // 2.
    EXPECT_EQ(out[0].path_count, 2u);
  }
}

TEST(BoundedAllPaths, Rows) {
  TestGraph diamond;
  weighted_diamond(diamond);
  BoundedAllPathsStage avoid2 = stage({4});
  avoid2.avoid = {2};
  TestGraph labelled;
  labelled.edge(1, 2, "L1");
  labelled.edge(2, 3, "L2");
  labelled.edge(3, 4, "L1");
  BoundedAllPathsStage by_labels4 = stage({4});
  // Labels apply by position, one per hop, not as a set: L1 for the first hop, L2 for the second.
  // Node 4 needs a third hop, which has no label in the list, so it has no row even though that
  // edge is an L1.
  by_labels4.labels = std::vector<std::string>{"L1", "L2"};
  BoundedAllPathsStage by_labels3 = by_labels4;
  by_labels3.targets = {3};
  // The edge back to 1 must not lengthen a path: a walk such as 1, 2, 1, 2, 3 would fit in ten
  // hops, but the expected count is 1.
  TestGraph cycle;
  cycle.edge(1, 2);
  cycle.edge(2, 1);
  cycle.edge(2, 3);
  // Parallel edges count as separate paths over the same nodes, hence a count of 2 and the larger
  // weight, 0.5, as the score.
  TestGraph parallel;
  parallel.edge(1, 2, "a", 0.5f);
  parallel.edge(1, 2, "b", 0.25f);
  TestGraph chain;
  chain.chain(1, 8);
  struct Case {
    const char* name;
    // A reference, so the cases share the graphs built above, which outlive the array.
    const TestGraph& g;
    BoundedAllPathsStage stage;
    std::vector<PathSource> sources;
    std::vector<PathRow> expected;
  };
  const Case cases[] = {
      {"same node", diamond, stage({1}, 2, 1, PathAggregate::AverageWeight), rows({1}), {row(1, {1}, 1, 1.0f, {1})}},
      {"max_paths 1", diamond, stage({4}, 2, 1), rows({1}), {row(4, {1, 2, 4}, 1, 0.5f, {1})}},
      {"avoid", diamond, avoid2, rows({1}), {row(4, {1, 3, 4}, 1, 0.4f, {1})}},
      {"labels too short", labelled, by_labels4, rows({1}), {}},
      {"labels", labelled, by_labels3, rows({1}), {row(3, {1, 2, 3}, 1, 1.0f, {1})}},
      {"cycle", cycle, stage({3}), rows({1}), {row(3, {1, 2, 3}, 1, 1.0f, {1})}},
      {"parallel edges", parallel, stage({2}), rows({1}), {row(2, {1, 2}, 2, 0.5f, {1})}},
      {"hops 5", chain, stage({7}, 5), rows({1}), {}},
      {"exactly H hops", chain, stage({6}, 5), rows({1}), {row(6, {1, 2, 3, 4, 5, 6}, 1, 1.0f, {1})}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(all_paths(c.g, c.stage, c.sources), c.expected) << c.name;
  }
  // max_hops above the context's hop limit: the limit holds.
  PathBudgets shallow;
  shallow.max_depth = 3;
  // Node 6 is five hops away and node 4 exactly three, so the smaller of the two limits decides,
  // and a path of just that length is still found.
  EXPECT_TRUE(all_paths(chain, stage({6}, 100), rows({1}), shallow).empty());
  EXPECT_EQ(all_paths(chain, stage({4}, 100), rows({1}), shallow).size(), 1u);
}

TEST(BoundedAllPaths, Failures) {
  TestGraph g;
  for (NodeId i = 2; i <= 6; ++i) g.edge(1, i);
  g.edge(2, 9);
  // Node 8 exists but is reached from 7 alone, so a search for it from 1 keeps going until a
  // budget stops it.
  g.edge(7, 8);
  PathBudgets frontier;
  frontier.max_frontier = 4;
  PathBudgets edges;
  edges.max_edges = 2;
  PathBudgets visited;
  visited.max_visited_nodes = 3;
  PathBudgets zero;
  zero.max_edges = 0;
  struct Case {
    const char* name;
    BoundedAllPathsStage stage;
    std::vector<PathSource> sources;
    PathBudgets budgets;
    std::string expected;
  };
  // With five edges out of 1, a frontier limit of 4 fails before any edge is followed. The other
  // two searches go 1, 2, 9 first: the third edge breaks the edge limit of 2, while under the
  // visited limit of 3 that edge is still counted (edges=3) and entering a fourth node fails.
  const Case cases[] = {
      {"frontier", stage({9}), rows({1}), frontier,
       "图遍历预算耗尽 (Graph traversal budget exceeded): FrontierSize，visited=1，edges=0，frontier=5，depth=0"},
      {"edges", stage({8}), rows({1}), edges,
       "图遍历预算耗尽 (Graph traversal budget exceeded): ExaminedEdges，visited=3，edges=2，frontier=5，depth=2"},
      {"visited", stage({8}), rows({1}), visited,
       "图遍历预算耗尽 (Graph traversal budget exceeded): VisitedNodes，visited=3，edges=3，frontier=5，depth=2"},
      {"zero budget", stage({8}), rows({1}), zero,
       "无效输入 (Invalid input): 遍历预算必须大于 0 (Traversal budgets must be greater than zero)"},
      {"missing source", stage({8}), rows({55}), {}, "节点不存在 (Node not found): 55"},
      {"max_paths after the nodes", stage({56}, 3, 0), rows({1}), {}, "节点不存在 (Node not found): 56"},
      {"max_paths", stage({8}, 3, 0), rows({1}), {},
       "无效输入 (Invalid input): 最大路径数必须大于 0 (max_paths must be greater than zero)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { all_paths(g, c.stage, c.sources, c.budgets); }), c.expected) << c.name;
  }
}

TEST(BoundedAllPaths, CallWideBudgetSumsEveryPair) {
  TestGraph g;
  for (NodeId i = 0; i < 600; ++i) g.edge(1, 10 + i);
  // Node 2 must exist, or the call would fail with a missing node; having no edges, it is never
  // reached.
  g.node(2);
  PathBudgets budgets;
  budgets.max_visited_nodes = 1000;
  // Set far above the 600 edges so that the visited count is the limit that decides.
  budgets.max_edges = 1000000;
  EXPECT_TRUE(all_paths(g, stage({2}), rows({1}), budgets).empty());  // 601 entered
  // The same source given twice is searched twice: 2 x 601 = 1202 nodes entered, over 1000.
  EXPECT_EQ(message_of([&] { all_paths(g, stage({2}), rows({1, 1}), budgets); }),
            "查询执行错误 (Query execution error): 批量全路径超过全局遍历预算 (Batch all-paths exceed global "
            "traversal budget)");
}

// The path is 199,999 hops long, so a search that recursed once per hop could overflow the call
// stack. The hop limit, the depth limit and both counters are raised to a million so that none of
// them ends the search early.
TEST(BoundedAllPaths, DeepHopLimitsNeedNoCallStack) {
  TestGraph g;
  g.chain(1, 200000);
  PathBudgets budgets;
  budgets.max_depth = 1000000;
  budgets.max_visited_nodes = budgets.max_edges = 1000000;
  std::vector<PathRow> out = all_paths(g, stage({200000}, 1000000), rows({1}), budgets);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].depth, 199999u);
}

}  // namespace
}  // namespace zorvanedb
