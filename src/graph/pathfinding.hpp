// Path kernels of the query pipeline: batch shortest paths and bounded
// simple-path enumeration, for every (source, target) pair of a call.
//
// Input: the sources in row order (node id plus the row's optional named
// value), the stage record, the pipeline's three traversal budgets and hop
// limit, and the store. Output: one PathRow per reached target, ascending by
// target id; rows of one target are combined with merge_path_row as they
// arrive (path_count summed with saturation, the smaller depth, the larger
// score, the shorter (then element-wise smaller) path, source ids united
// ascending, the named value kept only when equal).
//
// Contract, both kernels, per (source, target) pair in row-then-target order
// (the first error ends the call and nothing partial is returned):
//   1. a budget of 0: InvalidInput kTraversalBudgetsZero;
//   2. NodeNotFound(source), then NodeNotFound(target);
//   3. (all paths only) max_paths 0: InvalidInput kMaxPathsZero;
//   4. the pair's search, whose exhausted budgets throw
//      GraphTraversalBudgetExceeded with the pair's counters;
//   5. the call-wide sums of visited nodes and examined edges (saturating),
//      which must not exceed the budgets: QueryExecution kShortestPathsGlobal
//      or kAllPathsGlobal. Pairs without a path count too.
// Empty sources or targets: no check at all, an empty result.
//
// batch_shortest_paths: bidirectional level-synchronous breadth-first search
// (forward over out-edges from the source, backward over in-coming edges from
// the target, the smaller frontier expanded, forward on ties); the path with
// the fewest edges, at most max_depth of them; reaching the hop limit first is
// a Depth error. Ties: a node's parent in either tree is the smallest node of
// the level before that reaches it, and of the shortest meetings the smallest
// node is taken. Score (graph_score): 1 / max(k, 1) for k edges.
//
// bounded_all_paths: depth-first enumeration of simple paths (explicit stack,
// so no hop limit can overflow the thread's stack) over candidate edges sorted
// by (target, label, weight in total order), hop i restricted to labels[i]
// when labels are given, never entering `avoid`; stops a pair after max_paths
// paths. Hop limit min(max_depth, max_hops). Score (path_strength): the
// aggregate over the pair's paths in node-list order, in f32 arithmetic; the
// row's path is the one with the greatest weight product (ties: smallest node
// list).
//
// Threading: the calling thread only; the caller holds the store read lock.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorvanedb {

class MemTableBase;

// The matched property a row carries along (its name and JSON value).
struct NamedValue {
  std::string name;
  Json value;
  bool operator==(const NamedValue&) const = default;
};

struct PathSource {
  NodeId id = 0;
  std::optional<NamedValue> named_value;
};

// The pipeline context's traversal budgets and hop limit.
struct PathBudgets {
  uint64_t max_visited_nodes = 100000;
  uint64_t max_edges = 100000;
  uint64_t max_frontier = 100000;
  uint64_t max_depth = 64;
};

// One output row of a path kernel. `score` is the row's graph_score (shortest
// paths) or path_strength (all paths), present with tag 1; every other column
// of the pipeline row is absent.
struct PathRow {
  NodeId node_id = 0;
  std::vector<NodeId> path;
  uint64_t depth = 0;
  uint64_t path_count = 0;
  float score = 0;
  std::vector<NodeId> source_ids;
  std::optional<NamedValue> named_value;
  bool operator==(const PathRow&) const = default;
};

// Combines `second` into `held` (same target) by the rules above.
void merge_path_row(PathRow& held, PathRow&& second);

struct BatchShortestPathsStage {
  std::vector<NodeId> targets;
  std::optional<std::string> label;
};

enum class PathAggregate : uint8_t { MaxProduct = 0, SumProduct = 1, AverageWeight = 2 };

struct BoundedAllPathsStage {
  std::vector<NodeId> targets;
  std::optional<std::vector<std::string>> labels;
  uint64_t max_hops = 0;
  uint64_t max_paths = 0;
  std::set<NodeId> avoid;
  PathAggregate aggregate = PathAggregate::MaxProduct;
};

inline constexpr const char* kTraversalBudgetsZero = "遍历预算必须大于 0 (Traversal budgets must be greater than zero)";
inline constexpr const char* kMaxPathsZero = "最大路径数必须大于 0 (max_paths must be greater than zero)";
inline constexpr const char* kShortestPathsGlobal =
    "批量最短路径超过全局遍历预算 (Batch shortest paths exceed global traversal budget)";
inline constexpr const char* kAllPathsGlobal = "批量全路径超过全局遍历预算 (Batch all-paths exceed global traversal budget)";

std::vector<PathRow> batch_shortest_paths(const MemTableBase& store, const BatchShortestPathsStage& stage,
                                          const std::vector<PathSource>& sources, const PathBudgets& budgets);

std::vector<PathRow> bounded_all_paths(const MemTableBase& store, const BoundedAllPathsStage& stage,
                                       const std::vector<PathSource>& sources, const PathBudgets& budgets);

}  // namespace zorvanedb
