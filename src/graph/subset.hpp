// Algorithms over the subgraph induced by an analysed node set, read from
// the store's flat adjacency: PageRank, degree centrality, weakly connected
// components and label propagation. They are the kernels of the subset
// stages.
//
// Contract
// - Inputs: the store (read only; the caller holds the store read lock for
//   the whole call), the maximum number of examined edge records, the
//   analysed set (ascending, each id once) and an optional edge label (only
//   records with exactly that label take part). Every stored out-edge record
//   of every analysed node is examined, whatever its target or label.
// - One implementation per kernel. With `pool` null it runs on the calling
//   thread and checks the examined-edge budget record by record; with a
//   query pool (subset_pool) the same code runs inside the pool (its per-node
//   steps spread over the pool's threads) and the budget is checked once
//   after gathering. The
//   results are identical, bit for bit, whatever the pool size: every sum is
//   taken in a fixed order on one thread or per node.
// - Failures are DatabaseError values (algorithm_errors.hpp); parameter
//   checks come before any edge is read; nothing partial is returned.
// Threading: the pool's threads only read the store and the call's own data.
#pragma once

#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "query/run/pipeline_pools.hpp"

namespace zorvanedb {

using GraphPool = QueryThreadPool;

struct SubsetInput {
  const MemTableBase& store;
  uint64_t max_edges = 0;
  std::span<const NodeId> nodes;              // the analysed set, ascending
  std::optional<std::string_view> label;      // edge label filter
};

// The pool of the parallel form for `n` analysed nodes under a context's
// thread setting and parallel threshold: null (serial) when the rule of
// query_thread_count says 1, else the shared query pool of that count.
// Throws the pool's creation failure.
std::shared_ptr<GraphPool> subset_pool(uint64_t threads, uint64_t parallel_threshold, uint64_t n);

// ---- PageRank -------------------------------------------------------------------

struct PageRankConfig {
  double damping = 0.85;      // 0 <= damping < 1
  uint64_t iterations = 100;  // at least 1
  double tolerance = 1e-6;    // finite, > 0
};

struct PageRankResult {
  // Every analysed node with its rank: rank descending (total order), then id.
  std::vector<std::pair<NodeId, double>> scores;
  uint64_t iterations = 0;   // the last iteration run
  double last_change = 0.0;
  uint64_t examined_edges = 0;
  bool converged = false;
};

// Power iteration with uniform teleport; dangling rank spread evenly. Stops
// when tolerance > change or after `iterations` (a NaN change runs to the
// cap). The new rank of v is base plus (rank(u) x damping) / outdeg(u) for
// each in-neighbour u ascending; the change is summed in index order.
PageRankResult subset_pagerank(const SubsetInput& input, const PageRankConfig& config, GraphPool* pool);

// The same iteration with the ranks left in index order (rank[i] is the rank
// of the i-th analysed node): subset_pagerank is this plus the sort, and the
// stage writes rows from it without mapping ids back to positions.
struct PageRankRanks {
  std::vector<double> rank;  // one per analysed node, index order
  uint64_t iterations = 0;
  double last_change = 0.0;
  uint64_t examined_edges = 0;
  bool converged = false;
};
PageRankRanks subset_pagerank_ranks(const SubsetInput& input, const PageRankConfig& config, GraphPool* pool);

// ---- degree centrality ------------------------------------------------------------

struct DegreeCentralityRow {
  NodeId node_id = 0;
  uint64_t out_degree = 0;  // distinct out-neighbours in the set
  uint64_t in_degree = 0;   // analysed nodes having it as distinct out-neighbour
  uint64_t degree = 0;
  double centrality = 0.0;  // degree / max(2 (n - 1) saturating, 1)
  bool operator==(const DegreeCentralityRow&) const = default;
};

// Rows ordered by degree descending, then id ascending.
std::vector<DegreeCentralityRow> subset_degree_centrality(const SubsetInput& input, GraphPool* pool);

// The same rows in index order (row i is the i-th analysed node): what
// subset_degree_centrality sorts.
std::vector<DegreeCentralityRow> subset_degree_records(const SubsetInput& input, GraphPool* pool);

// The positions of `records` (in index order, so in id order) in the order
// of subset_degree_centrality: degree descending, then position. A counting
// sort by degree (a degree is at most twice the node count).
std::vector<uint32_t> degree_order(std::span<const DegreeCentralityRow> records);

// ---- weakly connected components ---------------------------------------------------

struct WccResult {
  // Components, each ascending; ordered by size descending, then by their
  // smallest member.
  std::vector<std::vector<NodeId>> components;
  uint64_t examined_edges = 0;
};

WccResult subset_wcc(const SubsetInput& input, GraphPool* pool);

// The same components as a number per analysed node, index order: number[i]
// is the 1-based position in `components` of the component of the i-th node.
struct WccNumbers {
  std::vector<uint32_t> number;
  uint64_t component_count = 0;
  uint64_t examined_edges = 0;
};
WccNumbers subset_wcc_numbers(const SubsetInput& input, GraphPool* pool);

// ---- label propagation ----------------------------------------------------------------

struct LabelPropagationConfig {
  uint64_t max_iterations = 32;     // at least 1
  uint64_t min_community_size = 1;  // at least 1
};

struct LabelPropagationResult {
  // (node id, community number from 1) for nodes of kept communities,
  // ascending by id; numbers follow the ascending order of their labels.
  std::vector<std::pair<NodeId, uint64_t>> communities;
  uint64_t iterations = 0;  // number of the last iteration run
  uint64_t examined_edges = 0;
  bool converged = false;   // the last iteration changed nothing
};

// Synchronous weighted label propagation over undirected weights
// (dw(u -> v) + dw(v -> u); only finite weights > 0 take part); scores are
// added in ascending neighbour order, the greatest (total order) wins, ties
// to the smaller label.
LabelPropagationResult subset_label_propagation(const SubsetInput& input, const LabelPropagationConfig& config,
                                                GraphPool* pool);

// The label choice of one node: for each neighbour (index, weight) in the
// given (ascending) order its weight is added to the score of its label;
// the best score wins, ties to the smaller label; no neighbour keeps `own`.
// `scores` is scratch of at least the label count, all zero, left all zero.
uint64_t choose_label(std::span<const std::pair<uint32_t, double>> neighbours, std::span<const uint32_t> labels,
                      uint32_t own, std::vector<double>& scores, std::vector<uint32_t>& touched);

}  // namespace zorvanedb
