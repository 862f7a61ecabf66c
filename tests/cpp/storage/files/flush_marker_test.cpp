/*
 * Checks the flush marker in two halves. The codec tests compare encoding and parsing with fixed
 * byte strings for versions 1 to 3, including the errors for damaged input. The file tests use a
 * fixture that puts a main, a vector and a payload file in a temporary directory, measure or
 * hand-build a marker for them, and ask whether it still matches after a file is changed, emptied
 * or removed. The last ones cover how the next generation number is derived and what a failed
 * measurement or marker write leaves behind.
 */
#include "storage/files/flush_marker.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/crc32.hpp"
#include "common/error.hpp"
#include "file_bytes_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::error_message_of;
using test::from_hex;
using test::kCorrupt;
using test::span_of;

std::string error_of_parse(const std::string& bytes) {
  return error_message_of([&] { parse_flush_marker(span_of(bytes)); });
}

// Computed independently: generation 2, main 88 bytes, no vector file,
// payload 44 bytes, CRCs 0x11223344 / 0 / 0x55667788.
const std::string kV3 = from_hex(
    "5a464d4b" "03" "0200000000000000" "5800000000000000" "0000000000000000" "2c00000000000000"
    "44332211" "00000000" "88776655" "92465bed");
// Version 2: generation 9, sizes 100 and 200, CRCs 0xaabbccdd and 0x01020304.
const std::string kV2 = from_hex(
    "5a464d4b" "02" "0900000000000000" "6400000000000000" "c800000000000000" "ddccbbaa" "04030201" "26cf045f");
// Version 1: generation 4, sizes 5 and 6.
const std::string kV1 = from_hex("5a464d4b" "01" "0400000000000000" "0500000000000000" "0600000000000000");

// The 53 bytes are 4 of magic, 1 of version, four 8-byte fields, three 4-byte CRCs and a closing
// 4-byte checksum, with integers little-endian: 88 is stored as 58 followed by seven zero bytes.
TEST(FlushMarkerCodec, EncodesVersionThreeByteForByte) {
  FlushMarker m;
  m.generation = 2;
  m.zdb_size = 88;
  m.vec_size = 0;
  m.payload_size = 44;
  m.zdb_crc32 = 0x11223344;
  m.vec_crc32 = 0;
  m.payload_crc32 = 0x55667788;
  const auto bytes = encode_flush_marker(m);
  ASSERT_EQ(kV3.size(), 53u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kV3);
  EXPECT_EQ(parse_flush_marker(span_of(kV3)), m);
}

// Version 3 has a fixed slot for each field, so an unset optional is written as 0 and parses as a
// present 0, not as nullopt. The round trip therefore does not preserve "absent".
TEST(FlushMarkerCodec, AbsentFieldsComeBackAsZero) {
  FlushMarker m;
  m.generation = 5;
  m.zdb_size = 1;
  m.vec_size = 2;
  const auto bytes = encode_flush_marker(m);
  const FlushMarker back = parse_flush_marker(bytes);
  EXPECT_EQ(back.generation, 5u);
  EXPECT_EQ(back.payload_size, std::optional<uint64_t>(0));
  EXPECT_EQ(back.zdb_crc32, std::optional<uint32_t>(0));
  EXPECT_EQ(back.vec_crc32, std::optional<uint32_t>(0));
  EXPECT_EQ(back.payload_crc32, std::optional<uint32_t>(0));
}

// What a version does not record parses as nullopt, which keeps it distinct from a recorded 0. The
// payload size sits fourth in the aggregate, before the CRCs, so version 2 has a gap there.
TEST(FlushMarkerCodec, OlderVersionsParse) {
  ASSERT_EQ(kV1.size(), 29u);
  ASSERT_EQ(kV2.size(), 41u);
  const FlushMarker v1 = parse_flush_marker(span_of(kV1));
  EXPECT_EQ(v1, (FlushMarker{4, 5, 6, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  const FlushMarker v2 = parse_flush_marker(span_of(kV2));
  EXPECT_EQ(v2, (FlushMarker{9, 100, 200, std::nullopt, 0xaabbccddu, 0x01020304u, std::nullopt}));
}

// The order is total length, magic, version, then the length that version requires. 30 bytes fit
// no version and fail first; kV2 relabelled as version 3 has an accepted total length of 41 and
// fails only at the last check. Relabelling leaves the checksum stale, so these messages also show
// that the checksum is looked at later.
TEST(FlushMarkerCodec, RefusalsInOrder) {
  auto with_version = [](std::string s, uint8_t v) {
    s[4] = static_cast<char>(v);
    return s;
  };
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kV3.substr(0, 30), "flush marker 长度无效：实际 30 字节"},
      {"", "flush marker 长度无效：实际 0 字节"},
      {"XFMK" + kV3.substr(4), "flush marker 魔数无效"},
      {std::string(53, 'z'), "flush marker 魔数无效"},  // length before magic, magic before version
      {with_version(kV3, 0), "flush marker 版本无效：支持 1..=3，实际 0"},
      {with_version(kV3, 4), "flush marker 版本无效：支持 1..=3，实际 4"},
      {with_version(kV2, 3), "flush marker v2 长度无效"},
      {with_version(kV3, 1), "flush marker v1 长度无效"},
      {with_version(kV1, 2), "flush marker v2 长度无效"},
      {with_version(kV3, 2), "flush marker v2 长度无效"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of_parse(c.bytes), kCorrupt + c.message);
}

TEST(FlushMarkerCodec, AnyChangedByteAfterTheVersionFailsTheChecksum) {
  for (const std::string& good : {kV2, kV3}) {
    // Bytes 0 to 4 are the magic and version, whose changes give other errors. The loop runs on
    // through the stored checksum itself.
    for (size_t i = 5; i < good.size(); ++i) {
      std::string bad = good;
      bad[i] ^= 0x20;
      EXPECT_EQ(error_of_parse(bad), kCorrupt + "flush marker CRC 不匹配") << "byte " << i;
    }
  }
  // Version 1 has no checksum: any value of its fields parses.
  std::string v1 = kV1;
  // Byte 20 is the top byte of the main file size, so the size changes from 5 to a huge number and
  // still parses.
  v1[20] ^= 0x20;
  EXPECT_NO_THROW(parse_flush_marker(span_of(v1)));
}

TEST(FlushMarkerCodec, TryParseDropsTheError) {
  EXPECT_EQ(try_parse_flush_marker(kV2)->generation, 9u);
  // Dropping the first byte leaves 52 bytes, a length that no version has.
  EXPECT_FALSE(try_parse_flush_marker(kV3.substr(1)).has_value());
}

// ---- the marker against the files ------------------------------------------------

class FlushMarkerFilesTest : public test::TempDirTest {
 protected:
  // The three sizes differ, so a size stored in the wrong field would show. No marker is written
  // here; each test supplies its own.
  void SetUp() override {
    test::TempDirTest::SetUp();
    db_ = path("db.zdb");
    vec_ = db_ + ".vec";
    pld_ = db_ + ".pld.3";
    marker_ = flush_marker_path(db_);
    write_file("db.zdb", std::string(88, 'm'));
    write_file("db.zdb.vec", std::string(64, 'v'));
    write_file("db.zdb.pld.3", std::string(44, 'p'));
  }
  void seal(const FlushMarker& m) { write_flush_marker(marker_, m); }
  bool matches() const { return flush_marker_matches_files(marker_, db_, vec_, pld_); }
  // Takes a full path but passes on only the file name, because write_file is given names relative
  // to the test directory.
  void rewrite(const std::string& p, const std::string& bytes) const {
    write_file(std::filesystem::path(p).filename().string(), bytes);
  }

  std::string db_, vec_, pld_, marker_;
};

TEST_F(FlushMarkerFilesTest, MeasuredMarkerMatchesUntilAFileChanges) {
  const FlushMarker m = measure_flush_marker(3, db_, vec_, pld_);
  EXPECT_EQ(m.generation, 3u);
  EXPECT_EQ(m.zdb_size, 88u);
  EXPECT_EQ(m.vec_size, 64u);
  EXPECT_EQ(m.payload_size, std::optional<uint64_t>(44));
  EXPECT_EQ(m.zdb_crc32, std::optional<uint32_t>(file_crc32(db_)));
  seal(m);
  EXPECT_EQ(read_file(marker_).size(), 53u);
  EXPECT_FALSE(std::filesystem::exists(marker_ + ".tmp"));
  EXPECT_TRUE(matches());

  struct Change {
    const char* name;
    std::string file, bytes;
  };
  // The same-size entries keep the length, such as 87 + 1 = 88 bytes, so only the CRC can reveal
  // them.
  const std::vector<Change> changes = {
      {"main file, same size", db_, std::string(87, 'm') + "X"},
      {"main file size", db_, std::string(89, 'm')},
      {"vector file, same size", vec_, std::string(63, 'v') + "X"},
      {"vector file size", vec_, std::string(65, 'v')},
      {"payload sidecar, same size", pld_, std::string(43, 'p') + "X"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const std::string saved = read_file(c.file);
    rewrite(c.file, c.bytes);
    EXPECT_FALSE(matches());
    // Restoring the bytes must bring the match back, so that the next mismatch comes from its own
    // change alone.
    rewrite(c.file, saved);
    EXPECT_TRUE(matches());
  }
  std::filesystem::remove(pld_);
  EXPECT_FALSE(matches()) << "the payload sidecar it names is missing";
  EXPECT_FALSE(flush_marker_matches_files(marker_, db_, vec_, "")) << "no payload path";
}

// An absent vector file is measured as size 0 and CRC 0. The CRC-32 of no bytes is also 0, so an
// empty file gives the same pair.
TEST_F(FlushMarkerFilesTest, MissingVectorFileMatchesSizeAndCrcZero) {
  std::filesystem::remove(vec_);
  const FlushMarker m = measure_flush_marker(1, db_, vec_, pld_);
  EXPECT_EQ(m.vec_size, 0u);
  EXPECT_EQ(m.vec_crc32, std::optional<uint32_t>(0));
  seal(m);
  EXPECT_TRUE(matches());
  write_file("db.zdb.vec", "");  // an empty vector file is the same as none
  EXPECT_TRUE(matches());
}

TEST_F(FlushMarkerFilesTest, OlderMarkersCompareWhatTheyRecord) {
  // Version 1: sizes only, so same-size content changes go unnoticed.
  std::string v1 = kV1;
  // Bytes 13 to 20 hold the main size and 21 to 28 the vector size. Once they are cleared, setting
  // the lowest byte is enough, as 88 and 64 both fit in one byte.
  for (int i = 0; i < 8; ++i) v1[13 + i] = v1[21 + i] = 0;
  v1[13] = 88;
  v1[21] = 64;
  write_file("db.zdb.flush_ok", v1);
  EXPECT_TRUE(matches());
  rewrite(db_, std::string(88, 'Q'));
  EXPECT_TRUE(matches());
  rewrite(db_, std::string(90, 'Q'));
  EXPECT_FALSE(matches());
  rewrite(db_, std::string(88, 'm'));

  // Version 2: both file CRCs, no payload sidecar (a missing one is fine).
  FlushMarker m = measure_flush_marker(3, db_, vec_, pld_);
  std::string v2(41, '\0');
  // The first 29 bytes (magic, version, generation, two sizes) have the same layout in versions 2
  // and 3, so they are copied and only the version byte is changed.
  v2.replace(0, 29, std::string(reinterpret_cast<const char*>(encode_flush_marker(m).data()), 29));
  v2[4] = 2;
  // Little-endian: 0xaabbccdd is stored as dd cc bb aa.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) v2[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put32(29, *m.zdb_crc32);
  put32(33, *m.vec_crc32);
  // Must come last, since the checksum covers the 37 bytes before it, including the version byte
  // and both file CRCs.
  put32(37, crc32(v2.data(), 37));
  write_file("db.zdb.flush_ok", v2);
  std::filesystem::remove(pld_);
  EXPECT_TRUE(matches());
  rewrite(vec_, std::string(63, 'v') + "X");
  EXPECT_FALSE(matches());
}

// A missing marker has no valid generation, and numbering then starts at 1. Reading the generation
// does not involve the data files: kV2 records sizes 100 and 200, which these files do not have,
// and still yields 9. At the largest 64-bit value the advance throws instead of wrapping to 0.
TEST_F(FlushMarkerFilesTest, GenerationReadAndAdvance) {
  EXPECT_FALSE(read_flush_marker_generation(marker_).valid);
  EXPECT_EQ(next_flush_generation(read_flush_marker_generation(marker_)), 1u);
  write_file("db.zdb.flush_ok", "garbage");
  EXPECT_FALSE(read_flush_marker_generation(marker_).valid);
  write_file("db.zdb.flush_ok", kV2);
  const MarkerGeneration g = read_flush_marker_generation(marker_);
  EXPECT_TRUE(g.valid);
  EXPECT_EQ(g.generation, 9u);
  EXPECT_EQ(next_flush_generation(g), 10u);
  try {
    next_flush_generation({true, std::numeric_limits<uint64_t>::max()});
    ADD_FAILURE();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.message(), "无效输入 (Invalid input): flush generation 已耗尽");
  }
}

// Unlike the vector file, a missing payload sidecar is not measured as zero but raises an error.
TEST_F(FlushMarkerFilesTest, MeasuringWithoutThePayloadSidecarIsIo) {
  std::filesystem::remove(pld_);
  try {
    measure_flush_marker(1, db_, vec_, pld_);
    ADD_FAILURE();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
}

// Only the rename fails; the other operations are inherited from PosixFileOps.
class FailingRenameOps : public PosixFileOps {
 public:
  std::error_code rename(const std::string&, const std::string&) override { return {EIO, std::system_category()}; }
};

TEST_F(FlushMarkerFilesTest, FailedWriteKeepsThePreviousMarker) {
  write_file("db.zdb.flush_ok", kV2);
  FailingRenameOps ops;
  try {
    write_flush_marker(marker_, measure_flush_marker(10, db_, vec_, pld_), ops);
    ADD_FAILURE();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
  // The new content takes the marker's name only through the rename, so a failure there leaves the
  // old bytes readable.
  EXPECT_EQ(read_file(marker_), kV2);
}

}  // namespace
}  // namespace zorvanedb
