// MemTable: the whole mutable state of one open database.
//
// Every node has one slot (its vector in the VecPool), one payload (its entry
// in the PayloadStore directory, which is the node table) and out-edges kept
// with three derived structures (in-degree map, incoming index, label
// directory), all kept in step with the graph statistics and the search
// caches by the writes below. MemTableBase holds everything that does not
// depend on the vector element type (payload and edge operations exist
// once); MemTable<T> adds the vectors and the writes that touch them, for
// T = float, F16 and uint64_t.
//
// Invariants after every completed operation
// - slot_to_id, fast_tags and the VecPool have the same slot count;
// - id_to_slot maps id -> s exactly when slot_to_id[s] == id != 0;
// - a free slot has slot_to_id 0, is on free_slots once and holds an
//   all-zero vector; new nodes take the slot freed last, else a new slot at
//   the end; no operation removes or renumbers a slot;
// - a node is live when the payload directory has it; node_ids holds the
//   same ids;
// - for every edge s -> t labelled L: in_degree[t] counts it, s is listed
//   once in incoming[t], and (s, t) is in the label directory under L; the
//   pair (target, label) is unique within one out-edge list.
// - mutation_count, vector_mutation_count, cache_generation and
//   graph_stats_version only grow.
//
// Errors: every check runs before anything changes, so a refused write
// leaves the store as it was. Messages are the ones listed with each
// operation; errors are thrown as DatabaseError.
//
// Threading: the store has no lock of its own. The database holds its
// read-write lock exclusively around every non-const member and shared
// around the const ones. Inside, the graph statistics, the two search caches
// and the payload cache have their own locks because parallel readers fill
// or consult them; writers take those one at a time, never nested.
//
// Index upkeep: the secondary (property) indexes and the vector index are
// maintained by the writes at fixed points; each write path calls the
// private hooks declared under "Index upkeep" below, which are where those
// indexes plug in. The store owns one PropertyIndexSet (secondary indexes
// and unique constraints), kept current there.
#pragma once

#include "common/element.hpp"
#include "common/hash_map.hpp"
#include "common/hash_prefetch.hpp"
#include "common/json.hpp"
#include "storage/memtable/graph_stats.hpp"
#include "index/text/text.hpp"
#include "index/property/property_index_set.hpp"
#include "index/vector/quiver.hpp"
#include "storage/memtable/edge_list.hpp"
#include "storage/memtable/edge_record.hpp"
#include "storage/memtable/flat_adjacency.hpp"
#include "storage/files/flush_marker.hpp"
#include "storage/files/graph_blocks.hpp"
#include "storage/memtable/payload_signature.hpp"
#include "storage/memtable/payload_store.hpp"
#include "storage/memtable/refractory_state.hpp"
#include "storage/memtable/sign_table.hpp"
#include "storage/memtable/vec_pool.hpp"
#include "storage/wal/wal_format.hpp"

#include <absl/container/inlined_vector.h>
#include <roaring/roaring64map.hh>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb {

// Fixed texts raised by the store.
inline constexpr const char* kNodeIdZeroReserved = "节点 ID 0 为内部保留值";
inline constexpr const char* kVectorNotFinite =
    "向量包含 NaN 或 Infinity，已拒绝插入以防止搜索污染 (Vector contains NaN or Infinity; insert rejected)";
inline constexpr const char* kEdgeWeightNotFinite = "边权重必须是有限浮点数 (Edge weight must be finite)";
inline constexpr const char* kEdgeLabelTooLong = "边标签 UTF-8 长度不能超过 65535 字节";

// Sign signatures (storage/memtable/sign_table.hpp): for f16 an element is widened
// first; for u64 a word counts as positive when it is non-zero.

// Refuses a NaN or infinite element (InvalidVector kVectorNotFinite); u64
// vectors have no such test.
void check_vector_finite(std::span<const float> v);
void check_vector_finite(std::span<const F16> v);
inline void check_vector_finite(std::span<const uint64_t>) {}
// The f32 form used before logging an insert: the length first
// (DimensionMismatch), then finiteness.
void check_vector_f32(uint64_t dim, std::span<const float> v);

// One incoming edge, copied out of the store.
struct IncomingEdge {
  NodeId source_id = 0;
  NodeId target_id = 0;
  std::string label;
  float weight = 1.0f;
  Json metadata;
};

// The (source, target) pairs of one label, in the order their edges were
// added. Removal is constant time: a removed pair leaves a hole that
// iteration skips, and holes are squeezed out once they outnumber the live
// pairs. A pair is listed at most once.
//
// The pairs are found through an index of 8 bytes per entry (open
// addressing, linear probing, at most half full): an entry holds the slot
// of its pair and 24 bits of the pair's hash, so a probe reads the slot
// itself only when those bits match. A label of a big graph lists millions
// of pairs; a map keyed by the pairs would take three times the memory, all
// of it written when the map grows.
// Errors: std::bad_alloc when memory cannot be had (the list is then as it
// was).
class LabelPairList {
 public:
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  bool contains(const NodePair& pair) const { return find_entry(pair, hash_of(pair)) != kAbsent; }
  // A hint that `pair` is about to be looked up or appended; changes nothing.
  void expect(const NodePair& pair) const {
    if (!index_.empty()) __builtin_prefetch(&index_[hash_of(pair) & (index_.size() - 1)]);
  }
  // Appends a pair that is not listed yet; a listed pair keeps its place.
  // Returns whether the pair was appended (false: it was listed already),
  // so one probe both asks and adds.
  bool append(const NodePair& pair);
  // Removes a listed pair; false when it was not listed.
  bool remove(const NodePair& pair);
  template <class F>
  void for_each(F&& f) const {
    for (const NodePair& p : slots_) {
      if (p.first != 0) f(p);
    }
  }
  // The live pairs in order.
  std::vector<NodePair> pairs() const;

 private:
  static constexpr unsigned kSlotBits = 40;
  static constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
  static constexpr size_t kAbsent = static_cast<size_t>(-1);
  static constexpr size_t kMinIndexSize = 16;

  static uint64_t hash_of(const NodePair& pair);
  static uint64_t tag_of(uint64_t hash) { return hash & ~kSlotMask; }
  // The index position holding `pair`, or kAbsent.
  size_t find_entry(const NodePair& pair, uint64_t hash) const;
  // Refills `index` (a power of two long) with the live slots.
  void fill_index(std::vector<uint64_t, LargeBlockAllocator<uint64_t>>& index) const;
  void compact();

  std::vector<NodePair> slots_;  // node ids are never 0, so {0, 0} marks a hole
  // 0: free; else tag_of(hash) | (slot + 1).
  std::vector<uint64_t, LargeBlockAllocator<uint64_t>> index_;
  size_t live_ = 0;
};

// The distinct sources of one node's in-edges. Most nodes have one or two,
// which sit inside the entry itself (the same 24 bytes a heap vector takes),
// so loading and freeing a sparse graph makes no allocation per target.
using SourceList = absl::InlinedVector<NodeId, 2>;

struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using LabelDirectory =
    HashMap<std::string, LabelPairList, TransparentStringHash, std::equal_to<>>;

struct EdgeRepairCounts {
  uint64_t removed_dangling = 0;
  uint64_t removed_duplicates = 0;
};

class MemTableBase {
 public:
  MemTableBase(const MemTableBase&) = delete;
  MemTableBase& operator=(const MemTableBase&) = delete;

  // ---- layout and counters --------------------------------------------------
  uint64_t dim() const { return dim_; }
  // The smallest id no insert has used yet (starts at 1; never decreases
  // through writes). set_next_id is for the loader, which restores it.
  uint64_t next_id() const { return next_id_; }
  void set_next_id(uint64_t next_id) { next_id_ = next_id; }
  uint64_t mutation_count() const { return mutation_count_; }
  uint64_t vector_mutation_count() const { return vector_mutation_count_; }
  uint64_t cache_generation() const { return cache_generation_; }
  uint64_t graph_stats_version() const { return graph_stats_version_; }
  SearchCacheStamp search_cache_stamp() const {
    return {cache_generation_, graph_stats_version_, vector_mutation_count_};
  }
  bool auto_build_quiver() const { return auto_build_quiver_; }
  void set_auto_build_quiver(bool on) { auto_build_quiver_ = on; }
  // Set by the atomic commit while it applies its operations: the writes
  // then leave the vector index alone and the commit catches it up after.
  bool quiver_upkeep_deferred() const { return quiver_upkeep_deferred_; }
  void set_quiver_upkeep_deferred(bool on) { quiver_upkeep_deferred_ = on; }
  // Also set by the atomic commit while it applies: the payloads of the
  // nodes it inserts enter the parsed-value cache only while it has room
  // (PayloadStore::CacheFill::WithinRoom), so a large batch neither evicts
  // what readers use nor spends its time evicting.
  bool commit_applying() const { return commit_applying_; }
  void set_commit_applying(bool on) { commit_applying_ = on; }
  // The store's QuIVer index, absent until a build or a sidecar load installs
  // one. Read under the store read lock; changed only under the write lock.
  const std::optional<QuiverIndex>& quiver_index() const { return quiver_index_; }
  // Mutable access may change the index in any way, so it also forgets that
  // the index's links were checked (see quiver_links_checked).
  std::optional<QuiverIndex>& quiver_index_mut() {
    quiver_links_checked_ = false;
    return quiver_index_;
  }

  // ---- vector index upkeep --------------------------------------------------
  // Rules that keep the index in step with the data (see vector_index_upkeep.cpp):
  // - single writes (while quiver_upkeep_deferred is clear): an insert adds
  //   the node and counts one dirty change; a vector update tombstones the
  //   node's entry (one dirty change when it was live) and adds it again; a
  //   delete tombstones it (quiver_mark_dirty). An index then degraded (the
  //   quarter rule) is discarded with a DEBUG event, to be rebuilt before
  //   the next search. Log replay at open runs the same steps.
  // - an atomic commit defers them and runs maintain_quiver_after_commit.
  // - a u64 store never keeps an index (its codes carry no similarity).
  // - upkeep never fails a write: an allocation failure drops the index
  //   with a WARN and the write keeps its result.
  // The quarter rule: n != 0 and n < 4 * dirty count.
  static bool quiver_degraded(const QuiverIndex& index);
  // Deletion upkeep: tombstones `id` in a present index and discards the
  // index when that degrades it.
  void quiver_mark_dirty(NodeId id);
  // An index installed or dropped without a data change (the search-time
  // build, the loader dropping what it read): an explicit flush then saves
  // (or removes) the ".quiver" pair even when nothing else changed.
  // Installing replaces any index there.
  void install_quiver_index(QuiverIndex index);
  void discard_quiver_index();
  bool quiver_index_unsaved() const { return quiver_index_unsaved_; }
  void mark_quiver_index_saved() { quiver_index_unsaved_ = false; }
  // Whether the present index is exactly as it was when its reachability
  // repairs last ran (QuiverIndex::link_hard_to_find_nodes and
  // link_unreachable_nodes before a save), or as a saved file holding such
  // an index loaded it. A save then needs no repairs: on an index whose
  // codes are mostly equal the repairs never settle and walk most of the
  // graph each time, so running them for every flush made a flush that
  // changed nothing in the index cost minutes at a million nodes, and
  // changed the index each time. Every change to the index (upkeep,
  // install, discard, rebuild, mutable access) clears it.
  bool quiver_links_checked() const { return quiver_links_checked_ && quiver_index_.has_value(); }
  void mark_quiver_links_checked() { quiver_links_checked_ = true; }

  // ---- persistence ----------------------------------------------------------
  // Whether the store may hold anything its files do not: set by every
  // counted change (the writes, the edge operations, replayed log records)
  // and by mark_unflushed() for state outside those counters (index
  // definitions, unique constraints, the text index); cleared by
  // mark_flushed(), which the load runs when it has filled the store and the
  // flush when it has written everything. A new store starts unflushed.
  bool has_unflushed_changes() const { return unflushed_changes_ || text_index_changed_; }
  void mark_unflushed() { unflushed_changes_ = true; }
  void mark_flushed() { unflushed_changes_ = false; }
  // The flush marker of the mapped files this store was loaded from or last
  // flushed to, recorded when those files were checked in full against it
  // (sizes and checksums). The database's lock file keeps other handles from
  // writing them, so while the marker file still reads the same and the
  // sizes agree, a clean store need not checksum them again.
  const std::optional<FlushMarker>& checked_files() const { return checked_files_; }
  void set_checked_files(std::optional<FlushMarker> marker) { checked_files_ = std::move(marker); }

  // ---- text index -----------------------------------------------------------
  // The store's TextIndex. It is "loaded" when it stands for the saved
  // ".text" (read at open or later, or nothing saved could apply) and
  // "changed" when it differs from what was last loaded or saved; a changed
  // index keeps has_unflushed_changes() set until mark_text_index_saved().
  // A handle that has not loaded it holds an empty index and a loader:
  // ensure_text_index_loaded() runs the loader once, before the first change
  // that could meet saved entries, and drops the entries of ids not live
  // then. The loader's DatabaseError leaves the store as it was. Everything
  // here runs under the store's write lock, ensure_text_index_loaded too
  // (const because it only brings in what the files already hold).
  using TextIndexLoader = std::function<TextIndex()>;
  const TextIndex& text_index() const { return text_index_; }
  bool text_index_loaded() const { return text_index_loaded_; }
  bool text_index_changed() const { return text_index_changed_; }
  void set_text_index_loader(TextIndexLoader loader);
  // Installs an index read from the files (ids not live dropped): loaded,
  // unchanged.
  void install_text_index(TextIndex index) const;
  void ensure_text_index_loaded() const;
  // Changes of a loaded index (ensure_text_index_loaded first); unknown ids
  // are the caller's to refuse.
  void index_text(NodeId id, std::string_view text);
  void index_keyword(NodeId id, std::string_view keyword);
  void rebuild_text_index();
  void mark_text_index_saved() { text_index_changed_ = false; }

  // ---- node table -----------------------------------------------------------
  bool contains_node(NodeId id) const { return payloads_.contains(id); }
  // NodeNotFound(id) unless id is live.
  void check_node_exists(NodeId id) const;
  // NodeNotFound(src) unless src is live, then NodeNotFound(dst).
  void check_edge_endpoints(NodeId src, NodeId dst) const;
  uint64_t node_count() const { return payloads_.size(); }
  // Ids of all live nodes, ascending when iterated.
  const Roaring64Map& node_ids() const { return node_ids_; }
  const Roaring64Map& live_ids() const { return node_ids_; }
  std::vector<NodeId> sorted_node_ids() const;
  PayloadStore& payloads() { return payloads_; }
  const PayloadStore& payloads() const { return payloads_; }

  // ---- slots ----------------------------------------------------------------
  uint64_t slot_count() const { return slot_to_id_.size(); }
  std::span<const NodeId> slot_to_id() const { return slot_to_id_; }
  std::span<const uint64_t> fast_tags() const { return fast_tags_; }
  // Freed slots, the next one to reuse last.
  std::span<const uint64_t> free_slots() const { return free_slots_; }
  std::optional<uint64_t> slot_of(NodeId id) const;
  const HashMap<NodeId, uint64_t>& id_to_slot() const { return id_to_slot_; }

  // Loader steps (main-file readers): a free slot record, and a node record
  // whose text is stored with put_bytes (its errors are returned) and whose
  // fast tag has every bit set until a write stores the real signature.
  // Neither touches the vectors; the loader adds those to the pool.
  void append_loaded_free_slot();
  void append_loaded_node(NodeId id, std::string_view payload_text);
  // The bulk form the readers use: reserve_loaded_slots once with an upper
  // bound of the slots (and the payload directory too unless the payloads
  // come from the sidecar), then one add_loaded_node per node record (false,
  // with nothing changed, when the id is already loaded; the text is checked
  // like put_bytes), then finish_loaded_slots, which adds the loaded ids to
  // the node-id set and the graph statistics in one pass. Between the first
  // add and the finish the store is not yet consistent: nothing but these
  // steps may run.
  void reserve_loaded_slots(uint64_t slots, bool with_payloads = true);
  bool add_loaded_node(NodeId id, std::string_view payload_text);
  // add_loaded_node for a node whose payload comes later, from the payload
  // sidecar (PayloadStore::attach_sidecar): the node has its slot and, after
  // finish_loaded_slots, its place in node_ids, but no payload entry yet, so
  // until the sidecar is attached it is not live and node_count leaves it out.
  bool add_loaded_slot(NodeId id);
  // A hint that node `id` is about to be inserted or written: starts
  // fetching the memory of its id-table and payload-directory entries, so
  // that a run of writes to tables larger than the caches overlaps those
  // fetches. Changes nothing.
  void expect_node(NodeId id) const {
    expect_slot(id);
    payloads_.expect(id);
  }
  // The same for a new edge: the adjacency and statistics entries that
  // linking it updates. Changes nothing.
  void expect_edge(NodeId src, NodeId dst, std::string_view label) const;
  // The same for the id table alone (a slot-directory load, whose payloads
  // are attached afterwards).
  void expect_slot(NodeId id) const { hash_prefetch(id_to_slot_, id); }
  void finish_loaded_slots();
  // finish_loaded_slots in two steps: the node-id set, then the statistics.
  // count_loaded_nodes touches nothing but the statistics, so it may run on
  // another thread while add_loaded_edge runs on this one (loaded edges are
  // counted by finish_loaded_edges, which must come after it).
  void finish_loaded_slots_deferring_stats();
  void count_loaded_nodes();
  // add_edge for the readers, which fill a store no one reads yet: the same
  // checks and bookkeeping without the locks and cache clearing, and without
  // the graph statistics, which finish_loaded_edges counts in one pass after
  // the last loaded edge (until then they count no edge). The store must
  // hold no edge but loaded ones. `run_records`, when not 0, is the number of
  // records of src that follow in the file (this one included): src's list
  // then gets room for them in one allocation, from the edge arena while it
  // has room.
  void add_loaded_edge(NodeId src, EdgeRecord&& edge, size_t run_records = 0);
  // Before the first loaded edge: opens the edge arena with room for
  // `records` edges (when that much memory cannot be had, the lists use the
  // heap). finish_loaded_edges closes it.
  void reserve_loaded_edges(uint64_t records);
  void finish_loaded_edges();

  // ---- payload writes -------------------------------------------------------
  // Replaces the payload of a live node (NodeNotFound otherwise; InvalidInput
  // when it nests too deeply). Refreshes its fast tag and invalidates the
  // search caches; raises only mutation_count.
  void update_payload(NodeId id, Json payload);
  // update_payload with the value's text made already, for a value known to
  // pass check_json_depth (a commit's dry run has judged it): `text` must be
  // json_dump(payload); the store keeps it instead of dumping the value
  // again, and the depth is not checked a second time.
  void update_payload(NodeId id, Json payload, std::string_view text);
  // update_payload(id, payload, text) for a value whose signature is known
  // as well: `signature` must be payload_signature(payload) (worked out by
  // a caller that prepares many values on other threads).
  void update_payload(NodeId id, Json payload, std::string_view text, uint64_t signature);

  // ---- edges ----------------------------------------------------------------
  // The checks of add_edge, in its order: endpoints (NodeNotFound), a finite
  // weight (kEdgeWeightNotFinite), a label of at most kMaxEdgeLabelBytes
  // (kEdgeLabelTooLong), metadata within the nesting limit; all InvalidInput
  // but the first. Changes nothing.
  void check_add_edge(NodeId src, NodeId dst, std::string_view label, float weight,
                      const Json& metadata) const;
  // Adds src -> dst labelled `label`, or, when src already has an edge to dst
  // with that label, replaces its weight (when unequal) and metadata (when
  // different) in place; an identical repeat changes nothing at all.
  void add_edge(NodeId src, NodeId dst, std::string label, float weight, Json metadata);
  // add_edge for an edge the caller has already judged with the same checks
  // against the state it is applied to (the atomic commit's dry run): the
  // edge steps without repeating them. In an open batch, the first call of
  // a run of consecutive calls from one source may give the run's length as
  // `run_records` (a hint that changes no result): the source's list then
  // takes room for the run once, and its targets are read once for the run
  // instead of once per edge.
  void add_checked_edge(NodeId src, NodeId dst, std::string&& label, float weight, Json&& metadata,
                        size_t run_records = 0);
  // A run of add_checked_edge calls with no other write and no statistics
  // read in between may be bracketed by these: the edges' statistics are
  // then counted once, at end_edge_batch, under one lock, with one update
  // per distinct node and label (the same figures as edge by edge), and the
  // in-degrees and incoming sources of their targets are updated there too,
  // target by target (each target's new sources in the order of their
  // edges), and the field-statistics cache is cleared there once. Every
  // other effect of each edge happens at its call.
  // end_edge_batch without a batch open does nothing; a batch must be
  // ended before the store is read or written otherwise.
  void begin_edge_batch();
  void end_edge_batch();
  // Removes the edge src -> dst with `label`. NodeNotFound(src) only when src
  // has no out-edge list and is not live; a missing edge is success.
  void remove_edge_label(NodeId src, NodeId dst, std::string_view label);
  // Removes every edge src -> dst whatever its label; same errors.
  void remove_edges_between(NodeId src, NodeId dst);

  // The out-edge list of `id`: the in-memory one when present (possibly
  // empty), else the attached sidecar's, else nullptr.
  const EdgeList* out_edges(NodeId id) const;
  // The distinct sources with an edge to `id`, in order of their first edge.
  std::span<const NodeId> incoming_sources(NodeId id) const;
  // Copies of the edges into `id` (optionally only with `label`), ordered by
  // source id, then label bytes.
  std::vector<IncomingEdge> incoming_edges(NodeId id,
                                           std::optional<std::string_view> label = std::nullopt) const;
  // Number of edges into `id`, when it has an in-degree entry.
  std::optional<uint64_t> in_degree(NodeId id) const;

  const HashMap<NodeId, EdgeList>& out_edge_map() const { return out_edges_; }
  // The block the out-edge lists of a loaded store took their room from.
  const EdgeArena& edge_arena() const { return edge_arena_; }
  const HashMap<NodeId, uint64_t>& in_degree_map() const { return in_degree_; }
  const HashMap<NodeId, SourceList>& incoming_index() const { return incoming_; }
  const LabelDirectory& label_directory() const { return labels_; }
  const LabelPairList* label_pairs(std::string_view label) const;
  // Total edges of the in-memory out-edge lists and pairs of the label
  // directory (the figures of the memory estimate).
  uint64_t in_memory_edge_count() const { return in_memory_edges_; }
  uint64_t label_pair_count() const { return label_pairs_; }

  // Graph repair of the store: drops edges whose source or target is not
  // live and repeats of an earlier (target, label) of the same source
  // (keeping the first; kept edges keep their order; emptied lists go),
  // rebuilds the in-degree map, the incoming index (sources ascending) and
  // the label directory (pairs ascending) from what remains, recomputes the
  // statistics and raises mutation_count.
  EdgeRepairCounts repair_edge_indexes();

  // The flat adjacency (storage/memtable/flat_adjacency.hpp) of the store
  // as it is now: built at the first call after a change, or patched with
  // what the writes noted, then reused until the next write. Every graph
  // traversal and algorithm reads the graph through it. The caller holds
  // the store read lock (or the write lock) for as long as it uses the
  // reference. Errors: those of the build.
  const FlatAdjacency& flat_adjacency() const { return flat_adjacency_.get(*this); }
  // The cache itself, for the derived value it keeps beside the view and
  // for its view when up to date (current()).
  const FlatAdjacencyCache& flat_adjacency_cache() const { return flat_adjacency_; }
  // Heap bytes of the flat adjacency (0 while none is built); counted in
  // estimated_memory_bytes.
  uint64_t flat_adjacency_bytes() const { return flat_adjacency_.memory_bytes(); }
  // Drops the flat adjacency (the next read builds it again), for changes
  // made past the writes above (tests that plant records).
  void invalidate_flat_adjacency() { flat_adjacency_.invalidate(); }

  // The attached graph-block view (read-only and immutable handles).
  const GraphBlockSidecar* graph_blocks() const { return graph_blocks_.get(); }
  // Loads "<main_path>.gidx" (no file: nothing changes), replaces the
  // in-memory adjacency by the view (in-degrees set to the number of edges
  // into each live node) and rebuilds the statistics. A sidecar whose node
  // count or edge total differs from the store's (the main file's) is
  // ignored with one WARN and nothing changes; a damaged one throws.
  void attach_graph_blocks(const std::string& main_path);

  // ---- graph statistics -----------------------------------------------------
  // Runs `f(const GraphStatsTracker&)` under the tracker's read lock.
  template <class F>
  decltype(auto) read_graph_stats(F&& f) const {
    std::shared_lock lock(graph_stats_mutex_);
    return std::forward<F>(f)(graph_stats_);
  }
  GraphStats graph_stats_snapshot() const;
  // Recomputes the tracker from the node table and the out-edge lists.
  void rebuild_graph_stats();

  // ---- search caches and planner statistics ---------------------------------
  // Raises cache_generation and empties the plan and field-statistics caches.
  void invalidate_search_caches();
  PlanCache& plan_cache() const { return plan_cache_; }
  FieldStatsCache& field_stats_cache() const { return field_stats_cache_; }
  // Payload replacements by the generation each raised (update_payload
  // notes every one it completes; no other write does).
  const PayloadReplacementLog& payload_replacements() const { return payload_replacements_; }
  PlannerSampleSlot& planner_sample() const { return planner_sample_; }

  // Fatigue flags of fatigue-enabled expansions: memory only, empty at
  // open; synchronised by its own lock, so readers of the store update it.
  RefractoryState& refractory_state() const { return refractory_state_; }

  // Matching ids for an equality predicate: nothing when no hash index
  // answers it. Supplied by the secondary indexes.
  using MatchLookup = std::function<std::optional<std::vector<NodeId>>()>;
  // Statistics of the nodes matching field = value (cached per field and
  // value text until the store changes); nothing when `lookup` answers
  // nothing or no node.
  std::optional<FieldStats> field_statistics(std::string_view field, const Json& value,
                                             const MatchLookup& lookup) const;
  // The same, with the matches of the field's hash index (nothing without
  // one).
  std::optional<FieldStats> field_statistics(std::string_view field, const Json& value) const;
  // Ids of the live nodes whose payload is an object with member `field`
  // equal to `value` (kind-sensitive), ascending. Reads every payload.
  std::vector<NodeId> scan_payload_field_eq(std::string_view field, const Json& value) const;

  // ---- secondary (property) indexes ----------------------------------------
  PropertyIndexSet& property_indexes() { return property_indexes_; }
  const PropertyIndexSet& property_indexes() const { return property_indexes_; }
  // The live nodes and their payloads, for index builds.
  NodeSource node_source() const { return {node_ids_, payloads_}; }
  // Installs a whole set (the one read at open) and invalidates the caches.
  void replace_property_indexes(PropertyIndexSet set);
  // Clears the unique constraints, then rebuilds each list in order over the
  // live nodes (one field: a unique index; more: a unique composite index),
  // invalidating the caches after each. The first error is thrown and the
  // remaining lists are not restored.
  void restore_unique_constraints(const std::vector<FieldList>& constraints);
  // Set at open when the ".pidx" on disk was refused: the flush then leaves
  // that file as it is until this handle creates or drops an index.
  bool property_index_sidecar_kept() const { return property_index_sidecar_kept_; }
  void set_property_index_sidecar_kept(bool kept) { property_index_sidecar_kept_ = kept; }

  // ---- sign signatures (element-independent part) ---------------------------
  const SignTable& sign_signatures() const { return sign_signatures_; }
  bool sign_signatures_stale() const { return sign_signatures_stale_; }
  void set_sign_signatures_stale(bool stale) { sign_signatures_stale_ = stale; }
  // Installs a table read from a file (owned, or a view of the file's map);
  // clears the stale flag.
  void replace_sign_signatures(SignTable table);

 protected:
  explicit MemTableBase(uint64_t dim);
  ~MemTableBase();

  // Steps of an insert after the slot is placed: secondary indexes, payload,
  // node-id set, id -> slot, caches and statistics.
  void register_inserted_node(NodeId id, uint64_t slot, Json payload);
  // Frees the slot of `id` (if any): id -> slot erased, slot_to_id 0, slot
  // pushed on the free stack. Returns the slot.
  std::optional<uint64_t> release_slot(NodeId id);
  // Deletion after the slot step: secondary indexes, payload, node-id set,
  // every edge out of and into the node, statistics and caches.
  void remove_node_records(NodeId id);
  // update_payload's steps; the value is dumped and its depth checked unless
  // `text` holds its dump, and signed unless `signature` holds its signature.
  void replace_payload(NodeId id, Json payload, const std::string_view* text, const uint64_t* signature);
  void bump_mutation();
  void bump_vector_mutation();

  // ---- Index upkeep ---------------------------------------------------------
  // Secondary (property) indexes: a node's payload entered, and a node's
  // payload about to leave (update and delete pass the payload it held).
  void secondary_index_add(NodeId id, const Json& payload);
  void secondary_index_remove(NodeId id, const Json& payload);
  // Drops the index and logs `debug_text` at DEBUG.
  void discard_degraded_quiver(const char* debug_text);
  // Runs `step` on the present index; an allocation failure inside it drops
  // the index with the upkeep WARN.
  template <class Step>
  void guarded_quiver_upkeep(Step&& step);

  uint64_t dim_;
  PropertyIndexSet property_indexes_;
  bool property_index_sidecar_kept_ = false;
  SignTable sign_signatures_;
  PayloadStore payloads_;
  // Room for the out-edge lists of a loaded store, freed in one block; it
  // must outlive every list that took room from it, so it comes before
  // out_edges_ (members are destroyed in reverse order).
  EdgeArena edge_arena_;
  HashMap<NodeId, EdgeList> out_edges_;
  std::unique_ptr<GraphBlockSidecar> graph_blocks_;
  HashMap<NodeId, uint64_t> in_degree_;
  HashMap<NodeId, SourceList> incoming_;
  LabelDirectory labels_;
  // Derived from the adjacency above; kept current by note_* calls in the
  // edge and node writes.
  FlatAdjacencyCache flat_adjacency_;
  mutable std::shared_mutex graph_stats_mutex_;
  GraphStatsTracker graph_stats_;
  // The open edge batch (begin_edge_batch): edges linked since, waiting to
  // be counted, and their labels, each stored once.
  bool edge_batch_open_ = false;
  std::vector<CountedEdge> batch_edges_;
  // Per edge of batch_edges_: whether its source is new among its target's
  // incoming sources. Edges from batch_in_applied_ on have not reached
  // in_degree_ and incoming_ yet (apply_batch_in_edges).
  std::vector<uint8_t> batch_adds_source_;
  size_t batch_in_applied_ = 0;
  std::vector<std::string> batch_labels_;
  HashMap<std::string, uint32_t> batch_label_ids_;
  // Working room of apply_batch_in_edges, kept between batches: the
  // batch's (target, edge) pairs sorted by target, and each target's range
  // of them.
  struct InEdgeGroup {
    NodeId target = 0;
    size_t begin = 0;
    size_t end = 0;
  };
  std::vector<std::pair<NodeId, uint32_t>> batch_in_order_;
  std::vector<std::pair<NodeId, uint32_t>> batch_in_scratch_;
  std::vector<InEdgeGroup> batch_in_groups_;
  // The batch's targets in ascending order, handed to the statistics so
  // that they are not sorted twice (working room kept between batches).
  std::vector<NodeId> batch_targets_;
  // The open batch's current run of links from one source: its list,
  // valid while every link since the run began came from that source (no
  // other list is added, so the table does not move it), and, when known,
  // a bound no target in the list exceeds. Cleared when a batch begins or
  // ends.
  NodeId run_source_ = 0;
  EdgeList* run_list_ = nullptr;
  NodeId run_target_bound_ = 0;
  bool run_bound_known_ = false;
  mutable PlanCache plan_cache_;
  mutable FieldStatsCache field_stats_cache_;
  PayloadReplacementLog payload_replacements_;
  mutable PlannerSampleSlot planner_sample_;
  mutable RefractoryState refractory_state_;
  Roaring64Map node_ids_;
  std::vector<NodeId> slot_to_id_;
  HashMap<NodeId, uint64_t> id_to_slot_;
  std::vector<uint64_t> fast_tags_;
  std::vector<uint64_t> free_slots_;
  uint64_t next_id_ = 1;
  uint64_t mutation_count_ = 0;
  uint64_t vector_mutation_count_ = 0;
  uint64_t cache_generation_ = 0;
  uint64_t graph_stats_version_ = 0;
  bool sign_signatures_stale_ = false;
  bool auto_build_quiver_ = true;
  bool quiver_upkeep_deferred_ = false;
  bool commit_applying_ = false;
  std::optional<QuiverIndex> quiver_index_;
  bool quiver_index_unsaved_ = false;
  bool quiver_links_checked_ = false;
  bool unflushed_changes_ = true;
  // The text index and its load state (see "text index" above); mutable for
  // the lazy load.
  mutable TextIndex text_index_;
  mutable bool text_index_loaded_ = true;
  mutable bool text_index_changed_ = false;
  TextIndexLoader text_index_loader_;
  std::optional<FlushMarker> checked_files_;
  // Running totals behind in_memory_edge_count() and label_pair_count().
  uint64_t in_memory_edges_ = 0;
  uint64_t label_pairs_ = 0;
  // Slots [loaded_from_, slot count) were added by add_loaded_node and not
  // yet finished.
  uint64_t loaded_from_ = 0;
  // Ids finish_loaded_slots_deferring_stats added to node_ids and
  // count_loaded_nodes has not yet registered in the statistics.
  std::vector<NodeId> loaded_ids_uncounted_;

 private:
  void clear_field_stats_cache() { field_stats_cache_.clear(); }
  void link_edge(NodeId src, NodeId dst, std::string&& label, float weight, Json&& metadata, bool loading,
                 size_t run_records = 0);
  // The out-edge list of src for link_edge in an open batch (created empty
  // when absent), taken from the batch's current run when src continues it.
  EdgeList& run_list_for(NodeId src, size_t run_records);
  void push_loaded_slot(NodeId id);
  // The checks of add_edge after the endpoints: weight, label, metadata.
  static void check_edge_values(std::string_view label, float weight, const Json& metadata);
  void raise_graph_stats_version();
  // The index of `label` among the open batch's labels (added when new).
  uint32_t batch_label_id(std::string_view label);
  // Brings in_degree_ and incoming_ up to date with the open batch's edges.
  void apply_batch_in_edges();
};

template <typename T>
class MemTable : public MemTableBase {
 public:
  using Element = T;

  // An empty store: next_id 1, no slots, no nodes, no edges, default payload
  // cache limits, auto_build_quiver on.
  explicit MemTable(uint64_t dim);

  VecPool<T>& vec_pool() { return vec_pool_; }
  const VecPool<T>& vec_pool() const { return vec_pool_; }

  // ---- vector reads ---------------------------------------------------------
  // The vector of a live node (a view), or nothing.
  std::optional<std::span<const T>> vector_of(NodeId id) const;
  // Whether the vector pool gives a vector for every slot the store has
  // (VecPool::slot): every delta slot lies within the delta by the pool's
  // slot count, and every base slot within an aligned mapping when the last
  // one does. Then every live node, which has a slot, has a vector, and
  // vector_of need not be asked of a node known to be live. O(1).
  bool every_slot_has_vector() const;
  // (node id, vector) of an occupied slot of a live node, or nothing.
  std::optional<std::pair<NodeId, std::span<const T>>> vector_at_slot(uint64_t slot) const;
  // vector_at_slot converted to f32 into `out` (cleared first); false, with
  // `out` untouched, when the slot gives nothing.
  bool read_slot_f32(uint64_t slot, std::vector<float>& out) const;

  // ---- node writes ----------------------------------------------------------
  // Dry run of insert_node, in this order: id 0 (InvalidInput
  // kNodeIdZeroReserved), id live (NodeAlreadyExists), length (DimensionMismatch),
  // finiteness (InvalidVector), id 2^64-1 at or above next_id
  // (error_node_id_space_exhausted).
  void check_insert(NodeId id, std::span<const T> vector) const;
  // Dry run of update_vector: length, finiteness, then NodeNotFound.
  void check_update_vector(NodeId id, std::span<const T> vector) const;
  // Inserts a node: check_insert, payload nesting, then slot (the one freed
  // last, else a new one), vector, fast tag, payload, statistics, caches,
  // next_id and counters.
  void insert_node(NodeId id, std::span<const T> vector, Json payload);
  // insert_node for a payload already judged by check_json_depth (the
  // commit's dry run): the same steps without walking the payload again.
  void insert_checked_node(NodeId id, std::span<const T> vector, Json payload);
  // Replaces a node's vector in place (sign signatures marked stale).
  void update_vector(NodeId id, std::span<const T> vector);
  // The insert steps of log replay: no checks but id 0 and the length (both
  // skip the insert), the insert upkeep of the vector index; an id that is already live is
  // left alone (the caller reports that). next_id becomes id + 1 when that
  // is larger, also when the insert is skipped (the last id wraps and leaves
  // it). A payload nested too deeply (never produced by the log reader) is
  // refused with InvalidInput before anything changes.
  void replay_insert(NodeId id, std::span<const T> vector, Json payload);

  // ---- deletion -------------------------------------------------------------
  // Removes a live node (NodeNotFound otherwise) with every edge out of and
  // into it; its slot is zeroed and freed.
  void delete_node(NodeId id);

  // ---- vector index ---------------------------------------------------------
  // The pass after an atomic commit, over the commit's log entries in order
  // (other kinds skipped): Insert adds the node to a present index with one
  // dirty change (no quarter rule here); Delete is quiver_mark_dirty;
  // UpdateVector tombstones and adds again, discarding a degraded index.
  // Then, only when an index was present when the pass began and is now
  // absent or degraded, it is rebuilt over every live node whose vector is
  // available (INFO "QuIVer 索引自动构建完成 ..."), whatever
  // auto_build_quiver says; dim above 3072, a u64 store, no slot or no live
  // node leave it absent. Runs under the store write lock.
  void maintain_quiver_after_commit(std::span<const WalEntry<T>> entries);
  // The build of that pass: drops the index, brings the sign table up to
  // date, then builds a new index (M 16, ef_construction 128, alpha 1.2)
  // over every live node whose vector is available, in slot order, and
  // installs it. Returns the nodes it holds; 0 leaves the store without an
  // index (u64 store, dim above 3072, no slot, no live node, nothing
  // available). The build runs isolated on the caller's pool. Logs nothing.
  // Counts as a change of the index without data (quiver_index_unsaved).
  uint64_t rebuild_quiver_index();
  // A node's vector as the index sees it: dim f32 values (f16 widened, u64
  // words converted to the nearest f32).
  static void index_vector(std::span<const T> vector, std::vector<float>& out);

  // ---- sign signatures ------------------------------------------------------
  // The table is fresh when it has one record per slot and is not stale.
  bool sign_signatures_fresh() const;
  // Recomputes the table for slots [0, count).
  void rebuild_sign_signatures(uint64_t count);
  // Rebuilds the table when it is not fresh and clears the stale flag;
  // returns whether it rebuilt.
  bool refresh_sign_signatures();
  SignRecord sign_record_of_slot(uint64_t slot) const;

  // ---- capacity and memory --------------------------------------------------
  // Bytes the growable containers need for `additional` more nodes
  // (CapacityAllocationFailed "<group>容量计算溢出" on overflow).
  uint64_t reserve_bytes_needed(uint64_t additional) const;
  // Grows the containers so `additional` more nodes fit without growing
  // them again; refuses what exceeds the machine's physical memory.
  void reserve_capacity(uint64_t additional);
  // Estimated bytes held by the store now.
  uint64_t estimated_memory_bytes() const;

 private:
  // Places the vector in the slot freed last, else in a new slot; records id
  // and signature for it. Returns the slot.
  uint64_t place_vector(NodeId id, std::span<const T> vector, uint64_t signature);
  // The steps of an insert after its checks.
  void place_node(NodeId id, std::span<const T> vector, Json payload);

  // ---- Index upkeep ---------------------------------------------------------
  // Vector index: a node inserted, a node's vector replaced, a node deleted.
  // The writes call these only while quiver_upkeep_deferred is clear.
  void vector_index_after_insert(NodeId id, uint64_t slot, std::span<const T> vector);
  void vector_index_after_update(NodeId id, uint64_t slot, std::span<const T> vector);
  void vector_index_after_delete(NodeId id);
  // Adds the node to the present index (the insert upkeep's core).
  void quiver_add(QuiverIndex& index, NodeId id, uint64_t slot, std::span<const T> vector);

  VecPool<T> vec_pool_;
};

extern template class MemTable<float>;
extern template class MemTable<F16>;
extern template class MemTable<uint64_t>;

}  // namespace zorvanedb
