// Set combination of row sets: combine_row_sets (union, intersect, except of
// two row lists keyed by node id), the "zql_set_combine" stage that combines
// the current rows with a list of node ids, and the id-set helpers of
// ITERATE's fixed-point test.
//
// combine_row_sets(left, right, op): each side keyed by node id, keeping per
// node only the last row in that side's order (the others are dropped, not
// merged); then union adds right's rows of nodes left lacks and merges the
// others into left's row (merge_candidate_rows, left kept); intersect keeps
// left's rows whose node right has, each merged with right's row; except
// keeps left's rows whose node right lacks, unchanged. The result holds one
// row per node id, ascending. Never fails.
//
// SetCombineStage ("zql_set_combine"): every listed id, in list order, must
// have a payload the store can return (PayloadStore::get, one payload
// lookup each, also for except), else QueryExecution
// "集合运算节点 {} 不存在 (Set operation node {} does not exist)" naming
// the first such id; then the input rows combine with one bare row per
// distinct id (no scores, no columns, empty origin_ids).
//
// row_node_id_set: the distinct node ids of the rows, ascending.
// count_new_node_ids(candidates, seen): members of candidates not in seen.
#pragma once

#include "query/eval/candidate_row.hpp"
#include "query/parse/pipeline_step.hpp"
#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <vector>

namespace zorvanedb::zql {

using SetOperation = SetOperationKind;

NodeSet combine_row_sets(NodeSet left, NodeSet right, SetOperation op);

// Both ascending without repeats.
std::vector<NodeId> row_node_id_set(const NodeSet& rows);
uint64_t count_new_node_ids(const std::vector<NodeId>& candidates, const std::vector<NodeId>& seen);

// A row for a bare node id: every column absent, origin_ids empty.
CandidateRow bare_candidate_row(NodeId id);

class SetCombineStage final : public PipelineStage {
 public:
  SetCombineStage(std::vector<NodeId> node_ids, SetOperation op) : node_ids_(std::move(node_ids)), op_(op) {}
  std::string_view name() const override { return "zql_set_combine"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const std::vector<NodeId>& node_ids() const { return node_ids_; }
  SetOperation operation() const { return op_; }

 private:
  std::vector<NodeId> node_ids_;
  SetOperation op_;
};

}  // namespace zorvanedb::zql
