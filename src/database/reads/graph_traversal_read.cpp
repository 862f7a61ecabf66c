/*
 * Runs graph reads against the live table while holding the store read lock. The traversals also
 * pass the operation gate first, and hand back results that the caller uses after both are
 * released. run_query_subgraph goes further and folds the paths of a traversal into one set of
 * nodes and one set of edges before it lets go of the lock.
 */
#include "database/reads/graph_traversal_read.hpp"


#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <tuple>

namespace zorvanedb {

template <typename T>
std::vector<NodeId> database_neighbors(const Database<T>& db, NodeId id, uint64_t depth,
                                       const std::optional<std::vector<std::string>>& labels) {
  ReadGuard lock = read_lock_recover(db.store()->lock);
  return neighbors_within(*db.store()->table, id, depth, labels);
}

template <typename T>
ReachabilityReport database_reachable(const Database<T>& db, NodeId start, const TraversalRequest& request) {
  OperationGuard guard = db.gate()->begin();
  ReadGuard lock = read_lock_recover(db.store()->lock);
  ReachabilityReport report = reachability_traverse(*db.store()->table, start, request);
  // Should the traversal throw, the destructors run in reverse order of declaration and so also
  // release the lock before the guard.
  lock.unlock();
  guard.release();
  return report;
}

template <typename T>
// Hot, as the reads a single Python call makes: see bindings/python/frame.hpp.
[[gnu::hot]] ReachabilityTree database_reachable_tree(const Database<T>& db, NodeId start,
                                                     const TraversalRequest& request) {
  OperationGuard guard = db.gate()->begin();
  ReadGuard lock = read_lock_recover(db.store()->lock);
  ReachabilityTree tree = reachability_search(*db.store()->table, start, request);
  lock.unlock();
  guard.release();
  return tree;
}

template <typename T>
Subgraph run_query_subgraph(const Database<T>& db, NodeId start, const TraversalRequest& request) {
  OperationGuard guard = db.gate()->begin();
  ReadGuard lock = read_lock_recover(db.store()->lock);
  const MemTable<T>& store = *db.store()->table;
  ReachabilityReport report = reachability_traverse(store, start, request);
  // Seeded with the start, so that the start is considered for the output even when the traversal
  // returns no results.
  std::set<NodeId> node_set{start};
  std::map<std::tuple<NodeId, NodeId, std::string>, SubgraphEdge> edge_map;
  for (const ReachabilityResult& r : report.results) {
    const std::span<const NodeId> path = report.path(r);
    node_set.insert(path.begin(), path.end());
    // A result at depth 2 has steps 0 and 1; one at depth 0 adds no edge.
    for (uint64_t i = 0; i < r.depth; ++i) {
      const ReachabilityStep s = report.step(r, i);
      auto key = std::make_tuple(s.edge_source, s.edge_target, s.label);
      // Results share path prefixes: 1-2-3 and 1-2-4 both contain the hop from 1 to 2, so four
      // steps yield three edges. Testing before building the SubgraphEdge avoids copying label and
      // metadata for a repeated hop.
      if (edge_map.contains(key)) continue;
      edge_map.emplace(std::move(key), SubgraphEdge{s.label, s.metadata, s.edge_source, s.edge_target, s.weight});
    }
  }
  Subgraph out;
  out.visited_nodes = report.visited_nodes;
  out.traversed_edges = report.traversed_edges;
  out.truncated = report.truncated;
  // The totals are copied out above, and node_set and edge_map hold the rest, so the report can be
  // dropped before the output is built. Nothing below may read it.
  report = ReachabilityReport{};
  for (NodeId id : node_set) {
    // Only the node is skipped when it has no payload; edges that touch it stay in out.edges, so
    // an edge may name an id that is missing from out.nodes.
    if (PayloadRef payload = store.payloads().get(id)) out.nodes.emplace_back(id, std::move(payload));
  }
  out.edges.reserve(edge_map.size());
  // Map iteration supplies the sorted order, and the values can be moved because edge_map is not
  // read again.
  for (auto& [key, edge] : edge_map) out.edges.push_back(std::move(edge));
  lock.unlock();
  guard.release();
  return out;
}

#define ZORVANEDB_INSTANTIATE_GRAPH_TRAVERSAL_READ(T)                                                        \
  template std::vector<NodeId> database_neighbors<T>(const Database<T>&, NodeId, uint64_t,                   \
                                                     const std::optional<std::vector<std::string>>&);        \
  template ReachabilityReport database_reachable<T>(const Database<T>&, NodeId, const TraversalRequest&);    \
  template ReachabilityTree database_reachable_tree<T>(const Database<T>&, NodeId, const TraversalRequest&); \
  template Subgraph run_query_subgraph<T>(const Database<T>&, NodeId, const TraversalRequest&);

ZORVANEDB_INSTANTIATE_GRAPH_TRAVERSAL_READ(float)
ZORVANEDB_INSTANTIATE_GRAPH_TRAVERSAL_READ(F16)
ZORVANEDB_INSTANTIATE_GRAPH_TRAVERSAL_READ(uint64_t)

#undef ZORVANEDB_INSTANTIATE_GRAPH_TRAVERSAL_READ

}  // namespace zorvanedb
