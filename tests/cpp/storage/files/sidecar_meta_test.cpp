/*
 * Checks the small records that tie a quiver index or a text index to the database files it was
 * built from. The codec tests compare encoded records with fixed byte strings and make sure that
 * damaged input decodes to nothing. The fixture tests then run the whole path on real files:
 * measure or write a record, change one file or argument, and ask the matching check whether the
 * record still holds. A record has two forms, and the presence of `marker_crc32` selects between
 * them. Several tests change the same files in sequence, so a changed file is put back before the
 * next condition is tried.
 */
#include "storage/files/sidecar_meta.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/crc32.hpp"
#include "common/error.hpp"
#include "file_bytes_test_util.hpp"
#include "storage/files/flush_marker.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::from_hex;
using test::span_of;

// Computed independently.
const std::string kQuiverMeta = from_hex(
    "514d4554" "01000000" "a303000000000000" "0004000000000000" "4d00000000000000" "0500000000000000"
    "80000000" "efbeadde");
// Numbers are little-endian: a303 is 0x03a3 = 931 and 37 is 55. The lengths add up to 4 (magic) +
// 4 (version) + 8 + 8 + 4 (checksum) = 28 bytes.
const std::string kTextMeta = from_hex("5a4d4554" "01000000" "a303000000000000" "3700000000000000" "bebafeca");

TEST(QuiverSidecarMetaCodec, FortyEightBytes) {
  // With no marker binding the encoder writes version 1: 4 + 4 + 4 * 8 + 4 + 4 = 48 bytes.
  const QuiverSidecarMeta m{931, 1024, 77, 5, 128, 0xdeadbeef, std::nullopt};
  const auto bytes = encode_quiver_sidecar_meta(m);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kQuiverMeta);
  EXPECT_EQ(decode_quiver_sidecar_meta(span_of(kQuiverMeta)), m);

  // Claims version 2 but lacks the four binding bytes that version needs, so the length no longer
  // fits the version.
  std::string version2 = kQuiverMeta;
  version2[4] = 2;
  std::string magic = kQuiverMeta;
  magic[0] = 'X';
  // One byte short, one byte long, wrong version for the length, wrong magic: the decoder reports
  // each as an empty optional instead of throwing.
  for (const std::string& bad : {kQuiverMeta.substr(0, 47), kQuiverMeta + "x", version2, magic}) {
    EXPECT_FALSE(decode_quiver_sidecar_meta(span_of(bad)).has_value());
  }
}

TEST(QuiverSidecarMetaCodec, VersionTwoCarriesTheMarkerBinding) {
  const QuiverSidecarMeta m{931, 1024, 77, 5, 128, 0xdeadbeef, 0x01020304};
  const auto bytes = encode_quiver_sidecar_meta(m);
  // The binding is appended to the version-1 layout, low byte first, so 0x01020304 becomes 04 03
  // 02 01 and the record grows from 48 to 52 bytes. The version byte at offset 4 is the only
  // earlier byte that differs.
  std::string expected = kQuiverMeta + from_hex("04030201");
  expected[4] = 2;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(decode_quiver_sidecar_meta(span_of(expected)), m);
  // The reverse mismatch: 52 bytes that claim version 1 are refused, not read as a version-1
  // record with the tail ignored.
  std::string version1 = expected;
  version1[4] = 1;
  for (const std::string& bad : {expected.substr(0, 51), expected + "x", version1}) {
    EXPECT_FALSE(decode_quiver_sidecar_meta(span_of(bad)).has_value());
  }
}

TEST(TextIndexMetaCodec, VersionTwoCarriesTheMarkerBinding) {
  const TextIndexMeta m{931, 55, 0xcafebabe, 0xa1b2c3d4};
  const auto bytes = encode_text_index_meta(m);
  // Same scheme as the quiver record: 28 bytes plus a four-byte binding make 32.
  std::string expected = kTextMeta + from_hex("d4c3b2a1");
  expected[4] = 2;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(decode_text_index_meta(span_of(expected)), m);
  std::string version1 = expected;
  version1[4] = 1;
  for (const std::string& bad : {expected.substr(0, 31), expected + "x", version1}) {
    EXPECT_FALSE(decode_text_index_meta(span_of(bad)).has_value());
  }
}

TEST(TextIndexMetaCodec, TwentyEightBytes) {
  const TextIndexMeta m{931, 55, 0xcafebabe, std::nullopt};
  const auto bytes = encode_text_index_meta(m);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kTextMeta);
  EXPECT_EQ(decode_text_index_meta(span_of(kTextMeta)), m);
  // A version-2 header on 28 bytes must fail, otherwise a record that lost its binding would pass
  // as complete.
  std::string version2 = kTextMeta;
  version2[4] = 2;
  for (const std::string& bad : {kTextMeta.substr(0, 27), kTextMeta + "x", version2}) {
    EXPECT_FALSE(decode_text_index_meta(span_of(bad)).has_value());
  }
}

class SidecarMetaFilesTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    // The sizes reappear in the expected records: 931 for the main file, 1024 for the vectors, 16
    // for the quiver index and 15 for the text index. Changing a string here means changing those
    // numbers too.
    db_ = write_file("db.zdb", std::string(931, 'm'));
    write_file("db.zdb.vec", std::string(1024, 'v'));
    write_file("db.zdb.quiver", "QUIV-index-bytes");
    write_file("db.zdb.text", "ZIDX-text-index");
  }
  std::string db_;
};

TEST_F(SidecarMetaFilesTest, QuiverRecordBindsIndexMainVectorAndStoreShape) {
  const QuiverSidecarMeta m = measure_quiver_sidecar_meta(db_, 5, 128);
  // No flush marker exists here, so the binding is recorded as 0. That is a present value, not an
  // absent one, which is why the file has 52 bytes and not 48.
  EXPECT_EQ(m, (QuiverSidecarMeta{931, 1024, 16, 5, 128, file_crc32(db_ + ".quiver"), 0}));
  write_quiver_sidecar_meta(db_, m);
  EXPECT_EQ(read_file(db_ + ".quiver.meta").size(), 52u);
  EXPECT_TRUE(quiver_sidecar_meta_matches(db_, 5, 128));

  // The record stores 5 nodes and dimension 128; the caller's numbers must equal them exactly, so
  // a count that is lower or higher fails alike.
  EXPECT_FALSE(quiver_sidecar_meta_matches(db_, 4, 128)) << "live node count";
  EXPECT_FALSE(quiver_sidecar_meta_matches(db_, 6, 128)) << "live node count";
  EXPECT_FALSE(quiver_sidecar_meta_matches(db_, 5, 64)) << "dimension";

  // Main and vector files are bound by size only.
  write_file("db.zdb", std::string(931, 'Z'));
  EXPECT_TRUE(quiver_sidecar_meta_matches(db_, 5, 128));
  write_file("db.zdb", std::string(932, 'm'));
  EXPECT_FALSE(quiver_sidecar_meta_matches(db_, 5, 128));
  write_file("db.zdb", std::string(931, 'm'));

  // Still 16 bytes, so the size agrees and the checksum is what catches the change.
  write_file("db.zdb.quiver", "QUIV-index-byteZ");
  EXPECT_FALSE(quiver_sidecar_meta_matches(db_, 5, 128)) << "a changed index byte";
  write_file("db.zdb.quiver", "QUIV-index-bytes");
  EXPECT_TRUE(quiver_sidecar_meta_matches(db_, 5, 128));

  // The record on disk still says 1024 bytes of vectors, so a missing vector file fails until the
  // record is measured and written again.
  std::filesystem::remove(db_ + ".vec");
  EXPECT_FALSE(quiver_sidecar_meta_matches(db_, 5, 128));
  write_quiver_sidecar_meta(db_, measure_quiver_sidecar_meta(db_, 5, 128));
  EXPECT_EQ(decode_quiver_sidecar_meta(span_of(read_file(db_ + ".quiver.meta")))->vec_size, 0u);
  EXPECT_TRUE(quiver_sidecar_meta_matches(db_, 5, 128)) << "no vector file recorded as 0";

  write_file("db.zdb.quiver.meta", read_file(db_ + ".quiver.meta") + "x");
  EXPECT_FALSE(quiver_sidecar_meta_matches(db_, 5, 128)) << "49 bytes";
  std::filesystem::remove(db_ + ".quiver.meta");
  EXPECT_FALSE(quiver_sidecar_meta_matches(db_, 5, 128));
}

// Both records carry the binding the flush marker stores in its last four
// bytes; a record of version 1 has none and is checked without it.
TEST_F(SidecarMetaFilesTest, VersionTwoRecordsBindTheMarkersGeneration) {
  // The last four bytes 11 22 33 44 are read little-endian as 0x44332211. The text before them is
  // no real marker, so the binding is taken without parsing the rest.
  write_file("db.zdb.flush_ok", "marker of generation 1: " + from_hex("11223344"));
  EXPECT_EQ(flush_marker_binding(db_), 0x44332211u);
  write_quiver_sidecar_meta(db_, measure_quiver_sidecar_meta(db_, 5, 128));
  write_text_index_meta(db_);
  EXPECT_EQ(decode_quiver_sidecar_meta(span_of(read_file(db_ + ".quiver.meta")))->marker_crc32, 0x44332211u);
  EXPECT_EQ(decode_text_index_meta(span_of(read_file(db_ + ".text.meta")))->marker_crc32, 0x44332211u);
  EXPECT_TRUE(quiver_sidecar_meta_matches(db_, 5, 128));
  EXPECT_TRUE(check_text_index_meta(db_));

  // The next generation's marker, of the same size: every other field still
  // matches, the bindings do not.
  write_file("db.zdb.flush_ok", "marker of generation 2: " + from_hex("55667788"));
  EXPECT_FALSE(quiver_sidecar_meta_matches(db_, 5, 128));
  EXPECT_FALSE(check_text_index_meta(db_));
  // A missing marker reads as binding 0, which differs from the recorded 0x44332211, so losing the
  // marker invalidates the record as well.
  std::filesystem::remove(db_ + ".flush_ok");
  EXPECT_EQ(flush_marker_binding(db_), 0u);
  EXPECT_FALSE(quiver_sidecar_meta_matches(db_, 5, 128));

  // Version-1 records of the same files load under the old checks.
  QuiverSidecarMeta q = *decode_quiver_sidecar_meta(span_of(read_file(db_ + ".quiver.meta")));
  // Clearing the binding makes the encoder fall back to version 1. The marker is still missing at
  // this point, yet the record matches, because there is no binding to compare.
  q.marker_crc32.reset();
  const auto q1 = encode_quiver_sidecar_meta(q);
  write_file("db.zdb.quiver.meta", std::string(q1.begin(), q1.end()));
  EXPECT_EQ(read_file(db_ + ".quiver.meta").size(), 48u);
  EXPECT_TRUE(quiver_sidecar_meta_matches(db_, 5, 128));
  TextIndexMeta t = *decode_text_index_meta(span_of(read_file(db_ + ".text.meta")));
  t.marker_crc32.reset();
  const auto t1 = encode_text_index_meta(t);
  write_file("db.zdb.text.meta", std::string(t1.begin(), t1.end()));
  EXPECT_TRUE(check_text_index_meta(db_));
}

TEST_F(SidecarMetaFilesTest, TextRecordBindsTextToMainFile) {
  write_text_index_meta(db_);
  const std::string bytes = read_file(db_ + ".text.meta");
  EXPECT_EQ(decode_text_index_meta(span_of(bytes)), (TextIndexMeta{931, 15, file_crc32(db_ + ".text"), 0}));
  EXPECT_FALSE(std::filesystem::exists(db_ + ".text.meta.tmp"));
  EXPECT_TRUE(check_text_index_meta(db_));

  // The last letter changes case and the length stays 15, so this depends on the checksum.
  write_file("db.zdb.text", "ZIDX-text-indeX");
  EXPECT_FALSE(check_text_index_meta(db_)) << "text changed, same size";
  write_file("db.zdb.text", "ZIDX-text-index");
  write_file("db.zdb", std::string(930, 'm'));
  EXPECT_FALSE(check_text_index_meta(db_)) << "main file size";
  write_file("db.zdb", std::string(931, 'm'));
  EXPECT_TRUE(check_text_index_meta(db_));
  // A missing text index makes the check return false; it does not throw, unlike writing a record
  // in the same state.
  std::filesystem::remove(db_ + ".text");
  EXPECT_FALSE(check_text_index_meta(db_));
}

TEST_F(SidecarMetaFilesTest, WritingWithoutTheTextSidecarIsIo) {
  std::filesystem::remove(db_ + ".text");
  try {
    write_text_index_meta(db_);
    // ADD_FAILURE records the failure and carries on, so the check below for a leftover record
    // still runs.
    ADD_FAILURE();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
  EXPECT_FALSE(std::filesystem::exists(db_ + ".text.meta"));
}

}  // namespace
}  // namespace zorvanedb
