// Graph statistics of one store: the incrementally kept tracker and the
// summary record produced from it.
//
// GraphStatsTracker
// - Counts registered nodes, edges, isolated nodes, out- and in-degrees (with
//   histograms of non-empty buckets), the saturating sum of squared
//   out-degrees and per-label edge, source and target counts. Every update is
//   a constant number of hash-map, ordered-map and id-set operations; nothing
//   walks the graph.
// - Storage: the registered ids live in a compressed id set (a few bits per
//   node for ids that mostly increase); one record per node holds both its
//   degrees, and only nodes with an edge have one, so a node without edges
//   costs no map entry. Per label, one record per node holds its counts as
//   source and target. The representation is canonical (no all-zero record
//   in any map), so equal figures compare equal.
// - The store calls add_node / add_edge / remove_edge / remove_node from its
//   mutations; the operations follow fixed arithmetic (counts never go below
//   0, the squared-degree sum saturates), so a tracker built by the same
//   sequence of calls is always equal, whatever order nodes were registered
//   in. rebuild_graph_stats_tracker recomputes one from a node list and an
//   out-edge lookup.
// - Invariants (for edges that join registered nodes, and no remove_node of
//   an unregistered id): node_count equals the number of registered ids;
//   each histogram adds up to node_count, its bucket 0 holding the registered
//   nodes absent from that degree map; edge_count equals the sum of
//   out-degrees, of in-degrees and of the labels' edge counts;
//   isolated_node_count counts the registered ids in neither degree map.
// - Not synchronised: the owner (MemTable) keeps it behind its own
//   read-write lock. Distinct trackers may be used on distinct threads.
//
// GraphStats / compute_graph_stats
// - A self-contained snapshot (copies of every figure) with degree histograms
//   folded into eight fixed buckets (bounds 0, 1, 2, 4, 8, 16, 64, u64 max).
//   Computing it costs the number of labels plus the number of distinct
//   degrees. Never fails.
#pragma once

#include "common/element.hpp"
#include "common/hash_map.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <roaring/roaring64map.hh>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb {

struct EdgeRecord;
class EdgeListAllocator;

using u128 = unsigned __int128;

// A node's edge counts within one label: as the source and as the target.
struct LabelEndCounts {
  uint64_t as_source = 0;
  uint64_t as_target = 0;
  friend bool operator==(const LabelEndCounts&, const LabelEndCounts&) = default;
};

// Per-label figures of the tracker. One record per node holds both of its
// counts, so an edge's two ends cost one lookup each; the distinct source
// and target counts are kept beside it.
struct TrackedLabelStats {
  // Per node with an edge of this label: its counts (never both 0).
  HashMap<NodeId, LabelEndCounts> nodes;
  // Nodes of `nodes` with a non-zero count as source / as target.
  uint64_t distinct_sources = 0;
  uint64_t distinct_targets = 0;
  uint64_t edge_count = 0;

  uint64_t source_count_of(NodeId id) const;
  uint64_t target_count_of(NodeId id) const;
  // Adds n (possibly 0) edges with this node as source / as target.
  void add_source(NodeId id, uint64_t n);
  void add_target(NodeId id, uint64_t n);
  // Takes one edge off a node's count as source / target (nothing when the
  // count is 0); a node left with no count loses its record.
  void lower_source(NodeId id);
  void lower_target(NodeId id);

  friend bool operator==(const TrackedLabelStats&, const TrackedLabelStats&) = default;
};

// Degree -> number of nodes with that degree; never holds a zero count.
// Small degrees, which nearly every node has and every edge write moves
// between, are counted in an array indexed by degree; larger ones in an
// ordered map. Equality and iteration see only the non-zero counts, so the
// split is invisible.
class DegreeHistogram {
 public:
  DegreeHistogram() = default;
  // Zero counts are left out.
  DegreeHistogram(std::initializer_list<std::pair<uint64_t, uint64_t>> entries);

  bool empty() const { return dense_nonzero_ == 0 && sparse_.empty(); }
  uint64_t count(uint64_t degree) const;
  // The largest degree with a count; 0 when empty.
  uint64_t max_degree() const;
  // Adds `n` nodes (possibly 0) to a bucket.
  void add(uint64_t degree, uint64_t n);
  // Sets a bucket's count (0 removes it).
  void set(uint64_t degree, uint64_t n);
  // Removes one node from a bucket (the bucket goes at 0 or 1); an absent
  // bucket is left alone.
  void lose_one(uint64_t degree);
  // Calls f(degree, count) for every non-zero bucket, ascending by degree.
  template <class F>
  void for_each(F&& f) const {
    for (size_t d = 0; d < dense_.size(); ++d) {
      if (dense_[d] != 0) f(static_cast<uint64_t>(d), dense_[d]);
    }
    for (const auto& [degree, n] : sparse_) f(degree, n);
  }

  friend bool operator==(const DegreeHistogram& a, const DegreeHistogram& b);
  friend std::ostream& operator<<(std::ostream& os, const DegreeHistogram& h);

 private:
  static constexpr uint64_t kDenseDegrees = 512;
  std::vector<uint64_t> dense_;          // degree < kDenseDegrees; grows on demand
  std::map<uint64_t, uint64_t> sparse_;  // degree >= kDenseDegrees, no zero counts
  size_t dense_nonzero_ = 0;
};

// Moves one node from bucket `old_degree` to bucket `new_degree`.
void degree_histogram_move(DegreeHistogram& histogram, uint64_t old_degree, uint64_t new_degree);

// A node's degree, for the bulk count of a loaded graph.
struct DegreeEntry {
  NodeId id = 0;
  uint64_t degree = 0;
};

using LabelStatsMap = std::map<std::string, TrackedLabelStats, std::less<>>;

// One edge of a batch count: its label is labels[label] of the batch.
struct CountedEdge {
  NodeId src = 0;
  NodeId dst = 0;
  uint32_t label = 0;
};

class GraphStatsTracker {
 public:
  // Registers a node once (a second call does nothing).
  void add_node(NodeId id);
  // add_node for every id (duplicates and registered ids are skipped), as
  // one bulk insert into the id set with the histograms moved once (the
  // loader's bulk step; fastest for ascending ids).
  void add_nodes(std::span<const NodeId> ids);
  // Counts one edge src -> dst with `label`.
  void add_edge(NodeId src, NodeId dst, std::string_view label);
  // Counts every edge of `edges`, giving the tracker that add_edge once per
  // edge in order gives (on a tracker whose invariants hold), with one
  // update per distinct node and label instead of one per edge. Each
  // edges[i].label indexes `labels`. A failed allocation may leave the
  // batch partly counted.
  void add_edges(std::span<const CountedEdge> edges, std::span<const std::string> labels);
  // add_edges for a caller that holds the batch's targets (edges[i].dst of
  // every edge) in ascending order already: the same result without sorting
  // them again. `sorted_targets` is used as working room; its contents
  // afterwards are unspecified.
  void add_edges(std::span<const CountedEdge> edges, std::span<const std::string> labels,
                 std::vector<NodeId>& sorted_targets);
  // A hint that add_edge or remove_edge is about to count this edge: starts
  // fetching the entries it updates. Changes nothing; safe wherever a read
  // of the tracker is.
  void expect_edge(NodeId src, NodeId dst, std::string_view label) const;
  // Counts the whole edge set of a store being loaded in one pass, from its
  // final figures: each node's out-degree and in-degree (nodes without edges
  // may be left out; no node twice in one list) and each label's figures.
  // Gives exactly the tracker that add_edge once per edge would give. The
  // tracker must have every node registered and no edge counted yet
  // (internal failure otherwise, or for an id that is not registered; a
  // refused count leaves the tracker unchanged).
  void add_loaded_edges(std::span<const DegreeEntry> out_degrees, std::span<const DegreeEntry> in_degrees,
                        LabelStatsMap labels);
  // Uncounts one edge; does nothing at all when src has no counted out-edge
  // or dst no counted in-edge.
  void remove_edge(NodeId src, NodeId dst, std::string_view label);
  // Unregisters a node whose edges were already removed. An unregistered id
  // is treated as an isolated node of degree 0 (the counts go down by one,
  // never below 0).
  void remove_node(NodeId id);

  uint64_t node_count() const { return node_count_; }
  uint64_t edge_count() const { return edge_count_; }
  uint64_t isolated_node_count() const { return isolated_node_count_; }
  u128 sum_sq_out_degree() const { return sum_sq_out_degree_; }
  bool is_registered(NodeId id) const { return nodes_.contains(id); }
  // A node's counted degrees; 0 for a node without such edges or an id the
  // tracker does not know.
  uint64_t out_degree_of(NodeId id) const;
  uint64_t in_degree_of(NodeId id) const;
  // One per node and direction with a non-zero degree.
  size_t stored_degree_entries() const { return out_entries_ + in_entries_; }
  const DegreeHistogram& out_degree_histogram() const { return out_degree_histogram_; }
  const DegreeHistogram& in_degree_histogram() const { return in_degree_histogram_; }
  // Ordered by label bytes; a label is present while it has a counted edge.
  const LabelStatsMap& label_stats() const { return label_stats_; }

  friend bool operator==(const GraphStatsTracker&, const GraphStatsTracker&) = default;

 private:
  Roaring64Map nodes_;  // registered ids
  // A node's degrees in one record, so an edge end costs one lookup.
  struct NodeDegrees {
    uint64_t out = 0;
    uint64_t in = 0;
    friend bool operator==(const NodeDegrees&, const NodeDegrees&) = default;
  };
  // Nodes with a non-zero degree only (an absent id has degree 0 both
  // ways), and how many of them have a non-zero out- / in-degree.
  HashMap<NodeId, NodeDegrees> degrees_;
  uint64_t out_entries_ = 0;
  uint64_t in_entries_ = 0;
  u128 sum_sq_out_degree_ = 0;
  uint64_t node_count_ = 0;
  uint64_t edge_count_ = 0;
  uint64_t isolated_node_count_ = 0;
  DegreeHistogram out_degree_histogram_;
  DegreeHistogram in_degree_histogram_;
  LabelStatsMap label_stats_;
};

// Out-edge list of a node, or nullptr when it has none.
using OutEdgeLookup = std::function<const std::vector<EdgeRecord, EdgeListAllocator>*(NodeId)>;

// A tracker computed from scratch: every id of `node_ids` is registered,
// then every edge of every listed node's out-edge list is counted in list
// order. The result does not depend on the order of `node_ids`.
GraphStatsTracker rebuild_graph_stats_tracker(std::span<const NodeId> node_ids,
                                              const OutEdgeLookup& out_edges_of);

// Summary record -----------------------------------------------------------

struct LabelStats {
  uint64_t edge_count = 0;
  uint64_t distinct_source_count = 0;
  uint64_t distinct_target_count = 0;
  friend bool operator==(const LabelStats&, const LabelStats&) = default;
};

struct DegreeBucket {
  uint64_t upper_bound = 0;  // largest degree in the bucket, inclusive
  uint64_t node_count = 0;
  friend bool operator==(const DegreeBucket&, const DegreeBucket&) = default;
};

inline constexpr size_t kDegreeBucketCount = 8;
// Upper bounds of the eight buckets; there is deliberately no bound 32.
inline constexpr std::array<uint64_t, kDegreeBucketCount> kDegreeBucketBounds = {
    0, 1, 2, 4, 8, 16, 64, UINT64_MAX};

struct GraphStats {
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint64_t isolated_node_count = 0;
  uint64_t label_count = 0;
  double avg_out_degree = 0.0;
  double avg_in_degree = 0.0;
  uint64_t max_out_degree = 0;
  uint64_t max_in_degree = 0;
  std::map<std::string, LabelStats> label_stats;
  std::array<DegreeBucket, kDegreeBucketCount> out_degree_histogram{};
  std::array<DegreeBucket, kDegreeBucketCount> in_degree_histogram{};
};

// The snapshot of a tracker (the caller holds the tracker's read lock).
GraphStats compute_graph_stats(const GraphStatsTracker& tracker);

}  // namespace zorvanedb
