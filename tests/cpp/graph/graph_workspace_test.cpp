// The graph workspace: budget check order, admitted edges and list shapes.
#include "graph/workspace.hpp"

#include "graph/algorithm_errors.hpp"
#include "graph/traversal_scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "graph_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::error_of;
using test::fill_graph;
using test::message_of;
using Index = GraphWorkspace::Index;

std::vector<NodeId> ids_of(const GraphWorkspace& ws, std::span<const Index> list) {
  std::vector<NodeId> out;
  for (Index i : list) out.push_back(ws.id(i));
  return out;
}

const std::string& kQe = test::kQueryExecution;
using test::kNoLimit;

// The builder as first written (a map from view index to workspace index for
// every set, a counting pass, the undirected lists counted and then written),
// kept as the reference the builder's faster paths must match exactly.
struct ReferenceWorkspace {
  std::vector<std::vector<Index>> out, in, und;
  std::vector<std::vector<double>> weights;
  uint64_t examined = 0, admitted = 0;
  bool weights_ok = true;
};

ReferenceWorkspace reference_workspace(const MemTableBase& store, std::span<const NodeId> nodes,
                                       std::optional<std::string_view> label, uint64_t max_edges,
                                       uint64_t temp_bytes) {
  const uint64_t n = nodes.size();
  check_graph_workspace_budgets(n, 0, 0, max_edges, temp_bytes);
  const FlatAdjacency& view = store.flat_adjacency();
  const LabelSet labels(view, label);
  ScratchLease scratch;
  StampedSlots<uint32_t>& local = scratch->narrow[0];
  local.begin(view.size());
  std::vector<FlatAdjacency::Index> in_view(n);
  for (Index u = 0; u < n; ++u) {
    in_view[u] = view.find(nodes[u]);
    if (in_view[u] != FlatAdjacency::kNone) local.set(in_view[u], u);
  }
  auto admitted_target = [&](FlatAdjacency::Index v, uint32_t word) { return labels.passes(word) && local.has(v); };
  ReferenceWorkspace r;
  for (Index u = 0; u < n; ++u) {
    if (in_view[u] == FlatAdjacency::kNone) continue;
    const uint64_t size = view.out_range(in_view[u]).size();
    r.examined = r.examined > UINT64_MAX - size ? UINT64_MAX : r.examined + size;
    if (r.examined > max_edges) throw graph_error(GraphError::WorkspaceEdgeBudget);
  }
  if (!labels.none()) {
    for (Index u = 0; u < n; ++u) {
      if (in_view[u] == FlatAdjacency::kNone) continue;
      const auto targets = view.out_nodes(in_view[u]);
      const auto words = view.out_labels(in_view[u]);
      for (size_t k = 0; k < targets.size(); ++k) r.admitted += admitted_target(targets[k], words[k]) ? 1 : 0;
    }
  }
  check_graph_workspace_budgets(n, 0, r.admitted, max_edges, temp_bytes);
  r.out.resize(n);
  r.in.resize(n);
  r.und.resize(n);
  r.weights.resize(n);
  for (Index u = 0; u < n; ++u) {
    if (in_view[u] == FlatAdjacency::kNone || labels.none()) continue;
    const auto targets = view.out_nodes(in_view[u]);
    const auto words = view.out_labels(in_view[u]);
    const auto weights = view.out_weights(in_view[u]);
    for (size_t k = 0; k < targets.size(); ++k) {
      if (!admitted_target(targets[k], words[k])) continue;
      const Index v = local.get(targets[k]);
      const double w = static_cast<double>(weights[k]);
      if (!r.out[u].empty() && r.out[u].back() == v) {
        if (w < r.weights[u].back()) r.weights[u].back() = w;
        continue;
      }
      r.out[u].push_back(v);
      r.weights[u].push_back(w);
    }
    for (double w : r.weights[u]) {
      if (!std::isfinite(w) || w < 0.0) r.weights_ok = false;
    }
  }
  for (Index u = 0; u < n; ++u) {
    for (Index v : r.out[u]) r.in[v].push_back(u);
  }
  for (Index i = 0; i < n; ++i) {
    std::vector<Index> both(r.out[i]);
    both.insert(both.end(), r.in[i].begin(), r.in[i].end());
    std::sort(both.begin(), both.end());
    both.erase(std::unique(both.begin(), both.end()), both.end());
    for (Index v : both) {
      if (v != i) r.und[i].push_back(v);
    }
  }
  return r;
}

// Same contents, weights compared bit for bit (-0.0 included).
void expect_same_workspace(const GraphWorkspace& ws, const ReferenceWorkspace& r, std::span<const NodeId> nodes,
                           const std::string& where) {
  ASSERT_EQ(ws.size(), nodes.size()) << where;
  EXPECT_TRUE(std::equal(ws.ids().begin(), ws.ids().end(), nodes.begin())) << where;
  EXPECT_EQ(ws.examined_edges(), r.examined) << where;
  EXPECT_EQ(ws.admitted_records(), r.admitted) << where;
  EXPECT_EQ(ws.weights_finite_nonnegative(), r.weights_ok) << where;
  uint64_t entries = 0;
  for (Index i = 0; i < ws.size(); ++i) {
    auto as_vector = [](auto span) { return std::vector<typename decltype(span)::value_type>(span.begin(), span.end()); };
    ASSERT_EQ(as_vector(ws.out(i)), r.out[i]) << where << " node " << i;
    ASSERT_EQ(as_vector(ws.in(i)), r.in[i]) << where << " node " << i;
    ASSERT_EQ(as_vector(ws.undirected(i)), r.und[i]) << where << " node " << i;
    const auto w = ws.out_weights(i);
    ASSERT_EQ(w.size(), r.weights[i].size()) << where;
    // Bit for bit, so that -0.0 against 0.0 counts; an empty list may have
    // no data pointer, which memcmp must not be given.
    EXPECT_TRUE(w.empty() || std::memcmp(w.data(), r.weights[i].data(), w.size() * sizeof(double)) == 0)
        << where << " node " << i;
    entries += r.out[i].size();
  }
  EXPECT_EQ(ws.out_entry_count(), entries) << where;
}

// The node sets a caller may pass for one store: the whole view in its
// order, the live nodes, a random subset, and sets with ids no node has.
std::vector<std::vector<NodeId>> sets_of(const MemTable<float>& s, std::mt19937_64& rng) {
  const FlatAdjacency& view = s.flat_adjacency();
  std::vector<NodeId> whole(view.ids().begin(), view.ids().end());
  std::vector<std::vector<NodeId>> sets{whole, s.sorted_node_ids()};
  std::vector<NodeId> some;
  for (NodeId id : whole) {
    if (rng() % 3 != 0) some.push_back(id);
  }
  sets.push_back(some);
  std::vector<NodeId> missing(whole);
  missing.push_back(whole.empty() ? 1 : whole.back() + 1);
  missing.insert(missing.begin(), 0);
  sets.push_back(missing);
  std::vector<NodeId> but_last(whole.begin(), whole.end() - (whole.empty() ? 0 : 1));
  sets.push_back(but_last);
  return sets;
}

TEST(GraphWorkspaceTest, MatchesTheReferenceBuilder) {
  // The store takes finite weights only; negative ones (from seed 7 on)
  // clear weights_ok.
  const std::vector<float> weights{1.0f, 2.5f, 0.5f, -0.0f, 3.0f, -1.0f, 0.25f, -7.0f};
  const std::vector<std::optional<std::string_view>> labels{std::nullopt, "a", "b", "unknown"};
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 rng(seed);
    MemTable<float> s(1);
    // Ids with gaps; edges mostly inside, with parallel records of other
    // labels and weights, self loops, and (from seed 7 on) negative weights.
    const int node_count = 5 + static_cast<int>(rng() % 40);
    std::vector<NodeId> ids;
    for (NodeId id = 1; ids.size() < static_cast<size_t>(node_count); id += 1 + rng() % 3) ids.push_back(id);
    for (NodeId id : ids) s.insert_node(id, std::vector<float>{0.0f}, Json::object());
    const size_t weight_choices = seed < 7 ? 5 : weights.size();
    auto add_edges = [&](int count) {
      for (int e = 0; e < count; ++e) {
        const NodeId a = ids[rng() % ids.size()];
        const NodeId b = rng() % 8 == 0 ? a : ids[rng() % ids.size()];
        const char* label = rng() % 2 ? "a" : "b";
        s.add_edge(a, b, label, weights[rng() % weight_choices], nullptr);
        if (rng() % 4 == 0) s.add_edge(a, b, rng() % 2 ? "a" : "c", weights[rng() % weight_choices], nullptr);
      }
    };
    add_edges(node_count * 3);
    for (int round = 0; round < 2; ++round) {
      // The second round reads a view patched after more writes.
      if (round == 1) {
        add_edges(node_count);
        s.delete_node(ids[rng() % ids.size()]);
      }
      for (const std::vector<NodeId>& set : sets_of(s, rng)) {
        for (const auto& label : labels) {
          const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round) +
                                    " set of " + std::to_string(set.size()) + " label " +
                                    std::string(label.value_or("(none)"));
          const ReferenceWorkspace r = reference_workspace(s, set, label, kNoLimit, kNoLimit);
          expect_same_workspace(build_graph_workspace(s, set, label, kNoLimit, kNoLimit), r, set, where);
          // Budgets that just fit pass with the same contents; one less
          // fails with the reference's error.
          const uint64_t bytes = set.size() * kWorkspaceNodeBytes + r.admitted * kWorkspaceEdgeBytes;
          expect_same_workspace(build_graph_workspace(s, set, label, r.examined, bytes), r, set, where);
          const std::vector<std::pair<uint64_t, uint64_t>> tight{
              {r.examined == 0 ? 0 : r.examined - 1, bytes}, {r.examined, bytes - 1}, {r.examined, bytes - 1 - r.admitted * kWorkspaceEdgeBytes}};
          for (auto [max_edges, temp_bytes] : tight) {
            EXPECT_EQ(message_of([&] { build_graph_workspace(s, set, label, max_edges, temp_bytes); }),
                      message_of([&] { reference_workspace(s, set, label, max_edges, temp_bytes); }))
                << where << " budgets " << max_edges << " " << temp_bytes;
          }
        }
      }
    }
  }
}

TEST(GraphWorkspaceTest, DerivedListsAreTheSameWhicheverThreadsReadThemFirst) {
  // The in and undirected lists are made on first read: many threads
  // reading a fresh workspace at once (and one moved before any read) all
  // see the reference lists.
  std::mt19937_64 rng(31);
  MemTable<float> s(1);
  const NodeId n = 300;
  for (NodeId id = 1; id <= n; ++id) s.insert_node(id, std::vector<float>{0.0f}, Json::object());
  for (int e = 0; e < 2000; ++e) {
    const NodeId a = 1 + rng() % n;
    const NodeId b = rng() % 10 == 0 ? a : 1 + rng() % n;
    s.add_edge(a, b, rng() % 2 ? "a" : "b", 1.0f, nullptr);
  }
  const std::vector<NodeId> set = s.sorted_node_ids();
  const ReferenceWorkspace r = reference_workspace(s, set, std::nullopt, kNoLimit, kNoLimit);
  for (int round = 0; round < 4; ++round) {
    GraphWorkspace built = build_graph_workspace(s, set, std::nullopt, kNoLimit, kNoLimit);
    const GraphWorkspace ws = std::move(built);
    std::vector<std::thread> readers;
    std::vector<int> mismatches(8, 0);
    for (size_t t = 0; t < mismatches.size(); ++t) {
      readers.emplace_back([&, t] {
        for (Index k = 0; k < ws.size(); ++k) {
          const Index i = static_cast<Index>((k + t * 37) % ws.size());
          const auto in = ws.in(i);
          const auto und = ws.undirected(i);
          mismatches[t] += !std::equal(in.begin(), in.end(), r.in[i].begin(), r.in[i].end());
          mismatches[t] += !std::equal(und.begin(), und.end(), r.und[i].begin(), r.und[i].end());
        }
      });
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0)) << "round " << round;
    expect_same_workspace(ws, r, set, "after the threads");
  }
}

TEST(GraphWorkspaceTest, EmptySetWhateverTheBudgets) {
  MemTable<float> s(1);
  fill_graph(s, {1, 2}, {{1, 2}});
  const GraphWorkspace ws = build_graph_workspace(s, {}, std::nullopt, 0, 0);
  EXPECT_EQ(ws.size(), 0u);
  EXPECT_EQ(ws.examined_edges(), 0u);
}

TEST(GraphWorkspaceTest, BudgetChecksInOrder) {
  MemTable<float> s(1);
  // Node 1 has one edge leaving the set {1, 2} and one inside it.
  fill_graph(s, {1, 2, 3}, {{1, 3}, {1, 2}});
  const std::vector<NodeId> set{1, 2};
  struct Case {
    uint64_t max_edges, temp_bytes;
    std::string expected;
  };
  const std::vector<Case> cases{
      // The node budget comes before any edge is read (max_edges 0 too).
      {0, 159, kQe + "图算法工作区超过临时内存预算 (Graph workspace exceeds temporary memory budget)"},
      // Two records examined: one over the maximum fails, also for the edge leaving the set.
      {0, 1000, kQe + "图算法超过边访问预算 (Graph algorithm exceeds edge examination budget)"},
      {1, 1000, kQe + "图算法超过边访问预算 (Graph algorithm exceeds edge examination budget)"},
      // 2 x 80 + 1 x 48 = 208: at the limit passes, one under fails.
      {2, 207, kQe + "图算法邻接表超过临时内存预算 (Graph adjacency exceeds temporary memory budget)"},
      {2, 208, "no error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { build_graph_workspace(s, set, std::nullopt, c.max_edges, c.temp_bytes); }),
              c.expected)
        << c.max_edges << " " << c.temp_bytes;
  }
  EXPECT_EQ(build_graph_workspace(s, set, std::nullopt, 2, 208).examined_edges(), 2u);
  // Exactly n x 80 with no admitted edge passes.
  EXPECT_EQ(message_of([&] { build_graph_workspace(s, std::vector<NodeId>{2, 3}, std::nullopt, 0, 160); }),
            "no error");
}

TEST(GraphWorkspaceTest, ParallelEdgesKeepTheSmallestWeight) {
  MemTable<float> s(1);
  fill_graph(s, {1, 2}, {{1, 2, 3.0f, "a"}, {1, 2, 1.5f, "b"}});
  const std::vector<NodeId> set{1, 2};
  const GraphWorkspace all = build_graph_workspace(s, set, std::nullopt, 10, 2 * 80 + 2 * 48);
  EXPECT_EQ(ids_of(all, all.out(0)), (std::vector<NodeId>{2}));
  EXPECT_EQ(ids_of(all, all.in(1)), (std::vector<NodeId>{1}));
  EXPECT_EQ(std::vector<double>(all.out_weights(0).begin(), all.out_weights(0).end()), (std::vector<double>{1.5}));
  // Both records are charged: one byte less fails.
  EXPECT_EQ(error_of([&] { build_graph_workspace(s, set, std::nullopt, 10, 2 * 80 + 2 * 48 - 1); }).kind(),
            ErrorKind::QueryExecution);
  // With the first record's label only it is admitted, for 48 bytes.
  const GraphWorkspace labelled = build_graph_workspace(s, set, "a", 10, 2 * 80 + 48);
  EXPECT_EQ(std::vector<double>(labelled.out_weights(0).begin(), labelled.out_weights(0).end()),
            (std::vector<double>{3.0}));
}

TEST(GraphWorkspaceTest, ListShapes) {
  MemTable<float> s(1);
  // Self loop on 1, both directions 1 <-> 2, an edge to 4 outside the set, and 9 is no node.
  fill_graph(s, {1, 2, 3, 4}, {{1, 1}, {1, 2}, {2, 1}, {3, 2}, {3, 4}});
  const std::vector<NodeId> set{1, 2, 3, 9};
  const GraphWorkspace ws = build_graph_workspace(s, set, std::nullopt, 100, 10000);
  ASSERT_EQ(ws.size(), 4u);
  EXPECT_EQ(ws.examined_edges(), 5u);
  EXPECT_EQ(ids_of(ws, ws.out(0)), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(ids_of(ws, ws.in(0)), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(ids_of(ws, ws.undirected(0)), (std::vector<NodeId>{2}));
  EXPECT_EQ(ids_of(ws, ws.undirected(1)), (std::vector<NodeId>{1, 3}));
  EXPECT_EQ(ids_of(ws, ws.out(2)), (std::vector<NodeId>{2}));
  EXPECT_TRUE(ws.out(3).empty());
  EXPECT_TRUE(ws.in(3).empty());
  EXPECT_TRUE(ws.undirected(3).empty());
  EXPECT_EQ(ws.out_entry_count(), 4u);
}

}  // namespace
}  // namespace zorvanedb
