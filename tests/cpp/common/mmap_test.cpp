/*
 * Exercises MappedFile through its three ways of opening a file: a read-only map, a copy-on-write
 * map, and open_loaded, which reads small files into memory and maps larger ones. The tests put
 * known bytes in a file of the fixture's temporary directory, open it, and compare the bytes seen
 * through the object with the expected ones. Where private writes matter, the file is read again
 * afterwards, so a change that leaked to disk would show. Empty and missing files, moves, and
 * changes to the path after the open are covered as well.
 */
#include "common/mmap.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/error.hpp"

namespace zorvanedb {
namespace {

class MappedFileTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
  }

  // Reads through a stream, independently of MappedFile. A file that cannot be opened gives an
  // empty string, so comparison with non-empty expected bytes fails.
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string contents(const MappedFile& m) {
    // The explicit length keeps zero bytes, which the test patterns contain.
    return std::string(reinterpret_cast<const char*>(m.data()), m.size());
  }

};

TEST_F(MappedFileTest, ReadMapSeesFileBytes) {
  std::string bytes(10'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  const std::string path = write_file("v", bytes);
  const MappedFile m = MappedFile::open_read(path);
  EXPECT_EQ(contents(m), bytes);
  EXPECT_FALSE(m.writable());
}

TEST_F(MappedFileTest, EmptyFileGivesEmptyMap) {
  // mmap refuses a length of zero, so both ways of opening must answer an empty file with a null,
  // zero-sized map.
  for (bool cow : {false, true}) {
    const std::string path = write_file("empty", "");
    MappedFile m = cow ? MappedFile::open_copy_on_write(path) : MappedFile::open_read(path);
    EXPECT_EQ(m.data(), nullptr);
    EXPECT_EQ(m.size(), 0u);
    EXPECT_TRUE(m.empty());
  }
}

TEST_F(MappedFileTest, CopyOnWriteChangesMappingNotFile) {
  const std::string original(8192, 'a');
  const std::string path = write_file("v", original);
  MappedFile m = MappedFile::open_copy_on_write(path);
  ASSERT_NE(m.writable_data(), nullptr);
  // With 4096-byte pages this touches the start of the second page. Offset 4098 must still read
  // 'a', since the private copy of a page carries over its unwritten bytes.
  std::memcpy(m.writable_data() + 4096, "zz", 2);
  EXPECT_EQ(m.data()[4096], 'z');
  EXPECT_EQ(m.data()[4097], 'z');
  EXPECT_EQ(m.data()[4098], 'a');
  EXPECT_EQ(read_file(path), original);
  EXPECT_EQ(contents(MappedFile::open_read(path)), original);
}

TEST_F(MappedFileTest, MapOutlivesReplacementOfTheFile) {
  const std::string path = write_file("v", "old bytes");
  const MappedFile m = MappedFile::open_read(path);
  const std::string replacement = write_file("v.tmp", "new");
  // The rename points the path at another file and leaves the old one's bytes alone. The kernel
  // keeps an unlinked file alive while it is mapped.
  std::filesystem::rename(replacement, path);
  EXPECT_EQ(contents(m), "old bytes");
}

TEST_F(MappedFileTest, MoveTransfersTheMapping) {
  const std::string path = write_file("v", "payload");
  MappedFile a = MappedFile::open_copy_on_write(path);
  MappedFile b = std::move(a);
  EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is documented
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(contents(b), "payload");
  MappedFile c = MappedFile::open_read(write_file("w", "other"));
  // Assigns over a map that already holds "other". Writability travels with the mapping: c was
  // opened read-only and is writable afterwards.
  c = std::move(b);
  EXPECT_EQ(contents(c), "payload");
  EXPECT_TRUE(c.writable());
}

TEST_F(MappedFileTest, MissingFileIsIoError) {
  try {
    MappedFile::open_read((dir_ / "missing").string());
    FAIL() << "expected an I/O error";
  } catch (const DatabaseError& e) {
    // The kind must hold before the err::Io payload is dereferenced, so a mismatch ends the test
    // here.
    ASSERT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.get_if<err::Io>()->os_code, ENOENT);
  }
}

// Below, at and above the load limit: the same private, writable bytes,
// read into memory of their own only up to the limit. Sizes around a huge
// page, where the loaded block is rounded up.
TEST_F(MappedFileTest, LoadedOrMappedGivesTheFileBytesPrivately) {
  struct Case {
    size_t bytes;
    size_t limit;
    bool loaded;
  };
  const size_t huge = size_t{2} << 20;
  // The limit is inclusive: 10,000 bytes are mapped under a limit of 9,999 and loaded under
  // 10,000. The last size is 6,291,451 bytes, five short of three 2 MiB pages, and size_t(-1) lets
  // any size load.
  for (const Case c : {Case{1, 1, true}, Case{10'000, 9'999, false}, Case{10'000, 10'000, true},
                       Case{huge, huge, true}, Case{huge + 1, huge + 1, true}, Case{huge + 1, 0, false},
                       Case{3 * huge - 5, size_t(-1), true}}) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, limit " << c.limit);
    std::string bytes(c.bytes, '\0');
    // The i / 4093 term breaks the 256-byte period of i * 131, so swapped pages would differ: byte
    // 0 is 0 and byte 4096 is 1.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4093);
    const std::string path = write_file("v", bytes);
    {
      MappedFile m = MappedFile::open_loaded(path, c.limit);
      EXPECT_EQ(m.loaded(), c.loaded);
      EXPECT_TRUE(m.writable());
      ASSERT_EQ(contents(m), bytes);
      ASSERT_NE(m.writable_data(), nullptr);
      // The complement differs from the file's byte whatever that is; in the one-byte case 0
      // becomes 0xFF.
      m.writable_data()[c.bytes - 1] = static_cast<char>(~bytes.back());
      EXPECT_EQ(m.data()[c.bytes - 1], static_cast<uint8_t>(~bytes.back()));
      // A move hands the block on; the moved-to map releases it once.
      MappedFile moved = std::move(m);
      EXPECT_EQ(moved.loaded(), c.loaded);
      EXPECT_EQ(moved.size(), c.bytes);
      EXPECT_FALSE(m.loaded());  // NOLINT(bugprone-use-after-move): the moved-from state is documented
    }
    // Read after the inner scope has destroyed the maps, so a write-back on release would be
    // caught too.
    EXPECT_EQ(read_file(path), bytes);
  }
}

TEST_F(MappedFileTest, LoadedCopyKeepsTheBytesOfTheOpen) {
  const std::string path = write_file("v", "old bytes");
  const MappedFile m = MappedFile::open_loaded(path, 1 << 20);
  ASSERT_TRUE(m.loaded());
  write_file("v", "new bytes, longer");
  EXPECT_EQ(contents(m), "old bytes");
}

TEST_F(MappedFileTest, LoadingEmptyOrMissingFile) {
  const MappedFile empty = MappedFile::open_loaded(write_file("empty", ""), 1 << 20);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_TRUE(empty.empty());
  // Zero bytes are within the limit, yet there is no block to own, so an empty file does not count
  // as loaded.
  EXPECT_FALSE(empty.loaded());
  try {
    MappedFile::open_loaded((dir_ / "missing").string(), 1 << 20);
    FAIL() << "expected an I/O error";
  } catch (const DatabaseError& e) {
    ASSERT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.get_if<err::Io>()->os_code, ENOENT);
  }
}

}  // namespace
}  // namespace zorvanedb
