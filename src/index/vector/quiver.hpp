// QuIVer: the approximate-nearest-neighbour index of one store.
//
// A layered proximity graph over two-plane binary-quantization codes: a dense
// layer 0 holding every node and sparser upper layers for the descent. It sees
// only 32-bit float vectors and their codes, so one type serves every element
// type. Exact cosine re-ranking of its candidates happens outside.
//
// Data model (fields are public: the build, the incremental upkeep and the
// sidecar reader/writer keep the invariants below together):
// - nodes are numbered by internal index 0 .. n-1 in the order they entered;
//   the graph stores these u32 numbers, `external_ids` the node ids beside
//   them. Nodes are never removed: a delete sets the tombstone, a replaced
//   vector enters again as a new internal node with the same external id.
// - `layer0`: n rows of `layer0_stride` = 4M + 1 words; row i = [degree d,
//   neighbour 1 .. d, then kQuiverEmptySlot in every slot past d]; at most
//   2 * M0 neighbours per row.
// - `upper_layers[k]` holds graph level k + 1 as n lists (empty below the
//   node's level).
// Invariants:
//   1. codes.size() == n; each plane holds n * W words; W <= 48.
//   2. layer0 holds n * stride words; every degree <= stride - 1; the first
//      degree slots are below n, the rest kQuiverEmptySlot.
//   3. upper_layers.size() == max_level; every upper layer holds n lists of
//      indices below n.
//   4. node_max_layer, external_ids, slot_indices, tombstones hold n entries.
//   5. external ids are never 0; id_to_index maps each id to its newest
//      index; older indices of the same id are tombstoned.
//   6. n > 0 implies entry_point < n.
//   7. dim <= 3072.
// Ownership: the store owns the index by value; the index owns its arrays;
// searches return freshly allocated lists.
// Threading: no lock of its own. Searches and statistics are const and may
// run on many threads at once (under the store read lock); every change runs
// under the store write lock or on an index its builder holds alone.
// Errors: none are returned, except by save and load (file I/O and the
// reader's checks, see quiver_file.cpp). Programming errors (dim above 3072,
// M below 2, out-of-range indices, a vector of the wrong length) stop the
// process with a message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/hash_map.hpp"
#include "common/large_block_allocator.hpp"
#include "index/vector/bq_code.hpp"
#include "index/vector/quiver_bucket_queue.hpp"
#include "storage/files/fs.hpp"

namespace zorvanedb {

inline constexpr uint32_t kQuiverEmptySlot = 0xFFFFFFFFu;

// Layer 0 in one block; a large one is mapped and advised for huge pages,
// since every walk reads its rows at random.
using Layer0Words = std::vector<uint32_t, LargeBlockAllocator<uint32_t>>;
// The most rounds QuiverIndex::link_unreachable_nodes and
// QuiverIndex::link_hard_to_find_nodes run.
inline constexpr uint64_t kQuiverReachRounds = 16;
// The layer-0 width of a search with the default top_k of 10 (ef = 8 x K,
// K = max(64, 8 x top_k) = 80): the width link_hard_to_find_nodes checks at.
inline constexpr uint64_t kQuiverFindWidth = 640;
// Nodes with fewer in-edges than this are the ones link_hard_to_find_nodes
// checks. Missed nodes with one to six in-edges have been seen (a node with
// six, all from far nodes, on clustered dimension-16 data); 7 is the
// smallest bound that finds every one of them, at no measurable build cost.
inline constexpr uint64_t kQuiverThinInDegree = 7;

// Parameters of QuiverIndex's constructor and of the builds. Every index of
// the system uses the defaults (alpha is the float nearest 1.2, 0x3F99999A).
struct QuiverBuildParams {
  uint64_t m = 16;
  uint64_t ef_construction = 128;
  float alpha = 1.2f;
};

// One search result: a distance (integer code distances converted) and an
// internal index. Result lists are in ascending distance, equal distances in
// ascending index.
struct QuiverCandidate {
  float distance;
  uint32_t index;
  friend bool operator==(const QuiverCandidate&, const QuiverCandidate&) = default;
};

struct QuiverMemoryStats {
  uint64_t node_count = 0;
  uint64_t max_level = 0;
  // 8 * (sign + strong plane words) + 4 * layer-0 words + sum over every
  // upper-layer list of (24 + 4 * length).
  uint64_t heap_bytes = 0;
  uint64_t tombstone_count = 0;
  uint64_t dirty_count = 0;
  double mean_layer0_degree = 0.0;  // 0.0 when empty
};

// Per-thread scratch of the layer-0 walk. The visited words are all 0
// whenever no walk is running; `touched` lists the words set during the
// current walk, so a walk clears only what it set. The candidate queue and
// the result count (quiver_bucket_queue.hpp) are empty between walks; they,
// the accepted keys (distance << 32 | index), the results and the buffers
// of one expanded row keep their storage between walks.
struct QuiverSearchScratch {
  std::vector<uint64_t> visited;
  std::vector<uint64_t> touched;
  QuiverBucketQueue queue;
  QuiverResultCount held;
  std::vector<uint64_t> accepted;
  std::vector<uint64_t> results;
  std::vector<uint64_t> ties;
  std::vector<uint32_t> fresh;
  std::vector<uint32_t> distances;
};

class QuiverIndex {
 public:
  // An empty index. dim above 3072 stops with "QuIVer 维度超过安全上限"; M
  // below 2 stops as well (1 / ln(M) would make level draws unbounded).
  QuiverIndex(uint64_t dim, const QuiverBuildParams& params);

  // ---- reads ------------------------------------------------------------------
  uint64_t size() const { return node_count; }
  bool empty() const { return node_count == 0; }
  // The whole row of internal index i (stride words).
  std::span<const uint32_t> layer0_row(uint32_t i) const;
  // The neighbours of row i: its first min(degree, stride - 1) slots.
  std::span<const uint32_t> layer0_neighbors(uint32_t i) const;
  // The list of i in graph level `level` (1 .. max_level).
  const std::vector<uint32_t>& upper_list(uint64_t level, uint32_t i) const;
  std::optional<uint32_t> index_of(uint64_t external_id) const;
  bool is_deleted(uint32_t i) const { return tombstones[i] != 0; }
  // The full report; walks every upper-layer list.
  QuiverMemoryStats memory_stats() const;
  // memory_stats().heap_bytes in constant time, from a running total of the
  // upper-layer lists kept by the builds, the load and insert. Code that
  // edits upper_layers directly calls recount_heap_bytes() afterwards.
  uint64_t heap_bytes() const;
  void recount_heap_bytes();

  // ---- searches (read-only; preconditions: non-empty index, entry < n) ----------
  // Searches clamp ef to 1 .. n; `visited` must hold at least ceil(n / 64) words.

  // Greedy walk from `start` through levels top .. bottom (bottom >= 1) by
  // bq_distance; returns where it ends.
  uint32_t greedy_descent(const BqQueryCode& query, uint32_t start, uint64_t top, uint64_t bottom) const;
  // Beam search inside graph level `level` (>= 1); empty for level 0 or a
  // level above max_level.
  std::vector<QuiverCandidate> search_upper_layer(const BqQueryCode& query, uint64_t level, uint32_t entry,
                                                  uint64_t ef, std::span<uint64_t> visited) const;
  // Layer-0 beam search: walks by two-plane Hamming distance, returns the
  // results rescored by bq_distance. Clears `visited` first.
  std::vector<QuiverCandidate> beam_search_layer0(const BqQueryCode& query, uint32_t entry, uint64_t ef,
                                                  std::span<uint64_t> visited) const;
  // The same walk with a thread's scratch: clears only the visited words it
  // set and keeps the heaps' storage. When `seen` is given, it receives
  // every index the walk marked visited, ascending.
  std::vector<QuiverCandidate> walk_layer0(const BqQueryCode& query, uint32_t entry, uint64_t ef,
                                           QuiverSearchScratch& scratch,
                                           std::vector<uint32_t>* seen = nullptr) const;
  // walk_layer0 for an index of dim 384 (the dimension's own entry point).
  std::vector<QuiverCandidate> beam_search_layer0_384(const BqQueryCode& query, uint32_t entry, uint64_t ef,
                                                      QuiverSearchScratch& scratch) const;

  // How close together the live nodes of `ids` lie against the whole index:
  // (ratio clamped to [0.25, 4], sampled live count); nothing when either
  // sample has fewer than two nodes.
  std::optional<std::pair<double, uint64_t>> filter_spread_ratio(std::span<const uint64_t> ids) const;
  // Live internal indices of `ids`, sorted, unique, at most 256 spread evenly
  // (first and last kept).
  std::vector<uint32_t> live_sample(std::span<const uint64_t> ids) const;
  // Mean bq_distance of consecutive entries; nothing below two entries.
  std::optional<double> mean_consecutive_distance(std::span<const uint32_t> indices) const;

  // ---- builds (quiver_build.cpp): replace the whole graph ------------------------
  // vectors holds n * dim floats in node order; ids and slot_indices n
  // entries each. Length mismatches stop the process.
  void build_from_vectors(std::span<const float> vectors, std::span<const uint64_t> ids,
                          std::span<const uint64_t> slot_indices);
  // `store` holds n codes in node order and is taken over; a different code
  // count stops with "Bq2Store 长度必须与 ids 长度一致".
  void build_from_signatures(std::span<const uint64_t> ids, std::span<const uint64_t> slot_indices, Bq2Store store);

  // ---- incremental upkeep (quiver_insert.cpp) -----------------------------------
  // Adds one node as internal index n: its code, id (the map then points at
  // the new index), slot, tombstone 0, a level drawn from `level_seed`
  // (updated in place; callers start it at id * 0x9E3779B97F4A7C15), a
  // layer-0 row, a list in every upper layer (new layers made up to its
  // level, with empty lists for the older nodes), then links found by the
  // descent and the per-level searches with ef_construction, chosen by the
  // alpha rule (M0 on layer 0, M above) and mirrored as back links, each of
  // which re-selects the neighbour's list; when no back link kept the node
  // in layer 0, the nearest node its layer-0 search found gets it
  // (add_layer0_in_edge), so the new node is reachable. A level above
  // max_level makes the node the entry point. Changes no dirty count. A vector whose length is
  // not dim, or an index that already holds 2^32 - 2 nodes, stops the process.
  void insert(std::span<const float> vector, uint64_t external_id, uint64_t slot, uint64_t& level_seed);
  // Tombstones the node the id maps to and counts one dirty change; nothing
  // when the id is unknown or already tombstoned.
  void mark_deleted(uint64_t external_id);

  // ---- reachability (quiver_reach.cpp) -------------------------------------------
  // Every search walks layer 0, so a live node that no path over layer 0
  // from the entry point leads to is never found, not even by its own vector.

  // The live (not tombstoned) nodes a breadth-first walk over layer 0 from
  // the entry point does not reach (the walk passes through tombstoned
  // nodes, as searches do), ascending; nothing for an empty index.
  std::vector<uint32_t> unreachable_live_nodes() const;
  // Links those nodes in rounds until none is left: in a round each gets an
  // in-edge from its nearest node (bq_distance) among those reached at the
  // round's start, appended to that node's row, or replacing the row's
  // farthest entry when the row is full. A round links every unreached node. Rounds stop after
  // kQuiverReachRounds, or once as many are unreached as at the round before; the nodes then left are
  // appended to the nearest rows with room (nothing evicted). Returns the links added. Used after builds, before saves.
  uint64_t link_unreachable_nodes();
  // A reachable node can still be missed by a walk toward its own vector:
  // when its few in-edges come from nodes farther from it than the walk's
  // width of nearer nodes, the walk stops before expanding any of them.
  // Every live node with fewer than kQuiverThinInDegree in-edges (counted
  // once, at the start) is searched for by its own code as a default search
  // does: greedy descent from the entry, then a layer-0 walk of width
  // kQuiverFindWidth. One the walk does not return gets an in-edge
  // (add_layer0_in_edge) from the nearest node it returned, which the walk
  // expanded, so that walk now meets the node. Rounds repeat the checks until a round misses none or
  // links no fewer nodes than the round before, at most kQuiverReachRounds. A round searches
  // the graph as it found it (in parallel on the calling thread's pool) and
  // then adds its links in ascending node order, so the result does not
  // depend on the thread count. Returns the links added. The builds run it
  // before link_unreachable_nodes.
  uint64_t link_hard_to_find_nodes();
  // Adds node u to the layer-0 row of `source`: into the first free slot, or
  // over the entry farthest from `source` (bq_distance; the last of equals)
  // when the row is full.
  void add_layer0_in_edge(uint32_t source, uint32_t u);

  // ---- the ".quiver" file (quiver_file.cpp) -------------------------------------
  // Writes "<target>.tmp", syncs it and moves it over `target` with
  // atomic_rename; returns the first I/O error (the temporary file is then
  // left). Logs its INFO completion event.
  std::error_code save(const std::string& target, FileOps& ops = default_file_ops()) const;
  // Reads and checks a whole file. Failures throw DatabaseError Io: the OS
  // error as it comes, or code 0 with the exact text of the failed check.
  static QuiverIndex load(const std::string& path);

  // ---- state --------------------------------------------------------------------
  Bq2Store codes;
  Layer0Words layer0;
  uint64_t layer0_stride = 0;
  std::vector<std::vector<std::vector<uint32_t>>> upper_layers;
  std::vector<uint8_t> node_max_layer;
  std::vector<uint64_t> external_ids;
  std::vector<uint64_t> slot_indices;
  std::vector<uint8_t> tombstones;
  HashMap<uint64_t, uint32_t> id_to_index;
  uint64_t dim = 0;
  uint64_t node_count = 0;
  uint64_t m = 0;
  uint64_t m0 = 0;
  uint64_t ef_construction = 0;
  double level_multiplier = 0.0;
  uint64_t max_level = 0;
  uint64_t dirty_count = 0;
  float alpha = 0.0f;
  uint32_t entry_point = 0;

 private:
  // Sum over every upper-layer list of 24 + 4 * length.
  uint64_t upper_list_bytes_ = 0;

  void reset_for_build(std::span<const uint64_t> ids, std::span<const uint64_t> slots, Bq2Store store);
  void run_build();
};

// Two-plane Hamming distance between stored entry i and a query code (the
// general layer-0 traversal distance; picks its kernel per call).
uint32_t bq_distance_query(const QuiverIndex& index, const BqQueryCode& query, uint32_t i);

}  // namespace zorvanedb
