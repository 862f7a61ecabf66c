// The parallel QuIVer build (QuiverIndex::build_from_vectors /
// build_from_signatures, declared in quiver.hpp) and its pieces.
//
// A build replaces the whole graph: n = number of ids, codes and ids as
// given, no tombstones, dirty count 0, node levels drawn, entry point 0, max
// level 0, no upper layers, and a layer 0 in which every row holds at most
// M0 neighbours (before the reachability links below), no self reference,
// no duplicate.
// Layer 0 is built in batches of 256 nodes on the data-parallel pool of the
// calling thread (the global pool when it belongs to none); batches are
// separated, and the layer-0 searches read rows without their node locks
// while other workers change them. Then a final pass trims every row above
// M0. Every distance is bq_distance between stored codes. On one thread the
// result is a function of the input only; with more threads the interleaving
// inside a batch may change the graph.
//
// After the final pass every thinly linked node that a default-width walk
// toward its own vector misses gets an in-edge the walk meets
// (QuiverIndex::link_hard_to_find_nodes), then every live node a walk from
// the entry cannot reach gets one (QuiverIndex::link_unreachable_nodes), so
// a row may then hold a few entries above M0.
//
// Switches read at every build: "ZORVANE_BUILD_PROFILE" (profiler),
// "ZORVANE_EAGER_PRUNE" (re-select a neighbour's row on every reverse edge);
// after a build from vectors "ZORVANE_BQ_VAMANA_VALIDATE" (layer-0
// validation, and INFOs with the links each repair added and a WARN
// naming live nodes still unreachable).
// Threading: the caller holds the index alone during a build.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "index/vector/bq_distance.hpp"
#include "index/vector/quiver.hpp"

namespace zorvanedb {

// Neighbour selection by the alpha rule, shared with the incremental insert.
// `candidates` are sorted ascending by distance to `base`. Every pass walks
// them in list order, skips `base` and the selected ones and stops once
// `limit` are selected:
// 1. alpha pass: (d, c) is rejected when some selected s has
//    float(d) * alpha > float(bq_distance(c, s)) (strictly, the product in
//    32-bit floats);
// 2. only when alpha > 1, plain pass: the same test with 1 in place of alpha
//    (c is taken when it is no farther from the base than from every selected
//    neighbour), so that rows keep links between clusters where the alpha
//    pass alone would leave only the nearest candidate;
// 3. fill pass: the remaining candidates.
// Returns the selected indices in selection order.
std::vector<uint32_t> select_neighbors_alpha(const Bq2Store& store, uint32_t base, std::span<const BqCandidate> candidates,
                                             uint64_t limit, uint64_t dim, float alpha);

// Node levels of a build of n nodes: a 64-bit state from 12345 stepped per
// node by state * 0x5851f42d4c957f2d + 0x14057b7ef767814f; u = (state >> 33)
// * 2^-31; level = floor(-ln(max(u, 1e-15)) * multiplier), low 8 bits.
std::vector<uint8_t> draw_build_levels(uint64_t n, double level_multiplier);

// The random candidates of node i among n: seed i * 0x9e3779b97f4a7c15 +
// 0xbf58476d1ce4e5b9, `draws` steps of the splitmix finaliser, each taking
// z mod n; draws equal to i are dropped.
std::vector<uint32_t> build_random_candidates(uint64_t i, uint64_t n, uint64_t draws);
// The same draws into `out` (cleared first).
void build_random_candidates(uint64_t i, uint64_t n, uint64_t draws, std::vector<uint32_t>& out);

// Byte spin locks, one per hash of a node index; different nodes may share a
// byte. Size: next power of two of max(min(max(n, 256), 65536), 64 * M0).
class NodeLockTable {
 public:
  NodeLockTable(uint64_t n, uint64_t m0);
  static uint64_t size_for(uint64_t n, uint64_t m0);
  uint64_t size() const { return mask_ + 1; }
  // (i * 0x9e3779b97f4a7c15 mod 2^64) & (size - 1).
  uint64_t slot(uint64_t i) const { return (i * 0x9e3779b97f4a7c15ull) & mask_; }
  // Returns true when the first attempt found the lock held.
  bool lock(uint64_t i);
  void unlock(uint64_t i);

 private:
  uint64_t mask_;
  std::unique_ptr<std::atomic<uint8_t>[]> bytes_;
};

// Words of a working layer 0 of n rows of `stride` words; stops with
// "并发邻接表容量溢出" when n * stride overflows 64 bits.
uint64_t concurrent_adjacency_words(uint64_t n, uint64_t stride);

// Rows the final pass of the latest build run on the calling thread
// re-selected (a diagnostic: eager mode leaves the final pass nothing to do).
uint64_t last_build_final_pass_reselects();
// In-edges the latest build on the calling thread added for nodes it had
// left unreachable (QuiverIndex::link_unreachable_nodes).
uint64_t last_build_reach_links();
// In-edges the latest build on the calling thread added for nodes a walk
// toward their own vector missed (QuiverIndex::link_hard_to_find_nodes).
uint64_t last_build_find_links();

// Sorts candidates by distance (equal distances by ascending index) and
// keeps one of each index. Entries of one index must carry one distance
// (every list of the build holds distances to one base).
void sort_dedup_candidates(std::vector<BqCandidate>& list);

}  // namespace zorvanedb
