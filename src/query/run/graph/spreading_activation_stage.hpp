// The "sa_ppr_depth_bounded" stage: spreads activation from the current
// rows through the graph (sa_ppr_expand, a personalised PageRank cut off
// after a bounded number of hops) and makes one row per activated node. One
// instance per element type, each calling the kernel of its type.
//
// Execute:
//   1. seeds, in row order: a row whose node has a payload
//      (PayloadStore::get, one lookup per row) seeds with its similarity,
//      else its graph_score, raised to 0 when below 0 or NaN, else 1.0; a
//      row without a payload gives no seed. Seeds carry no payload;
//   2. the payload-free sa_ppr_expand with hop bound min(depth, the
//      context's max_depth), the stage's alpha, labels (absent: every label;
//      empty: none), max_edges per node and min_weight, the context's
//      max_rows as the frontier cap, outgoing edges, no degree damping, no
//      refractory fatigue, no bias;
//   3. one row per hit: graph_score and metric kind 3 = the activation
//      (Medium), depth = the configured depth, origin_ids = the node ids of
//      every input row in input order (repeats kept), one list shared by
//      all rows. Rows of the same node (only when the seeds come back
//      unchanged: depth 0 or no seed) fold into one, the largest weight
//      winning, and those rows' origin_ids become the input ids ascending
//      without repeats. More than max_rows distinct rows fail with the
//      NodeSet message as soon as the next one is made;
//   4. the rows in node-id order.
// Never fails otherwise; an empty input, seeds without edges and labels no
// edge carries give ordinary results.
// Threading: the calling thread, under the statement's store read lock.
#pragma once

#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvanedb::zql {

template <typename T>
class SaPprDepthBoundedStage final : public PipelineStage {
 public:
  SaPprDepthBoundedStage(std::optional<std::vector<std::string>> labels, uint64_t depth, uint64_t max_edges,
                         float alpha, float min_weight)
      : labels_(std::move(labels)), depth_(depth), max_edges_(max_edges), alpha_(alpha), min_weight_(min_weight) {}
  std::string_view name() const override { return "sa_ppr_depth_bounded"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const std::optional<std::vector<std::string>>& labels() const { return labels_; }
  uint64_t depth() const { return depth_; }
  uint64_t max_edges() const { return max_edges_; }
  float alpha() const { return alpha_; }
  float min_weight() const { return min_weight_; }

 private:
  std::optional<std::vector<std::string>> labels_;
  uint64_t depth_;
  uint64_t max_edges_;
  float alpha_;
  float min_weight_;
};

extern template class SaPprDepthBoundedStage<float>;
extern template class SaPprDepthBoundedStage<F16>;
extern template class SaPprDepthBoundedStage<uint64_t>;

}  // namespace zorvanedb::zql
