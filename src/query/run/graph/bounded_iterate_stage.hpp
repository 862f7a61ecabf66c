// The "bounded_iterate" stage: runs a chain of inner stages (one expand
// stage when built from ITERATE) again and again over every row gathered so
// far and unites each iteration's output with those rows. Reaches the store
// only through its inner stages, so one stage serves every element type.
//
// Execute:
//   1. max_iterations 0: InvalidInput
//      "ITERATE 最大轮数必须大于 0 (ITERATE max_iterations must be greater than zero)"
//      before any inner stage runs;
//   2. the accumulated rows start as the input; the seen ids as their
//      distinct node ids;
//   3. each iteration (at most max_iterations): a copy of the accumulated
//      rows runs through the inner stages in order, each result put through
//      normalize_hit_order and checked against the NodeSet limits (more rows
//      than max_rows or more estimated bytes than max_nodeset_bytes:
//      QueryExecution "管线 NodeSet 超过预算：{} 个节点，{} 字节 (...)");
//      the iteration's node ids not yet seen are counted and added to the
//      seen ids; the accumulated rows become combine_row_sets(accumulated,
//      iteration, union) (one row per node id, ascending; a node on both
//      sides merges, the accumulated row kept), checked the same way;
//   4. the loop ends after the first iteration that brings no new node id,
//      whether or not until_fixed_point is set: a later iteration would
//      expand the same ids again and merge rows equal to the ones held, so
//      the rows are those of running every iteration, and a huge iteration
//      count ends as soon as the expansion is exhausted.
// An inner stage's error ends the execute unchanged; nothing partial is
// returned. The inner stages are not counted against the stage budget and
// record no stage actuals; the chain checks the stage as a whole.
//
// Threading: the calling thread (inner stages may use the query pools).
#pragma once

#include "query/run/pipeline_stage.hpp"

#include <cstdint>

namespace zorvanedb::zql {

inline constexpr const char* kIterateZeroIterations =
    "ITERATE 最大轮数必须大于 0 (ITERATE max_iterations must be greater than zero)";

class BoundedIterateStage final : public PipelineStage {
 public:
  BoundedIterateStage(StageList inner, uint64_t max_iterations, bool until_fixed_point)
      : inner_(std::move(inner)), max_iterations_(max_iterations), until_fixed_point_(until_fixed_point) {}
  std::string_view name() const override { return "bounded_iterate"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const StageList& inner() const { return inner_; }
  uint64_t max_iterations() const { return max_iterations_; }
  bool until_fixed_point() const { return until_fixed_point_; }

 private:
  StageList inner_;
  uint64_t max_iterations_;
  bool until_fixed_point_;
};

}  // namespace zorvanedb::zql
