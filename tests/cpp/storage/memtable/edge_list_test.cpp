// The out-edge lists of a loaded store live in one arena: the allocator's
// rules, the loader's use of it (exact capacities, files whose sources are
// not consecutive) and a loaded store that behaves like one that never left
// memory through later edge writes and deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "file_bytes_test_util.hpp"
#include "storage/memtable/edge_list.hpp"
#include "storage/files/file_format.hpp"
#include "storage/files/flush.hpp"
#include "storage/files/flush_marker.hpp"
#include "storage/files/load.hpp"
#include "storage/files/payload_sidecar.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

EdgeRecord edge(NodeId target, std::string label = "l") { return EdgeRecord{std::move(label), Json(), target, 1.0f}; }

std::vector<NodeId> targets(const EdgeList& list) {
  std::vector<NodeId> out;
  for (const EdgeRecord& e : list) out.push_back(e.target);
  return out;
}

// ---- allocator ---------------------------------------------------------------------------

TEST(EdgeListAllocatorTest, ArenaUntilFullThenHeap) {
  EdgeArena arena;
  ASSERT_TRUE(arena.open_for_loading(5));
  EXPECT_FALSE(arena.open_for_loading(5)) << "a second block while one is held";
  const EdgeListAllocator alloc(&arena);

  EdgeList a(alloc), b(alloc), c(alloc), d(alloc);
  a.reserve(3);
  b.reserve(3);  // 2 left: does not fit
  c.reserve(2);  // fits exactly
  EXPECT_TRUE(arena.contains(a.data()));
  EXPECT_FALSE(arena.contains(b.data()));
  EXPECT_TRUE(arena.contains(c.data()));
  EXPECT_EQ(arena.used(), 5u);
  arena.close_loading();
  d.reserve(1);
  EXPECT_FALSE(arena.contains(d.data()));

  // A default (null) allocator is the plain heap.
  EdgeList heap;
  heap.push_back(edge(1));
  EXPECT_EQ(heap.get_allocator().arena(), nullptr);
  EXPECT_FALSE(arena.contains(heap.data()));
}

TEST(EdgeListAllocatorTest, CopiesAreOnTheHeapAndGrowthLeavesTheArena) {
  EdgeArena arena;
  ASSERT_TRUE(arena.open_for_loading(8));
  EdgeList list{EdgeListAllocator(&arena)};
  list.reserve(2);
  list.push_back(edge(1, "a"));
  list.push_back(edge(2, "b"));
  ASSERT_TRUE(arena.contains(list.data()));

  // Growing while the arena is open and has room takes new room from it;
  // the old room is not reused.
  list.push_back(edge(3, "c"));
  EXPECT_TRUE(arena.contains(list.data()));
  EXPECT_EQ(arena.used(), 2u + list.capacity());
  arena.close_loading();

  const EdgeList copy = list;
  EXPECT_EQ(copy.get_allocator().arena(), nullptr);
  EXPECT_FALSE(arena.contains(copy.data()));
  EXPECT_EQ(targets(copy), targets(list));

  // Past its capacity with the arena closed: the list moves to the heap
  // and keeps its records, labels included.
  while (list.size() < list.capacity()) list.push_back(edge(list.size() + 1, "x"));
  list.push_back(edge(99, "last"));
  EXPECT_FALSE(arena.contains(list.data()));
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[0].label, "a");
  EXPECT_EQ(list[2].label, "c");
  EXPECT_EQ(list.back().target, 99u);

  // Copy assignment into an arena list keeps the target's allocator.
  EdgeList into{EdgeListAllocator(&arena)};
  into = copy;
  EXPECT_EQ(into.get_allocator().arena(), &arena);
  EXPECT_EQ(targets(into), targets(copy));
}

TEST(EdgeListAllocatorTest, MoveAndSwapAcrossArenaAndHeapLists) {
  EdgeArena arena;
  ASSERT_TRUE(arena.open_for_loading(8));
  const EdgeListAllocator alloc(&arena);
  EdgeList in_arena(alloc);
  in_arena.reserve(2);
  in_arena.push_back(edge(1));
  in_arena.push_back(edge(2));
  arena.close_loading();

  // Heap list takes over the arena list: its heap room is freed, it now
  // holds arena room and the arena's allocator.
  EdgeList heap;
  heap.push_back(edge(7));
  heap = std::move(in_arena);
  EXPECT_EQ(heap.get_allocator().arena(), &arena);
  EXPECT_TRUE(arena.contains(heap.data()));
  EXPECT_EQ(targets(heap), (std::vector<NodeId>{1, 2}));

  // The other way round: the arena room is dropped (not freed), the heap
  // room and allocator come along.
  EdgeList fresh;
  fresh.push_back(edge(5));
  EdgeList arena_list(alloc);
  arena_list = std::move(heap);
  EXPECT_TRUE(arena.contains(arena_list.data()));
  arena_list = std::move(fresh);
  EXPECT_EQ(arena_list.get_allocator().arena(), nullptr);
  EXPECT_EQ(targets(arena_list), (std::vector<NodeId>{5}));

  EdgeList other(alloc);
  other.reserve(1);  // closed: heap
  other.push_back(edge(9));
  arena_list.swap(other);
  EXPECT_EQ(arena_list.get_allocator().arena(), &arena);
  EXPECT_EQ(targets(arena_list), (std::vector<NodeId>{9}));
  EXPECT_EQ(other.get_allocator().arena(), nullptr);
  EXPECT_EQ(targets(other), (std::vector<NodeId>{5}));

  EXPECT_TRUE(EdgeListAllocator(&arena) == alloc);
  EXPECT_FALSE(EdgeListAllocator() == alloc);
}

TEST(EdgeListAllocatorTest, ABlockThatCannotBeHadLeavesTheHeap) {
  EdgeArena arena;
  EXPECT_FALSE(arena.open_for_loading(0));
  EXPECT_FALSE(arena.open_for_loading(SIZE_MAX / 2));
  EXPECT_EQ(arena.capacity(), 0u);
  EdgeList list{EdgeListAllocator(&arena)};
  list.push_back(edge(1));
  EXPECT_FALSE(arena.contains(list.data()));
}

// ---- the loader ----------------------------------------------------------------------------

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(EdgeRunScanTest, CountsRecordsAndRunsAndStopsBeforeADamagedTail) {
  auto record = [](NodeId src, NodeId dst, const char* meta) {
    std::string out;
    append_edge_record(out, src, EdgeRecord{"lab", Json(), dst, 1.0f}, meta);
    return out;
  };
  const std::string region = record(1, 2, "null") + record(1, 3, "{\"k\":1}") + record(2, 1, "null") +
                             record(1, 4, "null") + record(1, 5, "null") + record(1, 6, "null");
  EdgeRegionRuns whole = scan_edge_runs(bytes_of(region), 0, region.size(), kMainFileVersion);
  EXPECT_EQ(whole.records, 6u);
  EXPECT_EQ(whole.runs, (std::vector<uint64_t>{2, 1, 3}));

  // A cut inside the last record, or an end past the file: the records
  // before it (or none) are counted.
  EdgeRegionRuns cut = scan_edge_runs(bytes_of(region), 0, region.size() - 3, kMainFileVersion);
  EXPECT_EQ(cut.records, 5u);
  EXPECT_EQ(cut.runs, (std::vector<uint64_t>{2, 1, 2}));
  EXPECT_EQ(scan_edge_runs(bytes_of(region), 0, region.size() + 1, kMainFileVersion).records, 0u);

  // Records without metadata (older files).
  std::string old;
  for (NodeId dst : {2, 3, 4}) append_edge_record_v5(old, 9, EdgeRecord{"", Json(), dst, 1.0f});
  EdgeRegionRuns v5 = scan_edge_runs(bytes_of(old), 0, old.size(), kMainFileEdgeMetadataVersion - 1);
  EXPECT_EQ(v5.records, 3u);
  EXPECT_EQ(v5.runs, (std::vector<uint64_t>{3}));
}

class EdgeArenaLoadTest : public test::TempDirTest {
 protected:
  static constexpr uint64_t kDim = 2;
  std::string db() const { return path("db.zdb"); }

  std::unique_ptr<MemTable<float>> load() {
    LoadOptions options;
    options.read_write = true;
    return load_main_file<float>(db(), options);
  }

  // Nodes 1..12; node i links to a few others under two labels, with
  // metadata on some edges, self-loops and sources without edges.
  static void fill(MemTable<float>& s) {
    for (NodeId id = 1; id <= 12; ++id) {
      s.insert_node(id, std::vector<float>{static_cast<float>(id), 1.0f}, test::json("{}"));
    }
    for (NodeId src = 1; src <= 12; ++src) {
      if (src % 5 == 0) continue;
      for (NodeId k = 0; k < src % 4 + 1; ++k) {
        const NodeId dst = (src * 3 + k * 5) % 12 + 1;
        s.add_edge(src, dst, k % 2 ? "b" : "a", 0.25f * static_cast<float>(k + 1),
                   k == 1 ? test::json(R"({"k":[1,"x"]})") : Json());
      }
    }
  }

  // The main file's records reordered round-robin over the sources (each
  // source's records keep their order), same length, marker rewritten.
  void interleave_edge_records(const MemTable<float>& s) {
    std::string main = read_file(db());
    const uint64_t edge_offset = test::get_at<uint64_t>(main, 42);
    const uint64_t bq_offset = test::get_at<uint64_t>(main, 50);
    const uint64_t end = bq_offset != 0 ? bq_offset : main.size();
    std::vector<std::pair<size_t, std::string>> records;  // (position in its list, bytes)
    for (NodeId id : s.sorted_node_ids()) {
      const EdgeList* list = s.out_edges(id);
      if (list == nullptr) continue;
      for (size_t i = 0; i < list->size(); ++i) {
        std::string r;
        append_edge_record(r, id, (*list)[i], edge_metadata_text((*list)[i]));
        records.emplace_back(i, std::move(r));
      }
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string region;
    for (const auto& [position, bytes] : records) region += bytes;
    ASSERT_EQ(region.size(), end - edge_offset);
    main.replace(edge_offset, region.size(), region);
    write_file("db.zdb", main);
    const FlushMarker old = parse_flush_marker(bytes_of(read_file(flush_marker_path(db()))));
    write_flush_marker(flush_marker_path(db()),
                       measure_flush_marker(old.generation, db(), db() + ".vec", payload_sidecar_path(db(), 1)));
  }
};

TEST_F(EdgeArenaLoadTest, LoadedListsTakeTheirExactCapacityFromTheArena) {
  MemTable<float> written(kDim);
  fill(written);
  ASSERT_TRUE(flush_to_disk(written, db(), StorageMode::Mmap));
  auto loaded = load();
  ASSERT_EQ(test::snapshot_of(*loaded), test::snapshot_of(written));

  const EdgeArena& arena = loaded->edge_arena();
  EXPECT_FALSE(arena.open());
  EXPECT_EQ(arena.capacity(), loaded->in_memory_edge_count());
  EXPECT_EQ(arena.used(), arena.capacity());
  for (const auto& [id, list] : loaded->out_edge_map()) {
    EXPECT_TRUE(arena.contains(list.data())) << id;
    EXPECT_EQ(list.capacity(), list.size()) << id;
  }
}

TEST_F(EdgeArenaLoadTest, SourcesThatAreNotConsecutiveStillLoad) {
  MemTable<float> written(kDim);
  fill(written);
  ASSERT_TRUE(flush_to_disk(written, db(), StorageMode::Mmap));
  interleave_edge_records(written);

  // The fixture does split sources: more runs than sources with edges.
  const std::string main = read_file(db());
  const EdgeRegionRuns shape = scan_edge_runs(bytes_of(main), test::get_at<uint64_t>(main, 42),
                                              test::get_at<uint64_t>(main, 50), kMainFileVersion);
  ASSERT_GT(shape.runs.size(), written.out_edge_map().size());

  auto loaded = load();
  EXPECT_EQ(test::snapshot_of(*loaded), test::snapshot_of(written));
  EXPECT_EQ(loaded->in_memory_edge_count(), written.in_memory_edge_count());
  EXPECT_EQ(loaded->label_pair_count(), written.label_pair_count());
  const auto stats = [](const MemTableBase& s) {
    return s.read_graph_stats([](const GraphStatsTracker& t) { return t; });
  };
  EXPECT_TRUE(stats(*loaded) == stats(written));
}

// The same random edge writes and deletes on a loaded store (lists in the
// arena, then moved, grown, emptied, erased) and on one that never left
// memory: both hold the same edges, in the same order, after every step.
TEST_F(EdgeArenaLoadTest, LoadedStoreFollowsWritesLikeAWrittenOne) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    MemTable<float> written(kDim);
    fill(written);
    ASSERT_TRUE(flush_to_disk(written, db(), StorageMode::Mmap));
    auto loaded = load();
    std::mt19937 rng(seed);
    auto pick = [&rng] { return static_cast<NodeId>(rng() % 14 + 1); };  // 13 and 14 are never live
    const char* labels[] = {"a", "b", "c"};
    for (int step = 0; step < 300; ++step) {
      const NodeId src = pick();
      const NodeId dst = pick();
      const char* label = labels[rng() % 3];
      const float weight = static_cast<float>(rng() % 4);
      const uint32_t op = rng() % 10;
      auto apply = [&](MemTable<float>& s) -> std::string {
        try {
          if (op < 5) {
            s.add_edge(src, dst, label, weight, op == 4 ? test::json("[1]") : Json());
          } else if (op < 7) {
            s.remove_edge_label(src, dst, label);
          } else if (op < 8) {
            s.remove_edges_between(src, dst);
          } else if (op < 9) {
            if (s.contains_node(src)) s.delete_node(src);
          } else if (!s.contains_node(src) && src <= 12) {
            s.insert_node(src, std::vector<float>{1.0f, 2.0f}, test::json("{}"));
          }
        } catch (const DatabaseError& e) {
          return e.message();
        }
        return "";
      };
      const std::string error_written = apply(written);
      ASSERT_EQ(apply(*loaded), error_written) << "step " << step;
      ASSERT_EQ(test::snapshot_of(*loaded), test::snapshot_of(written))
          << "step " << step << "\n" << test::snapshot_of(*loaded).describe() << "\n"
          << test::snapshot_of(written).describe();
    }
    EXPECT_EQ(loaded->in_memory_edge_count(), written.in_memory_edge_count());
    // A copy of the map never points into the arena.
    const HashMap<NodeId, EdgeList> copy = loaded->out_edge_map();
    for (const auto& [id, list] : copy) EXPECT_FALSE(loaded->edge_arena().contains(list.data())) << id;
  }
}

}  // namespace
}  // namespace zorvanedb
