// A store whose vector file is read into memory at load (and after each
// flush) must behave exactly as one whose vector file is mapped: the same
// vectors through writes to base slots, deletes, reused slots and appends,
// and the same files written by every flush.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/files/flush.hpp"
#include "storage/files/load.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::snapshot_of;

// Sets the process's load limit for one scope.
class LoadLimit {
 public:
  // The initializer reads the current limit before the body replaces it. The destructor then puts
  // it back even when a failed ASSERT or an exception leaves the scope early.
  explicit LoadLimit(uint64_t bytes) : saved_(vector_file_load_limit()) { set_vector_file_load_limit(bytes); }
  ~LoadLimit() { set_vector_file_load_limit(saved_); }
  // A copy would restore the saved limit a second time, whenever that copy happened to die.
  LoadLimit(const LoadLimit&) = delete;
  LoadLimit& operator=(const LoadLimit&) = delete;

 private:
  uint64_t saved_;
};

template <typename T>
class LoadVectorCopyTest : public test::TempDirTest {
 protected:
  static constexpr uint64_t kDim = 9;
  static constexpr uint64_t kLoadAll = ~uint64_t{0};

  std::string db(bool loaded) const { return path(loaded ? "loaded/db.zdb" : "mapped/db.zdb"); }
  // The limit holds only during the call; the returned store outlives it and keeps the kind of
  // base it was given. Limit 0 asks for mapping, kLoadAll for reading a file of whatever size.
  std::unique_ptr<MemTable<T>> load(bool loaded) {
    LoadLimit limit(loaded ? kLoadAll : 0);
    LoadOptions options;
    options.read_write = true;
    return load_main_file<T>(db(loaded), options);
  }
  // Flushing replaces the store's base, so it needs the same limit as the load, or the next step
  // could run on the wrong kind of base.
  void flush(MemTable<T>& s, bool loaded) {
    LoadLimit limit(loaded ? kLoadAll : 0);
    ASSERT_TRUE(flush_to_disk(s, db(loaded), StorageMode::Mmap));
  }
  // Every file of the two stores' folders, byte for byte.
  void expect_same_files() {
    for (const auto& entry : std::filesystem::directory_iterator(path("mapped"))) {
      const std::string name = entry.path().filename().string();
      SCOPED_TRACE(name);
      EXPECT_EQ(read_file(entry.path().string()), read_file(path("loaded/" + name)));
    }
  }
};

using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(LoadVectorCopyTest, ElementTypes);

TYPED_TEST(LoadVectorCopyTest, LoadedVectorsMatchTheMappedOnesThroughWritesAndFlushes) {
  using T = TypeParam;
  std::filesystem::create_directory(this->path("mapped"));
  std::filesystem::create_directory(this->path("loaded"));
  {
    // Both folders start from one store, so a later difference comes from how the vectors are
    // held.
    MemTable<T> first(this->kDim);
    test::fill_sample(first);
    for (bool loaded : {false, true}) this->flush(first, loaded);
  }
  using Step = std::function<void(MemTable<T>&)>;
  struct Case {
    const char* name;
    // False keeps the stores of the previous case, with the base their flush installed. The first
    // case must be true because the stores start out null.
    bool reload;
    Step step;
  };
  // Order matters, as each case builds on the files of the one before: node 40 is added in the
  // second and overwritten in the third, and node 30 from the third is the one the last spares.
  const std::vector<Case> cases = {
      {"a write into a base slot", true,
       [](MemTable<T>& s) { s.update_vector(2, test::vector_for<T>(s.dim(), -9)); }},
      {"appends after the base (the flush appends to the file)", true,
       [](MemTable<T>& s) {
         s.insert_node(40, test::vector_for<T>(s.dim(), 40), Json());
         s.insert_node(41, test::vector_for<T>(s.dim(), 41), Json());
       }},
      {"on the base a flush put in place: a base write, a delete, a reused slot", false,
       [](MemTable<T>& s) {
         s.update_vector(40, test::vector_for<T>(s.dim(), 7));
         s.delete_node(4);
         s.insert_node(30, test::vector_for<T>(s.dim(), 5), Json());
       }},
      {"everything deleted but one", true,
       [](MemTable<T>& s) {
         std::vector<NodeId> ids;
         // The ids are copied first so that deleting does not disturb the iteration.
         for (NodeId id : s.live_ids()) ids.push_back(id);
         for (NodeId id : ids) {
           if (id != 30) s.delete_node(id);
         }
       }},
  };
  // Indexed by the loaded flag: 0 is mapped, 1 is read into memory.
  std::unique_ptr<MemTable<T>> stores[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool loaded : {false, true}) {
      if (c.reload) stores[loaded] = this->load(loaded);
      MemTable<T>& s = *stores[loaded];
      const MappedFile* base = s.vec_pool().base();
      ASSERT_NE(base, nullptr);
      // Without this check both stores could hold the same kind of base and the comparisons would
      // prove nothing.
      EXPECT_EQ(base->loaded(), loaded);
      c.step(s);
    }
    ASSERT_EQ(stores[0]->slot_count(), stores[1]->slot_count());
    for (uint64_t slot = 0; slot < stores[0]->slot_count(); ++slot) {
      const auto a = stores[0]->vec_pool().slot(slot);
      const auto b = stores[1]->vec_pool().slot(slot);
      // Equal presence also makes reading b valid once a is known to hold a value.
      ASSERT_EQ(a.has_value(), b.has_value()) << "slot " << slot;
      if (a) {
        // Compares bits, not values, so 0.0 against -0.0 would fail.
        EXPECT_EQ(0, std::memcmp(a->data(), b->data(), a->size_bytes())) << "slot " << slot;
      }
    }
    for (bool loaded : {false, true}) this->flush(*stores[loaded], loaded);
    this->expect_same_files();
    EXPECT_SAME_STORE(snapshot_of(*stores[0]), snapshot_of(*stores[1]));
    // The first store stands for both here, since the line above found them equal.
    EXPECT_SAME_STORE(snapshot_of(*stores[0]), snapshot_of(*this->load(true)));
  }
}

}  // namespace
}  // namespace zorvanedb
