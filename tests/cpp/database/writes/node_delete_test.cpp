// Node deletion: the single delete and the atomic batch delete with its
// budgets, memory check and the commit behind it.
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/hook_depth.hpp"
#include "storage/wal/wal_format.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

using Db = Database<float>;
using test::error_of;
using test::kVec;

class NodeDeleteTest : public test::DatabaseTest {
 protected:
  // Nodes 1 to 6; edges 1 -> 2, 1 -> 1 (self-loop), 3 -> 1, 2 -> 3.
  void SetUp() override {
    DatabaseTest::SetUp();
    for (NodeId id = 1; id <= 6; ++id) db_->insert_with_id(id, kVec, PayloadArg{Json::object(), false});
    db_->link(1, 2, "a", 1.0f);
    db_->link(1, 1, "self", 1.0f);
    db_->link(3, 1, "b", 1.0f);
    db_->link(2, 3, "c", 1.0f);
    // Empties the log after the setup, so the tests can count entries from index 0.
    db_->flush();
  }
  // Reads the current table without taking the store's lock, so use it only while no other thread
  // writes.
  const MemTable<float>& table() const { return *db_->store()->table; }
};

TEST_F(NodeDeleteTest, DeleteRemovesTheNodeWithEveryEdgeItTouches) {
  EXPECT_EQ(error_of([&] { db_->delete_node(9); }).message(), "节点不存在 (Node not found): 9");
  EXPECT_TRUE(logged().empty());
  // Node 3 loses its only out-edge 3 -> 1 and node 2 loses the incoming 1 -> 2 but keeps 2 -> 3.
  // The log gets one Delete record, with no transaction records around it and no unlink per edge,
  // so replay must remove the edges from that record alone.
  db_->delete_node(1);
  EXPECT_FALSE(db_->contains_node(1));
  EXPECT_TRUE(db_->get_edges(3).empty());
  EXPECT_TRUE(db_->get_incoming_edges(2, std::nullopt).empty());
  EXPECT_EQ(db_->get_edges(2).size(), 1u);
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_NE(std::get_if<wal::Delete>(&entries[0].value()), nullptr);
  EXPECT_EQ(std::get<wal::Delete>(entries[0].value()).id, 1u);
}

// Node 9 does not exist, so the first two checks also show that the hook and read-only refusals
// come before the node lookup.
TEST_F(NodeDeleteTest, DeleteRefusals) {
  {
    HookDepthRaiser in_hook;
    EXPECT_EQ(error_of([&] { db_->delete_node(9); }).inner_message(), kHookReentryMessage);
  }
  auto reader = reopen(AccessMode::ReadOnly);
  EXPECT_EQ(error_of([&] { reader->delete_node(9); }).message(),
            "只读数据库不允许执行操作 (Read-only database operation denied): delete");
  EXPECT_EQ(error_of([&] { db_->delete_node(1); }).kind(), ErrorKind::DatabaseClosed);
}

// The ids 5, 5, 3 become the set 3, 5. The return value counts distinct nodes, and the log reads
// TxBegin, Delete 3, Delete 5, TxCommit.
TEST_F(NodeDeleteTest, BatchDeleteDropsDuplicatesAndLogsOneTransactionInIdOrder) {
  const std::vector<NodeId> ids = {5, 5, 3};
  EXPECT_EQ(db_->delete_many_atomic(ids), 2u);
  EXPECT_FALSE(db_->contains_node(3));
  EXPECT_FALSE(db_->contains_node(5));
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_NE(std::get_if<wal::TxBegin>(&entries[0].value()), nullptr);
  EXPECT_EQ(std::get<wal::Delete>(entries[1].value()).id, 3u);
  EXPECT_EQ(std::get<wal::Delete>(entries[2].value()).id, 5u);
  EXPECT_NE(std::get_if<wal::TxCommit>(&entries[3].value()), nullptr);
  // The edges of the deleted node went with it.
  EXPECT_TRUE(db_->get_incoming_edges(1, "b").empty());
  EXPECT_TRUE(db_->get_edges(2).empty());

  // An empty batch on a writable database succeeds with 0 and writes no empty transaction.
  EXPECT_EQ(db_->delete_many_atomic({}), 0u);
  EXPECT_EQ(logged().size(), 4u);
}

TEST_F(NodeDeleteTest, BatchDeleteRefusalsChangeNothing) {
  const std::string node_budget = "无效输入 (Invalid input): 批量删除超过节点预算 100000 (Delete set exceeds node budget)";
  // Holds the ids 1 to 100001, all distinct and so one above the budget. Most of them do not
  // exist, which shows that the budget is checked before the lookup.
  std::vector<NodeId> too_many(kDeleteNodeBudget + 1);
  for (size_t i = 0; i < too_many.size(); ++i) too_many[i] = i + 1;
  // 100000 distinct ids (and 100001 ids with one repeat) pass the budget and
  // stop at the smallest missing id.
  std::vector<NodeId> at_budget(too_many.begin(), too_many.end() - 1);
  std::vector<NodeId> repeated = at_budget;
  repeated.push_back(1);
  struct Case {
    const char* name;
    std::vector<NodeId> ids;
    std::string message;
  };
  // Only nodes 1 to 6 exist. The set 999, 8, 1 reports 8 and not the first id given, because
  // lookups go in ascending order; both sets of 100000 distinct ids stop at 7 for the same reason.
  const std::vector<Case> cases = {
      {"missing id", {1, 2, 999}, "节点不存在 (Node not found): 999"},
      {"smallest missing id", {999, 8, 1}, "节点不存在 (Node not found): 8"},
      {"node budget", too_many, node_budget},
      {"at the node budget", at_budget, "节点不存在 (Node not found): 7"},
      {"repeats are not counted", repeated, "节点不存在 (Node not found): 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { db_->delete_many_atomic(c.ids); }).message(), c.message) << c.name;
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(table().node_count(), 6u);
}

TEST_F(NodeDeleteTest, BatchDeleteMemoryCheckCountsNodesAndIncidentEdges) {
  // Node 1: out-edges 1 -> 2 and the self-loop, in-edges from 1 and 3: 4.
  // Node 2: one out-edge, one in-edge: 2.
  const uint64_t estimate = db_->estimated_memory();
  // With the limit equal to the estimate there is no room left, so a delete that asks for any
  // extra bytes is refused, while an empty one still passes.
  db_->set_memory_limit(estimate);
  const std::vector<NodeId> ids = {2, 1};
  const DatabaseError e = error_of([&] { db_->delete_many_atomic(ids); });
  const auto* r = e.get_if<err::CapacityReservationRejected>();
  ASSERT_NE(r, nullptr) << e.message();
  // The error reports one requested node although two are deleted; the byte count is what reflects
  // the size of the set.
  EXPECT_EQ(r->requested_nodes, 1u);
  // Edges are counted once per end that lies in the set, so 1 -> 2 and the self-loop count twice.
  // The four distinct edges give 4 + 2 = 6.
  EXPECT_EQ(r->additional_bytes, 2 * kDeleteBytesPerNode + 6 * kDeleteBytesPerEdge);
  EXPECT_EQ(r->estimated_bytes, estimate);
  // An empty set is refused once the estimate alone is above the limit.
  EXPECT_EQ(db_->delete_many_atomic({}), 0u);
  db_->set_memory_limit(estimate - 1);
  EXPECT_EQ(error_of([&] { db_->delete_many_atomic({}); }).kind(), ErrorKind::CapacityReservationRejected);
  // Exactly the estimate plus the extra bytes is enough, so the same set now goes through.
  db_->set_memory_limit(estimate + 2 * kDeleteBytesPerNode + 6 * kDeleteBytesPerEdge);
  EXPECT_EQ(db_->delete_many_atomic(ids), 2u);
}

TEST_F(NodeDeleteTest, BatchDeleteOnAReaderChecksFirstThenNamesTheCommit) {
  auto reader = reopen(AccessMode::ReadOnly);
  // A batch delete checks its ids before the read-only refusal, the reverse of delete_node. The
  // refusal then names the transaction commit, even for an empty set.
  EXPECT_EQ(error_of([&] { reader->delete_many_atomic(std::vector<NodeId>{9}); }).message(),
            "节点不存在 (Node not found): 9");
  EXPECT_EQ(error_of([&] { reader->delete_many_atomic(std::vector<NodeId>{1}); }).message(),
            "只读数据库不允许执行操作 (Read-only database operation denied): transaction commit");
  EXPECT_EQ(error_of([&] { reader->delete_many_atomic({}); }).message(),
            "只读数据库不允许执行操作 (Read-only database operation denied): transaction commit");
  // A reader's out-edges come from the graph-block file: they count too.
  reader->set_memory_limit(1);
  // Node 1 has the same four edge ends here as in the writable database, two outgoing and two
  // incoming.
  const DatabaseError e = error_of([&] { reader->delete_many_atomic(std::vector<NodeId>{1}); });
  ASSERT_NE(e.get_if<err::CapacityReservationRejected>(), nullptr) << e.message();
  EXPECT_EQ(e.get_if<err::CapacityReservationRejected>()->additional_bytes,
            kDeleteBytesPerNode + 4 * kDeleteBytesPerEdge);
  // The closed handle refuses at the commit's gate.
  EXPECT_EQ(error_of([&] { db_->delete_many_atomic({}); }).kind(), ErrorKind::DatabaseClosed);
}

TEST_F(NodeDeleteTest, IncidentEdgeBudgetIsInclusive) {
  // Nodes 101 .. 10100 with 100 out-edges each (to node 6): exactly the
  // budget. Node 4 adds one edge more.
  std::vector<NodeId> sources;
  {
    // Fills the table directly under the write lock, so none of the million edges passes through a
    // commit or the log. The block releases the lock before the database methods are called again.
    WriteGuard lock = write_lock_recover(db_->store()->lock);
    MemTable<float>& store = *db_->store()->table;
    for (NodeId id = 101; id <= 10100; ++id) {
      store.insert_node(id, kVec, Json::object());
      // The labels l0 to l99 keep the hundred edges from one node to node 6 distinct.
      for (int l = 0; l < 100; ++l) store.add_edge(id, 6, "l" + std::to_string(l), 1.0f, nullptr);
      sources.push_back(id);
    }
    store.add_edge(4, 5, "one", 1.0f, nullptr);
  }
  // Ties the loop bounds to the constant: 10000 nodes times 100 edges is 1000000. If the budget
  // changes, the test stops here and not at a misleading later check.
  ASSERT_EQ(sources.size() * 100, kDeleteIncidentEdgeBudget);
  const uint64_t estimate = db_->estimated_memory();
  db_->set_memory_limit(estimate);  // stops every set after the budget checks
  const DatabaseError at = error_of([&] { db_->delete_many_atomic(sources); });
  // A memory refusal, and not the budget message, proves that exactly 1000000 edges passed the
  // budget.
  ASSERT_NE(at.get_if<err::CapacityReservationRejected>(), nullptr) << at.message();
  EXPECT_EQ(at.get_if<err::CapacityReservationRejected>()->additional_bytes,
            sources.size() * kDeleteBytesPerNode + kDeleteIncidentEdgeBudget * kDeleteBytesPerEdge);
  const std::string over = "批量删除超过关联边预算 1000000 (Delete set exceeds incident edge budget)";
  std::vector<NodeId> plus_one = sources;
  plus_one.push_back(4);
  // Node 4 brings its single edge to node 5, which makes 1000001. In ascending order it is counted
  // first, so the total passes the budget at node 10100, before id 20000 is reached.
  EXPECT_EQ(error_of([&] { db_->delete_many_atomic(plus_one); }).inner_message(), over);
  // Refused at the node that passes the budget, before the missing 20000.
  plus_one.push_back(20000);
  EXPECT_EQ(error_of([&] { db_->delete_many_atomic(plus_one); }).inner_message(), over);
  // A limit of 0 turns the memory check off, so the set at the budget can really be deleted.
  db_->set_memory_limit(0);
  EXPECT_EQ(db_->delete_many_atomic(sources), sources.size());
  EXPECT_EQ(db_->get_incoming_edges(6, std::nullopt).size(), 0u);
}

}  // namespace
}  // namespace zorvanedb
