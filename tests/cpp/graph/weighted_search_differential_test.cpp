// The weighted search kernels against the search they replaced, kept here
// word for word as the reference: a lazily deleted binary heap of
// (distance, node, predecessor) entries, each weighted_shortest_paths search
// run to the end. Random graphs with self loops, parallel records, few
// distinct weights (zero among them, so ties are everywhere), nodes nothing
// reaches, targets outside the graph and repeated; budgets of 0, 1, a few,
// exactly the work a search needs and one less, and unlimited. Every result,
// reached list (order included), work count and error text must agree.
#include "graph/algorithm_errors.hpp"
#include "graph/analytics.hpp"
#include "graph/workspace.hpp"
#include "storage/memtable/memtable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <tuple>
#include <variant>

namespace zorvanedb {
namespace reference {
namespace {

using Index = GraphWorkspace::Index;
constexpr Index kNone = std::numeric_limits<Index>::max();
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Exclusions as workspace indices.
struct IndexExclusions {
  std::vector<Index> nodes;                       // sorted
  std::vector<std::pair<Index, Index>> edges;     // sorted
  bool node(Index v) const { return std::binary_search(nodes.begin(), nodes.end(), v); }
  bool edge(Index u, Index v) const { return std::binary_search(edges.begin(), edges.end(), std::pair{u, v}); }
};

class BoundedSearch {
 public:
  explicit BoundedSearch(const GraphWorkspace& ws)
      : ws_(ws), dist_(ws.size(), kInf), pred_(ws.size(), kNone), depth_(ws.size(), 0), settled_(ws.size(), 0) {}

  // Runs one search; afterwards touched() lists the reached nodes, settled
  // ones first in settle order.
  // With stop_at_budget the search ends where the budget would throw
  // (exhausted() then holds) instead of throwing.
  void run(Index source, bool stop_at_target, Index target, const IndexExclusions* excl, uint64_t& work,
           uint64_t budget, bool stop_at_budget = false) {
    reset();
    if (excl && excl->node(source)) return;
    dist_[source] = 0.0;
    touch(source);
    using Entry = std::tuple<double, Index, Index>;  // distance, node, predecessor
    auto after = [this](const Entry& a, const Entry& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      return compare(std::get<2>(a), std::get<1>(a), std::get<2>(b), std::get<1>(b)) > 0;
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(after)> queue(after);
    queue.emplace(0.0, source, kNone);
    while (!queue.empty()) {
      const auto [d, u, p] = queue.top();
      queue.pop();
      if (settled_[u] || d != dist_[u] || p != pred_[u]) continue;
      settled_[u] = 1;
      depth_[u] = p == kNone ? 0 : depth_[p] + 1;
      order_.push_back(u);
      if (stop_at_target && u == target) break;
      const auto targets = ws_.out(u);
      const auto weights = ws_.out_weights(u);
      for (size_t k = 0; k < targets.size(); ++k) {
        if (work == kMax) throw graph_error(GraphError::WeightedPathWorkOverflow);
        const uint64_t before = work++;
        if (before >= budget) {
          if (!stop_at_budget) throw graph_error(GraphError::WeightedPathWorkBudget);
          exhausted_ = true;
          return;
        }
        const Index v = targets[k];
        if (settled_[v] || (excl && (excl->node(v) || excl->edge(u, v)))) continue;
        const double candidate = weights[k] + d;
        if (candidate < dist_[v]) {
          if (dist_[v] == kInf) touch(v);
          dist_[v] = candidate;
          pred_[v] = u;
          queue.emplace(candidate, v, u);
        } else if (candidate == dist_[v] && compare(u, v, pred_[v], v) < 0) {
          pred_[v] = u;
          queue.emplace(candidate, v, u);
        }
      }
    }
  }

  // Reached nodes: settled in settle order, then the tentative ones.
  std::vector<Index> reached() const {
    std::vector<Index> out = order_;
    for (Index v : touched_) {
      if (!settled_[v]) out.push_back(v);
    }
    return out;
  }
  const std::vector<Index>& touched() const { return touched_; }
  bool settled(Index v) const { return settled_[v] != 0; }
  bool exhausted() const { return exhausted_; }
  double distance(Index v) const { return dist_[v]; }
  Index predecessor(Index v) const { return pred_[v]; }

  // The path source .. v as indices (v reached).
  void path_into(Index v, std::vector<Index>& out) const {
    out.clear();
    for (Index x = v; x != kNone; x = pred_[x]) out.push_back(x);
    std::reverse(out.begin(), out.end());
  }

 private:
  void touch(Index v) { touched_.push_back(v); }
  void reset() {
    for (Index v : touched_) {
      dist_[v] = kInf;
      pred_[v] = kNone;
      settled_[v] = 0;
    }
    touched_.clear();
    order_.clear();
    exhausted_ = false;
  }

  // Compares path(pa) + [va] with path(pb) + [vb] element by element as ids
  // (index order is id order); a proper prefix is the smaller. pa and pb are
  // settled or kNone (then the path is [va] alone).
  //
  // The settled nodes' predecessor links form a tree rooted at the source,
  // so two paths through settled nodes agree up to their lowest common
  // ancestor and first differ just below it: walking up from pa and pb to
  // that ancestor (depths tell which side to walk) finds the deciding pair
  // of elements without building either path. When those two are equal (one
  // path's last element lies on the other's) the whole paths are compared.
  int compare(Index pa, Index va, Index pb, Index vb) {
    if (pa == pb) return va < vb ? -1 : (va > vb ? 1 : 0);
    if (pa != kNone && pb != kNone) {
      Index x = pa, cx = va, y = pb, cy = vb;
      while (depth_[x] > depth_[y]) {
        cx = x;
        x = pred_[x];
      }
      while (depth_[y] > depth_[x]) {
        cy = y;
        y = pred_[y];
      }
      while (x != y) {
        cx = x;
        x = pred_[x];
        cy = y;
        y = pred_[y];
      }
      if (cx != cy) return cx < cy ? -1 : 1;
    }
    return compare_whole(pa, va, pb, vb);
  }
  int compare_whole(Index pa, Index va, Index pb, Index vb) {
    build(pa, va, left_);
    build(pb, vb, right_);
    if (std::lexicographical_compare(left_.begin(), left_.end(), right_.begin(), right_.end())) return -1;
    if (std::lexicographical_compare(right_.begin(), right_.end(), left_.begin(), left_.end())) return 1;
    return 0;
  }
  void build(Index p, Index v, std::vector<Index>& out) const {
    out.clear();
    out.push_back(v);
    for (Index x = p; x != kNone; x = pred_[x]) out.push_back(x);
    std::reverse(out.begin(), out.end());
  }

  const GraphWorkspace& ws_;
  std::vector<double> dist_;
  std::vector<Index> pred_;
  std::vector<uint32_t> depth_;  // edges from the source; set when a node is settled
  std::vector<char> settled_;
  std::vector<Index> touched_, order_;
  std::vector<Index> left_, right_;
  bool exhausted_ = false;
};

std::vector<NodeId> ids_of(const GraphWorkspace& ws, const std::vector<Index>& path) {
  std::vector<NodeId> out(path.size());
  for (size_t i = 0; i < path.size(); ++i) out[i] = ws.id(path[i]);
  return out;
}

std::optional<IndexExclusions> to_indices(const GraphWorkspace& ws, const PathExclusions* excl) {
  if (!excl) return std::nullopt;
  IndexExclusions out;
  for (NodeId v : excl->nodes) {
    if (auto i = ws.index_of(v)) out.nodes.push_back(*i);
  }
  for (auto [u, v] : excl->edges) {
    auto iu = ws.index_of(u);
    auto iv = ws.index_of(v);
    if (iu && iv) out.edges.emplace_back(*iu, *iv);
  }
  std::sort(out.nodes.begin(), out.nodes.end());
  std::sort(out.edges.begin(), out.edges.end());
  return out;
}


std::vector<ShortestPathTree::Entry> dijkstra_bounded(const GraphWorkspace& ws, NodeId source, bool stop_at_target, NodeId target,
                                  const PathExclusions* exclusions, uint64_t& work, uint64_t work_budget) {
  std::vector<ShortestPathTree::Entry> tree;
  auto s = ws.index_of(source);
  if (!s) return tree;
  if (exclusions && exclusions->excludes_node(source)) return tree;
  const std::optional<IndexExclusions> excl = to_indices(ws, exclusions);
  const Index t = ws.index_of(target).value_or(kNone);
  BoundedSearch search(ws);
  search.run(*s, stop_at_target, t, excl ? &*excl : nullptr, work, work_budget);
  for (Index v : search.reached()) {
    const Index p = search.predecessor(v);
    tree.push_back({ws.id(v), search.distance(v), p == kNone ? std::nullopt : std::optional(ws.id(p))});
  }
  return tree;
}

std::optional<WeightedPath> weighted_shortest_path(const GraphWorkspace& ws, NodeId source, NodeId target,
                                                   uint64_t work_budget) {
  zorvanedb::check_edge_weights(ws);
  auto s = ws.index_of(source);
  auto t = ws.index_of(target);
  if (!s || !t) return std::nullopt;
  uint64_t work = 0;
  BoundedSearch search(ws);
  search.run(*s, true, *t, nullptr, work, work_budget);
  if (search.distance(*t) == kInf) return std::nullopt;
  std::vector<Index> path;
  search.path_into(*t, path);
  return WeightedPath{ids_of(ws, path), search.distance(*t)};
}

// A search stopped at its target settles the same nodes in the same order
// as the search run on past it, so one search answers every target: a target
// settled before the budget ran out has the path and distance its own search
// would give (having examined no more edges than the budget allows); one
// not settled is over budget when the search ran out, else unreachable.
std::vector<WeightedTargetPath> weighted_shortest_paths(const GraphWorkspace& ws, NodeId source,
                                                        std::span<const NodeId> targets, uint64_t work_budget) {
  std::vector<WeightedTargetPath> out(targets.size());
  if (targets.empty()) return out;
  zorvanedb::check_edge_weights(ws);
  const auto s = ws.index_of(source);
  if (!s) return out;
  uint64_t work = 0;
  BoundedSearch search(ws);
  search.run(*s, false, kNone, nullptr, work, work_budget, true);
  std::vector<Index> path;
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto t = ws.index_of(targets[i]);
    if (!t) continue;
    if (search.settled(*t)) {
      search.path_into(*t, path);
      out[i].path = WeightedPath{ids_of(ws, path), search.distance(*t)};
    } else if (search.exhausted()) {
      out[i].over_budget = true;
    }
  }
  return out;
}

std::vector<WeightedPath> yen_paths_search(const GraphWorkspace& ws, NodeId source, NodeId target,
                                           const YenConfig& config, uint64_t& work) {
  zorvanedb::check_edge_weights(ws);
  if (config.k == 0 || config.candidate_limit == 0) throw graph_error(GraphError::YenParameters);
  auto s = ws.index_of(source);
  auto t = ws.index_of(target);
  if (!s || !t) return {};
  BoundedSearch search(ws);
  search.run(*s, true, *t, nullptr, work, config.work_budget);
  if (search.distance(*t) == kInf) return {};

  std::vector<Index> first;
  search.path_into(*t, first);
  std::vector<std::vector<Index>> accepted{first};
  std::vector<double> accepted_weight{search.distance(*t)};
  std::set<std::vector<Index>> accepted_set{first};
  // Candidates: path -> weight, plus the selection order (weight, path).
  std::map<std::vector<Index>, double> candidates;
  std::set<std::pair<double, std::vector<Index>>> by_weight;
  uint64_t held_ids = first.size();

  IndexExclusions excl;
  std::vector<Index> spur_path;
  while (accepted.size() < config.k) {
    const std::vector<Index> last = accepted.back();
    for (size_t i = 0; i + 1 < last.size(); ++i) {
      excl.nodes.assign(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(i));
      std::sort(excl.nodes.begin(), excl.nodes.end());
      excl.edges.clear();
      for (const auto& q : accepted) {
        if (q.size() > i + 1 && std::equal(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(i + 1), q.begin())) {
          excl.edges.emplace_back(last[i], q[i + 1]);
        }
      }
      std::sort(excl.edges.begin(), excl.edges.end());
      excl.edges.erase(std::unique(excl.edges.begin(), excl.edges.end()), excl.edges.end());
      search.run(last[i], true, *t, &excl, work, config.work_budget);
      if (search.distance(*t) == kInf) continue;
      search.path_into(*t, spur_path);
      std::vector<Index> candidate(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(i));
      candidate.insert(candidate.end(), spur_path.begin(), spur_path.end());
      double weight = 0.0;
      for (size_t k = 0; k + 1 < candidate.size(); ++k) {
        auto w = ws.weight(candidate[k], candidate[k + 1]);
        if (!w) throw graph_error(GraphError::YenAcceptedInconsistent);
        weight += *w;
      }
      if (accepted_set.contains(candidate)) continue;
      if (candidates.emplace(candidate, weight).second) {
        held_ids += candidate.size();
        by_weight.emplace(weight, std::move(candidate));
      }
      if (candidates.size() > config.candidate_limit) throw graph_error(GraphError::YenCandidateBudget);
      if (held_ids > kMax / 8 || held_ids * 8 > config.temp_bytes) throw graph_error(GraphError::YenCandidateMemory);
    }
    if (by_weight.empty()) break;
    auto best = by_weight.begin();
    candidates.erase(best->second);
    accepted_weight.push_back(best->first);
    accepted_set.insert(best->second);
    accepted.push_back(best->second);
    by_weight.erase(best);
  }

  std::vector<WeightedPath> out;
  out.reserve(accepted.size());
  for (size_t i = 0; i < accepted.size(); ++i) out.push_back({ids_of(ws, accepted[i]), accepted_weight[i]});
  return out;
}

std::vector<double> harmonic_centrality(const GraphWorkspace& ws, uint64_t work_budget) {
  zorvanedb::check_edge_weights(ws);
  std::vector<double> out(ws.size(), 0.0);
  uint64_t work = 0;
  BoundedSearch search(ws);
  std::vector<Index> reached;
  for (Index s = 0; s < ws.size(); ++s) {
    search.run(s, false, kNone, nullptr, work, work_budget);
    reached = search.touched();
    std::sort(reached.begin(), reached.end());
    double sum = 0.0;
    for (Index v : reached) {
      const double d = search.distance(v);
      if (v != s && d > 0.0 && d != kInf) sum += 1.0 / d;
    }
    out[s] = sum;
  }
  return out;
}

}  // namespace
}  // namespace reference

namespace {

// A call's value or its error text.
template <class T>
using Outcome = std::variant<T, std::string>;

template <class F>
auto outcome(F&& f) -> Outcome<decltype(f())> {
  try {
    return f();
  } catch (const DatabaseError& e) {
    return e.message();
  }
}

bool operator_eq(const ShortestPathTree::Entry& a, const ShortestPathTree::Entry& b) {
  return a.node == b.node && a.distance == b.distance && a.predecessor == b.predecessor;
}

bool same_entries(const std::vector<ShortestPathTree::Entry>& a, const std::vector<ShortestPathTree::Entry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), operator_eq);
}

bool same_targets(const std::vector<WeightedTargetPath>& a, const std::vector<WeightedTargetPath>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.over_budget == y.over_budget && x.path == y.path;
  });
}

// One unbounded search from s and the many-target search to `targets`,
// each against the replaced search: the reached entries in order, the work
// counted, and every target's path.
void expect_searches_as_replaced(const GraphWorkspace& ws, NodeId s, const std::vector<NodeId>& targets) {
  uint64_t work_want = 0, work_got = 0;
  const auto want = reference::dijkstra_bounded(ws, s, false, 0, nullptr, work_want, UINT64_MAX);
  const auto got = dijkstra_bounded(ws, s, false, 0, nullptr, work_got, UINT64_MAX);
  ASSERT_TRUE(same_entries(want, got.reached())) << "from " << s;
  EXPECT_EQ(work_want, work_got);
  EXPECT_TRUE(same_targets(reference::weighted_shortest_paths(ws, s, targets, UINT64_MAX),
                           weighted_shortest_paths(ws, s, targets, UINT64_MAX)))
      << "from " << s;
}

struct RandomGraph {
  std::unique_ptr<MemTable<float>> store;
  GraphWorkspace ws;
  NodeId n = 0;
};

// Nodes 1..n (the last few without in-edges, so nothing reaches them), edges
// with self loops and parallel records under two labels.
RandomGraph random_graph(std::mt19937_64& rng, NodeId max_nodes) {
  static const float kWeights[] = {0.0f, 1.0f, 1.0f, 2.0f, 0.5f, 3.0f};
  RandomGraph g;
  g.n = 2 + rng() % max_nodes;
  g.store = std::make_unique<MemTable<float>>(1);
  for (NodeId id = 1; id <= g.n; ++id) g.store->insert_node(id, std::vector<float>{0.0f}, nullptr);
  const NodeId lonely = rng() % 3;  // nodes n - lonely + 1 .. n get no in-edge
  const uint64_t m = rng() % (g.n * 4 + 1);
  for (uint64_t e = 0; e < m; ++e) {
    const NodeId a = 1 + rng() % g.n;
    NodeId b = 1 + rng() % g.n;
    if (b + lonely > g.n) b = a;  // a self loop instead
    const char* label = rng() % 3 == 0 ? "b" : "a";
    g.store->add_edge(a, b, label, kWeights[rng() % std::size(kWeights)], nullptr);
  }
  const std::vector<NodeId> nodes = g.store->sorted_node_ids();
  g.ws = build_graph_workspace(*g.store, nodes, std::nullopt, UINT64_MAX, UINT64_MAX);
  return g;
}

// Work budgets around what an unbounded search from `source` needs.
std::vector<uint64_t> budgets_around(uint64_t needed) {
  std::set<uint64_t> out{0, 1, 2, 3, 7, UINT64_MAX};
  for (uint64_t d : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
    if (needed >= d) out.insert(needed - d);
  }
  out.insert(needed + 1);
  return {out.begin(), out.end()};
}

TEST(WeightedSearchDifferential, SearchesMatchTheReplacedSearch) {
  std::mt19937_64 rng(3401);
  uint64_t over = 0, found = 0, none = 0;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    const RandomGraph g = random_graph(rng, round < 60 ? 12 : 40);
    std::vector<NodeId> targets;
    for (NodeId t = 1; t <= g.n + 1; ++t) {  // n + 1 is no node
      if (rng() % 2 == 0) targets.push_back(t);
    }
    if (!targets.empty()) targets.push_back(targets.front());  // a repeat
    std::shuffle(targets.begin(), targets.end(), rng);
    for (NodeId s = 1; s <= g.n + 1; ++s) {
      uint64_t needed = 0;
      reference::dijkstra_bounded(g.ws, s, false, 0, nullptr, needed, UINT64_MAX);
      for (const uint64_t budget : budgets_around(needed)) {
        SCOPED_TRACE("source " + std::to_string(s) + " budget " + std::to_string(budget));
        // One search for many targets.
        const auto want = outcome([&] { return reference::weighted_shortest_paths(g.ws, s, targets, budget); });
        const auto got = outcome([&] { return weighted_shortest_paths(g.ws, s, targets, budget); });
        ASSERT_EQ(want.index(), got.index());
        if (want.index() == 0) {
          const auto& w = std::get<0>(want);
          EXPECT_TRUE(same_targets(w, std::get<0>(got)));
          for (const auto& t : w) {
            over += t.over_budget;
            found += t.path.has_value();
            none += !t.over_budget && !t.path;
          }
        } else {
          EXPECT_EQ(std::get<1>(want), std::get<1>(got));
        }
        // Whole and stopped searches: reached lists, work and errors.
        const NodeId t = 1 + rng() % (g.n + 1);
        const uint64_t shifted = budget == UINT64_MAX ? budget : budget + 5;  // work starts at 5
        for (const bool stop : {false, true}) {
          uint64_t work_want = 5, work_got = 5;
          const auto tree_want = outcome(
              [&] { return reference::dijkstra_bounded(g.ws, s, stop, t, nullptr, work_want, shifted); });
          const auto tree_got = outcome([&] {
            const ShortestPathTree tree = dijkstra_bounded(g.ws, s, stop, t, nullptr, work_got, shifted);
            return tree.reached();
          });
          ASSERT_EQ(tree_want.index(), tree_got.index());
          if (tree_want.index() == 0) {
            EXPECT_TRUE(same_entries(std::get<0>(tree_want), std::get<0>(tree_got)));
          } else {
            EXPECT_EQ(std::get<1>(tree_want), std::get<1>(tree_got));
          }
          EXPECT_EQ(work_want, work_got);
        }
        const auto pair_want = outcome([&] { return reference::weighted_shortest_path(g.ws, s, t, budget); });
        const auto pair_got = outcome([&] { return weighted_shortest_path(g.ws, s, t, budget); });
        EXPECT_EQ(pair_want, pair_got);
      }
      // Exclusions as Yen's spur searches make them.
      PathExclusions excl;
      for (NodeId v = 1; v <= g.n; ++v) {
        if (v != s && rng() % 5 == 0) excl.nodes.push_back(v);
      }
      for (NodeId u = 1; u <= g.n; ++u) {
        for (const GraphWorkspace::Index v : g.ws.out(*g.ws.index_of(u))) {
          if (rng() % 4 == 0) excl.edges.emplace_back(u, g.ws.id(v));
        }
      }
      std::sort(excl.edges.begin(), excl.edges.end());
      const NodeId t = 1 + rng() % g.n;
      uint64_t work_want = 0, work_got = 0;
      const auto spur_want = reference::dijkstra_bounded(g.ws, s, true, t, &excl, work_want, UINT64_MAX);
      const auto spur_got = dijkstra_bounded(g.ws, s, true, t, &excl, work_got, UINT64_MAX);
      EXPECT_TRUE(same_entries(spur_want, spur_got.reached()));
      EXPECT_EQ(work_want, work_got);
    }
  }
  // All three answers occur.
  EXPECT_GT(over, 0u);
  EXPECT_GT(found, 0u);
  EXPECT_GT(none, 0u);
}

TEST(WeightedSearchDifferential, SpreadWeightsOnLargerGraphs) {
  // Distances spread over many magnitudes (tiny to large weights), so the
  // queue's entries are spread over many bit positions as well.
  std::mt19937_64 rng(3403);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const NodeId n = 150 + rng() % 150;
    MemTable<float> store(1);
    for (NodeId id = 1; id <= n; ++id) store.insert_node(id, std::vector<float>{0.0f}, nullptr);
    for (uint64_t e = 0; e < n * 3; ++e) {
      const float scale = std::ldexp(1.0f, static_cast<int>(rng() % 40) - 20);
      const float w = rng() % 10 == 0 ? 0.0f : unit(rng) * scale;
      store.add_edge(1 + rng() % n, 1 + rng() % n, "a", w, nullptr);
    }
    const std::vector<NodeId> nodes = store.sorted_node_ids();
    const GraphWorkspace ws = build_graph_workspace(store, nodes, std::nullopt, UINT64_MAX, UINT64_MAX);
    std::vector<NodeId> targets;
    for (int i = 0; i < 10; ++i) targets.push_back(1 + rng() % n);
    for (NodeId s = 1; s <= n; ++s) {
      uint64_t work_want = 0, work_got = 0;
      const auto want = reference::dijkstra_bounded(ws, s, false, 0, nullptr, work_want, UINT64_MAX);
      const auto got = dijkstra_bounded(ws, s, false, 0, nullptr, work_got, UINT64_MAX);
      ASSERT_TRUE(same_entries(want, got.reached())) << "from " << s;
      EXPECT_EQ(work_want, work_got);
      for (const uint64_t budget : {work_want / 2, UINT64_MAX}) {
        EXPECT_TRUE(same_targets(reference::weighted_shortest_paths(ws, s, targets, budget),
                                 weighted_shortest_paths(ws, s, targets, budget)))
            << "from " << s << " budget " << budget;
      }
    }
  }
}

TEST(WeightedSearchDifferential, SearchesAroundOneTooLargeForTheThreadToKeepItsArrays) {
  // A thread keeps its search arrays between searches unless they cover
  // more than about a million nodes: searches on a small graph, then on one
  // past that size, then on small and large again, each answer as the
  // replaced search does.
  const NodeId big = (NodeId{1} << 20) + 5;
  MemTable<float> store(1);
  for (NodeId id = 1; id <= big; ++id) store.insert_node(id, std::vector<float>{0.0f}, nullptr);
  for (NodeId id = 1; id <= 2000; ++id) {
    store.add_edge(id, id + 1, "a", 1.0f, nullptr);
    store.add_edge(id, id + 2, "a", 2.0f, nullptr);  // ties with the two steps it skips
  }
  store.add_edge(2001, big, "a", 0.0f, nullptr);
  const std::vector<NodeId> nodes = store.sorted_node_ids();
  const GraphWorkspace large = build_graph_workspace(store, nodes, std::nullopt, UINT64_MAX, UINT64_MAX);
  const std::vector<NodeId> large_targets{500, 2001, big};
  std::mt19937_64 rng(3406);
  const RandomGraph small = random_graph(rng, 14);
  const std::vector<NodeId> small_targets{1, 7, small.n};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    expect_searches_as_replaced(small.ws, 1, small_targets);
    expect_searches_as_replaced(large, 1, large_targets);
  }
  expect_searches_as_replaced(small.ws, 2, small_targets);
}

TEST(WeightedSearchDifferential, ThousandsOfTiesAtOneDistance) {
  // Layers of a few hundred nodes, unit and zero weights: every layer's
  // nodes share one distance, so the paths alone order thousands of queued
  // entries (the weights of the graph benchmark, 1 to 10, give the same).
  std::mt19937_64 rng(3404);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const NodeId width = 200 + rng() % 200, layers = 5;
    const NodeId n = 1 + width * layers;
    MemTable<float> store(1);
    for (NodeId id = 1; id <= n; ++id) store.insert_node(id, std::vector<float>{0.0f}, nullptr);
    // Node 1 is the source; layer l holds 2 + l * width .. 1 + (l + 1) * width.
    auto node_of = [&](NodeId layer, NodeId i) { return 2 + layer * width + i; };
    for (NodeId i = 0; i < width; ++i) store.add_edge(1, node_of(0, rng() % width), "a", 1.0f, nullptr);
    for (NodeId l = 0; l + 1 < layers; ++l) {
      for (NodeId i = 0; i < width; ++i) {
        for (int k = 0; k < 4; ++k) {
          const float w = rng() % 8 == 0 ? 0.0f : 1.0f;
          store.add_edge(node_of(l, i), node_of(l + 1 - (w == 0.0f), rng() % width), "a", w, nullptr);
        }
      }
    }
    const std::vector<NodeId> nodes = store.sorted_node_ids();
    const GraphWorkspace ws = build_graph_workspace(store, nodes, std::nullopt, UINT64_MAX, UINT64_MAX);
    std::vector<NodeId> targets;
    for (int i = 0; i < 20; ++i) targets.push_back(1 + rng() % n);
    for (const NodeId s : {NodeId{1}, node_of(0, 0), node_of(1, width / 2)}) {
      expect_searches_as_replaced(ws, s, targets);
    }
  }
}

TEST(WeightedSearchDifferential, LongTiedPathsThroughWideNodes) {
  // Thirty layers of wide nodes, every edge to the next layer (a few within
  // one, at weight zero; some parallel, some self loops): thousands of tied
  // paths tens of edges long, whose leading elements agree far down, so
  // ties are decided deep in the paths, also past what a fixed-size summary
  // of a path can hold.
  std::mt19937_64 rng(3405);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const NodeId width = 40 + rng() % 20, layers = 30;
    const NodeId n = 1 + width * layers;
    MemTable<float> store(1);
    for (NodeId id = 1; id <= n; ++id) store.insert_node(id, std::vector<float>{0.0f}, nullptr);
    auto node_of = [&](NodeId layer, NodeId i) { return 2 + layer * width + i; };
    store.add_edge(1, node_of(0, 0), "a", 1.0f, nullptr);
    store.add_edge(1, node_of(0, 1), "a", 1.0f, nullptr);
    for (NodeId l = 0; l + 1 < layers; ++l) {
      for (NodeId i = 0; i < width; ++i) {
        const NodeId from = node_of(l, i);
        for (NodeId j = 0; j < width; ++j) {
          if (rng() % 4 != 0) store.add_edge(from, node_of(l + 1, j), "a", 1.0f, nullptr);
        }
        if (rng() % 3 == 0) store.add_edge(from, node_of(l + 1, rng() % width), "b", 2.0f, nullptr);  // parallel
        if (rng() % 5 == 0) store.add_edge(from, node_of(l, rng() % width), "a", 0.0f, nullptr);
        if (rng() % 7 == 0) store.add_edge(from, from, "a", 0.0f, nullptr);
      }
    }
    const std::vector<NodeId> nodes = store.sorted_node_ids();
    const GraphWorkspace ws = build_graph_workspace(store, nodes, std::nullopt, UINT64_MAX, UINT64_MAX);
    std::vector<NodeId> targets;
    for (NodeId l = 0; l < layers; l += 3) targets.push_back(node_of(l, rng() % width));
    for (const NodeId s : {NodeId{1}, node_of(0, 0), node_of(2, width / 2)}) {
      expect_searches_as_replaced(ws, s, targets);
      // The deepest target's path has one node per layer from s on.
      const auto deep = weighted_shortest_path(ws, s, targets.back(), UINT64_MAX);
      ASSERT_TRUE(deep.has_value());
      EXPECT_GE(deep->nodes.size(), layers - 2);
      // Spur searches as Yen makes them, on these long ties.
      const YenConfig config{3, UINT64_MAX, 1000, UINT64_MAX};
      uint64_t yen_want = 0, yen_got = 0;
      EXPECT_EQ(reference::yen_paths_search(ws, s, targets.back(), config, yen_want),
                yen_paths_search(ws, s, targets.back(), config, yen_got));
      EXPECT_EQ(yen_want, yen_got);
    }
  }
}

TEST(WeightedSearchDifferential, YenAndHarmonicMatchTheReplacedSearch) {
  std::mt19937_64 rng(3402);
  uint64_t multi = 0, failed = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const RandomGraph g = random_graph(rng, 14);
    for (const uint64_t budget : {uint64_t{0}, uint64_t{5}, uint64_t{40}, uint64_t{400}, UINT64_MAX}) {
      const auto h_want = outcome([&] { return reference::harmonic_centrality(g.ws, budget); });
      const auto h_got = outcome([&] { return harmonic_centrality(g.ws, budget); });
      EXPECT_EQ(h_want, h_got) << "harmonic, budget " << budget;
    }
    for (NodeId s = 1; s <= g.n; ++s) {
      const NodeId t = 1 + rng() % (g.n + 1);
      const YenConfig configs[] = {{4, UINT64_MAX, 1000, UINT64_MAX},
                                   {6, 60 + rng() % 200, 1000, UINT64_MAX},
                                   {5, UINT64_MAX, 1 + rng() % 3, UINT64_MAX},
                                   {5, UINT64_MAX, 1000, 8 * (2 + rng() % 12)},
                                   {0, UINT64_MAX, 10, UINT64_MAX}};
      for (const YenConfig& config : configs) {
        uint64_t work_want = rng() % 4, work_got = work_want;
        const auto want = outcome([&] { return reference::yen_paths_search(g.ws, s, t, config, work_want); });
        const auto got = outcome([&] { return yen_paths_search(g.ws, s, t, config, work_got); });
        EXPECT_EQ(want, got) << s << " -> " << t << " k " << config.k;
        if (want.index() == 0) {
          multi += std::get<0>(want).size() > 1;
          EXPECT_EQ(work_want, work_got);
        } else {
          ++failed;
        }
      }
    }
  }
  EXPECT_GT(multi, 0u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace zorvanedb
