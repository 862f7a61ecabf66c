// Workspace kernels: components, cores, cut nodes, similarity, triangles,
// weighted paths, Yen, harmonic centrality and HITS, on hand-computed cases.
#include "graph/analytics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "graph_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using namespace test;  // graph stores, message helpers and limits

const std::string& kQe = test::kQueryExecution;
constexpr uint64_t kBig = test::kNoLimit;

// A workspace over every node of a fresh store.
struct Graph : GraphStore {
  GraphWorkspace ws;
  Graph(const std::vector<NodeId>& ids, const std::vector<TestEdge>& edges)
      : GraphStore(ids, edges), ws(build_graph_workspace(store, nodes, std::nullopt, kBig, kBig)) {}
};

// A path 1 - 2 - ... - n, one edge i -> i + 1 each.
std::vector<TestEdge> chain(NodeId n, float weight = 1.0f) {
  std::vector<TestEdge> edges;
  for (NodeId i = 1; i < n; ++i) edges.push_back({i, i + 1, weight});
  return edges;
}

// A table of graphs with the expected answer of one kernel.
template <class R>
struct GraphCase {
  std::vector<NodeId> nodes;
  std::vector<TestEdge> edges;
  R expected;
};

template <class R, class Kernel>
void expect_cases(const std::vector<GraphCase<R>>& cases, Kernel kernel) {
  for (const GraphCase<R>& c : cases) {
    Graph g(c.nodes, c.edges);
    EXPECT_EQ(kernel(g.ws), c.expected) << c.nodes.size() << " nodes, " << c.edges.size() << " edges";
  }
}

TEST(GraphAnalyticsTest, StronglyConnectedComponents) {
  expect_cases<std::vector<NodeId>>(
      {
          {{}, {}, {}},
          {{4}, {{4, 4}}, {4}},
          // a -> b -> c -> a and d -> a.
          {{1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 1}, {4, 1}}, {1, 1, 1, 4}},
          {{1, 2}, {{1, 2}, {2, 1}}, {1, 1}},
          {{1, 2}, {{2, 1}}, {1, 2}},
      },
      strongly_connected_components);
}

// The two-pass form the kernel had before its one-pass search: finish order
// over the out-lists, then components over the in-lists in reverse finish
// order. Kept as the reference the kernel must equal.
std::vector<NodeId> two_pass_components(const GraphWorkspace& ws) {
  using Index = GraphWorkspace::Index;
  const size_t n = ws.size();
  std::vector<char> visited(n, 0);
  std::vector<Index> finish;
  std::vector<std::pair<Index, bool>> stack;
  for (Index r = 0; r < n; ++r) {
    if (visited[r]) continue;
    stack.emplace_back(r, false);
    while (!stack.empty()) {
      auto [u, expanded] = stack.back();
      stack.pop_back();
      if (expanded) {
        finish.push_back(u);
        continue;
      }
      if (visited[u]) continue;
      visited[u] = 1;
      stack.emplace_back(u, true);
      auto out = ws.out(u);
      for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (!visited[*it]) stack.emplace_back(*it, false);
      }
    }
  }
  std::vector<NodeId> component(n, 0);
  std::vector<char> assigned(n, 0);
  std::vector<Index> todo, members;
  for (auto it = finish.rbegin(); it != finish.rend(); ++it) {
    const Index r = *it;
    if (assigned[r]) continue;
    assigned[r] = 1;
    todo.assign(1, r);
    members.clear();
    Index smallest = r;
    while (!todo.empty()) {
      const Index u = todo.back();
      todo.pop_back();
      members.push_back(u);
      smallest = std::min(smallest, u);
      for (Index v : ws.in(u)) {
        if (!assigned[v]) {
          assigned[v] = 1;
          todo.push_back(v);
        }
      }
    }
    for (Index m : members) component[m] = ws.id(smallest);
  }
  return component;
}

// Random graphs from almost no edges (singletons) through a giant component
// to dense ones, with self loops, parallel records, label filters and
// subsets that cut edges (ids not in the set, unknown ids), plus long
// cycles and a chain of small cycles; ids are sparse so that id and index
// differ.
TEST(GraphAnalyticsTest, StronglyConnectedComponentsEqualTheTwoPassForm) {
  std::mt19937_64 rng(77);
  for (const size_t edges : {size_t{50}, size_t{900}, size_t{1500}, size_t{3000}, size_t{12000}}) {
    SCOPED_TRACE(edges);
    std::vector<TestEdge> list;
    for (const TestEdge& e : random_edges(1000, edges, edges)) list.push_back({e.src * 3, e.dst * 3, e.weight, e.label});
    std::vector<NodeId> all, some;
    for (NodeId id = 3; id <= 3000; id += 3) {
      all.push_back(id);
      if (rng() % 3 != 0) some.push_back(id);
    }
    some.push_back(5000);
    GraphStore g(all, list);
    for (const auto& nodes : {all, some}) {
      for (const auto label : {std::optional<std::string_view>(), std::optional<std::string_view>("e")}) {
        const GraphWorkspace ws = build_graph_workspace(g.store, nodes, label, kBig, kBig);
        EXPECT_EQ(strongly_connected_components(ws), two_pass_components(ws));
      }
    }
  }
  // One long cycle, then cycles of 3 joined one way in a chain, then the
  // chain closed back to its start (one component).
  for (const bool closed : {false, true}) {
    std::vector<TestEdge> list;
    const NodeId n = 30000;
    for (NodeId i = 1; i < n; ++i) list.push_back({i, i + 1});
    list.push_back({n, 1});
    for (NodeId b = n + 1; b + 2 <= 2 * n; b += 3) {
      list.push_back({b, b + 1});
      list.push_back({b + 1, b + 2});
      list.push_back({b + 2, b});
      if (b + 3 <= 2 * n) list.push_back({b + 2, b + 3});
    }
    if (closed) list.push_back({2 * n - 1, n + 1});
    Graph g(id_range(1, 2 * n), list);
    const std::vector<NodeId> scc = strongly_connected_components(g.ws);
    EXPECT_EQ(scc, two_pass_components(g.ws));
    EXPECT_EQ(scc[n - 1], 1u);
    EXPECT_EQ(scc[2 * n - 2], closed ? n + 1 : 2 * n - 2);
  }
}

TEST(GraphAnalyticsTest, CoreNumbers) {
  expect_cases<std::vector<uint64_t>>(
      {
          {{}, {}, {}},
          {{1}, {{1, 1}}, {0}},
          // Triangle 1, 2, 3 with 4 joined to 1 only.
          {{1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 1}, {4, 1}}, {2, 2, 2, 1}},
          // Both directions count once; a path of three gives 1 everywhere.
          {{1, 2, 3}, {{1, 2}, {2, 1}, {2, 3}}, {1, 1, 1}},
          // K4 plus a pendant on 4 and an isolated 6.
          {{1, 2, 3, 4, 5, 6}, {{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}, {5, 4}}, {3, 3, 3, 3, 1, 0}},
          // Taking the leaves 2..6 lowers 1 to 2, below every degree left
          // (3 and up): 1 is taken at 2 and takes 7 and 8 with it, which
          // join two cliques of four (9..12, 13..16) that stay at 3.
          {id_range(1, 16),
           {{1, 2}, {3, 1}, {1, 4}, {1, 5}, {6, 1}, {1, 7}, {8, 1}, {7, 8}, {7, 9}, {13, 8},
            {9, 10}, {9, 11}, {9, 12}, {10, 11}, {10, 12}, {12, 11},
            {13, 14}, {13, 15}, {16, 13}, {14, 15}, {14, 16}, {15, 16}},
           {2, 1, 1, 1, 1, 1, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3}},
      },
      k_core_numbers);
}

// The bucket-peeling form the kernel had before it peeled by levels: nodes
// ordered by current degree, each taken in turn lowering its neighbours of
// higher degree. Kept as the reference the kernel must equal.
std::vector<uint64_t> bucket_core_numbers(const GraphWorkspace& ws) {
  using Index = GraphWorkspace::Index;
  const size_t n = ws.size();
  std::vector<uint64_t> degree(n);
  uint64_t max_degree = 0;
  for (Index i = 0; i < n; ++i) {
    degree[i] = ws.undirected(i).size();
    max_degree = std::max(max_degree, degree[i]);
  }
  std::vector<uint64_t> bin(max_degree + 1, 0);
  for (Index i = 0; i < n; ++i) ++bin[degree[i]];
  uint64_t start = 0;
  for (uint64_t& b : bin) {
    const uint64_t count = b;
    b = start;
    start += count;
  }
  std::vector<Index> order(n);
  std::vector<uint64_t> position(n);
  std::vector<uint64_t> fill = bin;
  for (Index i = 0; i < n; ++i) {
    position[i] = fill[degree[i]]++;
    order[position[i]] = i;
  }
  for (size_t p = 0; p < n; ++p) {
    const Index v = order[p];
    for (Index u : ws.undirected(v)) {
      if (degree[u] <= degree[v]) continue;
      const uint64_t du = degree[u];
      const uint64_t pu = position[u];
      const uint64_t pw = bin[du];
      const Index w = order[pw];
      position[u] = pw;
      order[pu] = w;
      position[w] = pu;
      order[pw] = u;
      ++bin[du];
      --degree[u];
    }
  }
  return degree;
}

// Random graphs from almost no edges to dense ones (cores up to about 60,
// with levels no node has), with self loops, parallel records, both
// directions, label filters and subsets that cut edges and name unknown
// ids; then graphs whose levels leave wide gaps: cliques of several sizes
// sharing no node, each with a tail, beside isolated nodes.
TEST(GraphAnalyticsTest, CoreNumbersEqualTheBucketForm) {
  std::mt19937_64 rng(91);
  for (const size_t edges : {size_t{40}, size_t{700}, size_t{2500}, size_t{9000}, size_t{40000}}) {
    SCOPED_TRACE(edges);
    std::vector<TestEdge> list;
    for (const TestEdge& e : random_edges(600, edges, edges + 3)) list.push_back({e.src * 3, e.dst * 3, e.weight, e.label});
    std::vector<NodeId> all, some;
    for (NodeId id = 3; id <= 1800; id += 3) {
      all.push_back(id);
      if (rng() % 4 != 0) some.push_back(id);
    }
    some.push_back(7000);
    GraphStore g(all, list);
    for (const auto& nodes : {all, some}) {
      for (const auto label : {std::optional<std::string_view>(), std::optional<std::string_view>("e")}) {
        const GraphWorkspace ws = build_graph_workspace(g.store, nodes, label, kBig, kBig);
        const std::vector<uint64_t> cores = k_core_numbers(ws);
        EXPECT_EQ(cores, bucket_core_numbers(ws));
        if (edges == 40000) {
          EXPECT_GT(*std::max_element(cores.begin(), cores.end()), 30u);
        }
      }
    }
  }
  std::vector<TestEdge> cliques;
  NodeId next = 1;
  for (const NodeId size : {NodeId{2}, NodeId{5}, NodeId{40}, NodeId{9}, NodeId{70}}) {
    const NodeId first = next;
    for (NodeId a = first; a < first + size; ++a) {
      for (NodeId b = first; b < first + size; ++b) {
        if (a != b && (a + b) % 3 != 0) cliques.push_back({a, b});  // some pairs both ways
        if (a < b && (a + b) % 3 == 0) cliques.push_back({b, a});
      }
    }
    for (NodeId t = first + size; t < first + size + 4; ++t) cliques.push_back({t, t - 1});
    next = first + size + 6;  // two isolated nodes after each tail
  }
  Graph g(id_range(1, next), cliques);
  const std::vector<uint64_t> cores = k_core_numbers(g.ws);
  EXPECT_EQ(cores, bucket_core_numbers(g.ws));
  EXPECT_EQ(*std::max_element(cores.begin(), cores.end()), 69u);
}

TEST(GraphAnalyticsTest, ArticulationPoints) {
  expect_cases<std::vector<NodeId>>(
      {
          {{}, {}, {}},
          {{1, 2}, {}, {}},
          {{1, 2, 3}, {{1, 2}, {2, 3}}, {2}},
          {{1, 2, 3}, {{1, 2}, {2, 3}, {3, 1}}, {}},
          {{1, 2, 3, 4}, {{1, 2}, {1, 3}, {1, 4}}, {1}},
          // Two triangles sharing 3.
          {{1, 2, 3, 4, 5}, {{1, 2}, {2, 3}, {3, 1}, {3, 4}, {4, 5}, {5, 3}}, {3}},
          // Opposite and parallel edges are one undirected edge.
          {{1, 2, 3}, {{1, 2, 1.0f, "a"}, {1, 2, 1.0f, "b"}, {2, 1}, {3, 2}}, {2}},
      },
      articulation_points);
}

TEST(GraphAnalyticsTest, LongPathsNeedNoRecursion) {
  const NodeId n = 100000;
  Graph g(id_range(1, n), chain(n));
  const std::vector<NodeId> scc = strongly_connected_components(g.ws);
  EXPECT_EQ(scc, id_range(1, n));
  EXPECT_EQ(articulation_points(g.ws), id_range(2, n - 1));
  // n - 1 edges are examined before the target is settled.
  const auto path = weighted_shortest_path(g.ws, 1, n, n - 1);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->nodes.size(), n);
  EXPECT_EQ(path->total_weight, static_cast<double>(n - 1));
  EXPECT_EQ(message_of([&] { weighted_shortest_path(g.ws, 1, n, n - 2); }),
            kQe + "加权路径超过工作预算 (Weighted path exceeds work budget)");
}

TEST(GraphAnalyticsTest, NodeSimilarity) {
  const std::string invalid = "节点相似度参数无效 (Invalid node similarity parameters)";
  Graph triangle({1, 2, 3}, {{1, 2}, {2, 3}, {3, 1}});
  for (double bad : {-0.1, 1.5, std::nan("")}) {
    EXPECT_EQ(error_of([&] { node_similarity_pairs(triangle.ws, {1, bad, 0, 0}); }).inner_message(), invalid);
  }
  EXPECT_EQ(error_of([&] { node_similarity_pairs(triangle.ws, {0, 0.0, kBig, kBig}); }).inner_message(), invalid);
  const PairSet all = node_similarity_pairs(triangle.ws, {10, 0.0, kBig, kBig});
  const double third = 1.0 / 3.0;
  EXPECT_EQ(all, (PairSet{{1, 2, third}, {1, 3, third}, {2, 3, third}}));
  EXPECT_EQ(node_similarity_pairs(triangle.ws, {1, 0.0, kBig, kBig}), (PairSet{{1, 2, third}}));
  // Three pairs cost at least 3 units; the PairSet of min(3, top_k) entries is 24 bytes each.
  EXPECT_EQ(message_of([&] { node_similarity_pairs(triangle.ws, {10, 0.0, 2, kBig}); }),
            kQe + "节点相似度超过比较预算 (Node similarity exceeds comparison budget)");
  EXPECT_EQ(message_of([&] { node_similarity_pairs(triangle.ws, {10, 0.0, kBig, 71}); }),
            kQe + "PairSet 超过临时内存预算 (PairSet exceeds temporary memory budget)");
  EXPECT_EQ(node_similarity_pairs(triangle.ws, {10, 0.0, kBig, 72}).size(), 3u);

  // Two adjacent nodes: the pair costs 1, the first merge step a second unit.
  Graph two({1, 2}, {{1, 2}});
  EXPECT_EQ(message_of([&] { node_similarity_pairs(two.ws, {5, 0.0, 1, kBig}); }),
            kQe + "节点相似度超过邻居交集预算 (Node similarity exceeds neighbor intersection budget)");
  EXPECT_EQ(node_similarity_pairs(two.ws, {5, 0.0, 2, kBig}), (PairSet{{1, 2, 0.0}}));
  // Same two neighbours, no edge between them: 1.0; threshold 1 keeps only that pair.
  Graph twins({1, 2, 3, 4}, {{1, 3}, {1, 4}, {2, 3}, {2, 4}});
  EXPECT_EQ(node_similarity_pairs(twins.ws, {5, 1.0, kBig, kBig}), (PairSet{{1, 2, 1.0}, {3, 4, 1.0}}));
  Graph one({1}, {});
  EXPECT_TRUE(node_similarity_pairs(one.ws, {5, 0.0, 0, 0}).empty());
}

TEST(GraphAnalyticsTest, Triangles) {
  Graph k4({1, 2, 3, 4}, {{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}, {4, 4}, {2, 1}});
  EXPECT_EQ(message_of([&] { triangle_counts(k4.ws, 3); }),
            kQe + "三角计数超过交集工作预算 (Triangle count exceeds intersection work budget)");
  const auto stats = triangle_counts(k4.ws, 4);
  for (const TriangleStats& t : stats) {
    EXPECT_EQ(t.triangle_count, 3u);
    EXPECT_EQ(t.clustering_coefficient, 1.0);
  }
  Graph star({1, 2, 3, 4}, {{1, 2}, {1, 3}, {1, 4}});
  for (const TriangleStats& t : triangle_counts(star.ws, 0)) {
    EXPECT_EQ(t.triangle_count, 0u);
    EXPECT_EQ(t.clustering_coefficient, 0.0);
  }
  Graph kite({1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 1}, {3, 4}});
  const auto k = triangle_counts(kite.ws, kBig);
  EXPECT_EQ(k[2].triangle_count, 1u);
  EXPECT_EQ(k[2].clustering_coefficient, 2.0 / 6.0);
  EXPECT_EQ(k[3].triangle_count, 0u);
}

TEST(GraphAnalyticsTest, WeightCheck) {
  const std::string bad = "加权算法要求非负有限边权 (Weighted algorithms require finite non-negative edge weights)";
  Graph negative({1, 2, 3, 4}, {{1, 2}, {3, 4, -1.0f}});
  EXPECT_EQ(error_of([&] { weighted_shortest_path(negative.ws, 1, 2, kBig); }).inner_message(), bad);
  EXPECT_EQ(error_of([&] { harmonic_centrality(negative.ws, kBig); }).inner_message(), bad);
  EXPECT_EQ(error_of([&] { yen_paths_search(negative.ws, 1, 2, {0, kBig, 0, kBig}); }).inner_message(), bad);
  Graph negative_zero({1, 2}, {{1, 2, -0.0f}});
  EXPECT_NO_THROW(check_edge_weights(negative_zero.ws));
}

TEST(GraphAnalyticsTest, WeightedShortestPaths) {
  // 1 -> 5 weight 3; 1 -> 2 -> 5 weights 1 + 2: equal totals, [1, 2, 5] wins.
  Graph g({1, 2, 3, 4, 5}, {{1, 5, 3.0f}, {1, 2, 1.0f}, {2, 5, 2.0f}, {1, 3, 1.0f}, {3, 4, 5.0f}});
  const auto p = weighted_shortest_path(g.ws, 1, 5, kBig);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (WeightedPath{{1, 2, 5}, 3.0}));
  // Paths of equal totals through 2 and 3 into 4: the smaller path.
  Graph diamond({1, 2, 3, 4}, {{1, 3, 1.0f}, {1, 2, 1.0f}, {3, 4, 1.0f}, {2, 4, 1.0f}});
  EXPECT_EQ(weighted_shortest_path(diamond.ws, 1, 4, kBig)->nodes, (std::vector<NodeId>{1, 2, 4}));
  EXPECT_EQ(*weighted_shortest_path(g.ws, 4, 4, 0), (WeightedPath{{4}, 0.0}));
  EXPECT_FALSE(weighted_shortest_path(g.ws, 5, 1, kBig).has_value());
  EXPECT_FALSE(weighted_shortest_path(g.ws, 99, 1, 0).has_value());
  // Budget 0: a source without out-edges is fine, one out-edge fails.
  Graph lone({1, 2, 3}, {{2, 3}});
  EXPECT_FALSE(weighted_shortest_path(lone.ws, 1, 3, 0).has_value());
  EXPECT_EQ(message_of([&] { weighted_shortest_path(lone.ws, 2, 3, 0); }),
            kQe + "加权路径超过工作预算 (Weighted path exceeds work budget)");
  uint64_t work = kBig;
  EXPECT_EQ(message_of([&] { dijkstra_bounded(lone.ws, 2, false, 0, nullptr, work, kBig); }),
            kQe + "加权路径工作预算溢出");
  // An excluded source reaches nothing.
  PathExclusions excl{{1}, {}};
  work = 0;
  EXPECT_TRUE(dijkstra_bounded(g.ws, 1, false, 0, &excl, work, kBig).reached().empty());
  // Zero-weight edges are followed; the tree gives distances and paths.
  Graph zero({1, 2, 3}, {{1, 2, 0.0f}, {2, 3, 2.5f}});
  work = 0;
  const ShortestPathTree tree = dijkstra_bounded(zero.ws, 1, false, 0, nullptr, work, kBig);
  EXPECT_EQ(tree.distance(2), 0.0);
  EXPECT_EQ(tree.distance(3), 2.5);
  EXPECT_EQ(tree.path(3), (std::vector<NodeId>{1, 2, 3}));
  EXPECT_EQ(work, 2u);
}

TEST(GraphAnalyticsTest, YenPaths) {
  // [1, 2, 9] and [1, 3, 9] of weight 2, [1, 2, 4, 9] of 4, [1, 9] of 5.
  Graph g({1, 2, 3, 4, 9}, {{1, 3}, {1, 2}, {2, 9}, {3, 9}, {1, 9, 5.0f}, {2, 4, 1.0f}, {4, 9, 2.0f}});
  const std::vector<WeightedPath> all{{{1, 2, 9}, 2.0}, {{1, 3, 9}, 2.0}, {{1, 2, 4, 9}, 4.0}, {{1, 9}, 5.0}};
  EXPECT_EQ(yen_paths_search(g.ws, 1, 9, {9, kBig, 100, kBig}), all);
  EXPECT_EQ(yen_paths_search(g.ws, 1, 9, {1, kBig, 1, kBig}), (std::vector<WeightedPath>{all[0]}));
  EXPECT_EQ(yen_paths_search(g.ws, 2, 2, {3, kBig, 1, kBig}), (std::vector<WeightedPath>{{{2}, 0.0}}));
  EXPECT_TRUE(yen_paths_search(g.ws, 9, 1, {3, kBig, 1, kBig}).empty());
  // The first pass holds [1, 3, 9] and [1, 2, 4, 9]: over a limit of 1, although k = 2 was in reach.
  const std::string limit = kQe + "Yen 候选路径超过预算 (Yen candidate paths exceed budget)";
  EXPECT_EQ(message_of([&] { yen_paths_search(g.ws, 1, 9, {2, kBig, 1, kBig}); }), limit);
  const std::string zero = "Yen 的 K 和候选上限必须大于 0 (Yen K and candidate limit must be positive)";
  EXPECT_EQ(error_of([&] { yen_paths_search(g.ws, 1, 9, {0, kBig, 1, kBig}); }).inner_message(), zero);
  EXPECT_EQ(error_of([&] { yen_paths_search(g.ws, 1, 9, {1, kBig, 0, kBig}); }).inner_message(), zero);
  // Memory: accepted [1, 2, 9] (3 ids) plus the two held candidates (3 + 4): 80 bytes.
  const std::string memory =
      kQe + "Yen 候选路径超过临时内存预算 (Yen candidate paths exceed temporary memory budget)";
  EXPECT_EQ(message_of([&] { yen_paths_search(g.ws, 1, 9, {2, kBig, 100, 79}); }), memory);
  EXPECT_EQ(yen_paths_search(g.ws, 1, 9, {2, kBig, 100, 80}).size(), 2u);
  // When both are over at one candidate, the limit is reported.
  EXPECT_EQ(message_of([&] { yen_paths_search(g.ws, 1, 9, {2, kBig, 1, 48}); }), limit);
  // The shared work budget covers the first search and every spur search.
  uint64_t needed = 0;
  while (message_of([&] { yen_paths_search(g.ws, 1, 9, {9, needed, 100, kBig}); }) != "no error") ++needed;
  EXPECT_EQ(message_of([&] { yen_paths_search(g.ws, 1, 9, {9, needed - 1, 100, kBig}); }),
            kQe + "加权路径超过工作预算 (Weighted path exceeds work budget)");
  EXPECT_GT(needed, 4u);
}

TEST(GraphAnalyticsTest, HarmonicCentrality) {
  Graph g({1, 2, 3}, {{1, 2, 1.0f}, {2, 3, 2.0f}});
  EXPECT_EQ(harmonic_centrality(g.ws, kBig), (std::vector<double>{1.0 + 1.0 / 3.0, 0.5, 0.0}));
  // All searches share the budget: 2 edges from 1, 1 from 2.
  EXPECT_EQ(harmonic_centrality(g.ws, 3).size(), 3u);
  EXPECT_EQ(message_of([&] { harmonic_centrality(g.ws, 2); }),
            kQe + "加权路径超过工作预算 (Weighted path exceeds work budget)");
  Graph zero({1, 2}, {{1, 2, 0.0f}});
  EXPECT_EQ(harmonic_centrality(zero.ws, kBig), (std::vector<double>{0.0, 0.0}));
}

TEST(GraphAnalyticsTest, HarmonicCentralityOnManyNodes) {
  const NodeId n = 100000;
  Graph isolated(id_range(1, n), {});
  const auto none = harmonic_centrality(isolated.ws, 0);
  EXPECT_EQ(none, std::vector<double>(n, 0.0));
  // Pairs 2i - 1 -> 2i of weight 4: every odd node scores 1/4.
  std::vector<TestEdge> edges;
  for (NodeId i = 1; i < n; i += 2) edges.push_back({i, i + 1, 4.0f});
  Graph pairs(id_range(1, n), edges);
  const auto scores = harmonic_centrality(pairs.ws, n / 2);
  for (NodeId i = 0; i < n; ++i) ASSERT_EQ(scores[i], i % 2 == 0 ? 0.25 : 0.0) << i;
}

TEST(GraphAnalyticsTest, Hits) {
  Graph g({1, 2}, {{1, 2}});
  const std::string bad = "HITS 参数无效 (Invalid HITS parameters)";
  for (const HitsConfig& c : {HitsConfig{0, 1e-6}, HitsConfig{20, 0.0}, HitsConfig{20, -1e-6},
                              HitsConfig{20, std::nan("")}, HitsConfig{20, INFINITY}}) {
    EXPECT_EQ(error_of([&] { hits_scores(g.ws, c, kBig); }).inner_message(), bad);
  }
  const auto scores = hits_scores(g.ws, {20, 1e-6}, kBig);
  EXPECT_EQ(scores[0].authority, 0.0);
  EXPECT_EQ(scores[0].hub, 1.0);
  EXPECT_EQ(scores[1].authority, 1.0);
  EXPECT_EQ(scores[1].hub, 0.0);
  // E = 1: the two iterations cost 2 each; 2E x 2 passes, one less fails in the second.
  EXPECT_NO_THROW(hits_scores(g.ws, {20, 1e-6}, 4));
  EXPECT_EQ(message_of([&] { hits_scores(g.ws, {20, 1e-6}, 3); }),
            kQe + "HITS 超过迭代边预算 (HITS exceeds iterative edge budget)");
  EXPECT_EQ(message_of([&] { hits_scores(g.ws, {20, 1e-6}, 1); }),
            kQe + "HITS 超过迭代边预算 (HITS exceeds iterative edge budget)");
  Graph empty({}, {});
  EXPECT_TRUE(hits_scores(empty.ws, {1, 1.0}, 0).empty());
  // No edges: all zero after the first iteration, the second finds no change.
  Graph bare({1, 2, 3, 4}, {});
  for (const HitsScore& s : hits_scores(bare.ws, {20, 1e-6}, 0)) {
    EXPECT_EQ(s.authority, 0.0);
    EXPECT_EQ(s.hub, 0.0);
  }
}

// Every workspace kernel's answer over one store, for comparing two stores.
struct WorkspaceAnswers {
  std::vector<NodeId> scc, articulation;
  std::vector<uint64_t> cores, triangles;
  std::vector<double> clustering, harmonic, authority, hub;
  PairSet similar;
  std::vector<std::optional<WeightedPath>> shortest;
  std::vector<WeightedPath> yen;
  bool operator==(const WorkspaceAnswers&) const = default;
};

WorkspaceAnswers workspace_answers(const MemTable<float>& store, const std::vector<NodeId>& nodes) {
  const GraphWorkspace ws = build_graph_workspace(store, nodes, std::nullopt, kBig, kBig);
  WorkspaceAnswers a;
  a.scc = strongly_connected_components(ws);
  a.articulation = articulation_points(ws);
  a.cores = k_core_numbers(ws);
  for (const TriangleStats& t : triangle_counts(ws, kBig)) {
    a.triangles.push_back(t.triangle_count);
    a.clustering.push_back(t.clustering_coefficient);
  }
  a.harmonic = harmonic_centrality(ws, kBig);
  for (const HitsScore& h : hits_scores(ws, {50, 1e-9}, kBig)) {
    a.authority.push_back(h.authority);
    a.hub.push_back(h.hub);
  }
  a.similar = node_similarity_pairs(ws, {50, 0.0, kBig, kBig});
  for (NodeId s = 1; s <= 20; ++s) a.shortest.push_back(weighted_shortest_path(ws, s, nodes.size() + 1 - s, kBig));
  a.yen = yen_paths_search(ws, 1, nodes.size(), {4, kBig, kBig, kBig});
  return a;
}

class GraphAnalyticsSidecarTest : public test::TempDirTest {};

TEST_F(GraphAnalyticsSidecarTest, SameAnswersFromTheGraphBlockSidecar) {
  const NodeId n = 300;
  const std::vector<TestEdge> edges = random_edges(n, 1200, 7);
  GraphStore memory(id_range(1, n), edges);
  GraphStore attached(id_range(1, n), edges);
  ASSERT_TRUE(read_edges_from_sidecar(memory.store, attached.store, path("g.zdb")));
  const WorkspaceAnswers expected = workspace_answers(memory.store, memory.nodes);
  // The fixture has work in it: cycles, paths and more than one Yen path.
  EXPECT_LT(std::set<NodeId>(expected.scc.begin(), expected.scc.end()).size(), n);
  EXPECT_GT(std::count_if(expected.shortest.begin(), expected.shortest.end(), [](const auto& p) { return p.has_value(); }),
            10);
  EXPECT_GT(expected.yen.size(), 1u);
  EXPECT_TRUE(workspace_answers(attached.store, attached.nodes) == expected);
}

}  // namespace
}  // namespace zorvanedb
