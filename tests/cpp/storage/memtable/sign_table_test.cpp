// The sign-signature table, owned or read in place from a file map.
#include "storage/memtable/sign_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

SignRecord record_of(uint64_t seed) {
  SignRecord r{};
  for (size_t w = 0; w < kSignWords; ++w) r[w] = seed * 0x9E3779B97F4A7C15ull + w;
  return r;
}

std::string bytes_of(const std::vector<SignRecord>& records) {
  return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(SignRecord));
}

class SignTableTest : public test::TempDirTest {};

// Three bytes ahead of the records: the view reads unaligned words.
TEST_F(SignTableTest, ViewReadsUnalignedRecordsInPlace) {
  const std::vector<SignRecord> records = {record_of(1), record_of(2)};
  const std::string file = write_file("t", "abc" + bytes_of(records) + "tail");
  SignTable view;
  view.view(std::make_shared<const MappedFile>(MappedFile::open_read(file)), 3, records.size());
  SignTable owned;
  owned.assign(records);

  EXPECT_TRUE(view.mapped());
  EXPECT_FALSE(owned.mapped());
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0], records[0]);
  EXPECT_EQ(view[1], records[1]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.bytes().data()), view.bytes().size()),
            bytes_of(records));
  EXPECT_EQ(view, owned);
  owned.assign({record_of(1), record_of(3)});
  EXPECT_FALSE(view == owned);
}

// A flush replaces the main file by a rename and may delete the old one:
// the table keeps the map, and so its records, for as long as it reads it.
TEST_F(SignTableTest, ViewOutlivesTheFileItWasReadFrom) {
  const std::vector<SignRecord> records = {record_of(7), record_of(8), record_of(9)};
  const std::string file = write_file("main", bytes_of(records));
  auto map = std::make_shared<const MappedFile>(MappedFile::open_read(file));
  std::weak_ptr<const MappedFile> watch = map;
  SignTable table;
  table.view(std::move(map), 0, records.size());

  const std::string other = write_file("next", std::string(records.size() * sizeof(SignRecord), '\0'));
  std::filesystem::rename(other, file);
  std::filesystem::remove(file);
  ASSERT_FALSE(watch.expired());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(table[i], records[i]);

  // An owned table takes its place and lets the map go.
  table.assign({record_of(1)});
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(table.mapped());
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0], record_of(1));
}

TEST_F(SignTableTest, ViewMustLieInsideItsMap) {
  const std::string file = write_file("t", bytes_of({record_of(1)}) + "x");
  auto map = std::make_shared<const MappedFile>(MappedFile::open_read(file));
  SignTable table;
  EXPECT_THROW(table.view(map, 2, 1), InternalFailure);
  EXPECT_THROW(table.view(map, map->size() + 1, 0), InternalFailure);
  table.view(map, 1, 1);
  EXPECT_EQ(table.size(), 1u);
  table.view(map, map->size(), 0);
  EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace zorvanedb
