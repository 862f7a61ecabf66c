// Database<T>: update_vector, upsert_with_id, the batch inserts,
// reserve_nodes and flush_through_gate.
#include "database/database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "database/hook_depth.hpp"
#include "storage/wal/wal_format.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;
using test::payload;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The message of the error `fn` throws; empty when it succeeds.
std::string message_of(const std::function<void()>& fn) { return test::message_of(fn, ""); }

// The kind is the position of the record type in the entry's variant. Tests compare it with the
// kind of a default-built record instead of a fixed number, so reordering the variant does not
// break them.
size_t kind_of(const WalEntry<float>& e) { return e.value().index(); }

// Kind numbers of the decoded records of a log file, in order.
std::vector<size_t> log_kinds(const std::string& wal_path) {
  std::vector<size_t> kinds;
  for (const WalEntry<float>& e : test::log_entries(wal_path)) kinds.push_back(kind_of(e));
  return kinds;
}

class NodeWritesTest : public test::TempDirTest {
 protected:
  // Nodes 1 and 2 of dimension 3, flushed: the log holds only what a case adds.
  std::unique_ptr<Database<float>> open_with_two(AccessMode mode = AccessMode::ReadWrite) {
    OpenOptions o;
    o.dim = 3;
    {
      auto setup = Database<float>::open(path("db"), o);
      // A test may call this helper twice on the same directory. The second call finds both nodes
      // and adds nothing, so the count stays at two.
      if (setup->node_count() == 0) {
        setup->insert(std::vector<float>{1, 2, 3}, payload({{"n", 1}}));
        setup->insert(std::vector<float>{4, 5, 6}, payload({{"n", 2}}));
      }
      // The setup handle is closed before the same path is opened again for the test.
      setup->close();
    }
    // The mode is set only now because the setup has to write, even when the test wants a reader.
    o.access_mode = mode;
    return Database<float>::open(path("db"), o);
  }
  std::string wal() const { return path("db") + ".wal"; }
  uint64_t wal_size() const { return fs::file_size(wal()); }
};

TEST_F(NodeWritesTest, UpdateVectorReplacesOnlyTheVector) {
  auto db = open_with_two();
  TxBuilder<float> link;
  // Gives node 1 an edge next to its payload, so the test can see that update_vector leaves both
  // alone.
  link.push_link(1, 2, "rel", 0.5f, nullptr);
  db->commit_tx(std::move(link));
  db->update_vector(1, std::vector<float>{9, 8, 7});
  auto node = db->get_node(1);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->vector, (std::vector<float>{9, 8, 7}));
  EXPECT_EQ(*node->payload, Json({{"n", 1}}));
  ASSERT_EQ(node->edges.size(), 1u);
  EXPECT_EQ(node->edges[0].target, 2u);
  // The last record is the vector update itself, so a single update is logged without a closing
  // TxCommit.
  EXPECT_EQ(log_kinds(wal()).back(), kind_of(WalEntry<float>(wal::UpdateVector<float>{})));
  // replayed at the next open
  db.reset();
  OpenOptions o;
  o.dim = 3;
  auto again = Database<float>::open(path("db"), o);
  EXPECT_EQ(again->get_node(1)->vector, (std::vector<float>{9, 8, 7}));
}

TEST_F(NodeWritesTest, UpdateVectorRefusalsInOrderLogNothing) {
  auto db = open_with_two();
  const uint64_t before = wal_size();
  struct Case {
    NodeId id;
    std::vector<float> v;
    std::string message;
  };
  const std::string not_finite = std::string("非法向量 (Invalid vector): ") + kVectorNotFinite;
  // The rows fix the order of checks: dimension, then finite values, then the node. Missing node 9
  // is reported only in the last row, where the vector is valid.
  for (const Case& c : std::vector<Case>{
           {9, {1, 2}, "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 2"},
           {9, {1, kNaN, 2}, not_finite},
           {1, {1, kNaN, 2}, not_finite},
           {9, {1, 2, 3}, "节点不存在 (Node not found): 9"},
       }) {
    EXPECT_EQ(message_of([&] { db->update_vector(c.id, c.v); }), c.message);
  }
  // An unchanged file size shows that no refused call wrote to the log, not even a partial record.
  EXPECT_EQ(wal_size(), before);
  EXPECT_EQ(db->get_node(1)->vector, (std::vector<float>{1, 2, 3}));
}

TEST_F(NodeWritesTest, UpdateVectorMemoryPrecheckCountsElementsAnd128) {
  auto db = open_with_two();
  db->set_memory_limit(1);
  const std::string m = message_of([&] { db->update_vector(1, std::vector<float>{1, 1, 1}); });
  // Three floats of 4 bytes plus 128 make 140. Only the start of the message is compared, because
  // the rest contains the current memory estimate, which is not fixed here.
  EXPECT_EQ(m.rfind("容量预留被拒绝 (Capacity reservation rejected): 请求新增 1 个节点，预计新增 140 字节，", 0), 0u) << m;
  db->set_memory_limit(0);
  db->update_vector(1, std::vector<float>{1, 1, 1});
}

TEST_F(NodeWritesTest, ReaderAndClosedRefusals) {
  auto ro = open_with_two(AccessMode::ReadOnly);
  const std::string ro_prefix = "只读数据库不允许执行操作 (Read-only database operation denied): ";
  // Round 0 uses an open reader, round 1 the same reader after close. Four calls keep their
  // read-only message in both rounds, since that check comes before the closed one; only
  // insert_batch changes. The close at the end of round 1 also runs on a closed handle and must
  // not throw.
  for (int round = 0; round < 2; ++round) {  // before and after close
    EXPECT_EQ(message_of([&] { ro->update_vector(1, std::vector<float>{1, 1, 1}); }), ro_prefix + "update_vector");
    EXPECT_EQ(message_of([&] { ro->upsert_with_id(1, {1, 1, 1}, payload(nullptr)); }), ro_prefix + "upsert_with_id");
    // the commit passes the gate before its own read-only refusal
    EXPECT_EQ(message_of([&] { ro->insert_batch({}, {}); }),
              round == 0 ? ro_prefix + "transaction commit" : "数据库已关闭 (Database closed)");
    EXPECT_EQ(message_of([&] { ro->reserve_nodes(5); }), ro_prefix + "reserve_nodes");
    EXPECT_EQ(message_of([&] { ro->flush_through_gate(); }), ro_prefix + "flush");
    ro->close();
  }
  // Lets go of the reader before the same path is opened for writing.
  ro.reset();

  auto rw = open_with_two();
  rw->close();
  const std::string closed = "数据库已关闭 (Database closed)";
  EXPECT_EQ(message_of([&] { rw->update_vector(1, std::vector<float>{1, 1, 1}); }), closed);
  EXPECT_EQ(message_of([&] { rw->upsert_with_id(1, {1, 1, 1}, payload(nullptr)); }), closed);
  EXPECT_EQ(message_of([&] { rw->insert_batch({}, {}); }), closed);
  EXPECT_EQ(message_of([&] { rw->flush_through_gate(); }), closed);
  // reserve_nodes passes no gate
  EXPECT_EQ(message_of([&] { rw->reserve_nodes(5); }), "");
}

TEST_F(NodeWritesTest, UpsertInsertsOrReplacesAsOneTransaction) {
  auto db = open_with_two();
  const size_t begin = kind_of(WalEntry<float>(wal::TxBegin{}));
  const size_t commit = kind_of(WalEntry<float>(wal::TxCommit{}));
  const size_t insert = kind_of(WalEntry<float>(wal::Insert<float>{}));
  const size_t vec = kind_of(WalEntry<float>(wal::UpdateVector<float>{}));
  const size_t pay = kind_of(WalEntry<float>(wal::UpdatePayload{}));

  // Id 10 is new, so the upsert becomes a single insert between begin and commit. Id 1 exists, so
  // the next upsert logs a vector update followed by a payload update, both in one transaction.
  db->upsert_with_id(10, {7, 7, 7}, payload({{"v", 1}}));
  EXPECT_EQ(log_kinds(wal()), (std::vector<size_t>{begin, insert, commit}));
  db->upsert_with_id(1, {0, 0, 1}, payload({{"v", 2}}));
  EXPECT_EQ(log_kinds(wal()), (std::vector<size_t>{begin, insert, commit, begin, vec, pay, commit}));
  EXPECT_EQ(db->get_node(1)->vector, (std::vector<float>{0, 0, 1}));
  EXPECT_EQ(*db->get_payload(1), Json({{"v", 2}}));
  // Automatic ids continue after the largest id used, so the explicit 10 makes the next one 11.
  EXPECT_EQ(db->insert(std::vector<float>{1, 1, 1}, payload(nullptr)), 11u);
}

TEST_F(NodeWritesTest, UpsertRefusesADeepPayloadWithoutLogging) {
  auto db = open_with_two();
  const uint64_t before = wal_size();
  // Node 1 exists and node 50 does not, so the loop covers both forms an upsert can take.
  for (NodeId id : {NodeId{1}, NodeId{50}}) {  // the update and the insert form
    EXPECT_EQ(message_of([&] { db->upsert_with_id(id, {1, 1, 1}, PayloadArg{nullptr, true}); }),
              std::string("无效输入 (Invalid input): ") + kJsonTooDeepMessage);
  }
  // a wrong vector of the update op is judged before the payload op
  EXPECT_EQ(message_of([&] { db->upsert_with_id(1, {1}, PayloadArg{nullptr, true}); }),
            "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 1");
  EXPECT_EQ(wal_size(), before);
  EXPECT_EQ(*db->get_payload(1), Json({{"n", 1}}));
}

TEST_F(NodeWritesTest, BatchInsertsAreAllOrNothing) {
  auto db = open_with_two();
  EXPECT_EQ(db->insert_batch({{1, 1, 1}, {2, 2, 2}}, {payload(1), payload(2)}), (std::vector<NodeId>{3, 4}));
  const uint64_t before = wal_size();
  std::vector<PayloadArg> ps;
  ps.push_back(payload(nullptr));
  // The second item has a payload marked too deep and the third vector has two values instead of
  // three. The error must be the payload's, so items are judged in order and the first bad one
  // decides.
  ps.push_back(PayloadArg{nullptr, true});
  ps.push_back(payload(nullptr));
  EXPECT_EQ(message_of([&] { db->insert_batch({{1, 1, 1}, {1, 1, 1}, {1, 1}}, std::move(ps)); }),
            std::string("无效输入 (Invalid input): ") + kJsonTooDeepMessage);
  EXPECT_EQ(message_of([&] {
              // Id 20 is not in the database. The second item clashes with the first one of the
              // same batch, so the check has to see the ids claimed earlier in the transaction.
              db->insert_batch_with_ids({20, 20}, {{1, 1, 1}, {1, 1, 1}}, {payload(nullptr), payload(nullptr)});
            }),
            "节点已存在 (Node already exists): 20");
  EXPECT_EQ(wal_size(), before);
  EXPECT_EQ(db->node_count(), 4u);
  EXPECT_TRUE(db->insert_batch({}, {}).empty());
  EXPECT_EQ(wal_size(), before);  // an empty batch logs nothing
  // The ids are given in descending order; each vector and payload belongs to the id at the same
  // position, so node 25 gets "b".
  db->insert_batch_with_ids({30, 25}, {{3, 3, 3}, {2, 2, 2}}, {payload("a"), payload("b")});
  EXPECT_EQ(db->all_node_ids(), (std::vector<NodeId>{1, 2, 3, 4, 25, 30}));
  EXPECT_EQ(*db->get_payload(25), Json("b"));
  // Numbering goes on from 30, the largest id of the batch, and not from 25, the last one given.
  EXPECT_EQ(db->insert_batch({{1, 1, 1}}, {payload(nullptr)}), (std::vector<NodeId>{31}));
}

TEST_F(NodeWritesTest, ReserveNodesRefusalsAndLimitEquality) {
  auto db = open_with_two();
  {
    HookDepthRaiser inside_hook;
    // Zero is an invalid count too, so this shows that the hook refusal comes first.
    EXPECT_EQ(message_of([&] { db->reserve_nodes(0); }),
              std::string("无效输入 (Invalid input): ") + kHookReentryMessage);
  }
  EXPECT_EQ(message_of([&] { db->reserve_nodes(0); }),
            "无效输入 (Invalid input): reserve_nodes 的 additional 必须大于 0");
  // No memory limit is set yet, so the huge request gets as far as the allocation and fails there
  // with a different error than a limit would give.
  EXPECT_EQ(message_of([&] { db->reserve_nodes(UINT64_MAX); }).rfind("容量预留失败 (Capacity allocation failed): ", 0),
            0u);

  uint64_t needed = 0, estimate = 0;
  {
    // Both figures are read under one lock, so they describe the same state. The block releases it
    // before the calls below, as reserve_nodes has to change the table.
    ReadGuard lock = read_lock_recover(db->store()->lock);
    needed = db->store()->table->reserve_bytes_needed(1000);
    estimate = db->store()->table->estimated_memory_bytes();
  }
  ASSERT_GT(needed, 0u);
  // One byte less than needed is refused; the limit set afterwards equals estimate + needed and is
  // accepted.
  db->set_memory_limit(estimate + needed - 1);
  EXPECT_EQ(message_of([&] { db->reserve_nodes(1000); }),
            fmt::format("容量预留被拒绝 (Capacity reservation rejected): 请求新增 1000 个节点，预计新增 {} 字节，"
                        "当前估算 {} 字节，内存上限 {} 字节",
                        needed, estimate, estimate + needed - 1));
  db->set_memory_limit(estimate + needed);
  db->reserve_nodes(1000);
  ReadGuard lock = read_lock_recover(db->store()->lock);
  // The reservation was really made: room for the same 1000 nodes now costs nothing more.
  EXPECT_EQ(db->store()->table->reserve_bytes_needed(1000), 0u);
}

TEST_F(NodeWritesTest, FlushThroughGateWritesTheFiles) {
  auto db = open_with_two();
  db->insert(std::vector<float>{1, 1, 1}, payload(nullptr));
  const uint64_t with_record = wal_size();
  db->flush_through_gate();
  // The log shrinks because the flush moved the insert into the database files and dropped its
  // record.
  EXPECT_LT(wal_size(), with_record);
  db.reset();
  OpenOptions o;
  o.dim = 3;
  o.access_mode = AccessMode::ReadOnly;
  auto ro = Database<float>::open(path("db"), o);  // refused if the log still held the insert
  EXPECT_EQ(ro->node_count(), 3u);
}

}  // namespace
}  // namespace zorvanedb
