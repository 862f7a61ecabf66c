// The vector index across flush and open of a Database: the saved pair, the
// load under each policy, u64 stores, log replay onto a loaded index, and
// which flushes save an index that changed without the data.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "quiver_test_util.hpp"
#include "storage/files/sidecar_meta.hpp"
#include "vector_index_test_util.hpp"

namespace zorvanedb {
namespace {

using test::seeded_vector;

constexpr const char* kRejected =
    "QuIVer sidecar 元数据缺失或不匹配，已拒绝 (QuIVer sidecar metadata missing or mismatched, rejected)";

std::string generation_invalid(const std::string& message) {
  return DatabaseError(err::ImmutableGenerationInvalid{message}).message();
}

class DatabaseQuiverFilesTest : public test::QuiverDatabaseTest<float> {
 protected:
  void SetUp() override {
    QuiverDatabaseTest::SetUp();
    auto db = open_db();
    insert_range(*db, 1, 60);
    build_index(*db);
    db->flush_through_gate();
    saved_ = with_index(*db, [](const auto& q) { return *q; });
    db->close();
  }

  std::string db_path() const { return path("db"); }
  bool exists(const char* suffix) const { return std::filesystem::exists(db_path() + suffix); }

  std::unique_ptr<Database<float>> reopen(AccessMode mode = AccessMode::ReadWrite,
                                          MissingIndexPolicy policy = MissingIndexPolicy::Fallback) {
    OpenOptions o;
    o.access_mode = mode;
    o.missing_index_policy = policy;
    return open_db(o);
  }

  std::string open_error(MissingIndexPolicy policy) {
    try {
      (void)reopen(AccessMode::ReadWrite, policy);
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ImmutableGenerationInvalid);
      return e.message();
    }
    return "";
  }

  QuiverIndex saved_{1, QuiverBuildParams{}};
};

TEST_F(DatabaseQuiverFilesTest, AFlushSavesThePairAndAnOpenLoadsIt) {
  ASSERT_TRUE(exists(".quiver"));
  ASSERT_TRUE(exists(".quiver.meta"));
  EXPECT_FALSE(exists(".quiver.tmp"));
  auto db = reopen(AccessMode::ReadWrite, MissingIndexPolicy::Error);
  with_index(*db, [&](const std::optional<QuiverIndex>& q) {
    EXPECT_EQ(q->size(), 60u);
    EXPECT_EQ(q->layer0, saved_.layer0);
    EXPECT_EQ(q->external_ids, saved_.external_ids);
    EXPECT_EQ(q->codes.sign_plane(), saved_.codes.sign_plane());
    return 0;
  });
}

TEST_F(DatabaseQuiverFilesTest, AMismatchIsRejectedAndDeletedOnlyByAWriter) {
  write_quiver_sidecar_meta(db_path(), measure_quiver_sidecar_meta(db_path(), 61, kDim));
  log::install_capture_for_tests("warn");
  {
    auto reader = reopen(AccessMode::ReadOnly);
    EXPECT_FALSE(has_index(*reader));
  }
  EXPECT_TRUE(exists(".quiver"));
  EXPECT_TRUE(exists(".quiver.meta"));
  EXPECT_EQ(open_error(MissingIndexPolicy::Error), generation_invalid("QuIVer sidecar 元数据不匹配"));
  const auto events = log::take_captured_for_tests();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, kRejected);
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"repair", "false"}}));
  EXPECT_EQ(events[1].fields, (std::vector<std::pair<std::string, std::string>>{{"repair", "true"}}));
  EXPECT_FALSE(exists(".quiver"));
  EXPECT_FALSE(exists(".quiver.meta"));
  EXPECT_EQ(open_error(MissingIndexPolicy::Error), generation_invalid("QuIVer sidecar 缺失"));
  EXPECT_EQ(open_error(MissingIndexPolicy::Fallback), "");
}

TEST_F(DatabaseQuiverFilesTest, AFileThatMatchesButDoesNotLoadIsDamaged) {
  // Layer 0 of node 0 names a node past the end; the record is made to match.
  std::string bytes = read_file(db_path() + ".quiver");
  const size_t row0 = 52 + 16 * 60 * 1;
  store_le<uint32_t>(reinterpret_cast<uint8_t*>(&bytes[row0]), 1);
  store_le<uint32_t>(reinterpret_cast<uint8_t*>(&bytes[row0 + 4]), 60);
  write_file("db.quiver", bytes);
  write_quiver_sidecar_meta(db_path(), measure_quiver_sidecar_meta(db_path(), 60, kDim));
  log::install_capture_for_tests("warn");
  EXPECT_EQ(open_error(MissingIndexPolicy::Error), generation_invalid("QuIVer sidecar 损坏: QuIVer Layer0 邻居越界"));
  const auto events = log::take_captured_for_tests();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "QuIVer 索引加载失败 (QuIVer index load failed)（将在首次查询时自动重建）: QuIVer Layer0 邻居越界");
  // The writer deleted the index and kept its record.
  EXPECT_FALSE(exists(".quiver"));
  EXPECT_TRUE(exists(".quiver.meta"));
}

TEST_F(DatabaseQuiverFilesTest, LoggedWritesReplayOntoTheLoadedIndex) {
  {
    auto db = reopen();
    insert_range(*db, 61, 63);
    db->delete_node(4);
    db->update_vector(9, seeded_vector(kDim, 900));
    // Dropped without close: the writes are only in the log.
  }
  auto db = reopen();
  with_index(*db, [](const std::optional<QuiverIndex>& q) {
    if (!q) {
      ADD_FAILURE() << "no index after the replay";
      return 0;
    }
    EXPECT_EQ(q->size(), 64u);      // 60 + 3 inserts + the replaced vector
    EXPECT_EQ(q->dirty_count, 5u);  // 3 inserts, 1 delete, 1 replaced entry
    EXPECT_TRUE(q->is_deleted(3));
    EXPECT_EQ(q->index_of(63), 62u);
    EXPECT_EQ(q->index_of(9), 63u);
    return 0;
  });
  // The next flush saves what the replay made.
  db->flush_through_gate();
  db->close();
  auto again = reopen(AccessMode::ReadWrite, MissingIndexPolicy::Error);
  EXPECT_EQ(with_index(*again, [](const auto& q) { return q->dirty_count; }), 5u);
}

// The pair SetUp saved belongs to generation 1. Delete a node and insert
// another in its slot with a payload of the same size, flush: the main and
// vector files keep their sizes and the live count stays 60, so the old
// pair, put back, passes every check but the generation binding.
TEST_F(DatabaseQuiverFilesTest, APairOfAnEarlierGenerationIsRejected) {
  const std::string old_index = read_file(db_path() + ".quiver");
  const std::string old_meta = read_file(db_path() + ".quiver.meta");
  {
    auto db = reopen();
    db->delete_node(7);
    db->insert_with_id(61, vec(61), PayloadArg{Json{{"i", 9}}});
    build_index(*db);
    db->flush_through_gate();
    db->close();
  }
  const QuiverSidecarMeta old = *decode_quiver_sidecar_meta(
      {reinterpret_cast<const uint8_t*>(old_meta.data()), old_meta.size()});
  const QuiverSidecarMeta now = measure_quiver_sidecar_meta(db_path(), 60, kDim);
  ASSERT_EQ(old.main_size, now.main_size);
  ASSERT_EQ(old.vec_size, now.vec_size);
  ASSERT_NE(old.marker_crc32, now.marker_crc32);
  auto put_back_old_pair = [&](const std::string& meta) {
    write_file("db.quiver", old_index);
    write_file("db.quiver.meta", meta);
  };

  log::install_capture_for_tests("warn");
  for (const MissingIndexPolicy policy : {MissingIndexPolicy::Fallback, MissingIndexPolicy::BuildInMemory}) {
    put_back_old_pair(old_meta);
    (void)log::take_captured_for_tests();
    auto db = reopen(AccessMode::ReadWrite, policy);
    EXPECT_FALSE(has_index(*db));
    const auto events = log::take_captured_for_tests();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, kRejected);
  }
  put_back_old_pair(old_meta);
  EXPECT_EQ(open_error(MissingIndexPolicy::Error), generation_invalid("QuIVer sidecar 元数据不匹配"));

  // The same pair under a version-1 record loads as before: stale, it maps
  // node 7 and knows nothing of node 61.
  QuiverSidecarMeta v1 = old;
  v1.marker_crc32.reset();
  const auto bytes = encode_quiver_sidecar_meta(v1);
  put_back_old_pair(std::string(bytes.begin(), bytes.end()));
  auto db = reopen(AccessMode::ReadWrite, MissingIndexPolicy::Error);
  with_index(*db, [](const std::optional<QuiverIndex>& q) {
    EXPECT_TRUE(q.has_value() && q->index_of(7).has_value() && !q->index_of(61).has_value());
    return 0;
  });
}

TEST_F(DatabaseQuiverFilesTest, OnlyAnExplicitFlushSavesAnIndexChangedWithoutData) {
  const std::string before = read_file(db_path() + ".quiver");
  {
    auto db = reopen();
    {
      WriteGuard lock = write_lock_recover(db->store()->lock);
      db->store()->table->discard_quiver_index();
    }
    db->close();  // nothing changed in the data: the files stay
  }
  EXPECT_EQ(read_file(db_path() + ".quiver"), before);
  auto db = reopen();
  {
    WriteGuard lock = write_lock_recover(db->store()->lock);
    db->store()->table->discard_quiver_index();
  }
  const std::string main_before = read_file(db_path());
  db->flush_through_gate();
  EXPECT_FALSE(exists(".quiver"));
  EXPECT_FALSE(exists(".quiver.meta"));
  EXPECT_EQ(read_file(db_path()), main_before);  // no new generation
  build_index(*db);
  db->compact();
  EXPECT_TRUE(exists(".quiver"));
  db->close();
  EXPECT_TRUE(has_index(*reopen(AccessMode::ReadWrite, MissingIndexPolicy::Error)));
}

// At dimension 2 most codes are equal and the reachability repairs never
// settle: each run relinks the graph another way. A flush that changes
// nothing in the index (a property index created, a reopen) must save the
// index as it is, not repair it again; a flush after a vector write still
// repairs and saves the node it added.
using DatabaseQuiverFlushTest = test::TempDirTest;

TEST_F(DatabaseQuiverFlushTest, AFlushThatLeavesTheIndexAloneSavesItUnchanged) {
  const std::string db_path = path("db");
  OpenOptions o;
  o.dim = 2;
  o.sync_mode = SyncMode::Off;
  auto vec2 = [](uint64_t id) { return seeded_vector(2, id); };
  constexpr uint64_t n = 10000;
  std::string built;
  {
    auto db = Database<float>::open(db_path, o);
    for (NodeId id = 1; id <= n; ++id) db->insert_with_id(id, vec2(id), PayloadArg{Json{{"i", id}}});
    test::install_quiver_index(*db);  // as the first search builds it
    db->flush_through_gate();
    built = read_file(db_path + ".quiver");
    for (const char* field : {"a", "b"}) {
      db->create_index(field);
      db->flush_through_gate();
      EXPECT_EQ(read_file(db_path + ".quiver"), built) << "after the flush of index " << field;
    }
    db->close();
  }
  auto db = Database<float>::open(db_path, o);
  db->create_index("c");
  db->flush_through_gate();
  EXPECT_EQ(read_file(db_path + ".quiver"), built) << "after a reopen";

  db->insert_with_id(n + 1, vec2(n + 1), PayloadArg{});
  db->flush_through_gate();
  EXPECT_NE(read_file(db_path + ".quiver"), built);
  db->close();
  auto again = Database<float>::open(db_path, o);
  ReadGuard lock = read_lock_recover(again->store()->lock);
  const auto& index = again->store()->table->quiver_index();
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->index_of(n + 1).has_value());
  EXPECT_TRUE(index->unreachable_live_nodes().empty());
}

using DatabaseQuiverU64Test = test::TempDirTest;

// A u64 store drops a sidecar that matches, whatever the policy.
TEST_F(DatabaseQuiverU64Test, AU64StoreDropsAMatchingIndex) {
  const std::string db_path = path("db");
  OpenOptions o;
  o.dim = 4;
  {
    auto db = Database<uint64_t>::open(db_path, o);
    for (NodeId id = 1; id <= 10; ++id) db->insert_with_id(id, std::vector<uint64_t>{id, 0, id * 3, 1}, PayloadArg{});
    db->close();
  }
  // A valid pair for those files, made by hand.
  {
    QuiverIndex q(4, QuiverBuildParams{});
    for (uint64_t id = 1; id <= 10; ++id) {
      uint64_t seed = id;
      q.insert(std::vector<float>{float(id), 0, float(id * 3), 1}, id, id - 1, seed);
    }
    ASSERT_FALSE(q.save(db_path + ".quiver"));
    write_quiver_sidecar_meta(db_path, measure_quiver_sidecar_meta(db_path, 10, 4));
  }
  o.missing_index_policy = MissingIndexPolicy::Error;
  auto db = Database<uint64_t>::open(db_path, o);
  {
    ReadGuard lock = read_lock_recover(db->store()->lock);
    EXPECT_FALSE(db->store()->table->quiver_index().has_value());
  }
  db->flush_through_gate();
  EXPECT_FALSE(std::filesystem::exists(db_path + ".quiver"));
  EXPECT_FALSE(std::filesystem::exists(db_path + ".quiver.meta"));
  db->close();
}

}  // namespace
}  // namespace zorvanedb
