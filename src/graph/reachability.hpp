// Bounded graph traversal: the request shared by every traversal, the
// budgeted breadth-first reachability search with paths, and the neighbour
// gathering every expansion form uses.
//
// Contract
// - validate_traversal_request: NodeNotFound(start) unless the start is a
//   node of the store; then InvalidInput "Reachability min_depth 不能大于
//   max_depth"; then InvalidInput "Reachability 查询预算必须大于 0" when a
//   budget is 0. Nothing else.
// - reachability_traverse: validation, then a breadth-first search from the
//   start over the edges the direction and labels allow. Each node is
//   recorded once, at its breadth-first depth, with the hop by which it was
//   first recorded (candidate hops of a node sorted by neighbour, label,
//   stored source, stored target; equal keys collapsed). Budgets are tested
//   before the step that would exceed them: edges before each candidate,
//   visited nodes before a new node is recorded, results before a node at
//   depth >= min_depth is added, frontier before it is queued. An exhausted
//   budget stops the search with `truncated` (allow_partial, and always for
//   max_results and for the report byte bound) or throws
//   GraphTraversalBudgetExceeded with the counters of that moment.
// - The report byte bound: a result counts 16 bytes per path entry and, per
//   step, 64 bytes plus its label's length plus its metadata's compact JSON
//   length. When adding a result would take the sum above
//   `kReachabilityReportByteLimit` (or the limit passed), the search stops as
//   at max_results.
// - Results are sorted by (depth, target id); each node appears once, so the
//   path never decides. Paths are built after the search, for the reported
//   results only, into one list the results share: a result's path is its
//   parent's (a result of the depth before, but at the first reported
//   depth, whose paths follow the parent links) and one hop. A step is read
//   from the search's hops only when a caller asks for it: step i of a
//   result at depth d follows d - 1 - i parent links up from the result's
//   own hop, so the report keeps one list of path ids and no list of hops.
// - reachability_search: the same search, its outcome left as the tree of
//   parent links (ReachabilityTree) rather than one spelled-out path per
//   result; expand_reachability_tree spells it out. reachability_traverse is
//   exactly expand_reachability_tree(reachability_search(...)), so both
//   forms report the same results, steps, counters and errors.
// - collect_neighbour_ids: the neighbour ids of a node under the direction
//   and labels, ascending, each once. Never fails.
// - neighbors_within: the plain breadth-first neighbourhood (below).
//
// Store reads: the flat adjacency (storage/memtable/flat_adjacency.hpp);
// the stored record of a hop (label text, weight, metadata) is read from the
// store only for a step that is reported or whose metadata counts toward the
// report bound. Without a label filter, the in-edge neighbours of a node are
// every source the store's incoming index lists for it.
//
// Threading: runs on the calling thread, takes no lock; the caller holds the
// store read lock for the whole call. Several calls may run at once. Each
// thread keeps its search's working lists between calls (up to 2^18 entries
// a list, some 18 MiB a thread; larger lists are let go after the call).
#pragma once

#include "common/element.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/unfilled_allocator.hpp"
#include "storage/memtable/edge_record.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvanedb {

class MemTableBase;

enum class TraversalDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

struct TraversalRequest {
  std::optional<std::vector<std::string>> labels;  // absent: any label; empty: none
  uint64_t min_depth = 1;
  uint64_t max_depth = 1;
  uint64_t max_visited_nodes = 10000;
  uint64_t max_results = 10000;
  uint64_t max_edges = 50000;
  uint64_t max_frontier = 10000;
  bool allow_partial = true;
  TraversalDirection direction = TraversalDirection::Outgoing;
};

// The report's path lists and the search's hops: sizing a list leaves its new entries unwritten
// rather than zero-filled, since every entry is written right after (the
// lists run to megabytes, and a fill is a pass over them).
template <class T>
using PathList = std::vector<T, UnfilledAllocator<T>>;

// A search's outcome before its paths are spelled out: every recorded node
// once, linked to the hop it was reached from, so results that share a
// prefix share its hops (a depth-2 search repeats each first hop for every
// node behind it). It holds no reference into the store: the label texts
// and the metadata of the hops on reported paths are copied out, so it
// outlives the store read lock.
inline constexpr uint32_t kNoHopMetadata = UINT32_MAX;

// No member defaults: the search sizes its list of hops unfilled and writes
// each hop whole, so a hop is always made with every field given.
struct ReachabilityHop {
  NodeId id;
  uint32_t parent;    // the hop this node was reached from (the start's: itself)
  uint32_t label;     // index into ReachabilityTree::labels (hops on a reported path)
  uint32_t metadata;  // index into ReachabilityTree::metadata; kNoHopMetadata: null metadata
  float weight;
  bool incoming;  // the hop went against the stored edge
};

struct ReachabilityTreeResult {
  uint64_t depth = 0;
  uint32_t hop = 0;  // the reported node's hop; its path runs back through `parent` to hop 0
};

struct ReachabilityTree {
  PathList<ReachabilityHop> hops;  // hops[0] is the start
  std::vector<std::string> labels;
  std::vector<Json> metadata;
  std::vector<ReachabilityTreeResult> results;  // by (depth, target id)
  uint64_t visited_nodes = 0;
  uint64_t traversed_edges = 0;
  uint64_t peak_frontier_size = 0;
  uint64_t depth_reached = 0;
  bool truncated = false;
};

// One hop of a reported path as a caller reads it: the ids by value, the
// label text and the metadata by reference into the report it came from
// (valid while that report lives and is not changed).
struct ReachabilityStep {
  NodeId from_id = 0;
  NodeId to_id = 0;
  NodeId edge_source = 0;
  NodeId edge_target = 0;
  const std::string& label;
  float weight = 1.0f;
  const Json& metadata;
};

// One reported node. Its path (depth + 1 ids, the start first) lives in the
// report's shared list from `path_at` on, and its steps run back from its
// hop through the parent links: read them through ReachabilityReport::path
// and ReachabilityReport::step.
struct ReachabilityResult {
  NodeId source_id = 0;
  NodeId target_id = 0;
  uint64_t depth = 0;
  uint64_t path_at = 0;
  uint32_t hop = 0;  // the target's hop in ReachabilityReport::hops (the start's: 0)
};

// Every path of a search spelled out, one after another in one list of
// node ids, so a search of 100,000 results makes a handful of blocks rather
// than one per result. A step is read from its hop only when asked for,
// the hop found by following the parent links up from the result's own
// (each node of a path is the parent of the next, as the tree recorded
// them); the hops, label texts and metadata are the search tree's, moved in.
struct ReachabilityReport {
  std::vector<ReachabilityResult> results;  // by (depth, target id)
  PathList<NodeId> path_nodes;              // every result's path in turn
  PathList<ReachabilityHop> hops;
  std::vector<std::string> labels;
  std::vector<Json> metadata;
  uint64_t visited_nodes = 0;
  uint64_t traversed_edges = 0;
  uint64_t peak_frontier_size = 0;
  uint64_t depth_reached = 0;
  bool truncated = false;

  // The result's path: depth + 1 ids from the start to the target.
  std::span<const NodeId> path(const ReachabilityResult& r) const {
    return {path_nodes.data() + r.path_at, static_cast<size_t>(r.depth + 1)};
  }
  // Step i (0 <= i < r.depth) of the result's path: path[i] to path[i + 1].
  // Follows r.depth - 1 - i parent links.
  ReachabilityStep step(const ReachabilityResult& r, uint64_t i) const;
};

inline constexpr uint64_t kReachabilityReportByteLimit = 268435456;  // 256 MiB

inline constexpr const char* kReachabilityDepthOrder = "Reachability min_depth 不能大于 max_depth";
inline constexpr const char* kReachabilityZeroBudget = "Reachability 查询预算必须大于 0";

// True when `label` passes the request's label filter.
bool traversal_label_passes(const std::optional<std::vector<std::string>>& labels, const std::string& label);

void validate_traversal_request(const MemTableBase& store, NodeId start, const TraversalRequest& request);

ReachabilityReport reachability_traverse(const MemTableBase& store, NodeId start, const TraversalRequest& request,
                                         uint64_t report_byte_limit = kReachabilityReportByteLimit);

ReachabilityTree reachability_search(const MemTableBase& store, NodeId start, const TraversalRequest& request,
                                     uint64_t report_byte_limit = kReachabilityReportByteLimit);

// One ReachabilityResult per reported node, each with its whole path, and
// the tree's counters; the tree's hops, labels and metadata are moved into
// the report. Never fails but for memory.
ReachabilityReport expand_reachability_tree(ReachabilityTree tree);

std::vector<NodeId> collect_neighbour_ids(const MemTableBase& store, NodeId node, const TraversalRequest& request);

// The ids within `depth` hops of `id` over out-edges (only edges whose label
// is listed, when a list is given), ascending by distance, then id; the
// start is never listed. No budget and no existence test: an id that is no
// node of the store has no edges. Fails only as the flat adjacency's build.
std::vector<NodeId> neighbors_within(const MemTableBase& store, NodeId id, uint64_t depth,
                                     const std::optional<std::vector<std::string>>& labels);

// The bytes one step counts toward the report bound.
uint64_t reachability_step_bytes(const EdgeRecord& edge);

}  // namespace zorvanedb
