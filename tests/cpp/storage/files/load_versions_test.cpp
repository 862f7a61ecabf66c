// Main files of the older versions 5 to 8, built by hand in both layouts,
// load into the same store as the current version.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "storage/files/flush.hpp"
#include "storage/files/flush_marker.hpp"
#include "storage/files/load.hpp"
#include "storage/files/payload_sidecar.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::snapshot_of;

// Node 7 {"a":1} [1, -2]; a free slot; node 9 [1] [0.5, 3]; next_id 10;
// edges 7 -> 9 "knows" 0.5 {"since":2020} (no metadata before version 7)
// and the self-loop 9 -> 9 "" 2.0.
const float kVectors[] = {1.0f, -2.0f, 0.0f, 0.0f, 0.5f, 3.0f};

// Version 5 has no word-count field, so a reader has to know its 32 words per signature. The later
// versions state their count in the block header, and the values here differ from one another to
// exercise that field.
uint64_t stored_words(uint16_t version) {
  switch (version) {
    case 5: return 32;
    case 6: return 3;
    case 7: return 48;
    default: return 1;
  }
}
// The values are non-zero and differ between slots and words: slot 2, word 5 gives 3005. A shifted
// or swapped word therefore shows up, and so does a zero where a stored word belongs.
uint64_t word_value(uint64_t slot, uint64_t word) { return (slot + 1) * 1000 + word; }

std::string main_file(uint16_t version, bool mapped) {
  ByteWriter payload;
  payload.u64(7), payload.u32(7), payload.string(R"({"a":1})");
  // A free slot keeps its place in the directory as id 0 with length 0, so slot numbers still
  // match the vectors and signatures.
  payload.u64(0), payload.u32(0);
  payload.u64(9), payload.u32(3), payload.string("[1]");
  ByteWriter vectors;
  // In the mapped layout the vectors go to the separate .vec file, and this block stays empty.
  if (!mapped) {
    for (float f : kVectors) vectors.f32(f);
  }
  ByteWriter edges;
  edges.u64(7), edges.u64(9), edges.u16(5), edges.string("knows"), edges.f32(0.5f);
  if (version >= 7) edges.u32(14), edges.string(R"({"since":2020})");
  edges.u64(9), edges.u64(9), edges.u16(0), edges.f32(2.0f);
  if (version >= 7) edges.u32(4), edges.string("null");
  ByteWriter bq;
  const uint64_t words = stored_words(version);
  // Version 5 starts directly with the record count. From version 6 on, a magic, a block version
  // and the words per record come before it.
  if (version >= 6) bq.string("ZBQF"), bq.u16(1), bq.u16(static_cast<uint16_t>(words));
  bq.u64(3);
  for (uint64_t slot = 0; slot < 3; ++slot) {
    for (uint64_t w = 0; w < words; ++w) bq.u64(word_value(slot, w));
  }
  if (version >= 8) {
    ByteWriter unique;
    unique.string("ZUQC"), unique.u16(1), unique.u32(0);
    const std::string block = unique.take();
    bq.string(block);
    // The CRC covers the unique block alone, not the signatures before it.
    bq.u32(crc32(block.data(), block.size()));
  }

  // The fixed header takes 4 + 2 + 4 + 8 + 8 + 4 * 8 = 58 bytes, so the payload block starts right
  // behind it.
  const uint64_t payload_offset = 58;
  // Offset 0 means that the vectors are not in this file. The payload block takes 19 + 12 + 15 =
  // 46 bytes, so inline vectors start at 104 and the edges at 128; in the mapped layout the edges
  // start at 104.
  const uint64_t vector_offset = mapped ? 0 : payload_offset + payload.size();
  const uint64_t edge_offset = payload_offset + payload.size() + vectors.size();
  const uint64_t bq_offset = edge_offset + edges.size();
  ByteWriter file;
  file.string("ZVDB"), file.u16(version), file.u32(2), file.u64(10), file.u64(3);
  file.u64(payload_offset), file.u64(vector_offset), file.u64(edge_offset), file.u64(bq_offset);
  file.string(payload.buffer());
  file.string(vectors.buffer());
  file.string(edges.buffer());
  file.string(bq.buffer());
  return file.take();
}

class LoadVersionsTest : public test::TempDirTest {
 protected:
  std::string db() const { return path("db.zdb"); }

  void write_vector_file() {
    ByteWriter v;
    for (float f : kVectors) v.f32(f);
    write_file("db.zdb.vec", v.take());
  }

  // Markers as the older writers left them: version 1 (sizes), version 2
  // (sizes and CRCs), version 3 (with the payload sidecar).
  void write_marker(int marker_version) {
    // The main and vector files must already be on disk, because this file_size overload throws
    // for a missing file.
    const uint64_t main_size = std::filesystem::file_size(db());
    const uint64_t vec_size = std::filesystem::file_size(db() + ".vec");
    if (marker_version == 3) {
      const std::vector<std::pair<NodeId, std::string_view>> payloads = {{7, R"({"a":1})"}, {9, "[1]"}};
      // The sidecar is written before the marker, whose measurement takes the sidecar's path.
      // Generation 4 has to agree in the sidecar's name, its header and the marker.
      write_payload_sidecar(payload_sidecar_path(db(), 4), 4, payloads);
      write_flush_marker(flush_marker_path(db()),
                         measure_flush_marker(4, db(), db() + ".vec", payload_sidecar_path(db(), 4)));
      return;
    }
    ByteWriter m;
    m.string("ZFMK"), m.u8(static_cast<uint8_t>(marker_version)), m.u64(4), m.u64(main_size), m.u64(vec_size);
    if (marker_version == 2) {
      m.u32(file_crc32(db())), m.u32(file_crc32(db() + ".vec"));
      // The marker's own CRC covers the 37 bytes gathered so far: 29 for magic, version,
      // generation and sizes, and 8 for the two file CRCs.
      m.u32(crc32(m.buffer().data(), m.size()));
    }
    write_file("db.zdb.flush_ok", m.take());
  }
};

// Node 8 is inserted and deleted again to leave the free middle slot and next_id 10 that main_file
// writes. Before version 7 the file carries no edge metadata, so the first edge is expected with
// null.
test::StoreSnapshot expected_store(uint16_t version) {
  MemTable<float> s(2);
  s.insert_node(7, std::vector<float>{1.0f, -2.0f}, test::json(R"({"a":1})"));
  s.insert_node(8, std::vector<float>{0.0f, 0.0f}, Json());
  s.insert_node(9, std::vector<float>{0.5f, 3.0f}, test::json("[1]"));
  s.delete_node(8);
  s.add_edge(7, 9, "knows", 0.5f, version >= 7 ? test::json(R"({"since":2020})") : Json());
  s.add_edge(9, 9, "", 2.0f, Json());
  return snapshot_of(s);
}

TEST_F(LoadVersionsTest, OlderVersionsLoadInBothLayouts) {
  for (uint16_t version = 5; version <= 8; ++version) {
    for (bool mapped : {false, true}) {
      SCOPED_TRACE(std::string("version ") + std::to_string(version) + (mapped ? " mapped" : " inline"));
      // Without a fresh directory, the vector file and marker of a mapped round would still lie
      // beside the next version's inline file.
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      write_file("db.zdb", main_file(version, mapped));
      if (mapped) {
        write_vector_file();
        // The marker versions are spread over the mapped files: 1 for versions 5 and 6, 2 for
        // version 7, 3 for version 8.
        write_marker(version == 8 ? 3 : version == 7 ? 2 : 1);
      }
      for (bool read_write : {true, false}) {
        LoadOptions options;
        options.read_write = read_write;
        options.reader = !read_write;
        std::unique_ptr<MemTable<float>> loaded;
        ASSERT_NO_THROW(loaded = load_main_file<float>(db(), options));
        EXPECT_SAME_STORE(expected_store(version), snapshot_of(*loaded));
        // The free slot counts as well: the base holds three vectors when they come from the .vec
        // file, and none when they were read inline.
        EXPECT_EQ(loaded->vec_pool().base_count(), mapped ? 3u : 0u);

        // Signatures come back widened to 48 words with zeros.
        ASSERT_EQ(loaded->sign_signatures().size(), 3u);
        for (uint64_t slot = 0; slot < 3; ++slot) {
          for (uint64_t w = 0; w < kSignWords; ++w) {
            // For version 6, slot 1 must read 2000, 2001, 2002 and then 45 zeros.
            const uint64_t want = w < stored_words(version) ? word_value(slot, w) : 0;
            ASSERT_EQ(loaded->sign_signatures()[slot][w], want) << "slot " << slot << " word " << w;
          }
        }
      }
    }
  }
}

// The current writer reads them back and writes version 9.
TEST_F(LoadVersionsTest, AnOlderFileIsWrittenBackAsVersionNine) {
  write_file("db.zdb", main_file(6, false));
  auto loaded = load_main_file<float>(db(), LoadOptions{});
  ASSERT_TRUE(flush_to_disk(*loaded, db(), StorageMode::Mmap));
  const std::string bytes = read_file(db());
  // Byte 4 follows the four-byte magic and is the low byte of the version.
  EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 9);
  // The second load goes through the mapped layout that the flush wrote, and both edges must still
  // have null metadata.
  EXPECT_SAME_STORE(expected_store(6), snapshot_of(*load_main_file<float>(db(), LoadOptions{})));
}

}  // namespace
}  // namespace zorvanedb
