// The graph traversal reads of an open database, as the Python graph methods
// run them.
//
// Contract
// - database_neighbors: the ids within `depth` hops of `id` over out-edges
//   (optionally only edges whose label is listed), ascending by distance,
//   then id; the start is never listed. No budget, no operation gate and no
//   existence test (an unknown id has no edges); only the store read lock, so
//   it answers on a closed handle from the store still in memory. Never fails.
// - database_reachable: the operation gate (DatabaseClosed), the store read
//   lock, then reachability_traverse; the lock is released before the guard,
//   on every path.
// - database_reachable_tree: the same, with reachability_search: the tree the
//   caller spells out itself, after the lock is released.
// - run_query_subgraph: the same sequence; under the read lock it gathers the
//   start node and every node on a result's path (ascending, with their
//   payloads; nodes without a stored payload are left out) and every hop's
//   stored edge once, keyed by (source, target, label), the first seen kept.
//
// Threading: any thread; runs beside other readers, waits for store writers.
#pragma once

#include "database/database.hpp"
#include "graph/reachability.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zorvanedb {

struct SubgraphEdge {
  std::string label;
  Json metadata;
  NodeId source_id = 0;
  NodeId target_id = 0;
  float weight = 1.0f;
};

struct Subgraph {
  std::vector<std::pair<NodeId, PayloadRef>> nodes;  // ascending id
  std::vector<SubgraphEdge> edges;                   // ascending (source, target, label)
  uint64_t visited_nodes = 0;
  uint64_t traversed_edges = 0;
  bool truncated = false;
};

template <typename T>
std::vector<NodeId> database_neighbors(const Database<T>& db, NodeId id, uint64_t depth,
                                       const std::optional<std::vector<std::string>>& labels);

template <typename T>
ReachabilityReport database_reachable(const Database<T>& db, NodeId start, const TraversalRequest& request);

template <typename T>
ReachabilityTree database_reachable_tree(const Database<T>& db, NodeId start, const TraversalRequest& request);

template <typename T>
Subgraph run_query_subgraph(const Database<T>& db, NodeId start, const TraversalRequest& request);

}  // namespace zorvanedb
