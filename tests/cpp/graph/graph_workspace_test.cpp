// The graph workspace: budget check order, admitted edges and list shapes.
#include "graph/workspace.hpp"

#include "graph/algorithm_errors.hpp"

#include <gtest/gtest.h>

#include <limits>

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
