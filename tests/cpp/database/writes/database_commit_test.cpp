/*
 * Exercises Database::commit_tx, which turns a buffer of write records into one logged
 * transaction. The cases cover refusal on entry, the dry run that checks the records in order
 * against the table as it would stand by then, the memory limit, the log records between TxBegin
 * and TxCommit, and the apply step with its failure report. Record lists go through builder() into
 * commit_tx, and the returned ids or error text are then compared with the table, the log file and
 * the gate's active count. Tests that start from fresh() work out their expected ids from its
 * state, so a change there shifts the numbers in many cases.
 */
#include "database/database.hpp"
#include "common/hash_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/log.hpp"
#include "database/hook_depth.hpp"
#include "storage/memtable/payload_store.hpp"
#include "storage/wal/wal_format.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;
using test::kVec;
using test::log_entries;

// A plain list can be copied into builder() and still be read afterwards, which the byte
// comparison of the log relies on.
template <typename T>
using Ops = std::vector<TxOp<T>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

tx::Insert<float> ins(std::vector<float> v = kVec, Json p = Json::object()) { return {std::move(v), std::move(p)}; }
tx::InsertWithId<float> ins_id(NodeId id, std::vector<float> v = kVec, Json p = Json::object()) {
  return {id, std::move(v), std::move(p)};
}
// The nullptr metadata becomes JSON null, which a commit writes to the log as the text "null".
tx::Link link(NodeId s, NodeId d, float w = 1.0f, std::string label = "rel") { return {s, d, std::move(label), w, nullptr}; }

// Gives each test a temporary directory and a database in a known state.
class DatabaseCommitTest : public test::TempDirTest {
 protected:
  // Nodes 1, 2, 3 and a next id of 7 (node 6 inserted and deleted).
  std::unique_ptr<Database<float>> fresh(const std::string& name, uint64_t memory_limit = 0) {
    OpenOptions o;
    o.dim = 2;
    auto db = Database<float>::open(path(name), o);
    TxBuilder<float> setup;
    // Ids 4 and 5 stay unused, so a case can insert id 5 below the next id and see that the next
    // automatic id is still 7.
    for (NodeId id : {1, 2, 3, 6}) setup.push(ins_id(id));
    setup.push(tx::Delete{6});
    db->commit_tx(std::move(setup));
    db->flush();  // an empty log, so each case sees only its own records
    // Set only after the setup commit, because a limit as low as 1 would refuse that commit too.
    db->set_memory_limit(memory_limit);
    return db;
  }
  // Takes the list by value and moves the records out of it; a caller that needs them later passes
  // a copy.
  static TxBuilder<float> builder(Ops<float> ops) {
    TxBuilder<float> b;
    for (auto& op : ops) b.push(std::move(op));
    return b;
  }
};

// One case of the dry run table. An empty error means that the commit must succeed, and only then
// are the ids compared.
struct Row {
  const char* name;
  Ops<float> ops;
  // Ids come back in record order for automatic and caller-given inserts alike, including nodes
  // that the same batch deletes again.
  std::vector<NodeId> ids;   // expected ids when `error` is empty
  std::string error;         // expected full message
};

// Runs each row against its own database, since an accepted row changes the nodes and the next id
// that later rows count on. The rows fix which error wins when several apply, and show that a
// record is checked against the effect of those before it in the buffer.
TEST_F(DatabaseCommitTest, DryRunTable) {
  // One byte past the limit, the shortest label that must be refused.
  const std::string label_too_long(kMaxEdgeLabelBytes + 1, 'l');
  Json too_deep = Json::array();
  // Starts from one empty array and wraps it 129 times, which gives 130 nested arrays.
  for (int i = 0; i < 129; ++i) too_deep = Json::array({too_deep});

  std::vector<Row> rows;
  rows.push_back({"two inserts take 7 and 8", {ins(), ins()}, {7, 8}, ""});
  // Id 100 raises the next id to 101 within the batch, before the automatic insert is given its
  // id.
  rows.push_back({"insert after a caller id above next", {ins_id(100), ins()}, {100, 101}, ""});
  rows.push_back({"insert after a caller id below next", {ins_id(5), ins()}, {5, 7}, ""});
  // The next id would have to be UINT64_MAX + 1, which wraps to 0, so this id is refused.
  rows.push_back({"largest id", {ins_id(UINT64_MAX)}, {}, "无效输入 (Invalid input): 节点 ID 空间已耗尽"});
  // The one-element NaN vector also has the wrong length and a non-finite value, yet the id is
  // what gets reported.
  rows.push_back({"id 0 before other checks", {ins_id(0, {kNaN})}, {}, "无效输入 (Invalid input): 节点 ID 0 为内部保留值"});
  // The table does not hold node 50; the conflict comes from the earlier record of the same batch.
  rows.push_back({"same caller id twice", {ins_id(50), ins_id(50)}, {}, "节点已存在 (Node already exists): 50"});
  rows.push_back({"caller id of a stored node", {ins_id(2)}, {}, "节点已存在 (Node already exists): 2"});
  // A delete earlier in the buffer frees the id of a stored node, so the same batch may insert it
  // again.
  rows.push_back({"delete then insert again", {tx::Delete{2}, ins_id(2)}, {2}, ""});
  rows.push_back({"reinserted node links", {tx::Delete{2}, ins_id(2), link(2, 1)}, {2}, ""});
  rows.push_back({"reinserted node updates", {tx::Delete{2}, ins_id(2), tx::UpdatePayload{2, {{"v", 1}}}}, {2}, ""});
  rows.push_back({"reinserted node deleted", {tx::Delete{2}, ins_id(2), tx::Delete{2}}, {2}, ""});
  // The automatic insert takes 7, so the explicit 7 after it collides.
  rows.push_back({"created id always conflicts", {ins(), ins_id(7)}, {}, "节点已存在 (Node already exists): 7"});
  // Unlike stored node 2 above, an id first created in this batch stays taken even after the batch
  // deletes it.
  rows.push_back({"created, deleted, inserted again", {ins(), tx::Delete{7}, ins_id(7)}, {},
                  "节点已存在 (Node already exists): 7"});
  // The id is still returned although the node is gone once the batch ends.
  rows.push_back({"insert then delete", {ins(), tx::Delete{7}}, {7}, ""});
  rows.push_back({"delete twice", {tx::Delete{2}, tx::Delete{2}}, {}, "节点不存在 (Node not found): 2"});
  rows.push_back({"link from a created node", {ins(), link(7, 1)}, {7}, ""});
  rows.push_back({"link to a missing node", {link(1, 99)}, {}, "节点不存在 (Node not found): 99"});
  // Both ends are missing; 98 is named because the source is checked before the target.
  rows.push_back({"link from a missing node first", {link(98, 99)}, {}, "节点不存在 (Node not found): 98"});
  rows.push_back({"link with NaN weight", {link(1, 2, kNaN)}, {},
                  "无效输入 (Invalid input): 边权重必须是有限浮点数 (Edge weight must be finite)"});
  rows.push_back({"link with infinite weight", {link(1, 2, -kInf)}, {},
                  "无效输入 (Invalid input): 边权重必须是有限浮点数 (Edge weight must be finite)"});
  rows.push_back({"link with too long a label", {link(1, 2, 1.0f, label_too_long)}, {},
                  std::string("无效输入 (Invalid input): ") + kEdgeLabelTooLong});
  rows.push_back({"link metadata nested too deeply", {tx::Link{1, 2, "m", 1.0f, too_deep}}, {},
                  std::string("无效输入 (Invalid input): ") + kJsonTooDeepMessage});
  const std::string not_utf8 = std::string("无效输入 (Invalid input): ") + kTextNotUtf8;
  // Byte 0xFF can never occur in UTF-8. The next rows use a lead byte 0xC3 with nothing after it,
  // the same byte followed by a character that cannot continue it, and a bad byte in an object key
  // instead of a value.
  rows.push_back({"label that is not UTF-8", {link(1, 2, 1.0f, "\xff")}, {}, not_utf8});
  rows.push_back({"unlink label that is not UTF-8", {tx::UnlinkLabel{1, 2, "a\xC3"}}, {}, not_utf8});
  rows.push_back({"payload string that is not UTF-8", {ins(kVec, {{"s", "\xC3("}})}, {}, not_utf8});
  rows.push_back({"metadata string that is not UTF-8", {tx::Link{1, 2, "m", 1.0f, {{"\xff", 1}}}}, {}, not_utf8});
  rows.push_back({"link from a deleted node", {tx::Delete{1}, link(1, 2)}, {}, "节点不存在 (Node not found): 1"});
  // The two accepted links must not vouch for node 1 any longer once it is deleted; an existence
  // result remembered from them would let the last link through.
  rows.push_back({"link from a node deleted after its last link", {link(1, 2), link(1, 3), tx::Delete{1}, link(1, 2)},
                  {}, "节点不存在 (Node not found): 1"});
  // The same rule for the target side: node 3 was a valid target until its delete.
  rows.push_back({"link to a node deleted after a link to it", {link(2, 3), tx::Delete{3}, link(1, 3)}, {},
                  "节点不存在 (Node not found): 3"});
  // The reverse of the two rows above: a remembered delete must give way once the node is inserted
  // again.
  rows.push_back({"links from a node deleted and inserted again", {link(2, 1), tx::Delete{2}, ins_id(2), link(2, 3)},
                  {2}, ""});
  // Unlinking needs only the source to exist. A missing target means there is no edge to remove,
  // which is not an error.
  rows.push_back({"unlink to a missing node", {tx::Unlink{1, 99}, tx::UnlinkLabel{1, 99, "rel"}}, {}, ""});
  rows.push_back({"unlink from a missing node", {tx::Unlink{99, 1}}, {}, "节点不存在 (Node not found): 99"});
  // The one-element vector is too short as well, but the missing node is reported first.
  rows.push_back({"update vector of a missing node before its length",
                  {tx::UpdateVector<float>{99, {1}}}, {}, "节点不存在 (Node not found): 99"});
  rows.push_back({"update vector with NaN", {tx::UpdateVector<float>{1, {kNaN, 0}}}, {},
                  "非法向量 (Invalid vector): 向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)"});
  rows.push_back({"update payload of a missing node", {tx::UpdatePayload{99, {}}}, {}, "节点不存在 (Node not found): 99"});
  rows.push_back({"payload nested too deeply", {tx::UpdatePayload{1, too_deep}}, {},
                  std::string("无效输入 (Invalid input): ") + kJsonTooDeepMessage});
  // Has three elements and a NaN; the length of 3 against 2 is what gets reported.
  rows.push_back({"length before finiteness", {ins({kNaN, 1, 2})}, {},
                  "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 3"});
  rows.push_back({"infinite element", {ins({kInf, 1})}, {},
                  "非法向量 (Invalid vector): 向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)"});
  rows.push_back({"empty vector", {ins({})}, {}, "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 0"});
  // The first two records are valid on their own. The last one refuses the whole batch, so the
  // insert must not use up id 7.
  rows.push_back({"failure after valid records", {ins(), link(7, 1), tx::Delete{42}}, {}, "节点不存在 (Node not found): 42"});

  int n = 0;
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The counter is already raised after this line, so the clean-up at the end of the loop uses n
    // - 1.
    auto db = fresh("db" + std::to_string(n++));
    const std::string wal = db->path() + ".wal";
    std::vector<NodeId> ids;
    std::string error;
    try {
      // Moves the records out of the row, so row.ops must not be read after this.
      ids = db->commit_tx(builder(std::move(row.ops)));
    } catch (const DatabaseError& e) {
      error = e.message();
    }
    EXPECT_EQ(error, row.error);
    if (row.error.empty()) {
      EXPECT_EQ(ids, row.ids);
    } else {
      // Refused: nothing logged, nothing applied, no id consumed.
      EXPECT_EQ(fs::file_size(wal), kWalHeaderBytes);
      EXPECT_EQ(db->store()->table->node_count(), 3u);
      EXPECT_EQ(db->store()->table->next_id(), 7u);
      // A real insert proves that id 7 is still free. It has to follow the checks on log size and
      // node count, because it changes both.
      EXPECT_EQ(db->insert(kVec, PayloadArg{}), 7u);
    }
    // Must be zero on both paths: a commit that throws has to leave the gate just as one that
    // returns.
    EXPECT_EQ(db->gate()->active(), 0u);
    // The database is destroyed before its directory entry is removed, so no open file is deleted
    // under it.
    db.reset();
    fs::remove_all(path("db" + std::to_string(n - 1)));
  }
}

TEST_F(DatabaseCommitTest, AppliesInOrderAndLogsOneTransaction) {
  auto db = fresh("db");
  // Numbers that a detour through double or a loose comparison would blur: UINT64_MAX has no exact
  // double, and the strict comparison below would show the change.
  const Json precise = {{"f", 0.1}, {"big", UINT64_MAX}, {"neg", -3}};
  auto ids = db->commit_tx(builder({ins({1, 1}, precise), ins_id(20), ins({2, 2}), link(7, 20, 0.25f, "a"),
                                    link(7, 20, 0.75f, "a"), tx::Delete{3}, tx::UpdateVector<float>{1, {9, 9}}}));
  // The first insert takes 7, the caller's 20 raises the next id to 21, and the third insert takes
  // 21. That leaves 22 as the next id.
  EXPECT_EQ(ids, (std::vector<NodeId>{7, 20, 21}));
  const auto& table = *db->store()->table;
  EXPECT_TRUE(json_strict_equal(*table.payloads().get(7), precise));
  EXPECT_FALSE(table.contains_node(3));
  EXPECT_EQ((*table.vector_of(1))[0], 9.0f);
  // Both links share source, target and label, so the second replaces the first and its weight of
  // 0.75 stays.
  ASSERT_EQ(table.out_edges(7)->size(), 1u);
  EXPECT_EQ(table.out_edges(7)->front().weight, 0.75f);
  EXPECT_EQ(table.next_id(), 22u);
  // The table must not be left in the deferred state once the commit has returned.
  EXPECT_FALSE(table.quiver_upkeep_deferred());

  const auto entries = log_entries(db->path() + ".wal");
  // Seven records plus TxBegin and TxCommit. The fixed indexes below depend on this order.
  ASSERT_EQ(entries.size(), 9u);
  ASSERT_EQ(entries.front().tag(), WalTag::TxBegin);
  ASSERT_EQ(entries.back().tag(), WalTag::TxCommit);
  EXPECT_EQ(entries.front().get_if<wal::TxBegin>()->tx_id, entries.back().get_if<wal::TxCommit>()->tx_id);
  // Index 0 is TxBegin. The automatic id is logged as a plain number, so replay does not have to
  // assign it again.
  EXPECT_EQ(entries[1].get_if<wal::Insert<float>>()->id, 7u);
  EXPECT_EQ(entries[1].get_if<wal::Insert<float>>()->payload, json_dump(precise));
  EXPECT_EQ(entries[4].get_if<wal::Link>()->metadata, "null");

  // The same state comes back from the log alone.
  db.reset();
  OpenOptions o;
  o.dim = 2;
  auto reopened = Database<float>::open(path("db"), o);
  EXPECT_EQ(reopened->get_edge(7, 20, "a")->weight, 0.75f);
  EXPECT_FALSE(reopened->contains_node(3));
  EXPECT_TRUE(reopened->contains_node(21));
}

TEST_F(DatabaseCommitTest, PayloadLimitIsInclusive) {
  auto db = fresh("db");
  // {"s":"..."} is 8 bytes around the string.
  Json exact = {{"s", std::string(kMaxPayloadBytes - 8, 'x')}};
  // Guards the arithmetic: six bytes before the string and two after it, so limit - 8 characters
  // give exactly the limit.
  ASSERT_EQ(json_dump(exact).size(), kMaxPayloadBytes);
  EXPECT_NO_THROW(db->commit_tx(builder({tx::UpdatePayload{1, exact}})));
  // One more character makes the text one byte longer than allowed, 8388609 against 8388608.
  Json over = {{"s", std::string(kMaxPayloadBytes - 7, 'x')}};
  // Taken after the accepted commit, so any growth from here on could only come from the refused
  // one.
  const uint64_t before = fs::file_size(db->path() + ".wal");
  try {
    db->commit_tx(builder({tx::UpdatePayload{2, over}}));
    // FAIL returns from the test instead of throwing, so the catch below does not see it.
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.message(), "Payload 过大 (Payload too large): 8388609 字节，上限 8388608 字节");
  }
  EXPECT_EQ(fs::file_size(db->path() + ".wal"), before);
  // Edge metadata is bounded the same way, with its own message.
  EXPECT_NO_THROW(db->commit_tx(builder({tx::Link{1, 2, "big", 1.0f, exact}})));
  // The accepted link made the log longer, so the refused one needs a new starting size.
  const uint64_t linked = fs::file_size(db->path() + ".wal");
  try {
    db->commit_tx(builder({tx::Link{1, 3, "big", 1.0f, over}}));
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.message(), std::string("无效输入 (Invalid input): ") + kEdgeMetadataTooLarge);
  }
  EXPECT_EQ(fs::file_size(db->path() + ".wal"), linked);
  EXPECT_FALSE(db->get_edge(1, 3, "big"));
}

TEST_F(DatabaseCommitTest, MemoryLimitAppliesToEveryNonEmptyBuffer) {
  auto db = fresh("db", /*memory_limit=*/1);
  try {
    // A delete asks for 0 nodes and 0 bytes and is still refused, so the limit is not reserved for
    // batches that grow the table.
    db->commit_tx(builder({tx::Delete{1}}));
    FAIL();
  } catch (const DatabaseError& e) {
    const auto* r = e.get_if<err::CapacityReservationRejected>();
    ASSERT_NE(r, nullptr) << e.message();
    EXPECT_EQ(r->requested_nodes, 0u);
    EXPECT_EQ(r->additional_bytes, 0u);
    EXPECT_EQ(r->memory_limit_bytes, 1u);
    // The estimate can be read after the refusal because the refused delete changed nothing.
    EXPECT_EQ(r->estimated_bytes, db->estimated_memory());
  }
  EXPECT_TRUE(db->contains_node(1));
  // An empty buffer passes under the same limit of 1 and returns no ids.
  EXPECT_TRUE(db->commit_tx(TxBuilder<float>()).empty());
}

TEST_F(DatabaseCommitTest, EntryRefusals) {
  auto db = fresh("db");
  {
    // Stands in for a call made from inside a hook. Its scope has to end before close(), which a
    // raised hook depth refuses as well.
    HookDepthRaiser in_hook;
    try {
      db->commit_tx(builder({ins()}));
      FAIL();
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.inner_message(), kHookReentryMessage);
    }
    EXPECT_EQ(db->gate()->active(), 0u);
  }
  db->close();
  try {
    // Even an empty buffer is refused on a closed database, so the closed check comes before any
    // shortcut for having nothing to do.
    db->commit_tx(TxBuilder<float>());
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DatabaseClosed);
  }
}

// Closes only the log writer, leaving the database itself open, so the refusal must come from the
// log step and not from the gate. Logging precedes applying, so the planned node 7 must not show
// up in the table.
TEST_F(DatabaseCommitTest, ClosedWriterRefusesAndChangesNothing) {
  auto db = fresh("db");
  {
    auto lock = lock_mutex_recover(db->wal()->mutex);
    db->wal()->writer.close();
  }
  try {
    db->commit_tx(builder({ins()}));
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::WalWriterClosed);
  }
  EXPECT_EQ(db->store()->table->next_id(), 7u);
  EXPECT_EQ(db->store()->table->node_count(), 3u);
}

// Once the records are in the log, a failure while applying cannot take them back. The commit
// therefore goes on with the remaining records, logs an error event and then throws, which means
// that an exception from commit_tx alone does not prove that nothing was logged.
TEST_F(DatabaseCommitTest, AnApplyFailureIsLoggedAndReportedNotSwallowed) {
  auto db = fresh("db");
  // A store whose node 1 lost its slot entry: a fault no write can cause,
  // which the dry run does not look for.
  {
    WriteGuard lock = write_lock_recover(db->store()->lock);
    auto& slots = const_cast<HashMap<NodeId, uint64_t>&>(db->store()->table->id_to_slot());
    // The vector update needs the slot and fails without it, while the payload update of the same
    // node still goes through.
    slots.erase(1);
  }
  log::install_capture_for_tests("zorvanedb::database::transaction=error");
  (void)log::take_captured_for_tests();
  try {
    db->commit_tx(builder({tx::UpdateVector<float>{1, {5, 5}}, tx::UpdatePayload{1, {{"after", true}}}}));
    FAIL() << "reported success";
  } catch (const DatabaseError& e) {
    // The caller gets the error of the failing record itself; the event carries the wider message.
    EXPECT_EQ(e.message(), "节点不存在 (Node not found): 1");
  }
  const auto events = log::take_captured_for_tests();
  ASSERT_EQ(events.size(), 1u);
  // Searching backwards from position 0 makes this a prefix test. The "#0" is the failing record's
  // position in the buffer, here the vector update.
  EXPECT_EQ(events[0].message.rfind("事务记录已写入 WAL 但应用失败 (Transaction record logged but not applied): #0: ", 0), 0u);
  // The records after the failing one were still applied; the log holds all.
  EXPECT_EQ(*db->store()->table->payloads().get(1), Json({{"after", true}}));
  // TxBegin, the two updates and TxCommit: the commit mark was written although applying failed.
  EXPECT_EQ(log_entries(db->path() + ".wal").size(), 4u);
  EXPECT_EQ(db->gate()->active(), 0u);
  EXPECT_FALSE(db->store()->table->quiver_upkeep_deferred());
}

TEST_F(DatabaseCommitTest, FiniteTestsByElementType) {
  const std::string dir = dir_.string();
  OpenOptions o;
  o.dim = 2;
  {
    auto db = Database<uint64_t>::open(dir + "/u", o);
    TxBuilder<uint64_t> b;
    // An integer element has no NaN or infinity, so even its largest value must be accepted.
    b.push_insert(std::vector<uint64_t>{UINT64_MAX, 0}, nullptr);
    EXPECT_EQ(db->commit_tx(std::move(b)), std::vector<NodeId>{1});
  }
  {
    auto db = Database<F16>::open(dir + "/h", o);
    TxBuilder<F16> b;
    b.push_insert(std::vector<F16>{F16{0x3C00}, F16{0x7E00}}, nullptr);  // 1.0, NaN
    try {
      db->commit_tx(std::move(b));
      // ADD_FAILURE lets the test carry on to the accepted batch below, where FAIL would return.
      ADD_FAILURE();
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidVector);
    }
    TxBuilder<F16> ok;
    // One below 0x7C00, the half-precision infinity, so a check that is too eager about large
    // exponents would refuse it.
    ok.push_insert(std::vector<F16>{F16{0x3C00}, F16{0x7BFF}}, nullptr);  // 1.0, the largest finite
    // Id 1 shows that the refused batch before it used up no id.
    EXPECT_EQ(db->commit_tx(std::move(ok)), std::vector<NodeId>{1});
  }
}

// A commit's inserts enter the payload cache only while it has room: a large
// batch neither evicts what readers use nor pays for evicting. Other writes
// still evict, and the commit's values are read back whole either way.
TEST_F(DatabaseCommitTest, CommitInsertsFillThePayloadCacheWithoutEvicting) {
  const Json payload = Json{{"k", "v"}, {"list", Json::array({1, 2})}};
  const uint64_t size = json_value_heap_bytes(payload);
  OpenOptions o;
  o.dim = 2;
  // Room for exactly three of these equal payloads.
  o.payload_cache_bytes = 3 * size;
  auto db = Database<float>::open(path("cache"), o);
  auto stats = [&] { return db->store()->table->payloads().stats(); };

  TxBuilder<float> batch;
  // Five inserts against room for three: the first three enter the cache, and the last two are
  // stored without entering it.
  for (int i = 0; i < 5; ++i) batch.push(ins(kVec, payload));
  const std::vector<NodeId> ids = db->commit_tx(std::move(batch));
  EXPECT_EQ(stats().cached_entries, 3u);
  EXPECT_EQ(stats().evictions, 0u);
  EXPECT_EQ(db->store()->table->payloads().cache_recency_order(), (std::vector<NodeId>{ids[0], ids[1], ids[2]}));

  db->insert(kVec, PayloadArg{payload});  // a single write evicts the oldest value
  EXPECT_EQ(stats().evictions, 1u);
  // One value went in and one went out, so the count stays at three.
  EXPECT_EQ(stats().cached_entries, 3u);
  // Includes the two values that never entered the cache during the commit and the one evicted
  // since; a cache miss must not change the result.
  for (NodeId id : ids) EXPECT_EQ(*db->store()->table->payloads().get(id), payload);
}

// The log bytes of a commit are those of its entries framed one by one (the
// path the commit took before link records were framed from the buffer):
// a mixed transaction with links of every shape, read back byte for byte.
TEST_F(DatabaseCommitTest, LogBytesAreTheEntriesFramedOneByOne) {
  auto db = fresh("db");
  const std::string wal = db->path() + ".wal";
  // Offset at which this transaction starts; everything from here to the end of the file is
  // compared.
  const uint64_t before = fs::file_size(wal);
  const Json payload = {{"name", "x"}, {"n", 0.1}};
  const Json meta = {{"since", 2020}, {"tags", {"a", "b"}}};
  Ops<float> ops = {ins({1, 1}, payload),
                    link(1, 2),
                    link(1, 2),
                    tx::Link{2, 7, "\xe5\x9b\xbe", -0.0f, meta},
                    tx::Link{7, 7, "", 2.5f, Json::array()},
                    tx::UpdatePayload{2, Json{{"v", 1}}},
                    tx::Link{3, 1, std::string(300, 'l'), 0.5f, Json("text")},
                    tx::UnlinkLabel{1, 2, "rel"},
                    tx::Unlink{2, 7},
                    tx::UpdateVector<float>{3, {4, 5}},
                    link(2, 3, 1.0f, "rel"),
                    tx::Delete{3}};
  // Passes a copy, because the expected bytes are built from the same list further down.
  db->commit_tx(builder(ops));

  std::ifstream in(wal, std::ios::binary);
  // The extra parentheses around the first argument keep the line from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps the 8-byte read at offset before + 8 inside the string.
  ASSERT_GT(bytes.size(), before + 24);
  // The transaction id is the one field not known ahead: read from the
  // TxBegin record (u32 length, u32 tag, u64 id).
  const uint64_t tx_id = load_le<uint64_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + before + 8);
  std::string want;
  wal_append_frame(want, WalEntry<float>(wal::TxBegin{tx_id}));
  for (const TxOp<float>& op : ops) {
    WalEntry<float> entry = std::visit(
        [](const auto& r) -> WalEntry<float> {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, tx::Insert<float>>) {
            // The id is fixed at 7 because the list has a single automatic insert and fresh()
            // leaves 7 as the next id.
            return wal::Insert<float>{7, r.vector, json_dump(r.payload)};
          } else if constexpr (std::is_same_v<R, tx::Link>) {
            return wal::Link{r.src, r.dst, r.label, r.weight, json_dump(r.metadata)};
          } else if constexpr (std::is_same_v<R, tx::UpdatePayload>) {
            return wal::UpdatePayload{r.id, json_dump(r.payload)};
          } else if constexpr (std::is_same_v<R, tx::UnlinkLabel>) {
            return wal::UnlinkLabel{r.src, r.dst, r.label};
          } else if constexpr (std::is_same_v<R, tx::Unlink>) {
            return wal::Unlink{r.src, r.dst};
          } else if constexpr (std::is_same_v<R, tx::UpdateVector<float>>) {
            return wal::UpdateVector<float>{r.id, r.vector};
          } else if constexpr (std::is_same_v<R, tx::Delete>) {
            return wal::Delete{r.id};
          } else {
            // Adding an InsertWithId to the list lands here and fails the test; the delete below
            // only satisfies the return type.
            ADD_FAILURE() << "record kind not in this transaction";
            return wal::Delete{0};
          }
        },
        op);
    wal_append_frame(want, entry);
  }
  wal_append_frame(want, WalEntry<float>(wal::TxCommit{tx_id}));
  // Running to the end of the file also catches extra trailing bytes. Comparing bytes catches a
  // lost sign on the -0.0f weight too, which as a float equals 0.0f.
  EXPECT_EQ(bytes.substr(before), want);
}

}  // namespace
}  // namespace zorvanedb
