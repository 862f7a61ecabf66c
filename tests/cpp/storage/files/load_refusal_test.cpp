// Damaged, mismatched or crafted database files are refused at load with the
// message that names the defect.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "storage/files/file_format.hpp"
#include "storage/files/flush.hpp"
#include "storage/files/flush_marker.hpp"
#include "storage/files/load.hpp"
#include "storage/files/payload_sidecar.hpp"
#include "file_bytes_test_util.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::error_message_of;
using test::get_at;
using test::kCorrupt;
using test::put_at;

const std::string kTorn =
    kCorrupt + "拒绝不完整的 .zdb/.vec generation：.flush_ok 缺失或不匹配，WAL 不能证明基础向量可完整重建";

// The files of one database, editable in memory: the main file's bytes, the
// header fields and the first edge record's positions.
struct Files {
  std::string main;
  uint64_t edge_offset() const { return get_at<uint64_t>(main, 42); }
  uint64_t bq_offset() const { return get_at<uint64_t>(main, 50); }
  uint64_t first_label_len() const { return get_at<uint16_t>(main, edge_offset() + 16); }
  uint64_t first_weight_at() const { return edge_offset() + 18 + first_label_len(); }
};

class LoadRefusalTest : public test::TempDirTest {
 protected:
  std::string db() const { return path("db.zdb"); }

  // Three f32 slots of dimension 2: node 7, a free slot, node 9; the first
  // edge (7 -> 9 "knows") carries metadata.
  void make_database(StorageMode layout) {
    MemTable<float> s(2);
    s.insert_node(7, std::vector<float>{1.0f, -2.0f}, test::json(R"({"a":1})"));
    s.insert_node(8, std::vector<float>{3.0f, 3.0f}, Json());
    s.insert_node(9, std::vector<float>{0.5f, 3.0f}, test::json("[1]"));
    s.delete_node(8);
    s.add_edge(7, 9, "knows", 0.5f, test::json(R"({"since":2020})"));
    s.add_edge(9, 9, "", 2.0f, Json());
    ASSERT_TRUE(flush_to_disk(s, db(), layout));
  }

  // A fresh mapped-layout database whose main file `f` carries the damage
  // `edit` makes; returns the main file's length before the damage.
  uint64_t write_damaged_mapped_database(const std::function<void(Files&)>& edit, Files& f) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    make_database(StorageMode::Mmap);
    f.main = read_file(db());
    const uint64_t length = f.main.size();
    edit(f);
    write_file("db.zdb", f.main);
    return length;
  }

  template <typename T = float>
  std::string load_error(bool read_write = true) {
    LoadOptions options;
    options.read_write = read_write;
    options.reader = !read_write;
    return error_message_of([&] { (void)load_main_file<T>(db(), options); });
  }

  // Writes a marker for the files as they now are, so that a change to the
  // main or vector file reaches the readers behind the marker check.
  void reseal() {
    const FlushMarker old = parse_flush_marker(span_of(read_file(flush_marker_path(db()))));
    write_flush_marker(flush_marker_path(db()),
                       measure_flush_marker(old.generation, db(), db() + ".vec", payload_sidecar_path(db(), 1)));
  }

  static std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
};

struct Case {
  const char* name;
  std::function<void(Files&)> edit;  // changes the main file's bytes
  bool reseal;                       // marker rewritten to match afterwards
  std::string expected;              // "{len}" stands for the file's length
};

// "<field> (<length + 1>) 超出文件大小 (<length>)..." for a header offset one
// past the end of the file.
std::string past_end(const char* field) {
  return kCorrupt + field + " ({len+1}) 超出文件大小 ({len})，文件被截断 (file truncated)";
}

std::string with_length(std::string text, uint64_t length) {
  for (const auto& [key, value] : {std::pair<std::string, uint64_t>{"{len+1}", length + 1}, {"{len}", length}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), std::to_string(value));
  }
  return text;
}

std::string unsupported(uint16_t version) {
  return DatabaseError(err::UnsupportedDatabaseVersion{version, 5, 9}).message();
}

// Defects of the mapped layout's main file, each with the error it gives.
std::vector<Case> mapped_layout_cases() {
  return {
      {"57 bytes", [](Files& f) { f.main.resize(57); }, false, kCorrupt + "文件头过小 (File too small for header)"},
      {"magic", [](Files& f) { f.main.replace(0, 4, "ABCD"); }, false,
       kCorrupt + "文件魔数无效 (Invalid file magic): 期望 ZVDB，实际 [65, 66, 67, 68]"},
      {"version 4", [](Files& f) { put_at<uint16_t>(f.main, 4, 4); }, false, unsupported(4)},
      {"version 10", [](Files& f) { put_at<uint16_t>(f.main, 4, 10); }, false, unsupported(10)},
      {"payload_offset past the end", [](Files& f) { put_at<uint64_t>(f.main, 26, f.main.size() + 1); }, false,
       past_end("payload_offset")},
      {"payload_offset at the end passes that check",
       [](Files& f) {
         put_at<uint64_t>(f.main, 26, f.main.size());
         put_at<uint64_t>(f.main, 42, f.main.size() + 1);
       },
       false, past_end("edge_offset")},
      {"bq_offset past the end", [](Files& f) { put_at<uint64_t>(f.main, 50, f.main.size() + 1); }, false,
       past_end("bq_offset")},
      {"dimension 0", [](Files& f) { put_at<uint32_t>(f.main, 6, 0); }, false,
       kCorrupt + "header dim (0) 超出范围 1..=65536 (Dimension out of range)"},
      {"BQ magic", [](Files& f) { f.main[f.bq_offset()] = 'X'; }, false,
       kCorrupt + "BQ 格式魔数无效 (Invalid BQ format magic)"},
      {"BQ block version", [](Files& f) { put_at<uint16_t>(f.main, f.bq_offset() + 4, 2); }, false,
       kCorrupt + "不支持的 BQ 块版本 (Unsupported BQ block version): 2"},
      {"BQ block past the end", [](Files& f) { put_at<uint64_t>(f.main, f.bq_offset() + 8, 1000); }, false,
       kCorrupt + "BQ 块长度不匹配 (BQ block length mismatch): 期望 {bq_end}，实际 {len}"},
      {"BQ chunks 49", [](Files& f) { put_at<uint16_t>(f.main, f.bq_offset() + 6, 49); }, false,
       kCorrupt + "BQ chunks 超出范围 (BQ chunks out of range): 49"},
      {"any change at all without a new marker", [](Files& f) { f.main.back() ^= 1; }, false, kTorn},
      {"unique block CRC", [](Files& f) { f.main.back() ^= 1; }, true,
       kCorrupt + "唯一约束块 CRC32 不匹配 (Unique constraint block CRC32 mismatch)"},
      {"slot length", [](Files& f) { put_at<uint32_t>(f.main, 58 + 8, 1); }, true,
       kCorrupt + "v9 Mmap Payload slot 长度必须为 0"},
      {"repeated slot id", [](Files& f) { put_at<uint64_t>(f.main, 58 + 24, 7); }, true,
       kCorrupt + "Payload slot 包含非法或重复 NodeId"},
      {"directory shorter than its region", [](Files& f) { put_at<uint64_t>(f.main, 42, f.edge_offset() + 12); },
       true, kCorrupt + "Payload slot 目录长度不匹配"},
      {"edge weight NaN",
       [](Files& f) { put_at<uint32_t>(f.main, f.first_weight_at(), std::bit_cast<uint32_t>(std::nanf(""))); }, true,
       kCorrupt + "边权重不是有限浮点数 (Edge weight is not finite)"},
      {"edge to a missing node", [](Files& f) { put_at<uint64_t>(f.main, f.edge_offset() + 8, 999); }, true,
       DatabaseError(err::NodeNotFound{999}).message()},
      {"label not UTF-8", [](Files& f) { f.main[f.edge_offset() + 18] = static_cast<char>(0xFF); }, true,
       kCorrupt + "标签解码错误 (Label decode error): invalid UTF-8 lead byte 0xff at byte 0"},
      {"label past the block", [](Files& f) { put_at<uint16_t>(f.main, f.edge_offset() + 16, 0xFFFF); }, true,
       kCorrupt + "边记录被截断 (Edge record truncated)"},
      {"metadata past the block", [](Files& f) { put_at<uint32_t>(f.main, f.first_weight_at() + 4, 1000); }, true,
       kCorrupt + "边元数据被截断"},
  };
}

TEST_F(LoadRefusalTest, DamagedMainFilesOfTheMappedLayout) {
  for (const Case& c : mapped_layout_cases()) {
    SCOPED_TRACE(c.name);
    Files f;
    const uint64_t length = write_damaged_mapped_database(c.edit, f);
    if (c.reseal) reseal();
    std::string expected = with_length(c.expected, length);
    if (const size_t at = expected.find("{bq_end}"); at != std::string::npos) {
      expected.replace(at, 8, std::to_string(f.bq_offset() + 16 + 1000 * 48 * 8));
    }
    EXPECT_EQ(load_error(true), expected);
    EXPECT_EQ(load_error(false), expected);
  }
}

// The store is read while the marker's checksums are checked: a defect the
// store's readers meet must still give way to the marker's verdict, which
// comes first, whichever finishes first.
TEST_F(LoadRefusalTest, DefectsBehindAMarkerThatDoesNotMatchAreATornGeneration) {
  for (const Case& c : mapped_layout_cases()) {
    if (!c.reseal) continue;  // only the defects behind the marker check
    SCOPED_TRACE(c.name);
    Files f;
    const uint64_t length = write_damaged_mapped_database(c.edit, f);
    EXPECT_EQ(load_error(true), kTorn);
    EXPECT_EQ(load_error(false), kTorn);
    // Sealed again, the defect itself is what the open reports.
    reseal();
    EXPECT_EQ(load_error(true), with_length(c.expected, length));
  }
}

TEST_F(LoadRefusalTest, MetadataThatIsNotJson) {
  make_database(StorageMode::Mmap);
  Files f{read_file(db())};
  f.main[f.first_weight_at() + 8] = '#';  // first byte of {"since":2020}
  write_file("db.zdb", f.main);
  reseal();
  EXPECT_EQ(load_error().rfind(kCorrupt + "边元数据解析失败: ", 0), 0u) << load_error();
}

// The vector file, the marker and the payload sidecar must all be the
// generation the marker names.
TEST_F(LoadRefusalTest, FilesThatDoNotMatchTheMarker) {
  struct FileCase {
    const char* name;
    std::function<void()> edit;
    std::string expected;
  };
  const std::vector<FileCase> cases = {
      {"no marker", [&] { std::filesystem::remove(flush_marker_path(db())); }, kTorn},
      {"changed vector byte",
       [&] {
         std::string v = read_file(db() + ".vec");
         v[3] ^= 1;
         write_file("db.zdb.vec", v);
       },
       kTorn},
      {"payload sidecar missing", [&] { std::filesystem::remove(payload_sidecar_path(db(), 1)); }, kTorn},
      {"vector file one slot too long, resealed",
       [&] {
         write_file("db.zdb.vec", read_file(db() + ".vec") + std::string(8, '\0'));
         reseal();
       },
       kCorrupt + "向量文件大小不匹配 (Vec file size mismatch): 文件 32 字节, 预期 24 字节"},
      {"vector file one byte short, resealed",
       [&] {
         write_file("db.zdb.vec", read_file(db() + ".vec").substr(0, 23));
         reseal();
       },
       kCorrupt + "向量文件大小不匹配 (Vec file size mismatch): 文件 23 字节, 预期最少 24 字节"},
      {"sidecar of another generation, resealed",
       [&] {
         const std::vector<std::pair<NodeId, std::string_view>> payloads = {{7, R"({"a":1})"}, {9, "[1]"}};
         write_payload_sidecar(payload_sidecar_path(db(), 1), 5, payloads);
         reseal();
       },
       kCorrupt + "Payload sidecar generation 与提交标记不一致"},
      {"sidecar with another node set, resealed",
       [&] {
         const std::vector<std::pair<NodeId, std::string_view>> payloads = {{7, "{}"}, {8, "{}"}, {9, "[1]"}};
         write_payload_sidecar(payload_sidecar_path(db(), 1), 1, payloads);
         reseal();
       },
       kCorrupt + "Payload sidecar 节点集合与主文件不一致"},
      {"version-1 marker for a slot directory",
       [&] {
         ByteWriter m;
         m.string("ZFMK");
         m.u8(1);
         m.u64(1);
         m.u64(std::filesystem::file_size(db()));
         m.u64(std::filesystem::file_size(db() + ".vec"));
         write_file("db.zdb.flush_ok", m.take());
       },
       kCorrupt +
           "v9 槽位目录的提交标记未记录 Payload sidecar (Version-9 slot directory with a flush marker that records "
           "no payload sidecar)"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    make_database(StorageMode::Mmap);
    c.edit();
    EXPECT_EQ(load_error(true), c.expected);
    EXPECT_EQ(load_error(false), c.expected);
  }
}

// The header records no element type: a file opened as another type is
// refused by its sizes, never read as garbage.
TEST_F(LoadRefusalTest, WrongElementTypeIsACorruptedFile) {
  make_database(StorageMode::Mmap);
  EXPECT_EQ(load_error<F16>(), kCorrupt + "向量文件大小不匹配 (Vec file size mismatch): 文件 24 字节, 预期 12 字节");
  EXPECT_EQ(load_error<uint64_t>(),
            kCorrupt + "向量文件大小不匹配 (Vec file size mismatch): 文件 24 字节, 预期最少 48 字节");

  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  make_database(StorageMode::Rom);
  // Inline: payload region 58..104, vectors from 104; as f16 they would end
  // at 116, as u64 at 152, while the edges begin at 128.
  EXPECT_EQ(load_error<F16>(), kCorrupt +
                                   "向量块结束偏移 (116) 与 edge_offset (128) 不一致 (Vector block end does not "
                                   "match edge offset)");
  EXPECT_EQ(load_error<uint64_t>(), kCorrupt +
                                        "向量块结束偏移 (152) 与 edge_offset (128) 不一致 (Vector block end does "
                                        "not match edge offset)");
}

TEST_F(LoadRefusalTest, DamagedInlinePayloadRecords) {
  const std::vector<Case> cases = {
      {"text past the region", [](Files& f) { put_at<uint32_t>(f.main, 58 + 8, 1000); }, false,
       kCorrupt + "JSON 数据溢出 (JSON data overflow)"},
      {"repeated id", [](Files& f) { put_at<uint64_t>(f.main, 58 + 12 + 7 + 12, 7); }, false,
       kCorrupt + "Payload 块包含非法或重复 NodeId"},
      {"id 0 with a text", [](Files& f) { put_at<uint64_t>(f.main, 58, 0); }, false,
       kCorrupt + "Payload 块包含非法或重复 NodeId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    make_database(StorageMode::Rom);
    Files f{read_file(db())};
    c.edit(f);
    write_file("db.zdb", f.main);
    EXPECT_EQ(load_error(), c.expected);
  }

  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  make_database(StorageMode::Rom);
  Files f{read_file(db())};
  f.main[58 + 12] = '[';  // {"a":1} -> ["a":1}
  write_file("db.zdb", f.main);
  EXPECT_EQ(load_error().rfind(kCorrupt + "Payload JSON 无效: ", 0), 0u) << load_error();
}

// A vector file that disappears sends a mapped file to the inline reader,
// which refuses it unless the store has no slots.
TEST_F(LoadRefusalTest, MissingVectorFileIsNeverAnEmptyStore) {
  make_database(StorageMode::Mmap);
  std::filesystem::remove(db() + ".vec");
  EXPECT_EQ(load_error(), kCorrupt + "Payload 块溢出 (Payload block overflow)");

  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  MemTable<float> empty(2);
  empty.set_next_id(12);
  ASSERT_TRUE(flush_to_disk(empty, db(), StorageMode::Mmap));
  auto loaded = load_main_file<float>(db(), LoadOptions{});
  EXPECT_EQ(loaded->slot_count(), 0u);
  EXPECT_EQ(loaded->next_id(), 12u);
}

TEST_F(LoadRefusalTest, MissingMainFileIsIo) {
  bool thrown = false;
  try {
    (void)load_main_file<float>(db(), LoadOptions{});
  } catch (const DatabaseError& e) {
    thrown = true;
    EXPECT_EQ(e.kind(), ErrorKind::Io) << e.message();
  }
  EXPECT_TRUE(thrown);
}

// A header whose next_id lags the ids it holds must not hand one out again.
TEST_F(LoadRefusalTest, NextIdIsRaisedAboveTheLargestLoadedId) {
  make_database(StorageMode::Mmap);
  Files f{read_file(db())};
  put_at<uint64_t>(f.main, 10, 3);
  write_file("db.zdb", f.main);
  reseal();
  EXPECT_EQ(load_main_file<float>(db(), LoadOptions{})->next_id(), 10u);
}

// The marker names a sidecar that is gone by the time the payload step runs
// (the marker check itself already refuses a missing one).
TEST_F(LoadRefusalTest, PayloadStepWithoutItsSidecar) {
  MemTable<float> store(2);
  store.insert_node(1, std::vector<float>{1.0f, 1.0f}, Json());
  EXPECT_EQ(error_message_of([&] { load_payload_sidecar_checked(store, db(), true, 3); }),
            kCorrupt + "提交标记声明的 Payload sidecar 缺失");
  EXPECT_EQ(error_message_of([&] { load_payload_sidecar_checked(store, db(), false, 3); }), "<no error>");
}

}  // namespace
}  // namespace zorvanedb
