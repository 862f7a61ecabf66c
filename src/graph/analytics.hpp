// Workspace kernels: graph algorithms over a GraphWorkspace (workspace.hpp).
//
// Contract shared by every kernel
// - They read the workspace only, run on the calling thread, take no lock and
//   keep no state between calls.
// - Nodes are visited in ascending id (= index) order and every tie goes to
//   the smaller id or path, so no result depends on hash order.
// - Failures are DatabaseError values thrown with the messages of
//   algorithm_errors.hpp; nothing partial is returned.
// - Work counters are u64 and charged before the work they pay for; a count
//   equal to its budget passes.
// - Per-node results are vectors aligned with ws.ids() (entry i belongs to
//   node ws.id(i)); that is the ascending-id map of each result.
#pragma once

#include "graph/workspace.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvanedb {

// ---- structure (no budget, never fail) ---------------------------------------

// Strongly connected components of the directed graph: for every node the
// smallest id of its component. Iterative, so any depth is fine.
std::vector<NodeId> strongly_connected_components(const GraphWorkspace& ws);

// Core number of every node of the undirected graph (degree = number of
// distinct other neighbours), by linear-time peeling.
std::vector<uint64_t> k_core_numbers(const GraphWorkspace& ws);

// The cut nodes of the undirected graph, ascending. Iterative.
std::vector<NodeId> articulation_points(const GraphWorkspace& ws);

// ---- similarity and triangles ---------------------------------------------------

struct NodeSimilarityConfig {
  uint64_t top_k = 0;       // at least 1
  double threshold = 0.0;   // finite, within 0..1
  uint64_t work_budget = 0; // pair comparisons plus merge steps
  uint64_t temp_bytes = 0;  // checked against the PairSet (24 B an entry)
};

struct ScoredPair {
  NodeId node_a = 0;  // the smaller id
  NodeId node_b = 0;
  double score = 0.0;
  bool operator==(const ScoredPair&) const = default;
};

// Ordered by score descending (total order), then node_a, then node_b.
using PairSet = std::vector<ScoredPair>;

// The best top_k pairs by Jaccard similarity of the undirected neighbour
// sets, among pairs scoring at least threshold.
PairSet node_similarity_pairs(const GraphWorkspace& ws, const NodeSimilarityConfig& config);

struct TriangleStats {
  uint64_t triangle_count = 0;
  double clustering_coefficient = 0.0;
};

// Triangles through every node and its local clustering coefficient; one
// work unit per candidate (u, v, w), u < v < w along neighbour lists.
std::vector<TriangleStats> triangle_counts(const GraphWorkspace& ws, uint64_t work_budget);

// ---- weighted paths --------------------------------------------------------------

struct WeightedPath {
  std::vector<NodeId> nodes;  // source first, target last
  double total_weight = 0.0;
  bool operator==(const WeightedPath&) const = default;
};

// Fails with InvalidInput when any weight of the workspace is NaN, infinite
// or negative; -0.0 passes. O(1): the workspace notes it when built.
void check_edge_weights(const GraphWorkspace& ws);

// Exclusions of a bounded search (Yen's spur searches); empty for plain ones.
struct PathExclusions {
  std::vector<NodeId> nodes;                          // ascending
  std::vector<std::pair<NodeId, NodeId>> edges;       // ascending
  bool excludes_node(NodeId v) const;
  bool excludes_edge(NodeId u, NodeId v) const;
};

// What one bounded search reached: the nodes with a finite distance (absent
// means +inf), each with its distance and the predecessor on its path (the
// source has none). Paths are followed through the links.
class ShortestPathTree {
 public:
  struct Entry {
    NodeId node;
    double distance;
    std::optional<NodeId> predecessor;
  };
  // Reached nodes in settle order, then the tentative ones.
  const std::vector<Entry>& reached() const { return reached_; }
  std::optional<double> distance(NodeId v) const;
  // The path source .. v, or nothing when v was not reached.
  std::optional<std::vector<NodeId>> path(NodeId v) const;

 private:
  friend ShortestPathTree dijkstra_bounded(const GraphWorkspace&, NodeId, bool, NodeId, const PathExclusions*,
                                           uint64_t&, uint64_t);
  std::vector<Entry> reached_;
  std::vector<size_t> by_node_;  // positions in reached_, sorted by node id
};

// Bounded single-source search along out-edges. Selection by (distance, path
// compared element by element as unsigned ids); with stop_at_target the
// search ends when the target is settled, before its edges. Every edge of a
// settled node costs one unit of `work` (shared by the caller's searches):
// "加权路径工作预算溢出" when work is already 2^64 - 1, "加权路径超过工作预算"
// when the value before the addition is not below the budget. Does not check
// the weights (callers run check_edge_weights first).
ShortestPathTree dijkstra_bounded(const GraphWorkspace& ws, NodeId source, bool stop_at_target, NodeId target,
                                  const PathExclusions* exclusions, uint64_t& work, uint64_t work_budget);

// The shortest weighted path source -> target, or nothing when unreachable.
std::optional<WeightedPath> weighted_shortest_path(const GraphWorkspace& ws, NodeId source, NodeId target,
                                                   uint64_t work_budget);

// weighted_shortest_path from one source to each of `targets`, in one
// search: result[i] is what weighted_shortest_path(ws, source, targets[i],
// work_budget) returns, with over_budget set (and no path) where that call
// would throw "加权路径超过工作预算". No target: nothing is checked or read;
// otherwise the weights are checked first, as there.
struct WeightedTargetPath {
  bool over_budget = false;
  std::optional<WeightedPath> path;
};
std::vector<WeightedTargetPath> weighted_shortest_paths(const GraphWorkspace& ws, NodeId source,
                                                        std::span<const NodeId> targets, uint64_t work_budget);

struct YenConfig {
  uint64_t k = 0;                // paths wanted, at least 1
  uint64_t work_budget = 0;      // examined edges over every search of the call
  uint64_t candidate_limit = 0;  // largest number of held candidates, at least 1
  uint64_t temp_bytes = 0;       // 8 B per node id held in candidates plus accepted paths
};

// Up to k loopless paths of smallest weight, ties by path order.
std::vector<WeightedPath> yen_paths_search(const GraphWorkspace& ws, NodeId source, NodeId target,
                                           const YenConfig& config);
// The same search charging `work`, a counter the caller shares between its
// calls (a pipeline stage's requests): every call gets what is left of
// config.work_budget, so the budget bounds all of them together.
std::vector<WeightedPath> yen_paths_search(const GraphWorkspace& ws, NodeId source, NodeId target,
                                           const YenConfig& config, uint64_t& work);

// Sum over reached nodes (ascending id, s excluded) of 1 / distance for
// finite positive distances, for every node s; one shared work counter.
std::vector<double> harmonic_centrality(const GraphWorkspace& ws, uint64_t work_budget);

// ---- HITS ------------------------------------------------------------------------

struct HitsConfig {
  uint64_t iterations = 0;  // at least 1
  double tolerance = 0.0;   // finite and > 0
};

struct HitsScore {
  double authority = 0.0;
  double hub = 0.0;
};

// Divides every value by the Euclidean norm (squares summed in order) when
// that norm is greater than zero.
void l2_normalize_scores(std::vector<double>& scores);

// Alternating power iteration; every iteration is charged 2 x (out entries)
// against the budget before it runs.
std::vector<HitsScore> hits_scores(const GraphWorkspace& ws, const HitsConfig& config, uint64_t work_budget);

}  // namespace zorvanedb
