// A store flushed and loaded back, read-write and read-only, in both layouts
// and for every element type, holds exactly what it held.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/files/flush.hpp"
#include "storage/files/flush_marker.hpp"
#include "storage/files/load.hpp"
#include "storage/files/payload_sidecar.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::snapshot_of;

template <typename T>
class LoadRoundTripTest : public test::TempDirTest {
 protected:
  static constexpr uint64_t kDim = 5;

  std::unique_ptr<MemTable<T>> load(bool read_write) {
    LoadOptions options;
    options.read_write = read_write;
    options.reader = !read_write;
    return load_main_file<T>(db(), options);
  }
  std::string db() const { return path("db.zdb"); }
};

using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(LoadRoundTripTest, ElementTypes);

TYPED_TEST(LoadRoundTripTest, MappedLayoutComesBackExactlyReadWriteAndReadOnly) {
  MemTable<TypeParam> store(this->kDim);
  test::fill_sample(store);
  ASSERT_TRUE(flush_to_disk(store, this->db(), StorageMode::Mmap));

  auto rw = this->load(true);
  auto ro = this->load(false);
  EXPECT_SAME_STORE(snapshot_of(store), snapshot_of(*rw));
  EXPECT_SAME_STORE(snapshot_of(store), snapshot_of(*ro));
  // The payloads are served from the mapped sidecar, the vectors from the
  // mapped vector file; the read-only store reads its edges from the graph
  // blocks.
  EXPECT_NE(rw->payloads().sidecar(), nullptr);
  EXPECT_EQ(rw->vec_pool().base_count(), store.slot_count());
  EXPECT_TRUE(rw->vec_pool().delta().empty());
  EXPECT_EQ(rw->graph_blocks(), nullptr);
  EXPECT_NE(ro->graph_blocks(), nullptr);
  EXPECT_EQ(rw->free_slots().size(), 1u);
  EXPECT_EQ(rw->fast_tags()[2], 0u);
  EXPECT_EQ(rw->fast_tags()[0], ~uint64_t{0});
  EXPECT_EQ(rw->sign_signatures(), store.sign_signatures());
  EXPECT_FALSE(rw->has_unflushed_changes());
}

TYPED_TEST(LoadRoundTripTest, InlineLayoutComesBackIntoTheDeltaLayer) {
  MemTable<TypeParam> store(this->kDim);
  test::fill_sample(store);
  ASSERT_TRUE(flush_to_disk(store, this->db(), StorageMode::Rom));
  EXPECT_FALSE(std::filesystem::exists(this->db() + ".vec"));
  EXPECT_FALSE(std::filesystem::exists(flush_marker_path(this->db())));

  for (bool read_write : {true, false}) {
    auto loaded = this->load(read_write);
    EXPECT_SAME_STORE(snapshot_of(store), snapshot_of(*loaded));
    EXPECT_EQ(loaded->vec_pool().base_count(), 0u);
    EXPECT_EQ(loaded->payloads().sidecar(), nullptr);
    EXPECT_EQ(loaded->graph_blocks(), nullptr);  // inline files never attach graph blocks
  }
}

// The second generation is written from a loaded store: payloads from the
// mapped sidecar, base vectors from the mapped file, the rest from memory.
TYPED_TEST(LoadRoundTripTest, GenerationsWrittenFromLoadedStores) {
  MemTable<TypeParam> expected(this->kDim);
  test::fill_sample(expected);
  ASSERT_TRUE(flush_to_disk(expected, this->db(), StorageMode::Mmap));

  using Step = std::function<void(MemTable<TypeParam>&)>;
  const std::vector<std::pair<const char*, Step>> steps = {
      {"inserts and an edge (append)",
       [](MemTable<TypeParam>& s) {
         s.insert_node(20, test::vector_for<TypeParam>(s.dim(), 20), test::json(R"({"late":true})"));
         s.insert_node(3, test::vector_for<TypeParam>(s.dim(), 33), test::json("[3]"));  // reuses the free slot
         s.add_edge(20, 1, "back", 4.0f, test::json(R"({"w":1})"));
       }},
      {"payload update and edge removal",
       [](MemTable<TypeParam>& s) {
         s.update_payload(1, test::json(R"({"name":"bea"})"));
         s.remove_edge_label(1, 2, "likes");
       }},
      {"vector update of a base slot (full rewrite)",
       [](MemTable<TypeParam>& s) { s.update_vector(2, test::vector_for<TypeParam>(s.dim(), 99)); }},
      {"deletions",
       [](MemTable<TypeParam>& s) {
         s.delete_node(4);
         s.delete_node(20);
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    auto loaded = this->load(true);
    step(*loaded);
    step(expected);
    ASSERT_TRUE(flush_to_disk(*loaded, this->db(), StorageMode::Mmap));
    // The flushing store itself still reads right after its pool was remapped.
    EXPECT_SAME_STORE(snapshot_of(expected), snapshot_of(*loaded));
    EXPECT_SAME_STORE(snapshot_of(expected), snapshot_of(*this->load(true)));
    EXPECT_SAME_STORE(snapshot_of(expected), snapshot_of(*this->load(false)));
  }
}

TYPED_TEST(LoadRoundTripTest, EmptyStoreAndAStoreOfOnlyFreeSlots) {
  MemTable<TypeParam> store(this->kDim);
  ASSERT_TRUE(flush_to_disk(store, this->db(), StorageMode::Mmap));
  EXPECT_EQ(std::filesystem::file_size(this->db()), 88u);
  EXPECT_FALSE(std::filesystem::exists(this->db() + ".vec"));
  EXPECT_SAME_STORE(snapshot_of(store), snapshot_of(*this->load(true)));

  store.insert_node(1, test::vector_for<TypeParam>(this->kDim, 1), Json());
  store.insert_node(2, test::vector_for<TypeParam>(this->kDim, 2), Json());
  store.delete_node(2);
  store.delete_node(1);
  ASSERT_TRUE(flush_to_disk(store, this->db(), StorageMode::Mmap));
  auto loaded = this->load(true);
  EXPECT_SAME_STORE(snapshot_of(store), snapshot_of(*loaded));
  // Free slots come back in file order: the last one is reused first.
  ASSERT_EQ(loaded->free_slots().size(), 2u);
  EXPECT_EQ(loaded->free_slots().back(), 1u);
  EXPECT_EQ(loaded->next_id(), 3u);
}

}  // namespace
}  // namespace zorvanedb
