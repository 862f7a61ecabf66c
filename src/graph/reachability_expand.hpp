// Graph expansion: which nodes lie within a window of breadth-first depths
// of a source, each once with its smallest depth. The neighbourhood operator
// behind the query pipeline's expand stage.
//
// Contract
// - expand_from_source (serial): validate_traversal_request, then a
//   breadth-first search over collect_neighbour_ids. Per neighbour, in this
//   order: edge budget (every neighbour id counts), visited test, visited
//   budget, result budget (depth >= min_depth; the source's own hit at
//   min_depth 0 is not subject to it), frontier budget (the queue, nodes at
//   max_depth included). Every exceeded budget throws QueryExecution with one
//   of the four kExpansion* messages; allow_partial is never read.
// - expand_from_source_parallel: level by level. Budgets per level: edges
//   for the whole level, then node by node frontier (the next level only)
//   and visited, then results. Neighbour ids that are not live nodes are
//   counted but never reached. Every level marks its nodes in the calling
//   thread's visited bits, as the serial search does, and a small one runs
//   on the calling thread like a serial level (no task; nothing allocated
//   but the result); a level of at least kParallelLevelMinSlots frontier
//   nodes is split among the pool's threads, which read those marks and set
//   the new nodes in one full-width bitset. Either way the outcome is the
//   same.
// - expand_sources_parallel: expand_from_source per source, each worker over
//   a contiguous block of sources, outcomes in source order. When sources
//   fail, the error of the first failing source in source order is thrown:
//   sources after a recorded failure are skipped, earlier ones still run,
//   exactly as the serial loop that stops at its first error would report.
// - Hits are ordered by depth, then node id. The forms taking an
//   ExpansionHitOrder may skip that sort (AsReached): the same hits and
//   counters in an unspecified order, for callers that reorder them anyway.
// - The indexed forms (expand_from_source_indexed and
//   expand_sources_parallel_indexed) run the serial search of
//   expand_from_source with its validation, budgets, errors and counters,
//   and hand the hits over as flat adjacency indices of the view the call
//   read, level after level (each level in an unspecified order), for
//   callers that group the hits of many sources by node themselves: no id
//   lookup and a sixth of the memory per hit, appended to the caller's
//   arrays (one buffer for many sources).
//
// Store reads: the flat adjacency only. Per-call state lives in the calling
// thread's traversal scratch (graph/traversal_scratch.hpp); the serial and
// level-parallel searches mark visited nodes in a bit set of the view's
// width that each thread keeps (all zero between calls).
//
// Threading: the parallel forms take the pool to run on; the caller holds the
// store read lock for the whole call on its own thread while the pool's
// threads read. The serial form runs on the calling thread.
#pragma once

#include "common/element.hpp"
#include "graph/reachability.hpp"

#include <cstdint>
#include <vector>

namespace zorvanedb {

class MemTableBase;
class QueryThreadPool;

struct ExpansionHit {
  NodeId node_id = 0;
  NodeId source_id = 0;
  uint64_t depth = 0;
  bool operator==(const ExpansionHit&) const = default;
};

struct ExpansionOutcome {
  std::vector<ExpansionHit> hits;
  uint64_t visited_nodes = 0;
  uint64_t examined_edges = 0;
  bool operator==(const ExpansionOutcome&) const = default;
};

inline constexpr const char* kExpansionEdgeBudget = "图扩展检查边数超过预算 (Graph expansion examined-edge budget exceeded)";
inline constexpr const char* kExpansionVisitedBudget =
    "图扩展访问节点数超过预算 (Graph expansion visited-node budget exceeded)";
inline constexpr const char* kExpansionResultBudget = "图扩展结果数超过预算 (Graph expansion result budget exceeded)";
inline constexpr const char* kExpansionFrontierBudget = "图扩展前沿超过预算 (Graph expansion frontier budget exceeded)";

enum class ExpansionHitOrder { DepthThenNode, AsReached };

// Hits as flat adjacency indices, of one source or of several one after
// the other; level_end holds the level ends, relative to the first hit of
// their source.
struct IndexedHits {
  std::vector<uint32_t> nodes;
  std::vector<uint32_t> level_end;
};

// Where one source's hits lie in an IndexedHits: nodes[nodes_begin,
// nodes_begin + node_count) and level_end[levels_begin, levels_begin +
// level_count); level k (depth first_depth + k) runs from the end of level
// k - 1 (0 for k = 0) to level_end[levels_begin + k]; a level may be empty.
struct IndexedExpansion {
  size_t nodes_begin = 0;
  size_t node_count = 0;
  size_t levels_begin = 0;
  size_t level_count = 0;
  uint64_t first_depth = 0;
  uint64_t visited_nodes = 0;
  uint64_t examined_edges = 0;
};

// A frontier of at least this many nodes is split among the pool's threads.
inline constexpr size_t kParallelLevelMinSlots = 1024;

ExpansionOutcome expand_from_source(const MemTableBase& store, const TraversalRequest& request, NodeId source);

ExpansionOutcome expand_from_source_parallel(QueryThreadPool& pool, const MemTableBase& store,
                                             const TraversalRequest& request, NodeId source);

std::vector<ExpansionOutcome> expand_sources_parallel(QueryThreadPool& pool, const std::vector<NodeId>& sources,
                                                      const MemTableBase& store, const TraversalRequest& request);

// The same three with the hit order chosen by the caller.
ExpansionOutcome expand_from_source(const MemTableBase& store, const TraversalRequest& request, NodeId source,
                                    ExpansionHitOrder order);
ExpansionOutcome expand_from_source_parallel(QueryThreadPool& pool, const MemTableBase& store,
                                             const TraversalRequest& request, NodeId source, ExpansionHitOrder order);
std::vector<ExpansionOutcome> expand_sources_parallel(QueryThreadPool& pool, const std::vector<NodeId>& sources,
                                                      const MemTableBase& store, const TraversalRequest& request,
                                                      ExpansionHitOrder order);

// The serial search with indexed hits, appended to `hits`; the
// multi-source form with source i's hits in hits[i] (`hits` is resized to
// the source count).
IndexedExpansion expand_from_source_indexed(const MemTableBase& store, const TraversalRequest& request,
                                            NodeId source, IndexedHits& hits);
std::vector<IndexedExpansion> expand_sources_parallel_indexed(QueryThreadPool& pool,
                                                              const std::vector<NodeId>& sources,
                                                              const MemTableBase& store,
                                                              const TraversalRequest& request,
                                                              std::vector<IndexedHits>& hits);

}  // namespace zorvanedb
