// Every live node of a QuIVer index is reachable over layer 0 from the entry
// point, and a default search for its own vector returns it first: after
// builds, after incremental inserts and deletes, and after the repairs of a
// graph that lost in-edges.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <random>
#include <vector>

#include "index/vector/bq_distance.hpp"
#include "index/vector/quiver.hpp"
#include "index/vector/quiver_build.hpp"
#include "index/vector/quiver_profile.hpp"
#include "index/vector/vector_recall.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {
namespace {

// Tight clusters of seeded Gaussian points: many near-equal codes, where
// the neighbour selection most easily leaves a node without in-edges.
std::vector<float> clustered(uint64_t n, uint64_t dim, uint64_t clusters, float spread, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (auto& c : centres) c = g(rng);
  std::uniform_int_distribution<uint64_t> pick(0, clusters - 1);
  std::vector<float> out(n * dim);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t c = pick(rng);
    for (uint64_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + spread * g(rng);
  }
  return out;
}

QuiverIndex build(const std::vector<float>& vectors, uint64_t dim) {
  const uint64_t n = vectors.size() / dim;
  std::vector<uint64_t> ids(n), slots(n);
  for (uint64_t i = 0; i < n; ++i) {
    ids[i] = i + 1;
    slots[i] = i;
  }
  QuiverIndex index(dim, QuiverBuildParams{});
  index.build_from_vectors(vectors, ids, slots);
  return index;
}

std::vector<uint32_t> row_of(const QuiverIndex& index, uint32_t i) {
  const auto r = index.layer0_neighbors(i);
  return {r.begin(), r.end()};
}

// A dim-64 index of n nodes with the given rows; node i's code has i's bit
// pattern in its sign word.
QuiverIndex hand_built(uint64_t n, const std::vector<std::vector<uint32_t>>& rows) {
  QuiverIndex index(64, QuiverBuildParams{});
  std::vector<uint64_t> sign(n), strong(n, 0);
  for (uint64_t i = 0; i < n; ++i) sign[i] = i * 0x0101010101010101ull;
  index.codes = Bq2Store::from_planes(std::move(sign), std::move(strong), 1);
  index.node_count = n;
  index.layer0.assign(n * index.layer0_stride, kQuiverEmptySlot);
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t* row = index.layer0.data() + i * index.layer0_stride;
    row[0] = i < rows.size() ? static_cast<uint32_t>(rows[i].size()) : 0;
    for (size_t k = 0; i < rows.size() && k < rows[i].size(); ++k) row[1 + k] = rows[i][k];
  }
  index.node_max_layer.assign(n, 0);
  index.tombstones.assign(n, 0);
  for (uint64_t i = 0; i < n; ++i) {
    index.external_ids.push_back(i + 1);
    index.slot_indices.push_back(i);
    index.id_to_index[i + 1] = static_cast<uint32_t>(i);
  }
  return index;
}

TEST(QuiverReach, TheWalkPassesTombstonesAndCountsOnlyLiveNodes) {
  // 0 -> 1 -> 2; 3 and 4 unreached, 4 tombstoned; 5 reached only through 4.
  QuiverIndex index = hand_built(6, {{1}, {2}, {}, {}, {5}, {}});
  index.tombstones[4] = 1;
  EXPECT_EQ(index.unreachable_live_nodes(), (std::vector<uint32_t>{3, 5}));
  index.tombstones[1] = 1;  // a tombstone on the path still passes the walk
  EXPECT_EQ(index.unreachable_live_nodes(), (std::vector<uint32_t>{3, 5}));
  EXPECT_TRUE(QuiverIndex(8, QuiverBuildParams{}).unreachable_live_nodes().empty());
}

TEST(QuiverReach, RepairLinksEachNodeFromItsNearestReachedNode) {
  // Codes i * 0x0101... (no strong bits): among the reached 0, 1 and 2,
  // nodes 3 (byte 0b011) and 7 (0b111) lie nearest 1 and 2 alike, and the
  // smaller index wins the tie; node 8 (0b1000) lies nearest 0. Node 8 would
  // be reached through 7 once 7 is linked, but a round links every node it
  // found unreached.
  QuiverIndex index = hand_built(9, {{1}, {2}, {}, {}, {}, {}, {}, {8}, {}});
  for (uint32_t i : {4u, 5u, 6u}) index.tombstones[i] = 1;
  EXPECT_EQ(index.unreachable_live_nodes(), (std::vector<uint32_t>{3, 7, 8}));
  EXPECT_EQ(index.link_unreachable_nodes(), 3u);
  EXPECT_TRUE(index.unreachable_live_nodes().empty());
  EXPECT_EQ(row_of(index, 0), (std::vector<uint32_t>{1, 8}));
  EXPECT_EQ(row_of(index, 1), (std::vector<uint32_t>{2, 3, 7}));
  EXPECT_EQ(index.link_unreachable_nodes(), 0u);
}

TEST(QuiverReach, AFullRowGivesUpItsFarthestEntry) {
  // Row 0 is full of nodes 2..65; node 1 is nearest node 0 and unreached.
  std::vector<uint32_t> full;
  for (uint32_t x = 2; x < 66; ++x) full.push_back(x);
  QuiverIndex index = hand_built(66, {full});
  ASSERT_EQ(index.layer0_row(0)[0], index.layer0_stride - 1);
  std::vector<uint32_t> expected = full;
  // The farthest entry from node 0 is node 65 (most differing bits).
  uint32_t worst = 0, at = 0;
  for (size_t k = 0; k < full.size(); ++k) {
    const uint32_t d = bq_distance(index.codes, 0, full[k], 64);
    if (d >= worst) {
      worst = d;
      at = static_cast<uint32_t>(k);
    }
  }
  expected[at] = 1;
  index.add_layer0_in_edge(0, 1);
  EXPECT_EQ(row_of(index, 0), expected);
}

// The clustered dimension-16 set of 10,200 nodes in which builds left live
// nodes out of reach: after a build, none is.
TEST(QuiverReach, EveryLiveNodeIsReachableAfterBuilds) {
  struct Case {
    uint64_t n, dim, clusters;
    float spread;
  };
  for (const Case& c : {Case{10200, 16, 100, 0.35f}, Case{4000, 32, 40, 0.2f}, Case{3000, 128, 30, 0.3f}}) {
    const auto vectors = clustered(c.n, c.dim, c.clusters, c.spread, static_cast<uint32_t>(c.dim));
    for (const int threads : {1, 4}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        const QuiverIndex index = build(vectors, c.dim);
        EXPECT_TRUE(index.unreachable_live_nodes().empty()) << c.dim << "/" << threads;
        EXPECT_FALSE(layer0_fault(index.size(), index.layer0_stride, index.layer0).has_value());
      });
    }
  }
}

// 10,000 nodes inserted one at a time, with deletes along the way: every
// insert leaves its own node reachable, and the repair a save runs first
// links whatever the re-selections of neighbour rows cut off.
TEST(QuiverReach, IncrementalInsertsAndDeletesKeepNodesReachable) {
  const uint64_t dim = 24, n = 10000;
  const auto vectors = clustered(n, dim, 60, 0.3f, 5);
  QuiverIndex index(dim, QuiverBuildParams{});
  std::mt19937_64 rng(11);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t seed = (i + 1) * 0x9E3779B97F4A7C15ull;
    index.insert(std::span<const float>(vectors).subspan(i * dim, dim), i + 1, i, seed);
    if (i % 5 == 4) index.mark_deleted(1 + rng() % (i + 1));
    if (i % 1000 == 999) {
      // The node just inserted is never the one left out.
      const auto unreached = index.unreachable_live_nodes();
      EXPECT_FALSE(std::binary_search(unreached.begin(), unreached.end(), static_cast<uint32_t>(i))) << i;
    }
  }
  index.link_unreachable_nodes();
  EXPECT_TRUE(index.unreachable_live_nodes().empty());
  EXPECT_FALSE(layer0_fault(index.size(), index.layer0_stride, index.layer0).has_value());
}

// The live nodes of `store` that a default search (top_k 10, recall_k 0,
// min_score -1) for their own vector does not return first, as ids.
std::vector<NodeId> missed_by_own_vector(const MemTable<float>& store, const std::vector<float>& vectors,
                                         uint64_t dim, const std::vector<NodeId>& live) {
  VectorRecallOptions options;
  options.min_score = -1.0f;
  std::vector<NodeId> missed;
  std::vector<std::pair<NodeId, float>> hits;
  for (const NodeId id : live) {
    hits.clear();
    const std::span<const float> own = std::span<const float>(vectors).subspan((id - 1) * dim, dim);
    vector_recall(store, options, std::optional(own), hits);
    if (hits.empty() || hits.front().first != id) missed.push_back(id);
  }
  return missed;
}

std::unique_ptr<MemTable<float>> store_of(const std::vector<float>& vectors, uint64_t dim, uint64_t count) {
  auto store = std::make_unique<MemTable<float>>(dim);
  for (uint64_t i = 0; i < count; ++i) {
    store->insert_node(i + 1, std::span<const float>(vectors).subspan(i * dim, dim), Json::object());
  }
  return store;
}

std::vector<NodeId> ids_up_to(uint64_t n) {
  std::vector<NodeId> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = i + 1;
  return ids;
}

// The clustered sets of 10,200 nodes on which some nodes, reachable but with
// a few in-edges from far nodes only, were never returned for their own
// vector at the default width: after a build, every node is, on one thread
// and on four.
TEST(QuiverReach, ADefaultSearchReturnsEveryNodeFirstForItsOwnVectorAfterBuilds) {
  const uint64_t n = 10200;
  for (const uint64_t dim : {16u, 32u, 64u}) {
    const auto vectors = clustered(n, dim, 100, 0.35f, static_cast<uint32_t>(dim + 1));
    for (const int threads : {1, 4}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        auto store = store_of(vectors, dim, n);
        ASSERT_EQ(store->rebuild_quiver_index(), n);
        const QuiverIndex& index = *store->quiver_index();
        EXPECT_TRUE(index.unreachable_live_nodes().empty()) << dim << "/" << threads;
        EXPECT_EQ(missed_by_own_vector(*store, vectors, dim, ids_up_to(n)), std::vector<NodeId>{})
            << dim << "/" << threads;
      });
    }
  }
}

// An index built over 8,000 nodes, then 2,000 inserted one at a time and
// 400 deleted through the store's upkeep (under its discard limit), then
// the repairs a save runs first: every live node is reachable and returned
// first for its own vector.
TEST(QuiverReach, ADefaultSearchReturnsEveryNodeFirstAfterInsertsAndDeletes) {
  const uint64_t dim = 16, n = 10000, built = 8000;
  const auto vectors = clustered(n, dim, 100, 0.35f, 21);
  auto store = store_of(vectors, dim, built);
  ASSERT_EQ(store->rebuild_quiver_index(), built);
  std::mt19937_64 rng(3);
  std::vector<uint8_t> deleted(n + 1, 0);
  for (uint64_t i = built; i < n; ++i) {
    store->insert_node(i + 1, std::span<const float>(vectors).subspan(i * dim, dim), Json::object());
    if (i % 5 == 0) {
      const NodeId victim = 1 + rng() % (i + 1);
      if (!deleted[victim]) {
        store->delete_node(victim);
        deleted[victim] = 1;
      }
    }
  }
  ASSERT_TRUE(store->quiver_index().has_value());
  ASSERT_EQ(store->quiver_index()->size(), n);
  store->quiver_index_mut()->link_hard_to_find_nodes();
  store->quiver_index_mut()->link_unreachable_nodes();
  std::vector<NodeId> live;
  for (NodeId id = 1; id <= n; ++id) {
    if (!deleted[id]) live.push_back(id);
  }
  EXPECT_TRUE(store->quiver_index()->unreachable_live_nodes().empty());
  EXPECT_EQ(missed_by_own_vector(*store, vectors, dim, live), std::vector<NodeId>{});
}

// On a hand-built graph every walk is as wide as the index, so the node a
// walk toward it misses is the one without an in-edge: node 1. The repair
// links it from the nearest node that walk returned: nodes 0, 3 and 5 lie
// one bit per byte from it, and the smallest index comes first.
TEST(QuiverReach, ANodeAWalkTowardItMissesIsLinkedFromTheNearestReturnedNode) {
  QuiverIndex index = hand_built(6, {{2, 3, 4}, {0}, {5}, {5}, {5}, {}});
  ASSERT_EQ(index.unreachable_live_nodes(), std::vector<uint32_t>{1});
  EXPECT_EQ(index.link_hard_to_find_nodes(), 1u);
  EXPECT_EQ(row_of(index, 0), (std::vector<uint32_t>{2, 3, 4, 1}));
  EXPECT_TRUE(index.unreachable_live_nodes().empty());
  // Found now: a second pass adds nothing.
  EXPECT_EQ(index.link_hard_to_find_nodes(), 0u);
  EXPECT_EQ(QuiverIndex(8, QuiverBuildParams{}).link_hard_to_find_nodes(), 0u);
}

// The width the repair checks at is the width of a default search.
TEST(QuiverReach, TheRepairChecksAtTheDefaultSearchWidth) {
  EXPECT_EQ(vector_recall_width(vector_recall_size(VectorRecallOptions{}), UINT64_MAX), kQuiverFindWidth);
}

}  // namespace
}  // namespace zorvanedb
