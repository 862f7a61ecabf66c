/*
 * Runs weighted path searches from each input row's node to the configured targets over one
 * workspace of the whole graph. Each execute first obtains that workspace, then searches, turns
 * every path into a row with path_row and hands it to a RowFold that merges equal identities.
 * Dijkstra splits the edge budget evenly up front, while Yen carries a running work counter and a
 * count of held path ids from request to request.
 */
#include "query/run/graph/weighted_path_stages.hpp"

#include "common/saturating.hpp"
#include "graph/algorithm_errors.hpp"
#include "graph/analytics.hpp"
#include "graph/workspace_reuse.hpp"
#include "query/run/graph/row_fold.hpp"

#include <limits>

namespace zorvanedb::zql {
namespace {

// The workspace of every live node, after the node budget.
std::shared_ptr<const GraphWorkspace> whole_graph_workspace(const PipelineContext& context,
                                                            const std::optional<std::string>& label,
                                                            GraphError node_budget) {
  const MemTableBase& store = context.store;
  // Tested before the ids are listed, so a store over the limit fails without the cost of building
  // the node vector.
  if (store.node_count() > context.max_rows) throw graph_error(node_budget);
  const std::vector<NodeId> nodes = store.sorted_node_ids();
  std::optional<std::string_view> admitted;
  if (label) admitted = *label;
  return shared_graph_workspace(store, nodes, admitted, context.max_edges, context.max_nodeset_bytes);
}

CandidateRow path_row(NodeId source, NodeId target, const WeightedPath& path) {
  CandidateRow row;
  row.node_id = target;
  // Depth counts edges: nodes 3, 7, 9 give 2. The empty case is split off because size() - 1 would
  // wrap around to a huge unsigned value.
  row.depth = path.nodes.empty() ? 0 : path.nodes.size() - 1;
  row.edit_extras().path = SharedIdList::of(path.nodes);
  row.path_count = 1;
  row.origin_ids = SharedIdList::one(source);
  const Score distance{static_cast<float>(path.total_weight), ScoreGrade::High};
  row.graph_score = distance;
  // The metric marks the row as a distance row for merge_columns in hit_order.cpp, which then
  // keeps the smaller value; with graph_score alone, the larger of two equally graded scores would
  // win.
  row.graph_metrics.set(kMetricWeightedDistance, distance);
  return row;
}

}  // namespace

NodeSet WeightedDijkstraStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::shared_ptr<const GraphWorkspace> shared =
      whole_graph_workspace(context, label_, GraphError::WeightedGraphNodeBudget);
  const GraphWorkspace& ws = *shared;
  const uint64_t row_count = rows.size();
  const uint64_t target_count = targets_.size();
  // Dividing the maximum keeps the test itself from overflowing, and the zero test keeps it from
  // dividing by zero.
  if (target_count != 0 && row_count > std::numeric_limits<uint64_t>::max() / target_count) {
    throw graph_error(GraphError::WeightedRequestCountOverflow);
  }
  const uint64_t requests = row_count * target_count;
  // Integer division: max_edges 1000 with 3 rows and 4 targets leaves 83 per request, and more
  // requests than edges leave 0.
  const uint64_t budget = context.max_edges / (requests == 0 ? 1 : requests);

  RowFold fold(context.max_rows);
  if (targets_.empty()) return std::move(fold).finish();
  for (const CandidateRow& input : rows) {
    // One search per row answers its requests, in target order: the rows
    // and the first failing request are those of one search per target.
    const NodeId source = input.node_id;
    const std::vector<WeightedTargetPath> found = weighted_shortest_paths(ws, source, targets_, budget);
    for (size_t i = 0; i < found.size(); ++i) {
      // Results are matched to targets_ by index. An entry with neither flag nor path adds no row,
      // while one over budget abandons the rows folded so far.
      if (found[i].over_budget) throw graph_error(GraphError::WeightedPathWorkBudget);
      if (found[i].path) fold.add(path_row(source, targets_[i], *found[i].path));
    }
  }
  return std::move(fold).finish();
}

NodeSet YenKShortestPathsStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::shared_ptr<const GraphWorkspace> shared =
      whole_graph_workspace(context, label_, GraphError::YenGraphNodeBudget);
  const GraphWorkspace& ws = *shared;
  RowFold fold(context.max_rows);
  uint64_t work = 0;
  uint64_t held_ids = 0;  // path ids of the rows the fold holds
  for (const CandidateRow& input : rows) {
    const NodeId source = input.node_id;
    for (const NodeId target : targets_) {
      // Worked out anew for each request, since held_ids grows: with max_nodeset_bytes 1000 and 50
      // ids held, 600 bytes remain.
      const uint64_t held_bytes = saturating_mul(held_ids, 8);
      const YenConfig config{k_, context.max_edges, context.max_rows,
                             context.max_nodeset_bytes > held_bytes ? context.max_nodeset_bytes - held_bytes : 0};
      const std::vector<WeightedPath> paths = yen_paths_search(ws, source, target, config, work);
      for (size_t i = 0; i < paths.size(); ++i) {
        CandidateRow row = path_row(source, target, paths[i]);
        // Set before the fold sees the row, because the rank is part of its identity; without it
        // the k paths to one target would merge into one row.
        row.edit_extras().path_rank = i + 1;
        if (fold.add(std::move(row))) held_ids = saturating_add(held_ids, paths[i].nodes.size());
      }
    }
  }
  return std::move(fold).finish();
}

}  // namespace zorvanedb::zql
