// Database<T>: the plain record reads.
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

using test::payload;

// Opens databases of a chosen element type, all on the same path, so a test can drop one handle
// and read its data back through another, as the last one does.
class NodeReadsTest : public test::TempDirTest {
 protected:
  template <typename T>
  std::unique_ptr<Database<T>> open_db(uint64_t dim, AccessMode mode = AccessMode::ReadWrite) {
    OpenOptions o;
    o.dim = dim;
    o.access_mode = mode;
    return Database<T>::open(path("db"), o);
  }
  static void link(Database<float>& db, NodeId s, NodeId d, std::string label, float w, Json meta = nullptr) {
    TxBuilder<float> tx;
    tx.push_link(s, d, label, w, std::move(meta));
    db.commit_tx(std::move(tx));
  }
};

TEST_F(NodeReadsTest, NodeSnapshotCopiesVectorPayloadAndEdgesInOrder) {
  auto db = open_db<float>(2);
  // The ids arrive unsorted, which lets the all_node_ids check below tell ascending order from
  // insertion order.
  db->insert_batch_with_ids({9, 2, 5}, {{1, 2}, {3, 4}, {5, 6}}, {payload({{"a", 1}}), payload(nullptr), payload(7)});
  link(*db, 9, 5, "b", 0.5f);
  link(*db, 9, 2, "a", 1.0f, {{"m", true}});
  link(*db, 9, 5, "b", 0.25f);  // replaced in place

  const auto node = db->get_node(9);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->vector, (std::vector<float>{1, 2}));
  EXPECT_EQ(*node->payload, Json({{"a", 1}}));
  // Three links leave two edges: the second 9 to 5 under b changed the weight from 0.5 to 0.25 and
  // kept its place ahead of the later edge to 2.
  ASSERT_EQ(node->edges.size(), 2u);
  EXPECT_EQ(node->edges[0].target, 5u);
  EXPECT_EQ(node->edges[0].weight, 0.25f);
  EXPECT_EQ(node->edges[1].metadata, Json({{"m", true}}));
  EXPECT_EQ(db->get_edges(9).size(), 2u);
  EXPECT_TRUE(db->get_edges(2).empty());
  // An unknown id gives the same empty list as a node without edges; get_node is what tells them
  // apart.
  EXPECT_TRUE(db->get_edges(1234).empty());

  // a null payload is a present payload; a missing node has none
  ASSERT_NE(db->get_payload(2), nullptr);
  EXPECT_TRUE(db->get_payload(2)->is_null());
  EXPECT_EQ(db->get_payload(3), nullptr);
  EXPECT_FALSE(db->get_node(0));
  EXPECT_FALSE(db->get_node(3));
  EXPECT_EQ(db->all_node_ids(), (std::vector<NodeId>{2, 5, 9}));
  EXPECT_EQ(db->node_count(), 3u);
  EXPECT_EQ(db->dim(), 2u);
}

TEST_F(NodeReadsTest, IncomingEdgesSortedBySourceThenLabel) {
  auto db = open_db<float>(1);
  db->insert_batch_with_ids({2, 5, 9}, {{1}, {1}, {1}}, {payload(nullptr), payload(nullptr), payload(nullptr)});
  // Linked in the reverse of the expected order, 9/x, 2/b, 2/a, so a list in insertion order would
  // fail.
  link(*db, 9, 5, "x", 1.0f);
  link(*db, 2, 5, "b", 1.0f);
  link(*db, 2, 5, "a", 1.0f);
  auto all = db->get_incoming_edges(5, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ((std::pair(all[0].source_id, all[0].label)), (std::pair(NodeId{2}, std::string("a"))));
  EXPECT_EQ((std::pair(all[1].source_id, all[1].label)), (std::pair(NodeId{2}, std::string("b"))));
  EXPECT_EQ((std::pair(all[2].source_id, all[2].label)), (std::pair(NodeId{9}, std::string("x"))));
  EXPECT_EQ(db->get_incoming_edges(5, "b").size(), 1u);
  EXPECT_TRUE(db->get_incoming_edges(5, "zz").empty());
}

TEST_F(NodeReadsTest, ReadsAnswerAfterCloseAndByElementType) {
  auto db = open_db<uint64_t>(2);
  // The first insert gets id 1, which the reads below rely on. UINT64_MAX would be rounded by a
  // trip through a float, so it shows that the words are kept whole.
  db->insert(std::vector<uint64_t>{UINT64_MAX, 3}, payload({{"k", 1}}));
  db->close();
  EXPECT_EQ(db->get_node(1)->vector, (std::vector<uint64_t>{UINT64_MAX, 3}));
  EXPECT_EQ(db->all_node_ids(), (std::vector<NodeId>{1}));
  EXPECT_EQ(db->node_count(), 1u);
  // The writing handle is released before the same path is opened read-only.
  db.reset();
  auto ro = open_db<uint64_t>(2, AccessMode::ReadOnly);
  EXPECT_EQ(*ro->get_payload(1), Json({{"k", 1}}));
}

}  // namespace
}  // namespace zorvanedb
