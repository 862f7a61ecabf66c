/*
 * Grows a row set by passing everything gathered so far through the inner stages and merging the
 * result back, until a pass finds no new node or the iteration limit is reached. The sorted id
 * list in seen decides when to stop, while accumulated holds the rows themselves.
 */
#include "query/run/graph/bounded_iterate_stage.hpp"

#include "query/run/graph/row_fold.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/set_combine.hpp"

#include <algorithm>
#include <iterator>

namespace zorvanedb::zql {
namespace {

void check_nodeset_limits(NodeSet& rows, const PipelineContext& context) {
  const uint64_t bytes = node_set_bytes(rows);
  if (rows.size() > context.max_rows || bytes > context.max_nodeset_bytes) {
    // The count is taken before clear, since the error reports it.
    const uint64_t count = rows.size();
    rows.clear();
    throw nodeset_budget_error(count, bytes);
  }
}

}  // namespace

NodeSet BoundedIterateStage::execute(NodeSet rows, PipelineContext& context) const {
  if (max_iterations_ == 0) {
    rows.clear();
    throw DatabaseError::invalid_input(kIterateZeroIterations);
  }
  NodeSet accumulated = std::move(rows);
  std::vector<NodeId> seen = row_node_id_set(accumulated);
  std::vector<NodeId> united;
  for (uint64_t iteration = 0; iteration < max_iterations_; ++iteration) {
    // The inner stages consume their input, and the union below still needs the accumulated rows.
    NodeSet current = accumulated;
    for (const std::unique_ptr<PipelineStage>& stage : inner_) {
      current = stage->execute(std::move(current), context);
      normalize_hit_order(current);
      check_nodeset_limits(current, context);
    }
    const std::vector<NodeId> ids = row_node_id_set(current);
    // Counted before the ids join seen, or the count would be 0 on each pass: seen {1, 2} and ids
    // {2, 5} give 1.
    const uint64_t fresh = count_new_node_ids(ids, seen);
    if (fresh != 0) {
      united.clear();
      std::set_union(seen.begin(), seen.end(), ids.begin(), ids.end(), std::back_inserter(united));
      seen.swap(united);
    }
    accumulated = combine_row_sets(std::move(accumulated), std::move(current), SetOperation::Union);
    check_nodeset_limits(accumulated, context);
    // Leaving only after the union lets the last pass still merge its columns into the held rows.
    if (fresh == 0) break;
  }
  return accumulated;
}

}  // namespace zorvanedb::zql
