// The four subset stages: "subset_pagerank", "subset_degree_centrality",
// "subset_wcc" and "deterministic_label_propagation". Each runs one kernel
// of graph/subset.hpp over a node subset derived from its input rows and
// writes the result into rows.
//
// Record (fixed by the lowering, only read by execute): the edge label
// (absent: every label takes part; present: only records with exactly that
// label), the SubsetScope, then the kernel's configuration (PageRankConfig,
// LabelPropagationConfig; the other two have none).
//
// execute(rows, context), in this order:
//   1. resolve_subset_scope (subset_scope.hpp); its errors come back as is;
//   2. the path: the query pool of the analysed set's size under the
//      context's threads and parallel_threshold (subset_pool), or serial;
//      a pool creation failure comes back as is, before any other check;
//   3. the kernel over the analysed set with context.max_edges as the
//      examined-edge budget (configuration checks first, even for an empty
//      set; then the budget: every stored out-edge record of an analysed
//      node counts, a total equal to the budget passes);
//   4. rows, each the node's last input row (all columns kept) or a bare
//      row for a node no input row carries:
//      - subset_pagerank: every reported node, ascending id; graph_score and
//        metric kind 0 := the rank (f32, High);
//      - subset_degree_centrality: reported nodes in kernel order (degree
//        descending, then id); graph_score := centrality (f32, High);
//      - subset_wcc: every reported node, ascending id; community := its
//        component's number (1 = largest; equal sizes by smallest member);
//      - deterministic_label_propagation: reported nodes that keep a
//        community, ascending id; community := its id.
//   Input rows of nodes that get no row are dropped. Errors are
//   DatabaseError (algorithm_errors.hpp texts); no partial rows.
// Serial and pool paths give the same rows (PageRank's change sum may stop
// one iteration apart when it lands within rounding of the tolerance).
//
// Threading: execute is const and keeps nothing between calls; the caller
// holds the store read lock; the pool's threads only read the store.
#pragma once

#include "graph/subset.hpp"
#include "query/parse/pipeline_step.hpp"
#include "query/run/pipeline_stage.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zorvanedb::zql {

// The edge label and scope every subset stage carries.
class SubsetStageBase : public PipelineStage {
 public:
  const std::optional<std::string>& label() const { return label_; }
  const SubsetScope& scope() const { return scope_; }

 protected:
  SubsetStageBase(std::optional<std::string> label, SubsetScope scope)
      : label_(std::move(label)), scope_(std::move(scope)) {}

  std::optional<std::string> label_;
  SubsetScope scope_;
};

class SubsetPageRankStage final : public SubsetStageBase {
 public:
  SubsetPageRankStage(std::optional<std::string> label, SubsetScope scope, PageRankConfig config)
      : SubsetStageBase(std::move(label), std::move(scope)), config_(config) {}
  std::string_view name() const override { return "subset_pagerank"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;
  const PageRankConfig& config() const { return config_; }

 private:
  PageRankConfig config_;
};

class SubsetDegreeCentralityStage final : public SubsetStageBase {
 public:
  SubsetDegreeCentralityStage(std::optional<std::string> label, SubsetScope scope)
      : SubsetStageBase(std::move(label), std::move(scope)) {}
  std::string_view name() const override { return "subset_degree_centrality"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;
};

class SubsetWccStage final : public SubsetStageBase {
 public:
  SubsetWccStage(std::optional<std::string> label, SubsetScope scope)
      : SubsetStageBase(std::move(label), std::move(scope)) {}
  std::string_view name() const override { return "subset_wcc"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;
};

class LabelPropagationStage final : public SubsetStageBase {
 public:
  LabelPropagationStage(std::optional<std::string> label, SubsetScope scope, LabelPropagationConfig config)
      : SubsetStageBase(std::move(label), std::move(scope)), config_(config) {}
  std::string_view name() const override { return "deterministic_label_propagation"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;
  const LabelPropagationConfig& config() const { return config_; }

 private:
  LabelPropagationConfig config_;
};

}  // namespace zorvanedb::zql
