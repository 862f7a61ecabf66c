// FlatAdjacency: a read-optimised copy of the store's adjacency, in
// compressed sparse rows over dense node indices, on which every graph
// traversal and algorithm runs.
//
// Layout
// - Nodes. Index i stands for one node id; the ids are every live node, every
//   source that has an out-edge list, every edge target and every source the
//   incoming index lists, so a dangling edge (one whose target or source is
//   not live) keeps its place. Indices ascend with ids: ids() is sorted, and
//   sorting indices sorts ids. find(id) maps back (kNone when absent); live(i)
//   tells whether the store holds node id(i) now.
// - Out side. Per node the range of its out-edge records, each as (target
//   index, label word, weight, position), sorted by (target, label text,
//   position). The position is the record's place in the store's out-edge
//   list of that source: the label text and metadata are reached there
//   (out_record) only where a caller asks for them. Every stored record is
//   present, so a range's size is the stored list's size.
// - In side. Per node the range of the records that reach it, as (source
//   index, label word, weight), sorted by (source, label text, the record's
//   position in the source's list). A record counts here exactly as the
//   store's incoming index admits it: the records into t are those of the
//   sources that index lists for t. A source it lists without a record to t
//   (only a damaged index does that) is kept apart in source_only(t), which
//   the neighbour-id reads add and the record reads ignore.
// - Labels. Each distinct label text has a small id; the label word of a
//   record is that id, with kMetadataBit set when the record's metadata is
//   not null. label_rank(id) orders ids by label bytes; a label filter is a
//   set of ids (LabelSet).
//
// Keeping current. The store owns one FlatAdjacencyCache. Writes note what
// they change (note_out: a source's list; note_in: the records into a target;
// note_node: a node's liveness) while a view exists; the first read after
// them brings the view up to date: new ids above every known id take the
// next indices, the noted lists are derived again from the store and
// appended behind the arrays (their ranges move there; the old room counts
// as garbage until a compaction), and labels met for the first time take the
// next ids. Whatever cannot be patched that way (an id below the largest
// known one, more noted work than a quarter of the arrays, a load or repair,
// too many notes between two reads) drops the view and the next read builds
// it again, in O(nodes + edges) and in parallel over nodes.
//
// Memory: memory_bytes() is the heap the view holds, reported with the
// store's estimate.
//
// Stamp: stamp() is a number taken from one process-wide counter each time a
// view is built or patched, so no two states of any view in the process
// share one. Whatever a reader derives from the view may be kept under it:
// an equal stamp, read under the same store lock, proves the view unchanged.
// The cache keeps one such derived value, the graph layer's whole-graph
// workspace (graph/workspace_reuse.hpp), opaque here; it is emptied whenever
// the view is built again, patched or dropped, so it never outlives the
// state it came from and at most one is held.
//
// Ownership and threading: a view belongs to its cache, which belongs to the
// store. FlatAdjacencyCache::get runs under the store read lock: the first
// reader after a write builds or refreshes under the cache's own mutex while
// later readers wait for it; the view then stays unchanged until the next
// write, which needs the store write lock, so the reference returned is valid
// while the caller holds the read lock, and any number of threads may read
// the view at once. The note_* calls (and invalidate) run under the write
// lock. Once a get has brought the view up to date the cache is marked
// current, and until the next note or invalidate every get (and current())
// returns the view without taking the mutex: that mark is cleared only under
// the write lock, which no reader holds, and set (with release order) after
// the view and its byte count are complete.
//
// Errors: building throws DatabaseError (CapacityAllocationFailed) when the
// store holds 2^32 - 1 or more node ids or a list of 2^32 or more records,
// which the indices cannot express, and std::bad_alloc when memory runs out;
// the cache is then left without a view and the next read tries again.
#pragma once

#include "common/element.hpp"
#include "common/hash_map.hpp"
#include "common/large_block_allocator.hpp"
#include "storage/memtable/edge_record.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb {

class MemTableBase;

template <class T>
using FlatArray = std::vector<T, LargeBlockAllocator<T>>;

struct FlatLabelHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};

class FlatAdjacency {
 public:
  using Index = uint32_t;
  using LabelId = uint32_t;
  static constexpr Index kNone = UINT32_MAX;
  static constexpr uint32_t kMetadataBit = 0x80000000u;
  static constexpr uint32_t kLabelMask = 0x7FFFFFFFu;

  struct Range {
    uint64_t begin = 0;
    uint64_t end = 0;
    uint64_t size() const { return end - begin; }
  };

  FlatAdjacency(const FlatAdjacency&) = delete;
  FlatAdjacency& operator=(const FlatAdjacency&) = delete;
  ~FlatAdjacency();

  // ---- nodes ----------------------------------------------------------------
  Index size() const { return static_cast<Index>(ids_.size()); }
  NodeId id(Index i) const { return ids_[i]; }
  std::span<const NodeId> ids() const { return ids_; }
  Index find(NodeId id) const {
    if (!direct_.empty()) {
      const uint64_t k = id - first_id_;
      return id >= first_id_ && k < direct_.size() ? direct_[k] : kNone;
    }
    auto it = hashed_.find(id);
    return it == hashed_.end() ? kNone : it->second;
  }
  bool live(Index i) const { return live_[i] != 0; }
  // True when the ids run without gaps, so that id(i) is id(0) + i (ids
  // are sorted and distinct: the span of the range decides).
  bool ids_contiguous() const { return ids_.empty() || ids_.back() - ids_.front() == ids_.size() - 1; }

  // ---- out side -------------------------------------------------------------
  Range out_range(Index i) const { return out_.range[i]; }
  // Asks for node i's out range ahead of a read of its lists: a hint that
  // changes nothing, for searches that know the next nodes they will read.
  void prefetch_out_range(Index i) const { __builtin_prefetch(out_.range.data() + i); }
  std::span<const Index> out_nodes(Index i) const { return out_.slice(out_.node, i); }
  std::span<const uint32_t> out_labels(Index i) const { return out_.slice(out_.label, i); }
  std::span<const float> out_weights(Index i) const { return out_.slice(out_.weight, i); }
  std::span<const uint32_t> out_positions(Index i) const { return out_.slice(out_position_, i); }
  // Entry `k` of the out side by its number in the arrays (a range's begin
  // plus an offset).
  Index out_node_at(uint64_t k) const { return out_.node[k]; }
  uint32_t out_label_at(uint64_t k) const { return out_.label[k]; }
  float out_weight_at(uint64_t k) const { return out_.weight[k]; }
  // The stored record at `position` of node i's out-edge list.
  const EdgeRecord& out_record(Index i, uint32_t position) const;
  // The position of i's record to `target` with label id `label` (the first
  // in stored order), or nothing.
  std::optional<uint32_t> out_position(Index i, Index target, LabelId label) const;

  // ---- in side --------------------------------------------------------------
  Range in_range(Index i) const { return in_.range[i]; }
  // As prefetch_out_range, for node i's in range.
  void prefetch_in_range(Index i) const { __builtin_prefetch(in_.range.data() + i); }
  std::span<const Index> in_nodes(Index i) const { return in_.slice(in_.node, i); }
  std::span<const uint32_t> in_labels(Index i) const { return in_.slice(in_.label, i); }
  std::span<const float> in_weights(Index i) const { return in_.slice(in_.weight, i); }
  // Sources the incoming index lists for i without any record to i,
  // ascending. Empty unless has_source_only().
  bool has_source_only() const { return !source_only_.empty(); }
  std::span<const Index> source_only(Index i) const;

  // ---- labels ---------------------------------------------------------------
  uint32_t label_count() const { return static_cast<uint32_t>(label_text_.size()); }
  std::string_view label_text(LabelId id) const { return label_text_[id]; }
  uint32_t label_rank(LabelId id) const { return label_rank_[id]; }
  std::optional<LabelId> find_label(std::string_view text) const;

  // ---- bookkeeping ----------------------------------------------------------
  // Records in the out side (= in the store's out-edge lists).
  uint64_t edge_count() const { return out_.live_entries; }
  uint64_t memory_bytes() const;
  // How many times the view was patched since it was built (for tests and
  // benchmarks; the results never depend on it).
  uint64_t refresh_count() const { return refreshes_; }
  // See "Stamp" above; never 0.
  uint64_t stamp() const { return stamp_; }

 private:
  friend class FlatAdjacencyBuilder;
  friend class FlatAdjacencyCache;

  struct Side {
    FlatArray<Range> range;
    FlatArray<Index> node;
    FlatArray<uint32_t> label;
    FlatArray<float> weight;
    uint64_t live_entries = 0;  // entries inside some node's range
    template <class V>
    std::span<const V> slice(const FlatArray<V>& v, Index i) const {
      const Range r = range[i];
      return {v.data() + r.begin, v.data() + r.end};
    }
    uint64_t garbage() const { return node.size() - live_entries; }
  };

  explicit FlatAdjacency(const MemTableBase& store) : store_(&store) {}

  void map_ids();

  const MemTableBase* store_;
  FlatArray<NodeId> ids_;
  FlatArray<uint8_t> live_;
  // id -> index: a direct table over [first_id_, first_id_ + size) when the
  // ids are dense, else a hash map.
  NodeId first_id_ = 0;
  FlatArray<Index> direct_;
  HashMap<NodeId, Index> hashed_;
  Side out_;
  FlatArray<uint32_t> out_position_;
  Side in_;
  HashMap<Index, std::vector<Index>> source_only_;
  std::vector<std::string> label_text_;
  std::vector<uint32_t> label_rank_;
  HashMap<std::string, LabelId, FlatLabelHash, std::equal_to<>> label_ids_;
  uint64_t refreshes_ = 0;
  uint64_t stamp_ = 0;
};

// A label filter as a set of label ids: absent (every label), or the ids of
// the listed texts that the view knows (texts it does not know match
// nothing). passes() takes a label word.
class LabelSet {
 public:
  LabelSet() = default;
  LabelSet(const FlatAdjacency& view, const std::optional<std::vector<std::string>>& labels);
  LabelSet(const FlatAdjacency& view, std::optional<std::string_view> label);
  bool all() const { return all_; }
  // True when nothing can pass (an empty list, or no listed text known).
  bool none() const { return !all_ && count_ == 0; }
  bool passes(uint32_t word) const {
    if (all_) return true;
    const uint32_t id = word & FlatAdjacency::kLabelMask;
    return id < member_.size() && member_[id] != 0;
  }

 private:
  void add(const FlatAdjacency& view, std::string_view text);
  bool all_ = true;
  uint32_t count_ = 0;
  std::vector<uint8_t> member_;
};

// What the writes changed since the view was last brought up to date.
// The derived value the cache keeps beside its view; defined by the graph
// layer (graph/workspace_reuse.cpp).
struct DerivedGraphWorkspace;

struct FlatAdjacencyChanges {
  std::vector<NodeId> out;    // sources whose out-edge list changed
  std::vector<NodeId> in;     // targets whose incoming records changed
  std::vector<NodeId> nodes;  // nodes inserted or deleted
  size_t size() const { return out.size() + in.size() + nodes.size(); }
};

class FlatAdjacencyCache {
 public:
  FlatAdjacencyCache();
  ~FlatAdjacencyCache();
  FlatAdjacencyCache(const FlatAdjacencyCache&) = delete;
  FlatAdjacencyCache& operator=(const FlatAdjacencyCache&) = delete;

  // The view of `store` as it is now (see the header comment).
  const FlatAdjacency& get(const MemTableBase& store) const {
    if (current_.load(std::memory_order_acquire)) return *view_;
    return bring_up_to_date(store);
  }
  // The view when it is up to date already (what get would return without
  // any work), else null. Under the store read lock, like get.
  const FlatAdjacency* current() const {
    return current_.load(std::memory_order_acquire) ? view_.get() : nullptr;
  }

  // Write-side notes; no-ops while no view exists.
  void note_out(NodeId source) {
    if (tracking_) note(changes_.out, source);
  }
  void note_in(NodeId target) {
    if (tracking_) note(changes_.in, target);
  }
  void note_node(NodeId id) {
    if (tracking_) note(changes_.nodes, id);
  }
  void note_edge(NodeId source, NodeId target) {
    if (!tracking_) return;
    note(changes_.out, source);
    note(changes_.in, target);
  }
  // Drops the view: the next read builds it from scratch.
  void invalidate();

  // Heap bytes of the view (0 without one); any thread.
  uint64_t memory_bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Whether a view exists now (for tests).
  bool has_view() const;

  // The kept derived value (see "Stamp"), or null. Any thread; its own
  // lock, held only inside each call.
  std::shared_ptr<const DerivedGraphWorkspace> derived_workspace() const;
  void keep_derived_workspace(std::shared_ptr<const DerivedGraphWorkspace> value) const;

 private:
  void drop() const;
  void new_state() const;
  const FlatAdjacency& bring_up_to_date(const MemTableBase& store) const;
  void note(std::vector<NodeId>& list, NodeId id) {
    current_.store(false, std::memory_order_relaxed);
    list.push_back(id);
    if (changes_.size() > note_limit_) invalidate();
  }

  mutable std::mutex mutex_;
  mutable std::unique_ptr<FlatAdjacency> view_;
  mutable FlatAdjacencyChanges changes_;
  mutable bool tracking_ = false;
  mutable size_t note_limit_ = 0;
  mutable std::atomic<uint64_t> bytes_{0};
  // The view exists and no write was noted since a get brought it up to
  // date (see the threading contract above).
  mutable std::atomic<bool> current_{false};
  // Taken after mutex_ (never the other way round).
  mutable std::mutex derived_mutex_;
  mutable std::shared_ptr<const DerivedGraphWorkspace> derived_;
};

}  // namespace zorvanedb
