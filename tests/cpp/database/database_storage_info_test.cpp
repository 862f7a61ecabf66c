/*
 * Checks the storage report of a database by turning it into JSON and comparing it with the
 * handle's own state and the files beside it. The fixture opens one database path under different
 * access modes, so a test can write through one handle and then look at the same files through
 * another. The last test leaves the report aside and covers payload sharing between the table and
 * its callers.
 */
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;

using test::payload;

class StorageInfoTest : public test::TempDirTest {
 protected:
  template <typename T = float>
  std::unique_ptr<Database<T>> open(AccessMode mode = AccessMode::ReadWrite) {
    OpenOptions o;
    o.dim = 3;
    o.access_mode = mode;
    return Database<T>::open(path("db"), o);
  }
};

TEST_F(StorageInfoTest, NewDatabaseReportsVersionsCountsAndOnlyTheLog) {
  auto db = open();
  db->insert(std::vector<float>{1, 2, 3}, payload({}));
  db->insert(std::vector<float>{1, 2, 3}, payload({}));
  const Json j = storage_info_to_json(db->storage_info());
  const Json expected_versions = {{"package_version", "0.8.8"},  {"database_format_current", 9},
                                  {"database_format_minimum", 5}, {"wal_format", 3},
                                  {"property_index_format", 6},   {"graph_index_format", 2},
                                  {"quiver_format", 1},           {"text_index_format", 2},
                                  {"manifest_format", 2}};
  for (const auto& [key, value] : expected_versions.items()) EXPECT_EQ(j.at(key), value) << key;
  EXPECT_EQ(j.at("dim"), 3);
  EXPECT_EQ(j.at("node_count"), 2);
  EXPECT_EQ(j.at("storage_mode"), "mmap");
  EXPECT_EQ(j.at("access_mode"), "read_write");
  EXPECT_EQ(j.at("estimated_memory_bytes"), db->estimated_memory());
  // Nine version fields, the five values checked above and "sidecars" make 15, so a field added to
  // the report fails here until the test covers it.
  EXPECT_EQ(j.size(), 15u);

  std::vector<std::string> keys;
  // The database has not been flushed yet, so the log is the one sidecar on disk.
  for (const auto& [suffix, present] : j.at("sidecars").items()) {
    keys.push_back(suffix);
    EXPECT_EQ(present.get<bool>(), suffix == ".wal") << suffix;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{".flush_ok", ".gidx", ".manifest.json", ".pidx", ".quiver",
                                            ".quiver.meta", ".text", ".text.meta", ".vec", ".wal"}));
}

TEST_F(StorageInfoTest, SidecarsAndAccessModesFollowTheFiles) {
  {
    auto db = open();
    const NodeId a = db->insert(std::vector<float>{1, 2, 3}, payload({}));
    const NodeId b = db->insert(std::vector<float>{1, 2, 3}, payload({}));
    db->upsert_edge(a, b, "x", 1.0f, nullptr);
    db->publish_generation_manifest("g");
    fs::create_directories(db->path() + ".pidx");  // any kind of entry counts
    const Json s = storage_info_to_json(db->storage_info()).at("sidecars");
    for (const char* present : {".vec", ".wal", ".flush_ok", ".gidx", ".manifest.json", ".pidx"}) {
      EXPECT_TRUE(s.at(present).get<bool>()) << present;
    }
    EXPECT_FALSE(s.at(".quiver").get<bool>());
    // Removed before the close, so that neither it nor the later opens meet a directory under a
    // sidecar's name.
    fs::remove(db->path() + ".pidx");
    db->close();
  }
  // The handle is a temporary that ends with this statement, before the immutable open below.
  EXPECT_EQ(storage_info_to_json(open(AccessMode::ReadOnly)->storage_info()).at("access_mode"), "read_only");
  const Json frozen = storage_info_to_json(open(AccessMode::Immutable)->storage_info());
  EXPECT_EQ(frozen.at("access_mode"), "immutable");
  EXPECT_EQ(frozen.at("node_count"), 2);
}

TEST_F(StorageInfoTest, TakePayloadValueCopies) {
  auto db = open();
  const NodeId id = db->insert(std::vector<float>{1, 2, 3}, payload({{"k", 1}}));
  PayloadRef shared = db->store()->table->payloads().get(id);
  // The table still holds this payload, so taking its value has to copy; moving it out would empty
  // the stored node.
  Json copy = take_payload_value(shared);
  copy["k"] = 2;
  EXPECT_EQ((*shared)["k"], 1);
  EXPECT_EQ((*db->store()->table->payloads().get(id))["k"], 1);
}

}  // namespace
}  // namespace zorvanedb
