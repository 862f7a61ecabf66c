// What the load takes in place or counts in bulk must equal what a store
// that never left memory holds: the sign table read from the main file's
// map (through writes, deletes, reused slots and flushes that replace that
// file), and the graph statistics counted in one pass after the edges.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "storage/files/flush.hpp"
#include "storage/files/load.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::snapshot_of;

template <typename T>
class LoadInPlaceTest : public test::TempDirTest {
 protected:
  static constexpr uint64_t kDim = 70;  // two signature words per record

  std::unique_ptr<MemTable<T>> load(bool read_write = true) {
    LoadOptions options;
    options.read_write = read_write;
    options.reader = !read_write;
    return load_main_file<T>(db(), options);
  }
  std::string db() const { return path("db.zdb"); }
  std::string reference_db() const { return path("ref/db.zdb"); }

  static GraphStatsTracker stats_of(const MemTableBase& s) {
    return s.read_graph_stats([](const GraphStatsTracker& t) { return t; });
  }
};

using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(LoadInPlaceTest, ElementTypes);

// Each step runs on a store loaded from the last generation (its sign table
// a view of the main file's map, unless an earlier step of the same load
// rebuilt it) and on a reference store that was never flushed and loaded;
// both flush, and their main files must be byte for byte the same, and each
// record the loaded store writes must be the one its slot's vector gives.
TYPED_TEST(LoadInPlaceTest, SignaturesReadInPlaceAreWrittenBackExactly) {
  using T = TypeParam;
  std::filesystem::create_directory(this->path("ref"));
  MemTable<T> reference(this->kDim);
  test::fill_sample(reference);
  ASSERT_TRUE(flush_to_disk(reference, this->db(), StorageMode::Mmap));
  ASSERT_TRUE(flush_to_disk(reference, this->reference_db(), StorageMode::Mmap));

  using Step = std::function<void(MemTable<T>&)>;
  struct Case {
    const char* name;
    bool reload;       // load the last generation first
    bool stays_mapped;  // the step leaves the table a view
    Step step;
  };
  const std::vector<Case> cases = {
      {"payload and edge changes keep the view", true, true,
       [](MemTable<T>& s) {
         s.update_payload(1, test::json(R"({"name":"bea"})"));
         s.add_edge(5, 6, "new", 1.5f, Json());
       }},
      // The main file the view reads was renamed over by the last flush.
      {"again, from the replaced file", false, true,
       [](MemTable<T>& s) { s.remove_edge_label(1, 2, "likes"); }},
      {"an insert into the free slot", true, false,
       [](MemTable<T>& s) { s.insert_node(3, test::vector_for<T>(s.dim(), 40), test::json("[3]")); }},
      {"a vector update", true, false,
       [](MemTable<T>& s) { s.update_vector(2, test::vector_for<T>(s.dim(), -9)); }},
      {"a delete, then an insert at the end", true, false,
       [](MemTable<T>& s) {
         s.delete_node(4);
         s.insert_node(30, test::vector_for<T>(s.dim(), 5), Json());
         s.insert_node(31, test::vector_for<T>(s.dim(), 6), Json());
       }},
  };
  std::unique_ptr<MemTable<T>> loaded;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reload) {
      loaded = this->load();
      ASSERT_TRUE(loaded->sign_signatures().mapped());
    }
    c.step(*loaded);
    c.step(reference);
    ASSERT_TRUE(flush_to_disk(*loaded, this->db(), StorageMode::Mmap));
    ASSERT_TRUE(flush_to_disk(reference, this->reference_db(), StorageMode::Mmap));
    EXPECT_EQ(loaded->sign_signatures().mapped(), c.stays_mapped);

    EXPECT_EQ(test::TempDirTest::read_file(this->db()), test::TempDirTest::read_file(this->reference_db()));
    ASSERT_EQ(loaded->sign_signatures().size(), loaded->slot_count());
    for (uint64_t slot = 0; slot < loaded->slot_count(); ++slot) {
      EXPECT_EQ(loaded->sign_signatures()[slot], loaded->sign_record_of_slot(slot)) << "slot " << slot;
    }
    EXPECT_SAME_STORE(snapshot_of(reference), snapshot_of(*loaded));
    EXPECT_SAME_STORE(snapshot_of(reference), snapshot_of(*this->load(false)));
  }
}

// Many edges over few nodes: hubs, self-loops, several labels, parallel
// edges of different labels, edges removed and nodes deleted before the
// flush. The statistics counted in one pass at load equal the ones the
// writes kept edge by edge.
TYPED_TEST(LoadInPlaceTest, StatisticsCountedAtLoadEqualIncrementalOnes) {
  using T = TypeParam;
  MemTable<T> store(4);
  constexpr NodeId kNodes = 300;
  for (NodeId id = 1; id <= kNodes; ++id) {
    store.insert_node(id, test::vector_for<T>(4, static_cast<int>(id)), Json{{"i", id}});
  }
  const char* labels[] = {"a", "b", "knows", ""};
  uint64_t r = 99;
  for (int e = 0; e < 2500; ++e) {
    r = r * 6364136223846793005ull + 1442695040888963407ull;
    NodeId src = 1 + (r >> 33) % kNodes;
    NodeId dst = 1 + (r >> 13) % kNodes;
    if (e % 5 == 0) src = 17;  // a hub past the small-degree buckets
    if (e % 7 == 0) dst = 17;
    store.add_edge(src, dst, labels[(r >> 5) % 4], 1.0f, Json());
  }
  for (NodeId id = 5; id <= kNodes; id += 41) store.delete_node(id);
  for (NodeId id = 2; id <= kNodes; id += 23) store.remove_edges_between(id, id + 1);
  for (NodeId id = 250; id <= kNodes; ++id) {
    if (store.contains_node(id)) store.remove_edges_between(id, 17);
  }
  // Nodes without edges, and one whose only edge is into it.
  for (NodeId id = kNodes + 1; id <= kNodes + 4; ++id) {
    store.insert_node(id, test::vector_for<T>(4, 1), Json());
  }
  store.add_edge(17, kNodes + 4, "a", 1.0f, Json());
  ASSERT_TRUE(flush_to_disk(store, this->db(), StorageMode::Mmap));

  const GraphStatsTracker expected = this->stats_of(store);
  ASSERT_GT(expected.isolated_node_count(), 0u);
  EXPECT_EQ(this->stats_of(*this->load(true)), expected);
  EXPECT_EQ(this->stats_of(*this->load(false)), expected);

  // The inline layout loads its edges the same way.
  ASSERT_TRUE(flush_to_disk(store, this->path("inline.zdb"), StorageMode::Rom));
  EXPECT_EQ(this->stats_of(*load_main_file<T>(this->path("inline.zdb"), LoadOptions{})), expected);
}

}  // namespace
}  // namespace zorvanedb
