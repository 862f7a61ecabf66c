/*
 * Turns node pairs with similar neighbourhoods into rows, going from the input's id set through a
 * shared graph workspace to the pair kernel. Only the ids of the input rows matter, so their other
 * columns do not reach the output.
 */
#include "query/run/graph/node_similarity_stage.hpp"

#include "graph/analytics.hpp"
#include "graph/workspace_reuse.hpp"
#include "query/run/graph/row_fold.hpp"
#include "query/run/set_combine.hpp"

namespace zorvanedb::zql {

NodeSet NodeSimilarityStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::vector<NodeId> nodes = row_node_id_set(rows);
  rows.clear();
  // A view into label_, which the stage owns for the whole call.
  std::optional<std::string_view> admitted;
  if (label_) admitted = *label_;
  const std::shared_ptr<const GraphWorkspace> shared =
      shared_graph_workspace(context.store, nodes, admitted, context.max_edges, context.max_nodeset_bytes);
  const GraphWorkspace& ws = *shared;
  const PairSet pairs =
      node_similarity_pairs(ws, NodeSimilarityConfig{k_, cutoff_, context.max_edges, context.max_nodeset_bytes});
  RowFold fold(context.max_rows);
  for (const ScoredPair& p : pairs) {
    CandidateRow row;
    row.node_id = p.node_a;
    // The pair tells rows with the same node_id apart: (1, 2) and (1, 3) both carry node_id 1 but
    // stay two rows.
    row.edit_extras().pair = RowPair{p.node_a, p.node_b};
    const NodeId pair_ids[] = {p.node_a, p.node_b};
    row.origin_ids = SharedIdList::copy_of(pair_ids);
    const Score score{static_cast<float>(p.score), ScoreGrade::High};
    row.graph_score = score;
    row.graph_metrics.set(kMetricNodeSimilarity, score);
    fold.add(std::move(row));
  }
  return std::move(fold).finish();
}

}  // namespace zorvanedb::zql
