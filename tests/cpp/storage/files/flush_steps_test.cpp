// What a flush writes, in which order, and what it leaves alone.
#include "storage/files/flush.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "storage/files/flush_marker.hpp"
#include "storage/files/graph_blocks.hpp"
#include "storage/files/load.hpp"
#include "storage/files/payload_sidecar.hpp"
#include "storage/files/sidecar_meta.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::snapshot_of;

// Fixture whose helpers look at the files a flush leaves in the test directory rather than at the
// store in memory: marker() and names() read the disk anew on each call, and load() opens the
// result as a separate store to compare with the one flushed.
class FlushTest : public test::TempDirTest {
 protected:
  std::string db() const { return path("db.zdb"); }

  std::unique_ptr<MemTable<float>> load() { return load_main_file<float>(db(), LoadOptions{}); }

  // Parsed from disk at the moment of the call, so it can be used inside the log reset callbacks
  // to tell whether the new marker is in place yet.
  FlushMarker marker() const {
    const std::string bytes = read_file(flush_marker_path(db()));
    return parse_flush_marker({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) out.insert(entry.path().filename().string());
    return out;
  }

  // Tells an append from a replacement: a file extended in place keeps its inode, one renamed over
  // the old path brings another. If stat fails, the expectation is recorded and the zeroed st
  // gives 0.
  static ino_t inode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }

  // Takes the captured events out of the log, so a call sees what was logged since the last one.
  // Events of other levels are taken and dropped too; ask once per step.
  static std::vector<std::string> messages(log::Level level) {
    std::vector<std::string> out;
    for (const auto& e : log::take_captured_for_tests()) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }
};

std::unique_ptr<MemTable<float>> sample_store() {
  auto s = std::make_unique<MemTable<float>>(4);
  test::fill_sample(*s);
  return s;
}

TEST_F(FlushTest, GenerationsAppendInPlaceAndRewriteAfterABaseWrite) {
  log::install_capture_for_tests("zorvanedb::storage::vec_pool=debug");
  MemTable<float> store(4);
  test::fill_sample(store);

  // First flush: no mapping, so the vector file is written whole; generation 1.
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  EXPECT_EQ(marker().generation, 1u);
  EXPECT_EQ(names(), (std::set<std::string>{"db.zdb", "db.zdb.vec", "db.zdb.pld.1", "db.zdb.flush_ok", "db.zdb.gidx"}));
  EXPECT_EQ(messages(log::Level::Debug),
            std::vector<std::string>{"[VecPool] 全量重写：7 个向量 ([VecPool] full rewrite: 7 vectors)"});

  // Node 30 takes slot 2, freed before that flush and so part of the mapped
  // base: the file is written whole again.
  const ino_t first_vec = inode(db() + ".vec");
  // Node 30 fills the freed slot and node 31 adds one at the end, so two inserts raise the count
  // from 7 to 8.
  store.insert_node(30, test::vector_for<float>(4, 30), Json());
  store.insert_node(31, test::vector_for<float>(4, 31), Json());
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  EXPECT_EQ(marker().generation, 2u);
  EXPECT_NE(inode(db() + ".vec"), first_vec);
  EXPECT_EQ(messages(log::Level::Debug),
            std::vector<std::string>{"[VecPool] 全量重写：8 个向量 ([VecPool] full rewrite: 8 vectors)"});

  // Inserts only: appended to the same file, whose first bytes stay.
  const ino_t second_vec = inode(db() + ".vec");
  // Taken before the append: 8 vectors of 4 floats, 128 bytes, that must reappear as the prefix of
  // the longer file.
  const std::string second_bytes = read_file(db() + ".vec");
  store.insert_node(40, test::vector_for<float>(4, 40), Json());
  store.insert_node(41, test::vector_for<float>(4, 41), Json());
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  EXPECT_EQ(messages(log::Level::Debug),
            std::vector<std::string>{"[VecPool] 追加写入：新增 2 个向量，累计 10 个向量 ([VecPool] append completed: 2 "
                                     "vectors added, 10 vectors total)"});
  EXPECT_EQ(marker().generation, 3u);
  EXPECT_EQ(inode(db() + ".vec"), second_vec);
  // 10 slots of 4 floats at 4 bytes each, 160 bytes with no header.
  EXPECT_EQ(std::filesystem::file_size(db() + ".vec"), 10u * 16);
  EXPECT_EQ(read_file(db() + ".vec").substr(0, second_bytes.size()), second_bytes);
  // The payload sidecar carries its generation in its name, and those of generations 1 and 2 are
  // gone once generation 3 stands.
  EXPECT_EQ(names(), (std::set<std::string>{"db.zdb", "db.zdb.vec", "db.zdb.pld.3", "db.zdb.flush_ok", "db.zdb.gidx"}));
  EXPECT_TRUE(flush_marker_matches_files(flush_marker_path(db()), db(), db() + ".vec", db() + ".pld.3"));
  EXPECT_SAME_STORE(snapshot_of(store), snapshot_of(*load()));

  // A vector update of a base slot rewrites the file.
  store.update_vector(1, test::vector_for<float>(4, 99));
  // The update changes bytes inside the mapped part of the file, which an append cannot express.
  // The slot count stays at 10, so the message still counts 10 vectors.
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  EXPECT_NE(inode(db() + ".vec"), second_vec);
  EXPECT_EQ(messages(log::Level::Debug),
            std::vector<std::string>{"[VecPool] 全量重写：10 个向量 ([VecPool] full rewrite: 10 vectors)"});
  EXPECT_SAME_STORE(snapshot_of(store), snapshot_of(*load()));
}

TEST_F(FlushTest, NothingToWriteWritesNothing) {
  auto store_ptr = sample_store();
  MemTable<float>& store = *store_ptr;
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  // Works as a tripwire: a flush that goes ahead removes this file, as the forced flush below
  // shows, so finding it afterwards proves that the calls in between returned before touching it.
  write_file("db.zdb.quiver.meta", "stale record");
  const ino_t marker_inode = inode(flush_marker_path(db()));

  EXPECT_FALSE(flush_to_disk(store, db(), StorageMode::Mmap));
  auto loaded = load();
  // A store just read from these files counts as unchanged as well, so opening and flushing does
  // not raise the generation.
  EXPECT_FALSE(flush_to_disk(*loaded, db(), StorageMode::Mmap));
  EXPECT_EQ(inode(flush_marker_path(db())), marker_inode);
  EXPECT_EQ(marker().generation, 1u);
  EXPECT_TRUE(std::filesystem::exists(db() + ".quiver.meta"));

  // Records in the log, a change of the store, or files that no longer
  // match the marker each make the flush write.
  FlushLogReset with_records;
  with_records.holds_records = [] { return true; };
  EXPECT_TRUE(flush_to_disk(*loaded, db(), StorageMode::Mmap, with_records));
  EXPECT_EQ(marker().generation, 2u);
  EXPECT_FALSE(std::filesystem::exists(db() + ".quiver.meta"));

  // This change leads to generation 3, and the flush clears the changed state, so the one right
  // after it writes nothing.
  loaded->add_edge(5, 6, "new", 1.0f, Json());
  EXPECT_TRUE(flush_to_disk(*loaded, db(), StorageMode::Mmap));
  EXPECT_FALSE(flush_to_disk(*loaded, db(), StorageMode::Mmap));

  // The store has not changed since, but the payload file of generation 3 is missing, so the flush
  // writes again as generation 4.
  std::filesystem::remove(db() + ".pld.3");
  EXPECT_TRUE(flush_to_disk(*loaded, db(), StorageMode::Mmap));
  EXPECT_EQ(marker().generation, 4u);
}

TEST_F(FlushTest, StoreWithoutSlotsRemovesTheVectorFile) {
  auto store_ptr = sample_store();
  MemTable<float>& store = *store_ptr;
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  // A different store flushed to the same path: the generation goes on from the marker found on
  // disk, 1 to 2, not from anything the store remembers.
  MemTable<float> empty(4);
  ASSERT_TRUE(flush_to_disk(empty, db(), StorageMode::Mmap));
  EXPECT_FALSE(std::filesystem::exists(db() + ".vec"));
  const FlushMarker m = marker();
  EXPECT_EQ(m.generation, 2u);
  EXPECT_EQ(m.vec_size, 0u);
  EXPECT_EQ(m.vec_crc32, 0u);
  // The graph block file goes too, since the empty store has no edges.
  EXPECT_EQ(names(), (std::set<std::string>{"db.zdb", "db.zdb.pld.2", "db.zdb.flush_ok"}));
  EXPECT_SAME_STORE(snapshot_of(empty), snapshot_of(*load()));
}

TEST_F(FlushTest, ExhaustedGenerationFailsBeforeAnyFileChanges) {
  auto store_ptr = sample_store();
  MemTable<float>& store = *store_ptr;
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  FlushMarker last = marker();
  // The largest value the field holds; adding one would wrap to 0. The other fields are kept, so
  // the marker still describes the files.
  last.generation = UINT64_MAX;
  const auto encoded = encode_flush_marker(last);
  write_file("db.zdb.flush_ok", std::string(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
  // A flush that got past the generation check would delete this record, which the comparison of
  // the directory would show.
  write_file("db.zdb.quiver.meta", "record");
  std::map<std::string, std::string> before;
  for (const std::string& name : names()) before[name] = read_file(path(name));

  // Without a change the flush could return false with nothing to write, and the test would not
  // reach the error.
  store.insert_node(50, test::vector_for<float>(4, 50), Json());
  try {
    flush_to_disk(store, db(), StorageMode::Mmap);
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.inner_message(), "flush generation 已耗尽");
  }
  std::map<std::string, std::string> after;
  for (const std::string& name : names()) after[name] = read_file(path(name));
  EXPECT_EQ(after, before);
}

TEST_F(FlushTest, LostMarkerRestartsAtGenerationOneAndKeepsTheOldSidecar) {
  auto store_ptr = sample_store();
  MemTable<float>& store = *store_ptr;
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  // holds_records is the third member; answering true forces a second flush of an unchanged store,
  // which leaves .pld.2 beside a marker of generation 2.
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap, {nullptr, nullptr, [] { return true; }}));
  std::filesystem::remove(flush_marker_path(db()));
  store.insert_node(60, test::vector_for<float>(4, 60), Json());
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  // With no marker to count from, numbering starts over. The leftover .pld.2 must not confuse the
  // load, which still has to give the flushed store.
  EXPECT_EQ(marker().generation, 1u);
  EXPECT_TRUE(std::filesystem::exists(db() + ".pld.2"));
  EXPECT_SAME_STORE(snapshot_of(store), snapshot_of(*load()));
}

// The log reset is split around the marker: prepared while the old marker
// is in place, committed once the new one is.
TEST_F(FlushTest, LogResetHalvesSurroundTheMarker) {
  auto store_ptr = sample_store();
  MemTable<float>& store = *store_ptr;
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  store.insert_node(70, test::vector_for<float>(4, 70), Json());

  std::vector<std::string> calls;
  FlushLogReset reset;
  reset.prepare = [&] {
    calls.push_back("prepare at generation " + std::to_string(marker().generation));
    // Stands for the log a real prepare would set up under this name; the failing flush below must
    // remove it.
    write_file("db.zdb.wal.next", "next");
  };
  reset.commit = [&] { calls.push_back("commit at generation " + std::to_string(marker().generation)); };
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap, reset));
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare at generation 1", "commit at generation 2"}));

  // A marker that cannot be put in place commits nothing: the prepared log
  // is removed again and commit is never called.
  calls.clear();
  store.insert_node(71, test::vector_for<float>(4, 71), Json());
  // The failing step is named by operation and path. This one is the rename that puts the marker
  // in place, so prepare has already run when it fails.
  test::StepOps failing("rename " + flush_marker_path(db()) + ".tmp");
  EXPECT_THROW(flush_to_disk(store, db(), StorageMode::Mmap, reset, failing), DatabaseError);
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare at generation 2"}));
  EXPECT_FALSE(std::filesystem::exists(db() + ".wal.next"));
  EXPECT_EQ(marker().generation, 2u);
}

TEST_F(FlushTest, IndexSidecarSteps) {
  log::install_capture_for_tests("warn");
  auto store_ptr = sample_store();
  MemTable<float>& store = *store_ptr;
  // No vector index in the store: stale QuIVer files go.
  write_file("db.zdb.quiver", "old index");
  write_file("db.zdb.quiver.meta", "old record");
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  EXPECT_FALSE(std::filesystem::exists(db() + ".quiver"));
  EXPECT_FALSE(std::filesystem::exists(db() + ".quiver.meta"));
  ASSERT_TRUE(std::filesystem::exists(graph_block_sidecar_path(db())));

  // A failed graph-block write is logged and leaves no stale file behind.
  store.add_edge(2, 5, "late", 1.0f, Json());
  test::StepOps fail_gidx("open_for_write " + graph_block_sidecar_path(db()) + ".tmp");
  (void)log::take_captured_for_tests();
  // Still returns true: the sidecar is not the sole copy of the edges, so losing it costs no data,
  // and the load at the end gives the same store.
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap, {}, fail_gidx));
  // The late edge is not in the old sidecar, so keeping that file after the failed write would
  // give a graph without it.
  EXPECT_FALSE(std::filesystem::exists(graph_block_sidecar_path(db())));
  const auto warnings = messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("图块 sidecar 持久化失败，已删除旧文件 (Graph block sidecar persist failed; stale file "
                              "removed): ",
                              0),
            0u);
  EXPECT_SAME_STORE(snapshot_of(store), snapshot_of(*load()));
}

// The property index sidecar carries the size and CRC-32 of the main file
// it belongs to, whether the flush measured them for its marker (mapped
// layout) or the writer reads them (inline layout).
TEST_F(FlushTest, PropertyIndexSidecarBindsTheMainFileWritten) {
  auto store_ptr = sample_store();
  MemTable<float>& store = *store_ptr;
  store.property_indexes().build_hash_index("k", store.node_source());
  store.mark_unflushed();
  auto check_binding = [&](const char* layout) {
    const std::string pidx = read_file(db() + ".pidx");
    // The binding ends at byte 20: an 8-byte size at offset 8 and a 4-byte CRC at 16. The
    // assertion keeps the loads within the buffer, and on failure it leaves the lambda, not the
    // test.
    ASSERT_GE(pidx.size(), 20u) << layout;
    const auto* b = reinterpret_cast<const uint8_t*>(pidx.data());
    EXPECT_EQ(load_le<uint64_t>(b + 8), std::filesystem::file_size(db())) << layout;
    EXPECT_EQ(load_le<uint32_t>(b + 16), file_crc32(db())) << layout;
  };
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  check_binding("mapped");
  store.insert_node(70, test::vector_for<float>(4, 70), test::json(R"({"k":"grows the main file"})"));
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  check_binding("mapped, second generation");
  store.insert_node(71, test::vector_for<float>(4, 71), test::json(R"({"k":7})"));
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Rom));
  check_binding("inline");
}

// The text index cannot be rebuilt: a record that bound ".text" to the
// previous main file is rebound to the new one; a stale one stays stale and
// ".text" is never deleted.
TEST_F(FlushTest, TextIndexRecordFollowsTheMainFile) {
  auto store_ptr = sample_store();
  MemTable<float>& store = *store_ptr;
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  write_file("db.zdb.text", "saved text index");
  // Records the present main file and text file as belonging together; the following flush
  // replaces the main file and has to renew the record.
  write_text_index_meta(db());
  ASSERT_TRUE(check_text_index_meta(db()));

  store.insert_node(80, test::vector_for<float>(4, 80), test::json(R"({"grows":"the main file"})"));
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  EXPECT_TRUE(check_text_index_meta(db()));
  EXPECT_EQ(read_file(db() + ".text"), "saved text index");

  // The record now disagrees with the text file, so it was already stale before the flush.
  // Rebinding it would vouch for contents it never described.
  write_file("db.zdb.text", "changed after its record");
  store.insert_node(81, test::vector_for<float>(4, 81), Json());
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  EXPECT_FALSE(check_text_index_meta(db()));
  EXPECT_EQ(read_file(db() + ".text"), "changed after its record");

  // The inline layout rebinds as well.
  write_text_index_meta(db());
  store.insert_node(82, test::vector_for<float>(4, 82), Json());
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Rom));
  EXPECT_TRUE(check_text_index_meta(db()));
}

TEST_F(FlushTest, InlineFlushRemovesTheMappedLayoutsFiles) {
  auto store_ptr = sample_store();
  MemTable<float>& store = *store_ptr;
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  std::vector<std::string> calls;
  FlushLogReset reset{[&] { calls.push_back("prepare"); }, [&] { calls.push_back("commit"); }, nullptr};
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Rom, reset));
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare", "commit"}));
  EXPECT_EQ(names(), (std::set<std::string>{"db.zdb", "db.zdb.gidx"}));
  EXPECT_SAME_STORE(snapshot_of(store), snapshot_of(*load()));
  // The pool keeps its mapping of the removed file; the next mapped flush
  // writes the vector file whole again.
  store.insert_node(90, test::vector_for<float>(4, 90), Json());
  ASSERT_TRUE(flush_to_disk(store, db(), StorageMode::Mmap));
  EXPECT_EQ(marker().generation, 1u);
  EXPECT_SAME_STORE(snapshot_of(store), snapshot_of(*load()));
}

}  // namespace
}  // namespace zorvanedb
