// Index sidecars at open: what is skipped, logged, deleted or refused under
// each missing-index policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/error.hpp"
#include "common/log.hpp"
#include "index/text/text.hpp"
#include "storage/files/flush.hpp"
#include "storage/files/graph_blocks.hpp"
#include "storage/files/load.hpp"
#include "storage/files/sidecar_meta.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

constexpr const char* kQuiverRejected =
    "QuIVer sidecar 元数据缺失或不匹配，已拒绝 (QuIVer sidecar metadata missing or mismatched, rejected)";
constexpr const char* kTextRejected =
    "TextIndex sidecar 元数据缺失或不匹配，已拒绝 (TextIndex sidecar metadata missing or mismatched, rejected)";

std::string generation_invalid(const char* message) {
  return DatabaseError(err::ImmutableGenerationInvalid{message}).message();
}

class LoadSidecarsTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    MemTable<float> s(3);
    test::fill_sample(s);
    ASSERT_TRUE(flush_to_disk(s, db(), StorageMode::Mmap));
    log::install_capture_for_tests("warn");
  }

  std::string db() const { return path("db.zdb"); }

  struct Result {
    std::string error;  // empty: the load succeeded
    std::vector<log::CapturedEvent> warnings;
  };
  Result load(bool read_write, MissingIndexPolicy policy, bool load_text = false) {
    (void)log::take_captured_for_tests();
    LoadOptions options;
    options.read_write = read_write;
    options.reader = !read_write;
    options.missing_index_policy = policy;
    options.load_text_index = load_text;
    Result r;
    try {
      (void)load_main_file<float>(db(), options);
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ImmutableGenerationInvalid) << e.message();
      r.error = e.message();
    }
    r.warnings = log::take_captured_for_tests();
    return r;
  }

  bool exists(const char* suffix) const { return std::filesystem::exists(db() + suffix); }

  // A loadable ".quiver" of dim 3 and its record for the sample's six live
  // nodes.
  void write_valid_quiver() const {
    QuiverIndex q(3, QuiverBuildParams{});
    for (uint64_t id = 1; id <= 4; ++id) {
      uint64_t seed = id;
      q.insert(std::vector<float>{float(id), -1.0f, 0.5f * float(id)}, id, id, seed);
    }
    ASSERT_FALSE(q.save(db() + ".quiver"));
    write_quiver_sidecar_meta(db(), measure_quiver_sidecar_meta(db(), 6, 3));
  }

  std::unique_ptr<MemTable<float>> load_store(bool read_write) {
    LoadOptions options;
    options.read_write = read_write;
    options.reader = !read_write;
    return load_main_file<float>(db(), options);
  }
};

constexpr const char* kGraphBlocksIgnored =
    "图块 sidecar 与主文件不匹配，已忽略 (Graph block sidecar does not match its main file; ignored)";

TEST_F(LoadSidecarsTest, NoSidecarsOpensSilentlyUnlessThePolicyIsError) {
  const Result fallback = load(true, MissingIndexPolicy::Fallback, true);
  EXPECT_EQ(fallback.error, "");
  EXPECT_TRUE(fallback.warnings.empty());
  EXPECT_EQ(load(true, MissingIndexPolicy::Error).error, generation_invalid("QuIVer sidecar 缺失"));
}

TEST_F(LoadSidecarsTest, QuiverRecordThatDoesNotMatch) {
  for (bool read_write : {false, true}) {
    SCOPED_TRACE(read_write ? "read-write" : "read-only");
    write_file("db.zdb.quiver", "index bytes");
    // A record for one live node more than the store has.
    write_quiver_sidecar_meta(db(), measure_quiver_sidecar_meta(db(), 7, 3));
    const Result r = load(read_write, MissingIndexPolicy::Fallback);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].message, kQuiverRejected);
    EXPECT_EQ(r.warnings[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"repair", read_write ? "true" : "false"}}));
    // Only a read-write handle deletes the rejected pair.
    EXPECT_EQ(exists(".quiver"), !read_write);
    EXPECT_EQ(exists(".quiver.meta"), !read_write);
  }
  write_file("db.zdb.quiver", "index bytes");
  const Result r = load(true, MissingIndexPolicy::Error);
  EXPECT_EQ(r.error, generation_invalid("QuIVer sidecar 元数据不匹配"));
  EXPECT_EQ(r.warnings.size(), 1u);
  EXPECT_FALSE(exists(".quiver"));
}

TEST_F(LoadSidecarsTest, QuiverRecordThatMatchesLoadsTheIndex) {
  write_valid_quiver();
  const Result r = load(true, MissingIndexPolicy::Error);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(exists(".quiver"));
  EXPECT_TRUE(exists(".quiver.meta"));
  EXPECT_EQ(load_store(false)->quiver_index()->size(), 4u);
}

// Bound by its record but not an index: a WARN with the reader's text; a
// writer deletes the file and keeps the record.
TEST_F(LoadSidecarsTest, QuiverRecordThatMatchesAFileThatDoesNotLoad) {
  constexpr const char* kFailed =
      "QuIVer 索引加载失败 (QuIVer index load failed)（将在首次查询时自动重建）: QuIVer 文件太小 (QuIVer file too small)";
  for (bool read_write : {false, true}) {
    SCOPED_TRACE(read_write ? "read-write" : "read-only");
    write_file("db.zdb.quiver", "index bytes");
    write_quiver_sidecar_meta(db(), measure_quiver_sidecar_meta(db(), 6, 3));
    const Result r = load(read_write, MissingIndexPolicy::Fallback);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].message, kFailed);
    EXPECT_EQ(exists(".quiver"), !read_write);
    EXPECT_TRUE(exists(".quiver.meta"));
  }
  write_file("db.zdb.quiver", "index bytes");
  write_quiver_sidecar_meta(db(), measure_quiver_sidecar_meta(db(), 6, 3));
  EXPECT_EQ(load(true, MissingIndexPolicy::Error).error,
            generation_invalid("QuIVer sidecar 损坏: QuIVer 文件太小 (QuIVer file too small)"));
}

// The text index cannot be rebuilt from anything: a rejected one is logged
// and left on disk, also by a read-write handle.
TEST_F(LoadSidecarsTest, TextSidecarIsNeverDeleted) {
  write_file("db.zdb.text", "text index bytes");
  EXPECT_EQ(load(true, MissingIndexPolicy::Error, false).error, generation_invalid("QuIVer sidecar 缺失"));
  write_valid_quiver();

  // Not asked for: neither checked nor touched.
  Result r = load(true, MissingIndexPolicy::Fallback, false);
  EXPECT_TRUE(r.warnings.empty());

  r = load(true, MissingIndexPolicy::Fallback, true);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].message, kTextRejected);
  EXPECT_EQ(r.warnings[0].fields, (std::vector<std::pair<std::string, std::string>>{{"repair", "false"}}));
  EXPECT_EQ(load(true, MissingIndexPolicy::Error, true).error, generation_invalid("TextIndex sidecar 元数据不匹配"));
  EXPECT_EQ(read_file(db() + ".text"), "text index bytes");

  // Bound but not a text index: a WARN (or the policy's error), kept.
  write_text_index_meta(db());
  const std::string damaged = "I/O 错误 (I/O error): TextIndex 魔数无效";
  EXPECT_EQ(load(true, MissingIndexPolicy::Error, true).error, generation_invalid(("TextIndex sidecar 损坏: " + damaged).c_str()));
  r = load(true, MissingIndexPolicy::Fallback, true);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].message, "TextIndex 加载失败，已忽略 sidecar (TextIndex load failed): " + damaged);
  EXPECT_EQ(read_file(db() + ".text"), "text index bytes");

  TextIndex saved;
  saved.index_keyword(1, "kept");
  ASSERT_FALSE(saved.save(db() + ".text"));
  write_text_index_meta(db());
  r = load(true, MissingIndexPolicy::Error, true);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.warnings.empty());

  std::filesystem::remove(db() + ".text");
  EXPECT_EQ(load(true, MissingIndexPolicy::Error, true).error, generation_invalid("TextIndex sidecar 缺失"));
  EXPECT_EQ(load(true, MissingIndexPolicy::Fallback, true).error, "");
}

// The graph blocks only stand in for the main file's edges: a read-only
// open that finds blocks of other files keeps the main file's edges.
TEST_F(LoadSidecarsTest, GraphBlocksOfOtherFilesAreIgnoredByReaders) {
  const auto expected = test::snapshot_of(*load_store(true));
  {
    auto ro = load_store(false);
    ASSERT_NE(ro->graph_blocks(), nullptr);
    // In-degrees from the blocks count edges: node 1 links to node 2 under
    // two labels.
    EXPECT_EQ(ro->in_degree(2), 2u);
    EXPECT_SAME_STORE(expected, test::snapshot_of(*ro));
  }
  struct Case {
    std::string name;
    std::function<void(MemTable<float>&)> change;
    std::string field;
  };
  const Case cases[] = {
      {"an edge more", [](MemTable<float>& o) { o.add_edge(5, 6, "new", 1.0f, Json()); }, "edge_count"},
      {"an edge fewer", [](MemTable<float>& o) { o.remove_edge_label(1, 2, "likes"); }, "edge_count"},
      {"a node more", [](MemTable<float>& o) { o.insert_node(9, test::vector_for<float>(3, 9), Json()); },
       "node_count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemTable<float> other(3);
    test::fill_sample(other);
    c.change(other);
    write_graph_block_sidecar(other, db());
    (void)log::take_captured_for_tests();
    std::unique_ptr<MemTable<float>> ro;
    ASSERT_NO_THROW(ro = load_store(false));
    EXPECT_EQ(ro->graph_blocks(), nullptr);
    EXPECT_SAME_STORE(expected, test::snapshot_of(*ro));
    const auto warnings = log::take_captured_for_tests();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, kGraphBlocksIgnored);
    ASSERT_FALSE(warnings[0].fields.empty());
    EXPECT_EQ(warnings[0].fields[0], (std::pair<std::string, std::string>{"field", c.field}));
    EXPECT_TRUE(exists(".gidx"));  // a reader changes no file
  }

  // Damage is not a mismatch: the open fails.
  MemTable<float> same(3);
  test::fill_sample(same);
  write_graph_block_sidecar(same, db());
  std::string bytes = read_file(db() + ".gidx");
  bytes[30] = static_cast<char>(bytes[30] ^ 1);
  write_file("db.zdb.gidx", bytes);
  try {
    (void)load_store(false);
    FAIL() << "a damaged sidecar must fail the open";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.message(), "文件损坏 (Corrupted file): 图块 sidecar CRC32 不匹配 (Graph block sidecar CRC32 mismatch)");
  }
}

// A graph the sidecar format cannot hold: the flush goes through without
// the file and readers use the main file's edges.
TEST_F(LoadSidecarsTest, FlushSkipsGraphBlocksThatDoNotFitTheFormat) {
  ASSERT_TRUE(exists(".gidx"));
  auto store = load_store(true);
  store->add_edge(2, 4, "late", 1.0f, Json());
  const uint64_t previous = set_graph_block_field_limit_for_tests(10);  // below node 1's metadata text
  (void)log::take_captured_for_tests();
  bool flushed = false;
  EXPECT_NO_THROW(flushed = flush_to_disk(*store, db(), StorageMode::Mmap));
  set_graph_block_field_limit_for_tests(previous);
  EXPECT_TRUE(flushed);
  EXPECT_FALSE(exists(".gidx"));
  const auto warnings = log::take_captured_for_tests();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"field", "metadata_len"}, {"value", "14"}}));

  auto ro = load_store(false);
  EXPECT_EQ(ro->graph_blocks(), nullptr);
  EXPECT_SAME_STORE(test::snapshot_of(*store), test::snapshot_of(*ro));
  EXPECT_TRUE(log::take_captured_for_tests().empty());
}

}  // namespace
}  // namespace zorvanedb
