#include "database/database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/half.hpp"
#include "common/log.hpp"
#include "database/hook_depth.hpp"
#include "storage/wal/wal_format.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::payload;

// Everything a reader can see of a database, in a comparable form.
struct Contents {
  std::map<NodeId, std::string> payloads;  // compact text
  std::map<NodeId, std::string> vectors;   // raw element bytes
  std::map<NodeId, std::vector<std::tuple<NodeId, std::string, float, std::string>>> edges;
  uint64_t next_id = 0;
  bool operator==(const Contents&) const = default;
};

template <typename T>
Contents contents_of(const Database<T>& db) {
  Contents c;
  ReadGuard lock = read_lock_recover(db.store()->lock);
  const MemTable<T>& t = *db.store()->table;
  for (NodeId id : t.sorted_node_ids()) {
    c.payloads[id] = json_dump(*t.payloads().get(id));
    auto v = *t.vector_of(id);
    c.vectors[id] = std::string(reinterpret_cast<const char*>(v.data()), v.size_bytes());
    if (const auto* list = t.out_edges(id)) {
      for (const EdgeRecord& e : *list) c.edges[id].emplace_back(e.target, e.label, e.weight, json_dump(e.metadata));
    }
  }
  c.next_id = t.next_id();
  return c;
}

template <typename T>
std::vector<T> vec(uint64_t seed);
template <>
std::vector<float> vec<float>(uint64_t seed) {
  return {static_cast<float>(seed) * 0.5f, -1.0f, 3.25f};
}
template <>
std::vector<F16> vec<F16>(uint64_t seed) {
  return {F16{float_to_half(static_cast<float>(seed))}, F16{float_to_half(-2.0f)}, F16{float_to_half(0.125f)}};
}
template <>
std::vector<uint64_t> vec<uint64_t>(uint64_t seed) {
  return {seed * 0x9E3779B97F4A7C15ull, UINT64_MAX, 0};
}

class DatabaseFlushTest : public test::TempDirTest {
 protected:
  template <typename T>
  std::unique_ptr<Database<T>> open(AccessMode mode = AccessMode::ReadWrite) {
    OpenOptions o;
    o.dim = 3;
    o.access_mode = mode;
    return Database<T>::open(path("db"), o);
  }

  // Nodes with free slots, payloads, edges with metadata, a self-loop.
  template <typename T>
  void fill(Database<T>& db) {
    for (NodeId id = 1; id <= 6; ++id) db.insert_with_id(id, vec<T>(id), payload({{"id", id}, {"s", "ü"}}));
    TxBuilder<T> b;
    b.push(tx::Delete{2});
    b.push(tx::Delete{4});
    b.push_insert(vec<T>(40), Json::array({1.5, nullptr, "x"}));
    b.push_link(1, 3, "a", 0.5f, {{"meta", {1, 2}}});
    b.push_link(1, 5, "b", 1.0f, nullptr);
    b.push_link(1, 3, "c", 2.0f, nullptr);
    b.push_link(5, 5, "self", 1.0f, nullptr);
    b.push(tx::UpdatePayload{6, "plain"});
    db.commit_tx(std::move(b));
  }
  std::string wal() const { return read_file(path("db") + ".wal"); }

  template <typename T>
  void round_trip() {
    Contents expected;
    {
      auto db = open<T>();
      fill(*db);
      expected = contents_of(*db);
      db->flush();
      EXPECT_EQ(wal(), wal_header());
      // More writes after the flush (appended to the vector file), kept in
      // the log only.
      db->insert_with_id(9, vec<T>(9), payload({}));
      db->upsert_edge(9, 1, "back", 1.0f, nullptr);
      expected = contents_of(*db);
    }
    {
      auto db = open<T>();  // replays the log onto the flushed files
      EXPECT_EQ(contents_of(*db), expected);
      db->close();
    }
    EXPECT_EQ(wal(), wal_header());
    auto reader = open<T>(AccessMode::ReadOnly);
    EXPECT_EQ(contents_of(*reader), expected);
  }
};

TEST_F(DatabaseFlushTest, RoundTripF32) { round_trip<float>(); }
TEST_F(DatabaseFlushTest, RoundTripF16) { round_trip<F16>(); }
TEST_F(DatabaseFlushTest, RoundTripU64) { round_trip<uint64_t>(); }

TEST_F(DatabaseFlushTest, FailedFlushLeavesTheLogWhole) {
  Contents expected;
  {
    auto db = open<float>();
    fill(*db);
    db->flush();  // generation 1
    db->insert_with_id(20, vec<float>(20), payload({}));
    expected = contents_of(*db);
    const std::string logged = wal();
    // The payload sidecar of generation 2 cannot be put in place.
    fs::create_directories(db->path() + ".pld.2/blocker");
    EXPECT_EQ(error_of([&] { db->flush(); }).kind(), ErrorKind::Io);
    EXPECT_EQ(wal(), logged);
    // A failed close keeps the handle open and usable.
    EXPECT_EQ(error_of([&] { db->close(); }).kind(), ErrorKind::Io);
    EXPECT_EQ(db->gate()->state(), GateState::Open);
    EXPECT_TRUE(db->holds_lock_file());
    db->insert_with_id(21, vec<float>(21), payload({}));
    expected = contents_of(*db);
  }
  fs::remove_all(path("db") + ".pld.2");
  auto db = open<float>();
  EXPECT_EQ(contents_of(*db), expected);
}

TEST_F(DatabaseFlushTest, CloseLifecycle) {
  auto db = open<float>();
  fill(*db);
  db->close();
  EXPECT_EQ(wal(), wal_header());
  EXPECT_EQ(db->gate()->state(), GateState::Closed);
  EXPECT_FALSE(db->holds_lock_file());
  EXPECT_NO_THROW(db->close());
  EXPECT_EQ(error_of([&] { db->insert(vec<float>(1), payload({})); }).message(), "数据库已关闭 (Database closed)");
  EXPECT_EQ(error_of([&] { db->compact(); }).kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(error_of([&] { db->flush(); }).kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(error_of([&] { db->publish_generation_manifest("g"); }).kind(), ErrorKind::DatabaseClosed);
  // Reads without the gate still answer from memory.
  EXPECT_TRUE(db->contains_node(1));
  EXPECT_TRUE(db->get_edge(1, 3, "a"));
  // The lock is free for another writer.
  auto other = open<float>();
  EXPECT_TRUE(other->contains_node(5));
}

TEST_F(DatabaseFlushTest, CloseWithoutChangesKeepsAPublishedGenerationValid) {
  {
    auto db = open<float>();
    fill(*db);
    db->publish_generation_manifest("v1");
    db->close();
  }
  {
    auto db = open<float>();  // opened and closed without a write
    db->close();
  }
  auto frozen = open<float>(AccessMode::Immutable);
  EXPECT_TRUE(frozen->contains_node(6));
}

// A clean handle whose files were checked when it opened (or written by its
// own flush) closes without writing; files whose sizes no longer match their
// marker are written again.
TEST_F(DatabaseFlushTest, CleanCloseRewritesOnlyFilesThatNoLongerMatch) {
  const std::string marker = path("db") + ".flush_ok";
  {
    auto db = open<float>();
    fill(*db);
    db->close();
  }
  const std::string first = read_file(marker);
  {
    auto db = open<float>();
    db->flush();  // checked at open: nothing to write
    EXPECT_EQ(read_file(marker), first);
    db->close();
  }
  EXPECT_EQ(read_file(marker), first);
  Contents expected;
  {
    auto db = open<float>();
    expected = contents_of(*db);
    // The vector file grows behind the handle's back.
    std::ofstream(path("db") + ".vec", std::ios::binary | std::ios::app).write("\0\0\0\0", 4);
    db->close();
  }
  const std::string second = read_file(marker);
  EXPECT_NE(second, first);  // a new generation
  {
    auto db = open<float>();
    EXPECT_EQ(contents_of(*db), expected);
    db->close();  // checked at open: nothing to write
  }
  EXPECT_EQ(read_file(marker), second);
}

TEST_F(DatabaseFlushTest, DestructionKeepsRecordsInTheLogWithoutRewritingFiles) {
  {
    auto db = open<float>();
    db->insert_with_id(1, vec<float>(1), payload({}));
    db->flush();
    db->insert_with_id(2, vec<float>(2), payload({}));
  }
  EXPECT_GT(wal().size(), kWalHeaderBytes);
  OpenOptions o;
  o.dim = 3;
  o.access_mode = AccessMode::ReadOnly;
  EXPECT_EQ(error_of([&] { Database<float>::open(path("db"), o); }).kind(), ErrorKind::RecoveryRequired);
  auto db = open<float>();
  EXPECT_TRUE(db->contains_node(2));
}

TEST_F(DatabaseFlushTest, CompactFlushesAndEmptiesTheLog) {
  auto db = open<float>();
  log::install_capture_for_tests("zorvanedb::database=info");
  (void)log::take_captured_for_tests();
  db->compact();  // an empty database
  db->compact();
  fill(*db);
  db->compact();
  EXPECT_EQ(wal(), wal_header());
  std::vector<std::string> messages;
  for (const auto& ev : log::take_captured_for_tests()) messages.push_back(ev.message);
  const std::string started = "手动压实开始 (Manual compaction started): " + db->path();
  const std::string completed = "手动压实完成 (Manual compaction completed): " + db->path();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), started), 3);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), completed), 3);
  const Contents expected = contents_of(*db);
  db.reset();
  EXPECT_EQ(contents_of(*open<float>()), expected);
}

TEST_F(DatabaseFlushTest, FailedLogResetKeepsTheNewFilesAndClosesTheWriter) {
  auto db = open<float>();
  fill(*db);
  // The fresh log can be prepared but not moved over the old one: a
  // directory now stands at the log's name.
  {
    auto lock = lock_mutex_recover(db->wal()->mutex);
    db->wal()->writer.close();
  }
  fs::remove(path("db") + ".wal");
  fs::create_directories(path("db") + ".wal/x");
  EXPECT_EQ(error_of([&] { db->flush(); }).kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::exists(path("db") + ".flush_ok"));
  EXPECT_EQ(error_of([&] { db->insert(vec<float>(1), payload({})); }).kind(), ErrorKind::WalWriterClosed);
  // Once the log's place is free again, the next flush revives the writer.
  fs::remove_all(path("db") + ".wal");
  db->flush();
  EXPECT_NO_THROW(db->insert(vec<float>(1), payload({})));
}

}  // namespace
}  // namespace zorvanedb
