/*
 * Tests writes that stand alone rather than in a batch: inserts, edge upserts and the shared
 * write_one path, where a check runs on the table, an entry is logged and the change is then
 * applied. Refusals are the main subject, with the order in which they are raised and the proof
 * that they leave the log size, the next id and the gate untouched. The memory tests pin the
 * pre-check to the byte and the warning to its threshold. Log sizes are read just before the
 * refused calls, because accepted writes make the log grow.
 */
#include "database/writes/single_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "database/hook_depth.hpp"
#include "storage/wal/wal_format.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;
using Db = Database<float>;
using test::error_of;
using test::kVec;
using test::payload;

class DatabaseWriteTest : public test::DatabaseTest {};

// A caller's id moves the next id only upwards: 10 makes it 11, while 5 leaves it at 12.
TEST_F(DatabaseWriteTest, InsertTakesTheNextIdAndInsertWithIdRaisesIt) {
  EXPECT_EQ(db_->insert(kVec, payload({{"a", 1}})), 1u);
  db_->insert_with_id(10, kVec, payload({{"b", 2}}));
  EXPECT_EQ(db_->insert(kVec, payload(nullptr)), 11u);
  db_->insert_with_id(5, kVec, payload({}));
  EXPECT_EQ(db_->insert(kVec, payload({})), 12u);
  EXPECT_EQ(*db_->store()->table->payloads().get(10), Json({{"b", 2}}));
}

TEST_F(DatabaseWriteTest, RefusedInsertsLogNothingAndConsumeNoId) {
  db_->insert_with_id(3, kVec, payload({}));
  // Taken after node 3 is stored, so the refused writes alone are measured.
  const uint64_t logged = wal_size();
  // Holds the write as a callable so that it runs only inside error_of, which catches what it
  // throws.
  struct Case {
    std::function<void()> write;
    std::string message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {[&] { db_->insert_with_id(0, kVec, payload({})); }, "无效输入 (Invalid input): 节点 ID 0 为内部保留值"},
      {[&] { db_->insert_with_id(3, kVec, payload({})); }, "节点已存在 (Node already exists): 3"},
      {[&] { db_->insert_with_id(4, std::vector<float>{1}, payload({})); },
       "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1"},
      {[&] { db_->insert(std::vector<float>{nan, 1}, payload({})); },
       std::string("非法向量 (Invalid vector): ") + kVectorNotFinite},
      {[&] { db_->insert_with_id(UINT64_MAX, kVec, payload({})); }, "无效输入 (Invalid input): 节点 ID 空间已耗尽"},
      {[&] { db_->insert(kVec, payload({{"s", "\xff"}})); }, std::string("无效输入 (Invalid input): ") + kTextNotUtf8},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.write).message(), c.message);
  EXPECT_EQ(wal_size(), logged);
  // Node 3 left the next id at 4. Getting 4 here shows that neither the failed insert of id 4 nor
  // the one of UINT64_MAX moved it.
  EXPECT_EQ(db_->insert(kVec, payload({})), 4u);
  EXPECT_EQ(db_->gate()->active(), 0u);
}

TEST_F(DatabaseWriteTest, PayloadSizeLimitIsInclusive) {
  Json exact = {{"s", std::string(kMaxPayloadBytes - 8, 'x')}};
  EXPECT_NO_THROW(db_->insert_with_id(1, kVec, payload(exact)));
  const uint64_t logged = wal_size();
  // Eight bytes of JSON around limit - 7 characters come to limit + 1.
  Json over = {{"s", std::string(kMaxPayloadBytes - 7, 'x')}};
  const DatabaseError e = error_of([&] { db_->insert_with_id(2, kVec, payload(over)); });
  const auto* p = e.get_if<err::PayloadTooLarge>();
  ASSERT_NE(p, nullptr) << e.message();
  EXPECT_EQ(p->size, kMaxPayloadBytes + 1);
  EXPECT_EQ(p->limit, kMaxPayloadBytes);
  EXPECT_EQ(wal_size(), logged);
}

TEST_F(DatabaseWriteTest, NestingRefusalComesAfterReadOnlyGateAndHook) {
  const std::string too_deep = std::string("无效输入 (Invalid input): ") + kJsonTooDeepMessage;
  // The value is plain null, so the refusal rests on the flag alone; the case below reaches the
  // same message with a value that really is nested.
  EXPECT_EQ(error_of([&] { db_->insert(kVec, payload(nullptr, true)); }).message(), too_deep);
  Json deep = Json::array();
  for (int i = 0; i < 129; ++i) deep = Json::array({deep});
  EXPECT_EQ(error_of([&] { db_->insert(kVec, payload(deep)); }).message(), too_deep);
  {
    HookDepthRaiser in_hook;
    // The payload is refusable as well, but the hook refusal comes first. The same holds below for
    // the closed database.
    EXPECT_EQ(error_of([&] { db_->insert(kVec, payload(nullptr, true)); }).inner_message(), kHookReentryMessage);
  }
  EXPECT_EQ(wal_size(), kWalHeaderBytes);
  db_->close();
  EXPECT_EQ(error_of([&] { db_->insert(kVec, payload(nullptr, true)); }).kind(), ErrorKind::DatabaseClosed);
}

TEST_F(DatabaseWriteTest, MemoryPreCheckBoundary) {
  db_->insert_with_id(1, kVec, payload({}));
  const Json p = {{"k", "v"}};
  // The text {"k":"v"} is 9 bytes and the two floats take 8, so an insert counts 17 bytes plus the
  // fixed overhead.
  const uint64_t added = json_dump(p).size() + 2 * 4 + kInsertOverheadBytes;
  const uint64_t estimate = db_->estimated_memory();
  // One byte short of what the insert needs. The limit is inclusive, so estimate + added is
  // accepted further down.
  db_->set_memory_limit(estimate + added - 1);
  const DatabaseError e = error_of([&] { db_->insert(kVec, payload(p)); });
  const auto* r = e.get_if<err::CapacityReservationRejected>();
  ASSERT_NE(r, nullptr) << e.message();
  EXPECT_EQ(r->requested_nodes, 1u);
  EXPECT_EQ(r->additional_bytes, added);
  EXPECT_EQ(r->estimated_bytes, estimate);
  EXPECT_EQ(r->memory_limit_bytes, estimate + added - 1);
  db_->set_memory_limit(estimate + added);
  // Id 2 shows that the refused insert did not use up an id.
  EXPECT_EQ(db_->insert(kVec, payload(p)), 2u);
  EXPECT_EQ(db_->query_memory_limit_bytes(), 0u);  // the query budget stays as opened
}

TEST_F(DatabaseWriteTest, MemoryWarningOnlyAboveTheLimit) {
  db_->insert_with_id(1, kVec, payload({}));
  const uint64_t estimate = db_->estimated_memory();
  log::install_capture_for_tests("zorvanedb::database=warn");
  (void)log::take_captured_for_tests();
  // A limit of 0 means no limit, and an estimate equal to the limit is still within it, so neither
  // call may warn.
  Db::warn_memory_limit(*db_->store(), 0);
  Db::warn_memory_limit(*db_->store(), estimate);
  EXPECT_TRUE(log::take_captured_for_tests().empty());
  Db::warn_memory_limit(*db_->store(), estimate - 1);
  const auto events = log::take_captured_for_tests();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  // The shift cuts both figures down to whole mebibytes, so they can look equal: an estimate below
  // 1 MiB prints as 0MB > 0MB.
  EXPECT_EQ(events[0].message,
            "内存压力超过预算，已释放冷 mmap 页且后续新增负载将被拒绝；不会自动全量重写 (Memory budget exceeded; cold "
            "mmap pages were released and subsequent growth will be rejected; automatic full rewrite is disabled): " +
                std::to_string(estimate >> 20) + "MB > " + std::to_string((estimate - 1) >> 20) + "MB");
  EXPECT_TRUE(events[0].fields.empty());
}

TEST_F(DatabaseWriteTest, WritesFromInsideAHookAreRefusedWithoutTrace) {
  db_->insert_with_id(1, kVec, payload({}));
  db_->insert_with_id(2, kVec, payload({}));
  const uint64_t logged = wal_size();
  // Stays raised to the end of the test, so the closing checks must use calls that a hook may
  // make.
  HookDepthRaiser in_hook;
  const std::vector<std::function<void()>> writes = {
      [&] { db_->insert(kVec, payload({})); },
      [&] { db_->insert_with_id(3, kVec, payload({})); },
      [&] { db_->upsert_edge(1, 2, "x", 1.0f, nullptr); },
      [&] { db_->flush(); },
      [&] { db_->compact(); },
      [&] { db_->close(); },
  };
  for (const auto& w : writes) {
    const DatabaseError e = error_of(w);
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.inner_message(), kHookReentryMessage);
    EXPECT_EQ(db_->gate()->active(), 0u);
  }
  EXPECT_EQ(wal_size(), logged);
  // Neither flush nor compact got far enough to create the database file.
  EXPECT_FALSE(fs::exists(db_->path()));
  // The refused close must not have started to shut the gate.
  EXPECT_EQ(db_->gate()->state(), GateState::Open);
}

// An edge is identified by source, target and label. Writing "x" again changes its weight and
// metadata but keeps it ahead of "y", and adds no third edge.
TEST_F(DatabaseWriteTest, UpsertEdgeReplacesInPlace) {
  db_->insert_with_id(1, kVec, payload({}));
  db_->insert_with_id(2, kVec, payload({}));
  db_->upsert_edge(1, 2, "x", 1.0f, nullptr);
  db_->upsert_edge(1, 2, "y", 2.0f, nullptr);
  db_->upsert_edge(1, 2, "x", 3.0f, {{"m", 1}});
  const auto* edges = db_->store()->table->out_edges(1);
  ASSERT_EQ(edges->size(), 2u);
  EXPECT_EQ((*edges)[0].label, "x");
  EXPECT_EQ((*edges)[0].weight, 3.0f);
  EXPECT_EQ((*edges)[0].metadata, Json({{"m", 1}}));
  EXPECT_EQ(error_of([&] { db_->upsert_edge(1, 9, "x", 1.0f, nullptr); }).message(), "节点不存在 (Node not found): 9");
  // Point reads: labels match byte for byte.
  EXPECT_TRUE(db_->get_edge(1, 2, "y"));
  EXPECT_FALSE(db_->get_edge(1, 2, "Y"));
  // Edges have a direction, so the pair in reverse order finds nothing.
  EXPECT_FALSE(db_->get_edge(2, 1, "x"));
  EXPECT_FALSE(db_->contains_node(0));
}

TEST_F(DatabaseWriteTest, WriteOneServesOtherSingleWrites) {
  db_->insert_with_id(1, kVec, payload({}));
  // A delete built on the shared steps, as the Python layer builds its own.
  auto erase = [&](NodeId id) {
    // A delete has no payload, hence the null pointer, and its entry callback ignores the text it
    // is given.
    SingleWriteSpec spec{"delete", nullptr, std::nullopt, false};
    // The first callback sees a const table and may refuse by throwing. Since that happens before
    // logging, deleting the missing node 7 leaves the log size unchanged.
    db_->write_one(
        spec,
        [&](const MemTable<float>& s) {
          if (!s.contains_node(id)) throw DatabaseError(err::NodeNotFound{id});
        },
        [&](std::string) { return WalEntry<float>(wal::Delete{id}); },
        [&](MemTable<float>& s) { s.delete_node(id); });
  };
  const uint64_t before = wal_size();
  EXPECT_EQ(error_of([&] { erase(7); }).message(), "节点不存在 (Node not found): 7");
  EXPECT_EQ(wal_size(), before);
  erase(1);
  EXPECT_FALSE(db_->contains_node(1));
  EXPECT_GT(wal_size(), before);

  // A payload update whose memory pre-check counts the text and 128 bytes.
  db_->insert_with_id(2, kVec, payload({}));
  // The spec keeps a pointer to this object and the apply callback reads it, so it must outlive
  // the write_one call.
  PayloadArg p = payload({{"new", true}});
  // Set after node 2 is stored, because so low a limit would refuse that insert too.
  db_->set_memory_limit(1);
  SingleWriteSpec spec{"update_payload", &p, uint64_t{128}, false};
  const DatabaseError e = error_of([&] {
    db_->write_one(
        spec, [](const MemTable<float>&) {}, [](std::string text) { return WalEntry<float>(wal::UpdatePayload{2, text}); },
        [&](MemTable<float>& s) { s.update_payload(2, p.value); });
  });
  ASSERT_NE(e.get_if<err::CapacityReservationRejected>(), nullptr) << e.message();
  // The text {"new":true} is 12 bytes, so 140 bytes are reported.
  EXPECT_EQ(e.get_if<err::CapacityReservationRejected>()->additional_bytes, json_dump(p.value).size() + 128);

  // The read-only refusal names the operation it refused.
  db_->close();
  OpenOptions o;
  o.dim = 2;
  o.access_mode = AccessMode::ReadOnly;
  auto reader = Db::open(db_->path(), o);
  // The name comes from this spec and not from the entry: the callback would build a delete, yet
  // the message says link.
  SingleWriteSpec link_spec{"link", nullptr, std::nullopt, false};
  const DatabaseError ro = error_of([&] {
    reader->write_one(
        link_spec, [](const MemTable<float>&) {}, [](std::string) { return WalEntry<float>(wal::Delete{1}); },
        [](MemTable<float>&) {});
  });
  EXPECT_EQ(ro.message(), "只读数据库不允许执行操作 (Read-only database operation denied): link");
}

TEST_F(DatabaseWriteTest, ElementWidthsInThePreCheck) {
  // Opens a separate database for each element type, named by width so the files do not collide,
  // and makes the 1-byte limit refuse the insert so that the counted size can be read from the
  // error.
  auto check = [&]<typename T>(std::vector<T> v, uint64_t width) {
    OpenOptions o;
    o.dim = 2;
    auto db = Database<T>::open(path(std::string("w") + std::to_string(width)), o);
    db->set_memory_limit(1);
    const DatabaseError e = error_of([&] { db->insert(v, payload(nullptr)); });
    // Returns only from the lambda, so a failure for one type does not stop the checks of the
    // others.
    ASSERT_NE(e.get_if<err::CapacityReservationRejected>(), nullptr);
    // Four bytes for the text "null", two elements, and 256: 264 for F16, 268 for float and 276
    // for uint64_t.
    EXPECT_EQ(e.get_if<err::CapacityReservationRejected>()->additional_bytes, 4 + 2 * width + 256);
  };
  check(std::vector<F16>{F16{}, F16{}}, 2);
  check(std::vector<float>{0, 0}, 4);
  check(std::vector<uint64_t>{0, 0}, 8);
}

}  // namespace
}  // namespace zorvanedb
