// The traversal reads of an open database over an edge whose target is no
// node: no write can make one, so it is planted in the adjacency.
#include "database/reads/graph_traversal_read.hpp"

#include "common/hash_map.hpp"

#include <gtest/gtest.h>

#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

using test::payload;

class GraphTraversalReadTest : public test::DatabaseTest {
 protected:
  // 1 -> 2 -> 3, and 1 -> 99 where 99 is no node.
  void SetUp() override {
    DatabaseTest::SetUp();
    for (NodeId id : {1, 2, 3}) db_->insert_with_id(id, test::kVec, payload({{"n", id}}));
    db_->upsert_edge(1, 2, "r", 1.0f, nullptr);
    db_->upsert_edge(2, 3, "r", 1.0f, nullptr);
    auto& out = const_cast<HashMap<NodeId, EdgeList>&>(db_->store()->table->out_edge_map());
    out[1].push_back(EdgeRecord{"gone", nullptr, 99, 0.5f});
  }
};

TEST_F(GraphTraversalReadTest, NeighborsListADanglingTarget) {
  EXPECT_EQ(database_neighbors(*db_, 1, 2, std::nullopt), (std::vector<NodeId>{2, 99, 3}));
  EXPECT_EQ(database_neighbors(*db_, 1, 1, std::vector<std::string>{"gone"}), (std::vector<NodeId>{99}));
}

TEST_F(GraphTraversalReadTest, SubgraphListsTheEdgeButNotTheMissingNode) {
  TraversalRequest req;
  req.max_depth = 2;
  const Subgraph sub = run_query_subgraph(*db_, 1, req);
  std::vector<NodeId> nodes;
  for (const auto& [id, p] : sub.nodes) nodes.push_back(id);
  EXPECT_EQ(nodes, (std::vector<NodeId>{1, 2, 3}));
  std::vector<std::tuple<NodeId, NodeId, std::string>> edges;
  for (const SubgraphEdge& e : sub.edges) edges.emplace_back(e.source_id, e.target_id, e.label);
  EXPECT_EQ(edges, (std::vector<std::tuple<NodeId, NodeId, std::string>>{{1, 2, "r"}, {1, 99, "gone"}, {2, 3, "r"}}));
  EXPECT_EQ(sub.visited_nodes, 4u);
}

}  // namespace
}  // namespace zorvanedb
