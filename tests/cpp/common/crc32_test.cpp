/*
 * Checks the CRC-32 functions against fixed values, against themselves in pieces, and against
 * Python's zlib run as a child process. Memory and file variants must agree on the same bytes. The
 * error tests cover both the throwing and the std::error_code forms, and pin the one difference
 * between the two file functions: vec_file_crc32 takes a missing file for an empty one, while
 * file_crc32 reports it.
 */
#include "common/crc32.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zorvanedb {
namespace {

class Crc32FileTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
  }


};

// The CRC of a file as computed by Python's zlib, an implementation of its own.
uint32_t python_file_crc32(const std::string& path) {
  const char* env = std::getenv("ZORVANEDB_TEST_PYTHON");
  // A variable that is set but empty counts as unset and falls back to python3 from the PATH.
  const std::string python = (env != nullptr && *env != '\0') ? env : "python3";
  const std::string cmd = "'" + python +
                          "' -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\").read()))' '" +
                          path + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start " + python);
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = ::pclose(pipe);
  // Both signs are needed: a script that fails may print nothing, and one that printed a line may
  // still exit with an error.
  if (!got || status != 0) throw std::runtime_error("python crc32 failed for " + path);
  return static_cast<uint32_t>(std::stoul(line));
}

// The same size and seed give the same bytes on every run, because the standard fixes the output
// sequence of mt19937.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

TEST(Crc32, KnownValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  const std::vector<Case> cases = {
      {"", 0u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32(c.input.data(), c.input.size()), c.crc) << '"' << c.input << '"';
  }
}

TEST(Crc32, ChunkedEqualsOneShot) {
  const std::string data = random_bytes(300'000, 7);
  const uint32_t whole = crc32(data.data(), data.size());
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    // Zero is the CRC of no data, so it is also the value a running CRC starts from.
    uint32_t running = 0;
    size_t pos = 0;
    while (pos < data.size()) {
      // Piece sizes include 0 and sizes that do not line up with any block size.
      const size_t piece = std::min<size_t>(rng() % 70'000, data.size() - pos);
      running = crc32_update(running, data.data() + pos, piece);
      pos += piece;
    }
    EXPECT_EQ(running, whole) << "round " << round;
  }
}

TEST_F(Crc32FileTest, FileCrcMatchesIndependentImplementation) {
  // Sizes cover empty, one byte, just below, on and just above 65536, twice that, and one that is
  // no multiple of it. The size doubles as the seed, so the contents differ too.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65'535}, size_t{65'536}, size_t{65'537},
                      size_t{131'072}, size_t{200'003}}) {
    const std::string bytes = random_bytes(size, static_cast<uint32_t>(size));
    const std::string path = write_file("f" + std::to_string(size), bytes);
    const uint32_t expected = python_file_crc32(path);
    EXPECT_EQ(file_crc32(path), expected) << "size " << size;
    EXPECT_EQ(vec_file_crc32(path), expected) << "size " << size;
    EXPECT_EQ(crc32(bytes.data(), bytes.size()), expected) << "size " << size;
  }
}

TEST_F(Crc32FileTest, EmptyFileHasCrcZero) {
  const std::string path = write_file("empty", "");
  EXPECT_EQ(file_crc32(path), 0u);
  EXPECT_EQ(vec_file_crc32(path), 0u);
}

TEST_F(Crc32FileTest, MissingFileIsAnErrorExceptForTheVectorFile) {
  const std::string path = (dir_ / "missing").string();
  try {
    file_crc32(path);
    FAIL() << "expected an I/O error";
  } catch (const DatabaseError& e) {
    ASSERT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.get_if<err::Io>()->os_code, ENOENT);
  }
  std::error_code ec;
  file_crc32(path, ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  EXPECT_EQ(vec_file_crc32(path), 0u);
  // Starts from a stale error to show that the call clears ec and does not merely leave it alone.
  ec = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(vec_file_crc32(path, ec), 0u);
  EXPECT_FALSE(ec);
}

TEST_F(Crc32FileTest, ReadErrorsAreReportedByBothForms) {
  // A directory opens read-only but every read fails with EISDIR.
  const std::string path = dir_.string();
  // Both names are overloaded, so the casts select the one-argument forms that throw.
  for (auto fn : {static_cast<uint32_t (*)(const std::string&)>(&file_crc32),
                  static_cast<uint32_t (*)(const std::string&)>(&vec_file_crc32)}) {
    try {
      fn(path);
      FAIL() << "expected an I/O error";
    } catch (const DatabaseError& e) {
      ASSERT_EQ(e.kind(), ErrorKind::Io);
      EXPECT_EQ(e.get_if<err::Io>()->os_code, EISDIR);
    }
  }
  std::error_code ec;
  // A directory exists, so the leniency for a missing file does not apply and the read error must
  // come through.
  vec_file_crc32(path, ec);
  EXPECT_EQ(ec.value(), EISDIR);
}

}  // namespace
}  // namespace zorvanedb
