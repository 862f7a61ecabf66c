/*
 * Builds a weighted graph from the stored out-edges that run between analysed nodes, hands it to
 * leiden_communities and writes the resulting numbers into the reported rows. The flat adjacency
 * works with dense indices and the Leiden graph with node ids, so the code translates between the
 * two while it filters edges.
 */
#include "query/run/graph/leiden_stage.hpp"

#include "common/saturating.hpp"
#include "graph/algorithm_errors.hpp"
#include "query/run/graph/subset_frame.hpp"
#include "query/run/graph/subset_scope.hpp"
#include "storage/memtable/flat_adjacency.hpp"

namespace zorvanedb::zql {

NodeSet LeidenModularityStage::execute(NodeSet rows, PipelineContext& context) const {
  const ResolvedSubset subset = resolve_subset_scope(rows, scope_, context);

  const FlatAdjacency& view = context.store.flat_adjacency();
  // Which view indices are analysed nodes.
  std::vector<char> analysed(view.size(), 0);
  // An analysed node the view does not know stays unmarked here, yet remains in graph.nodes.
  for (const NodeId id : subset.analysed) {
    const FlatAdjacency::Index i = view.find(id);
    if (i != FlatAdjacency::kNone) analysed[i] = 1;
  }
  LeidenGraph graph;
  graph.nodes = subset.analysed;
  uint64_t examined = 0;
  for (const NodeId id : subset.analysed) {
    const FlatAdjacency::Index i = view.find(id);
    if (i == FlatAdjacency::kNone) continue;
    const auto targets = view.out_nodes(i);
    const auto weights = view.out_weights(i);
    std::vector<std::pair<NodeId, float>> list;
    for (size_t k = 0; k < targets.size(); ++k) {
      examined = saturating_add(examined, 1);
      // With max_edges 10, the tenth edge passes and the eleventh throws, even if its target would
      // be filtered out below.
      if (examined > context.max_edges) throw graph_error(GraphError::LeidenEdgeBudget);
      if (analysed[targets[k]]) list.emplace_back(view.id(targets[k]), weights[k]);
    }
    if (!list.empty()) graph.adjacency.emplace(id, std::move(list));
  }
  const LeidenResult result = leiden_communities(graph, config_);

  // The ids are read in a statement of their own because the call below moves rows away.
  const std::vector<NodeId> ids = row_ids(rows);
  return reported_rows_ascending(std::move(rows), ids, subset.reported, [&](CandidateRow& row) {
    const auto it = result.node_community.find(row.node_id);
    if (it == result.node_community.end()) return false;
    row.community = it->second;
    return true;
  });
}

}  // namespace zorvanedb::zql
