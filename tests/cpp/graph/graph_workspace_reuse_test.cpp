// The workspace kept between calls: taken only for the unchanged graph, the
// same node set and label; rebuilt after every kind of graph write; budgets
// checked again on every call; one kept per store; safe for concurrent
// readers.
#include "graph/workspace_reuse.hpp"

#include "graph/algorithm_errors.hpp"
#include "graph/analytics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "graph_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::fill_graph;
using test::kNoLimit;
using test::message_of;
using test::random_edges;

// Every list, weight and count of two workspaces.
void expect_same_workspace(const GraphWorkspace& a, const GraphWorkspace& b) {
  ASSERT_EQ(a.ids(), b.ids());
  EXPECT_EQ(a.examined_edges(), b.examined_edges());
  EXPECT_EQ(a.admitted_records(), b.admitted_records());
  EXPECT_EQ(a.out_entry_count(), b.out_entry_count());
  EXPECT_EQ(a.weights_finite_nonnegative(), b.weights_finite_nonnegative());
  auto vec = [](auto span) { return std::vector(span.begin(), span.end()); };
  for (GraphWorkspace::Index i = 0; i < a.size(); ++i) {
    EXPECT_EQ(vec(a.out(i)), vec(b.out(i))) << "out of " << a.id(i);
    EXPECT_EQ(vec(a.out_weights(i)), vec(b.out_weights(i))) << "weights of " << a.id(i);
    EXPECT_EQ(vec(a.in(i)), vec(b.in(i))) << "in of " << a.id(i);
    EXPECT_EQ(vec(a.undirected(i)), vec(b.undirected(i))) << "undirected of " << a.id(i);
  }
}

std::shared_ptr<const GraphWorkspace> shared(const MemTableBase& s, const std::vector<NodeId>& nodes,
                                             std::optional<std::string_view> label = std::nullopt) {
  return shared_graph_workspace(s, nodes, label, kNoLimit, kNoLimit);
}

TEST(GraphWorkspaceReuseTest, UnchangedGraphSameSetAndLabelReusesTheWorkspace) {
  MemTable<float> s(1);
  fill_graph(s, {1, 2, 3, 4}, {{1, 2, 2.0f, "a"}, {2, 3, 1.0f, "b"}, {3, 1, 0.5f, "a"}, {1, 2, 1.0f, "b"}});
  const std::vector<NodeId> all{1, 2, 3, 4};
  const auto first = shared(s, all);
  expect_same_workspace(*first, build_graph_workspace(s, all, std::nullopt, kNoLimit, kNoLimit));
  EXPECT_EQ(shared(s, all).get(), first.get());
  // Another set or label is another workspace (and it takes the one place).
  const auto labelled = shared(s, all, "a");
  EXPECT_NE(labelled.get(), first.get());
  expect_same_workspace(*labelled, build_graph_workspace(s, all, "a", kNoLimit, kNoLimit));
  EXPECT_EQ(shared(s, all, "a").get(), labelled.get());
  const auto other_label = shared(s, all, "b");
  EXPECT_NE(other_label.get(), labelled.get());
  expect_same_workspace(*other_label, build_graph_workspace(s, all, "b", kNoLimit, kNoLimit));
  const std::vector<NodeId> part{1, 2};
  const auto smaller = shared(s, part);
  expect_same_workspace(*smaller, build_graph_workspace(s, part, std::nullopt, kNoLimit, kNoLimit));
  const auto again = shared(s, all);
  EXPECT_NE(again.get(), first.get());
  expect_same_workspace(*again, *first);
  // The empty label is a label, not "every label".
  const auto empty_label = shared(s, all, "");
  EXPECT_EQ(empty_label->out_entry_count(), 0u);
  EXPECT_NE(shared(s, all).get(), empty_label.get());
}

TEST(GraphWorkspaceReuseTest, EveryGraphWriteGivesTheNewWorkspace) {
  struct Case {
    const char* name;
    std::function<void(MemTable<float>&)> write;
  };
  const std::vector<Case> cases{
      {"new edge", [](MemTable<float>& s) { s.add_edge(4, 1, "e", 1.0f, nullptr); }},
      {"parallel edge with a smaller weight", [](MemTable<float>& s) { s.add_edge(1, 2, "f", 0.25f, nullptr); }},
      {"weight replaced in place", [](MemTable<float>& s) { s.add_edge(1, 2, "e", 7.0f, nullptr); }},
      {"edge removed by label", [](MemTable<float>& s) { s.remove_edge_label(2, 3, "e"); }},
      {"edges removed between", [](MemTable<float>& s) { s.remove_edges_between(3, 4); }},
      {"node deleted", [](MemTable<float>& s) { s.delete_node(3); }},
      {"node inserted, then linked", [](MemTable<float>& s) {
         s.insert_node(5, std::vector<float>{0.0f}, Json::object());
         s.add_edge(5, 1, "e", 1.0f, nullptr);
       }},
      {"view dropped", [](MemTable<float>& s) { s.invalidate_flat_adjacency(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemTable<float> s(1);
    fill_graph(s, {1, 2, 3, 4}, {{1, 2, 3.0f}, {2, 3, 1.0f}, {3, 4, 2.0f}, {4, 2, 1.0f}});
    const std::vector<NodeId> set{1, 2, 3, 4, 5};
    auto before = shared(s, set);
    const uint64_t stamp = s.flat_adjacency().stamp();
    const std::weak_ptr<const GraphWorkspace> old = before;
    c.write(s);
    // The first read of the changed graph drops the kept workspace: once
    // the caller lets it go, nothing holds it.
    EXPECT_NE(s.flat_adjacency().stamp(), stamp);
    before.reset();
    EXPECT_TRUE(old.expired());
    const auto after = shared(s, set);
    expect_same_workspace(*after, build_graph_workspace(s, set, std::nullopt, kNoLimit, kNoLimit));
    EXPECT_EQ(shared(s, set).get(), after.get());
  }
}

TEST(GraphWorkspaceReuseTest, AnswersFollowTheGraphAcrossWrites) {
  // k-core of a triangle plus a tail, then the tail closed into a 4-clique.
  MemTable<float> s(1);
  fill_graph(s, {1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 1}, {3, 4}});
  const std::vector<NodeId> set{1, 2, 3, 4};
  EXPECT_EQ(k_core_numbers(*shared(s, set)), (std::vector<uint64_t>{2, 2, 2, 1}));
  EXPECT_EQ(k_core_numbers(*shared(s, set)), (std::vector<uint64_t>{2, 2, 2, 1}));
  s.add_edge(4, 1, "e", 1.0f, nullptr);
  s.add_edge(4, 2, "e", 1.0f, nullptr);
  EXPECT_EQ(k_core_numbers(*shared(s, set)), (std::vector<uint64_t>{3, 3, 3, 3}));
  // Weighted: 1 -> 3 costs 2 + 2, until a cheaper direct record arrives.
  MemTable<float> w(1);
  fill_graph(w, {1, 2, 3}, {{1, 2, 2.0f}, {2, 3, 2.0f}, {1, 3, 9.0f}});
  const std::vector<NodeId> nodes{1, 2, 3};
  auto distance = [&] {
    const auto found = weighted_shortest_paths(*shared(w, nodes), 1, std::vector<NodeId>{3}, kNoLimit);
    return found.at(0).path->total_weight;
  };
  EXPECT_EQ(distance(), 4.0);
  EXPECT_EQ(distance(), 4.0);
  w.add_edge(1, 3, "e", 1.0f, nullptr);
  EXPECT_EQ(distance(), 1.0);
}

TEST(GraphWorkspaceReuseTest, BudgetsAreCheckedOnEveryCallAsTheBuildChecksThem) {
  MemTable<float> s(1);
  fill_graph(s, {1, 2, 3}, {{1, 3}, {1, 2}, {1, 2, 1.0f, "x"}});
  const std::vector<NodeId> set{1, 2};
  struct Case {
    uint64_t max_edges, temp_bytes;
  };
  // Around each check: the node bytes (160), the examined records (3), the
  // admitted records (2 x 48 after the nodes' 160).
  const std::vector<Case> cases{{0, 159}, {0, 160}, {2, 1000}, {3, 1000}, {3, 255}, {3, 256}, {kNoLimit, kNoLimit}};
  for (const Case& c : cases) {
    const std::string built =
        message_of([&] { build_graph_workspace(s, set, std::nullopt, c.max_edges, c.temp_bytes); });
    // Kept under roomy budgets first, so this call finds it.
    const auto kept = shared(s, set);
    EXPECT_EQ(message_of([&] { shared_graph_workspace(s, set, std::nullopt, c.max_edges, c.temp_bytes); }), built)
        << c.max_edges << " " << c.temp_bytes;
  }
  EXPECT_EQ(shared(s, set)->admitted_records(), 2u);
  // A failed call keeps nothing new and leaves the kept one usable.
  const auto kept = shared(s, set);
  EXPECT_NE(message_of([&] { shared_graph_workspace(s, std::vector<NodeId>{1, 2, 3}, std::nullopt, 0, 0); }),
            "no error");
  EXPECT_EQ(shared(s, set).get(), kept.get());
}

TEST(GraphWorkspaceReuseTest, StampsDifferAcrossStoresAndStates) {
  MemTable<float> a(1), b(1);
  fill_graph(a, {1, 2}, {{1, 2}});
  fill_graph(b, {1, 2}, {{1, 2}});
  const uint64_t sa = a.flat_adjacency().stamp(), sb = b.flat_adjacency().stamp();
  EXPECT_NE(sa, 0u);
  EXPECT_NE(sa, sb);
  EXPECT_EQ(a.flat_adjacency().stamp(), sa);
  // Equal graphs in two stores never share a kept workspace.
  const std::vector<NodeId> set{1, 2};
  EXPECT_NE(shared(a, set).get(), shared(b, set).get());
}

TEST(GraphWorkspaceReuseTest, ConcurrentReadersBetweenWritesSeeTheirGraph) {
  MemTable<float> s(1);
  const NodeId n = 300;
  std::vector<NodeId> nodes;
  for (NodeId id = 1; id <= n; ++id) nodes.push_back(id);
  fill_graph(s, nodes, random_edges(n, 1500, 7));
  std::shared_mutex lock;  // the store lock a database holds around reads and writes
  std::atomic<int> mismatches{0};
  for (int round = 0; round < 6; ++round) {
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          std::shared_lock read(lock);
          // Two sets alternate so that readers also replace each other's.
          const std::vector<NodeId> set =
              (i + t) % 2 == 0 ? nodes : std::vector<NodeId>(nodes.begin(), nodes.begin() + n / 2);
          const auto ws = shared(s, set);
          const GraphWorkspace fresh = build_graph_workspace(s, set, std::nullopt, kNoLimit, kNoLimit);
          if (ws->ids() != fresh.ids() || k_core_numbers(*ws) != k_core_numbers(fresh) ||
              ws->admitted_records() != fresh.admitted_records()) {
            ++mismatches;
          }
        }
      });
    }
    {
      std::unique_lock write(lock);
      s.add_edge(1 + round, n - round, "w", 0.5f, nullptr);
      s.remove_edges_between(2 + round, 3 + round);
    }
    for (std::thread& r : readers) r.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace zorvanedb
