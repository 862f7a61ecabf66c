// The "node_similarity" stage: scores the pairs of the input's nodes by the
// Jaccard index of their undirected neighbour sets and makes one row per
// retained pair. Reads no vector; serves every element type.
//
// Execute, in this order:
//   1. the node set: the input rows' distinct node ids, ascending (no node
//      budget of its own);
//   2. the GraphWorkspace of that set (shared_graph_workspace with the
//      label, max_edges and max_nodeset_bytes);
//   3. node_similarity_pairs with top_k = k, threshold = cutoff, max_edges as
//      the comparison budget and max_nodeset_bytes as the byte budget (it
//      refuses k = 0 and a cutoff outside [0, 1]);
//   4. per pair (a < b, score s): node_id a, pair (a, b), origin_ids [a, b],
//      graph_score and metric kind 6 = s as f32 (High); every other column
//      absent. Pairs are distinct, so rows never fold; more than max_rows
//      rows fail with the NodeSet message as soon as the next one is made;
//   5. the rows in identity order (a, then b), not by score.
// Errors pass unchanged; nothing partial is returned.
// Threading: the calling thread only, under the statement's store read lock.
#pragma once

#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zorvanedb::zql {

class NodeSimilarityStage final : public PipelineStage {
 public:
  NodeSimilarityStage(std::optional<std::string> label, uint64_t k, double cutoff)
      : label_(std::move(label)), k_(k), cutoff_(cutoff) {}
  std::string_view name() const override { return "node_similarity"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const std::optional<std::string>& label() const { return label_; }
  uint64_t k() const { return k_; }
  double cutoff() const { return cutoff_; }

 private:
  std::optional<std::string> label_;
  uint64_t k_;
  double cutoff_;
};

}  // namespace zorvanedb::zql
