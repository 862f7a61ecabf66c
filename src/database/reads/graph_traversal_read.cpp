#include "database/reads/graph_traversal_read.hpp"

#include "common/hash_map.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace zorvanedb {

template <typename T>
std::vector<NodeId> database_neighbors(const Database<T>& db, NodeId id, uint64_t depth,
                                       const std::optional<std::vector<std::string>>& labels) {
  std::vector<std::pair<uint64_t, NodeId>> found;  // (distance, id)
  {
    ReadGuard lock = read_lock_recover(db.store()->lock);
    const MemTable<T>& store = *db.store()->table;
    HashMap<NodeId, uint64_t> distance;
    distance.emplace(id, 0);
    std::vector<NodeId> queue{id};
    for (size_t head = 0; head < queue.size(); ++head) {
      const NodeId n = queue[head];
      const uint64_t d = distance.find(n)->second;
      if (d >= depth) continue;
      const EdgeList* edges = store.out_edges(n);
      if (edges == nullptr) continue;
      for (const EdgeRecord& e : *edges) {
        if (!traversal_label_passes(labels, e.label)) continue;
        if (distance.try_emplace(e.target, d + 1).second) {
          queue.push_back(e.target);
          found.emplace_back(d + 1, e.target);
        }
      }
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<NodeId> out;
  out.reserve(found.size());
  for (const auto& [d, n] : found) out.push_back(n);
  return out;
}

template <typename T>
ReachabilityReport database_reachable(const Database<T>& db, NodeId start, const TraversalRequest& request) {
  OperationGuard guard = db.gate()->begin();
  ReadGuard lock = read_lock_recover(db.store()->lock);
  ReachabilityReport report = reachability_traverse(*db.store()->table, start, request);
  lock.unlock();
  guard.release();
  return report;
}

template <typename T>
Subgraph run_query_subgraph(const Database<T>& db, NodeId start, const TraversalRequest& request) {
  OperationGuard guard = db.gate()->begin();
  ReadGuard lock = read_lock_recover(db.store()->lock);
  const MemTable<T>& store = *db.store()->table;
  ReachabilityReport report = reachability_traverse(store, start, request);
  std::set<NodeId> node_set{start};
  std::map<std::tuple<NodeId, NodeId, std::string>, SubgraphEdge> edge_map;
  for (ReachabilityResult& r : report.results) {
    node_set.insert(r.path.begin(), r.path.end());
    for (ReachabilityStep& s : r.steps) {
      auto key = std::make_tuple(s.edge_source, s.edge_target, s.label);
      if (edge_map.contains(key)) continue;
      edge_map.emplace(std::move(key), SubgraphEdge{std::move(s.label), std::move(s.metadata), s.edge_source,
                                                    s.edge_target, s.weight});
    }
  }
  Subgraph out;
  out.visited_nodes = report.visited_nodes;
  out.traversed_edges = report.traversed_edges;
  out.truncated = report.truncated;
  report = ReachabilityReport{};
  for (NodeId id : node_set) {
    if (PayloadRef payload = store.payloads().get(id)) out.nodes.emplace_back(id, std::move(payload));
  }
  out.edges.reserve(edge_map.size());
  for (auto& [key, edge] : edge_map) out.edges.push_back(std::move(edge));
  lock.unlock();
  guard.release();
  return out;
}

#define ZORVANEDB_INSTANTIATE_GRAPH_TRAVERSAL_READ(T)                                                     \
  template std::vector<NodeId> database_neighbors<T>(const Database<T>&, NodeId, uint64_t,                \
                                                     const std::optional<std::vector<std::string>>&);     \
  template ReachabilityReport database_reachable<T>(const Database<T>&, NodeId, const TraversalRequest&); \
  template Subgraph run_query_subgraph<T>(const Database<T>&, NodeId, const TraversalRequest&);

ZORVANEDB_INSTANTIATE_GRAPH_TRAVERSAL_READ(float)
ZORVANEDB_INSTANTIATE_GRAPH_TRAVERSAL_READ(F16)
ZORVANEDB_INSTANTIATE_GRAPH_TRAVERSAL_READ(uint64_t)

#undef ZORVANEDB_INSTANTIATE_GRAPH_TRAVERSAL_READ

}  // namespace zorvanedb
