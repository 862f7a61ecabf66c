// The bounded weighted search against a straightforward reference: the same
// selection rule (distance, then the whole path compared element by element
// as ids) with both paths built and compared in full at every tie. Random
// small graphs with few distinct weights (zero among them) make ties the
// common case, which is where the two could part.
#include "graph/analytics.hpp"
#include "graph/workspace.hpp"
#include "storage/memtable/memtable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <queue>
#include <random>
#include <tuple>

namespace zorvanedb {
namespace {

using Index = GraphWorkspace::Index;
// Marks two absences: a node without a predecessor, and a target that the workspace does not hold.
// Real indices are below ws.size(), so no settled node equals it, and a search for such a target
// runs until the queue is empty.
constexpr Index kNone = std::numeric_limits<Index>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The common form to which both searches are reduced. Equality is exact on distances, and
// comparing vectors of these also checks the order in which the nodes are listed.
struct Reached {
  NodeId node;
  double distance;
  std::optional<NodeId> predecessor;
  bool operator==(const Reached&) const = default;
};

// The reference search: settle order first, then the tentative nodes in the
// order they were first reached.
std::vector<Reached> reference_search(const GraphWorkspace& ws, NodeId source_id, bool stop_at_target,
                                      NodeId target_id, const PathExclusions* excl) {
  std::vector<Reached> out;
  const auto source = ws.index_of(source_id);
  if (!source || (excl && excl->excludes_node(source_id))) return out;
  const Index target = ws.index_of(target_id).value_or(kNone);
  const size_t n = ws.size();
  std::vector<double> dist(n, kInf);
  std::vector<Index> pred(n, kNone);
  std::vector<char> settled(n, 0);
  std::vector<Index> touched, order;
  // Walks the predecessor links back from p and reverses them, giving source, ..., p, v. With
  // kNone as p the result is just {v}, the source's own entry. Any other p is already settled when
  // this is called, so its chain no longer changes.
  auto path_plus = [&](Index p, Index v) {
    std::vector<Index> path{v};
    for (Index x = p; x != kNone; x = pred[x]) path.push_back(x);
    std::reverse(path.begin(), path.end());
    return path;
  };
  // Three-way comparison in which a smaller early element beats a shorter path: {0, 1, 2} comes
  // before {0, 2}. It compares indices, so it gives id order only if the workspace numbers its
  // nodes in id order; the tests build it from sorted_node_ids.
  auto compare = [&](Index pa, Index va, Index pb, Index vb) {
    const auto a = path_plus(pa, va);
    const auto b = path_plus(pb, vb);
    return a < b ? -1 : (b < a ? 1 : 0);
  };
  using Entry = std::tuple<double, Index, Index>;
  // A priority_queue keeps its greatest element on top, so true means that a settles later than b.
  // Each entry carries its own predecessor: reading pred[v] here would reorder entries already in
  // the heap whenever a tie is rerouted, and break the heap.
  auto after = [&](const Entry& a, const Entry& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    return compare(std::get<2>(a), std::get<1>(a), std::get<2>(b), std::get<1>(b)) > 0;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(after)> queue(after);
  dist[*source] = 0.0;
  touched.push_back(*source);
  queue.emplace(0.0, *source, kNone);
  while (!queue.empty()) {
    const auto [d, u, p] = queue.top();
    queue.pop();
    // An improvement pushes a new entry and leaves the old one queued. With edges 0->2 of weight
    // 1, 0->1 of 0 and 1->2 of 1, entry (1, 2, 0) gives way to (1, 2, 1), which sorts first; the
    // old one pops after node 2 is settled and is skipped.
    if (settled[u] || d != dist[u] || p != pred[u]) continue;
    settled[u] = 1;
    order.push_back(u);
    // The target joins the settle order before the stop, but its edges are not relaxed. Nodes
    // still tentative at this moment stay in the result, so the comparison also covers the
    // frontier.
    if (stop_at_target && u == target) break;
    const auto targets = ws.out(u);
    const auto weights = ws.out_weights(u);
    for (size_t k = 0; k < targets.size(); ++k) {
      const Index v = targets[k];
      // A settled node is never rerouted, even at equal distance. That keeps the chains read by
      // path_plus fixed, and free of cycles when edges weigh zero.
      if (settled[v] || (excl && (excl->excludes_node(ws.id(v)) || excl->excludes_edge(ws.id(u), ws.id(v))))) {
        continue;
      }
      const double candidate = weights[k] + d;
      if (candidate < dist[v]) {
        // A distance leaves infinity once, so each node is listed once, in the order of first
        // reach.
        if (dist[v] == kInf) touched.push_back(v);
        dist[v] = candidate;
        pred[v] = u;
        queue.emplace(candidate, v, u);
      } else if (candidate == dist[v] && compare(u, v, pred[v], v) < 0) {
        pred[v] = u;
        queue.emplace(candidate, v, u);
      }
    }
  }
  std::vector<Index> all = order;
  for (Index v : touched) {
    if (!settled[v]) all.push_back(v);
  }
  for (Index v : all) {
    out.push_back({ws.id(v), dist[v], pred[v] == kNone ? std::nullopt : std::optional(ws.id(pred[v]))});
  }
  return out;
}

std::vector<Reached> reached_of(const ShortestPathTree& tree) {
  std::vector<Reached> out;
  for (const auto& e : tree.reached()) out.push_back({e.node, e.distance, e.predecessor});
  return out;
}

TEST(WeightedSearchProperty, TiesAreBrokenExactlyAsTheWholePathComparison) {
  // The fixed seed repeats the same draws on each run. Adding or removing one draw shifts all the
  // later ones, so a changed loop tests different graphs.
  std::mt19937_64 rng(20261213);
  const float weights[] = {0.0f, 1.0f, 1.0f, 2.0f, 0.5f};
  uint64_t multi_hop_graphs = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const NodeId n = 3 + rng() % 30;
    MemTable<float> store(1);
    for (NodeId id = 1; id <= n; ++id) store.insert_node(id, std::vector<float>{0.0f}, nullptr);
    // Gives 0 to 4n - 1 edges; in a round without edges each source reaches only itself.
    const uint64_t m = rng() % (n * 4);
    for (uint64_t e = 0; e < m; ++e) {
      const NodeId a = 1 + rng() % n;
      const NodeId b = 1 + rng() % n;  // self loops included
      const char* label = rng() % 3 == 0 ? "b" : "a";  // parallel records under two labels
      store.add_edge(a, b, label, weights[rng() % std::size(weights)], nullptr);
    }
    const std::vector<NodeId> nodes = store.sorted_node_ids();
    const GraphWorkspace ws = build_graph_workspace(store, nodes, std::nullopt, UINT64_MAX, UINT64_MAX);
    bool multi_hop = false;
    for (NodeId s = 1; s <= n; ++s) {
      uint64_t work = 0;
      const auto whole = dijkstra_bounded(ws, s, false, 0, nullptr, work, UINT64_MAX);
      const auto expected_whole = reference_search(ws, s, false, 0, nullptr);
      ASSERT_EQ(reached_of(whole), expected_whole) << "from " << s;
      for (NodeId t = 1; t <= n; ++t) {
        const auto expected = reference_search(ws, s, true, t, nullptr);
        const auto got = weighted_shortest_path(ws, s, t, UINT64_MAX);
        // Finding t here means it was settled, not merely reached: a tentative target still has a
        // current entry in the queue, and the reference goes on until that entry pops.
        const auto at = std::find_if(expected.begin(), expected.end(), [&](const Reached& r) { return r.node == t; });
        if (at == expected.end()) {
          EXPECT_FALSE(got.has_value()) << s << " -> " << t;
          continue;
        }
        ASSERT_TRUE(got.has_value()) << s << " -> " << t;
        std::vector<NodeId> path{t};
        // Predecessors are settled nodes and therefore listed, so each lookup succeeds. The source
        // has no predecessor and ends the walk; for s == t the path is just {t}.
        for (auto p = at->predecessor; p;) {
          path.push_back(*p);
          const auto it = std::find_if(expected.begin(), expected.end(), [&](const Reached& r) { return r.node == *p; });
          p = it->predecessor;
        }
        std::reverse(path.begin(), path.end());
        EXPECT_EQ(got->nodes, path) << s << " -> " << t;
        EXPECT_EQ(got->total_weight, at->distance) << s << " -> " << t;
        if (auto whole_path = whole.path(t); whole_path && whole_path->size() > 2) multi_hop = true;
      }
      // Exclusions as the spur searches make them: a few nodes and edges.
      PathExclusions excl;
      for (NodeId v = 1; v <= n; ++v) {
        // Excluding the source would make the reference return an empty result at once. The target
        // may be excluded; it is then never reached and the search runs until its queue is empty.
        if (v != s && rng() % 6 == 0) excl.nodes.push_back(v);
      }
      for (NodeId u = 1; u <= n; ++u) {
        for (const Index v : ws.out(*ws.index_of(u))) {
          if (rng() % 5 == 0) excl.edges.emplace_back(u, ws.id(v));
        }
      }
      // The nodes were appended in ascending order, but the edges of one source follow ws.out, so
      // they are put in order before a search reads them.
      std::sort(excl.edges.begin(), excl.edges.end());
      const NodeId t = 1 + rng() % n;
      work = 0;
      const auto spur = dijkstra_bounded(ws, s, true, t, &excl, work, UINT64_MAX);
      EXPECT_EQ(reached_of(spur), reference_search(ws, s, true, t, &excl)) << "excluded, from " << s;
    }
    if (multi_hop) ++multi_hop_graphs;
  }
  // The rounds must have reached paths of several hops, where ties decide.
  EXPECT_GT(multi_hop_graphs, 0u);
}

// Yen's spur searches share the search: its paths keep the reference's
// first path and come out ordered by weight.
TEST(WeightedSearchProperty, YenFirstPathIsTheReferencePath) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const NodeId n = 4 + rng() % 12;
    MemTable<float> store(1);
    for (NodeId id = 1; id <= n; ++id) store.insert_node(id, std::vector<float>{0.0f}, nullptr);
    for (uint64_t e = 0; e < n * 3; ++e) {
      store.add_edge(1 + rng() % n, 1 + rng() % n, "a", static_cast<float>(rng() % 3), nullptr);
    }
    const std::vector<NodeId> nodes = store.sorted_node_ids();
    const GraphWorkspace ws = build_graph_workspace(store, nodes, std::nullopt, UINT64_MAX, UINT64_MAX);
    for (NodeId s = 1; s <= n; ++s) {
      const NodeId t = 1 + rng() % n;
      const auto first = weighted_shortest_path(ws, s, t, UINT64_MAX);
      const auto paths = yen_paths_search(ws, s, t, YenConfig{4, UINT64_MAX, 1000, UINT64_MAX});
      ASSERT_EQ(paths.empty(), !first.has_value());
      if (!first) continue;
      EXPECT_EQ(paths.front(), *first);
      // Several paths may weigh the same, so the order is checked as non-decreasing.
      for (size_t i = 1; i < paths.size(); ++i) EXPECT_LE(paths[i - 1].total_weight, paths[i].total_weight);
    }
  }
}

TEST(WeightedSearchProperty, OneSearchAnswersEveryTargetAsItsOwnSearchWould) {
  // Random graphs with ties, every source, all targets (one missing from the
  // workspace, one repeated), budgets from 0 to past the whole search: each
  // answer is the single-target call's path, its absence, or its budget
  // error.
  std::mt19937_64 rng(7081);
  const float weights[] = {0.0f, 1.0f, 1.0f, 2.0f, 0.5f};
  uint64_t over = 0, found = 0, missing = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const NodeId n = 2 + rng() % 20;
    MemTable<float> store(1);
    for (NodeId id = 1; id <= n; ++id) store.insert_node(id, std::vector<float>{0.0f}, nullptr);
    for (uint64_t e = rng() % (n * 3); e > 0; --e) {
      store.add_edge(1 + rng() % n, 1 + rng() % n, "a", weights[rng() % std::size(weights)], nullptr);
    }
    const std::vector<NodeId> nodes = store.sorted_node_ids();
    const GraphWorkspace ws = build_graph_workspace(store, nodes, std::nullopt, UINT64_MAX, UINT64_MAX);
    std::vector<NodeId> targets;
    // Counts down and ends when t becomes 0. For n = 2 the finished list is 3, 2, 1, 1.
    for (NodeId t = n + 1; t >= 1; --t) targets.push_back(t);  // n + 1 is no node
    targets.push_back(1);
    for (NodeId s = 1; s <= n; ++s) {
      for (const uint64_t budget : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{5}, uint64_t{8},
                                    uint64_t{13}, UINT64_MAX}) {
        const std::vector<WeightedTargetPath> got = weighted_shortest_paths(ws, s, targets, budget);
        ASSERT_EQ(got.size(), targets.size());
        for (size_t i = 0; i < targets.size(); ++i) {
          SCOPED_TRACE(std::to_string(s) + " -> " + std::to_string(targets[i]) + " budget " + std::to_string(budget));
          std::optional<WeightedPath> want;
          bool want_over = false;
          try {
            want = weighted_shortest_path(ws, s, targets[i], budget);
          } catch (const DatabaseError& e) {
            // The text tells a budget error from other database errors, so a different failure
            // ends the test instead of being counted as over budget.
            ASSERT_NE(e.message().find("加权路径超过工作预算"), std::string::npos) << e.message();
            want_over = true;
          }
          EXPECT_EQ(got[i].over_budget, want_over);
          EXPECT_EQ(got[i].path, want);
          over += want_over;
          found += want.has_value();
          // Exactly one counter grows per comparison: a throw leaves want empty, and such an
          // answer counts as neither found nor missing.
          missing += !want_over && !want;
        }
      }
    }
  }
  // The graphs exercise all three answers.
  EXPECT_GT(over, 0u);
  EXPECT_GT(found, 0u);
  EXPECT_GT(missing, 0u);
}

TEST(WeightedSearchProperty, OneSearchChecksWeightsOnlyWhenThereIsATarget) {
  MemTable<float> store(1);
  for (NodeId id = 1; id <= 2; ++id) store.insert_node(id, std::vector<float>{0.0f}, nullptr);
  store.add_edge(1, 2, "a", -1.0f, nullptr);
  const std::vector<NodeId> nodes = store.sorted_node_ids();
  const GraphWorkspace ws = build_graph_workspace(store, nodes, std::nullopt, UINT64_MAX, UINT64_MAX);
  // The graph's one edge has a negative weight, yet an empty target list gives an empty answer
  // without an error. With a target, both calls throw.
  EXPECT_TRUE(weighted_shortest_paths(ws, 1, {}, 10).empty());
  const std::vector<NodeId> one{2};
  EXPECT_THROW(weighted_shortest_paths(ws, 1, one, 10), DatabaseError);
  EXPECT_THROW(weighted_shortest_path(ws, 1, 2, 10), DatabaseError);
}

}  // namespace
}  // namespace zorvanedb
