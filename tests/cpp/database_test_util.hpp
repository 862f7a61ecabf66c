// Shared by the database-level tests: a float database of dimension 2 opened
// in a fresh temporary directory, the decoded records of a log file, and the
// argument helpers the write tests have in common.
//
// The fixture owns its handle; a test may close it, reopen the files or
// replace it. Not thread-safe beyond what Database itself allows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "storage/wal/wal_format.hpp"
#include "test_util.hpp"

namespace zorvanedb::test {

// A vector for the dimension-2 databases.
inline const std::vector<float> kVec = {1, 2};

// A payload argument as the bindings hand it over.
inline PayloadArg payload(Json v, bool too_deep = false) { return PayloadArg{std::move(v), too_deep}; }

// The records of a log file after its header, decoded in order. A record
// that does not decode fails the test and ends the list.
template <typename T = float>
std::vector<WalEntry<T>> log_entries(const std::string& wal_path) {
  std::ifstream in(wal_path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<WalEntry<T>> out;
  size_t pos = kWalHeaderBytes;
  while (pos + 4 <= bytes.size()) {
    uint32_t len = 0;
    std::memcpy(&len, bytes.data() + pos, 4);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + pos + 4);
    WalDecodeResult<T> r = wal_decode_entry<T>(std::span<const uint8_t>(p, len));
    EXPECT_TRUE(r.entry.has_value()) << r.error;
    if (!r.entry) break;
    out.push_back(*r.entry);
    pos += kWalFrameOverheadBytes + len;
  }
  return out;
}

// A read-write Database<float> of dimension 2 at path("db"), opened before
// each test; subclasses add their nodes after calling SetUp().
class DatabaseTest : public TempDirTest {
 protected:
  using Db = Database<float>;

  void SetUp() override {
    TempDirTest::SetUp();
    OpenOptions o;
    o.dim = 2;
    db_ = Db::open(path("db"), o);
  }

  std::string wal_path() const { return db_->path() + ".wal"; }
  uint64_t wal_size() const { return std::filesystem::file_size(wal_path()); }
  // Every record in the log of db_.
  std::vector<WalEntry<float>> logged() const { return log_entries(wal_path()); }
  // Closes db_ and opens its files again in `mode`.
  std::unique_ptr<Db> reopen(AccessMode mode) {
    db_->close();
    OpenOptions o;
    o.dim = 2;
    o.access_mode = mode;
    return Db::open(db_->path(), o);
  }

  std::unique_ptr<Db> db_;
};

}  // namespace zorvanedb::test
