// The "leiden_modularity" stage: detects communities in the subgraph the
// input rows span (through the subset scope) and writes each reported
// node's community number into its row. Builds no workspace and has no node
// budget of its own. Reads no vector; the scope's expansion is the
// pipeline's expand, so one stage serves every element type.
//
// Execute, in this order:
//   1. resolve_subset_scope: the analysed and reported sets (its errors
//      pass unchanged);
//   2. the graph: for each analysed node ascending, its stored out-edges (the
//      in-memory list, else the graph-block sidecar's) are examined one by
//      one, each counted (saturating) before anything else; a count above
//      the context's max_edges fails with QueryExecution
//      "Leiden 检查边数量超过预算 (Leiden examined-edge budget exceeded)" (a
//      count equal to it passes). An edge whose target is analysed enters
//      the graph with its weight (self loops included); every label counts,
//      edges leaving the set are counted but not kept;
//   3. leiden_communities with min_community_size and max_iterations (never
//      fails; communities numbered from 1 by their smallest member);
//   4. per reported node ascending that received a number: the last input
//      row of that node (a copy of every column), else a bare row (node_id
//      only, empty origin_ids), with community := the number (replacing an
//      earlier value); a node without a number gets no row.
// Nothing partial is returned on an error.
// Threading: the calling thread (the scope's expansion may use the pools),
// under the statement's store read lock.
#pragma once

#include "graph/leiden.hpp"
#include "query/parse/pipeline_step.hpp"
#include "query/run/pipeline_stage.hpp"

namespace zorvanedb::zql {

class LeidenModularityStage final : public PipelineStage {
 public:
  LeidenModularityStage(SubsetScope scope, LeidenConfig config) : scope_(std::move(scope)), config_(config) {}
  std::string_view name() const override { return "leiden_modularity"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const SubsetScope& scope() const { return scope_; }
  const LeidenConfig& config() const { return config_; }

 private:
  SubsetScope scope_;
  LeidenConfig config_;
};

}  // namespace zorvanedb::zql
