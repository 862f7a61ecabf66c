// SubsetAlgorithmStage: the six workspace-kernel stages over a node subset,
// one type whose `algorithm` picks the name and the kernel:
//
//   0 "subset_scc"                  community := smallest id of the node's
//                                   strongly connected component
//   1 "subset_k_core"               metric core_number (7), graph_score
//   2 "subset_articulation_points"  keeps only rows of cut nodes
//   3 "subset_triangle_count"       triangle_count (8), then
//                                   clustering_coefficient (9), graph_score
//   4 "subset_hits"                 authority_score (10), then hub_score
//                                   (11), graph_score (ends as the hub score)
//   5 "subset_harmonic_centrality"  harmonic_centrality (4), graph_score
//
// execute(rows, context), in this order:
//   1. resolve_subset_scope; its errors come back as is;
//   2. more analysed nodes than context.max_rows: QueryExecution
//      "图算法节点数超过预算 (Graph algorithm node count exceeds budget)"
//      (exactly max_rows passes);
//   3. shared_graph_workspace of the analysed set with the edge label,
//      context.max_edges and context.max_nodeset_bytes as the temporary
//      memory budget (its texts);
//   4. one row per reported node, ascending: its last input row (every
//      column kept) or a bare row;
//   5. the kernel (triangles, harmonic and HITS under context.max_edges;
//      HITS with the record's HitsConfig) and its values written: metrics
//      and graph_score with grade High, counts and f64 values narrowed to
//      the nearest f32;
//   6. normalize_hit_order (ascending id unless every row has similarity).
// Errors are DatabaseError; no partial rows. Runs serially on the caller's
// thread (only the scope expansion may use the query pool).
// Threading: execute is const and keeps nothing between calls.
#pragma once

#include "graph/analytics.hpp"
#include "query/run/graph/subset_stages.hpp"

#include <cstdint>

namespace zorvanedb::zql {

enum class SubsetAlgorithm : uint8_t {
  Scc = 0,
  KCore = 1,
  ArticulationPoints = 2,
  TriangleCount = 3,
  Hits = 4,
  HarmonicCentrality = 5,
};

std::string_view subset_algorithm_name(SubsetAlgorithm algorithm);

class SubsetAlgorithmStage final : public SubsetStageBase {
 public:
  SubsetAlgorithmStage(std::optional<std::string> label, SubsetScope scope, HitsConfig hits,
                       SubsetAlgorithm algorithm)
      : SubsetStageBase(std::move(label), std::move(scope)), hits_(hits), algorithm_(algorithm) {}
  std::string_view name() const override { return subset_algorithm_name(algorithm_); }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;
  const HitsConfig& hits() const { return hits_; }
  SubsetAlgorithm algorithm() const { return algorithm_; }

 private:
  HitsConfig hits_;
  SubsetAlgorithm algorithm_;
};

}  // namespace zorvanedb::zql
