// The plain source and filter stages of a query pipeline.
//
// NodeIdsStage ("node_ids"): ignores its input; one bare row (no scores,
// empty origin_ids) per listed id that is a node of the store (the payload
// directory's membership test: no payload read, no lookup counted), in
// ascending id order without repeats.
//
// FilteredNodeScanStage ("filtered_node_scan"): ignores its input; walks
// the live ids ascending, reads each payload (PayloadStore::get) and keeps a
// bare row for every node whose payload exists and passes the filter. The
// walk stops as soon as this run's payload lookups exceed
// max_payload_lookups (the chain then fails on them), so a store of any size
// costs at most one read over the budget.
//
// ZqlPipelineFilterStage ("zql_pipeline_filter"): keeps the input rows on
// which eval_predicate_on_row holds, in input order, then
// normalize_hit_order.
//
// None fails on data; every payload read counts against the run's payload
// budgets (the stages install the context's meter themselves as well, so
// they count also when run outside run_stage_chain).
#pragma once

#include "filter/payload_filter.hpp"
#include "query/parse/expression.hpp"
#include "query/run/pipeline_stage.hpp"

#include <vector>

namespace zorvanedb::zql {

class NodeIdsStage final : public PipelineStage {
 public:
  explicit NodeIdsStage(std::vector<NodeId> node_ids) : node_ids_(std::move(node_ids)) {}
  std::string_view name() const override { return "node_ids"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const std::vector<NodeId>& node_ids() const { return node_ids_; }

 private:
  std::vector<NodeId> node_ids_;
};

class FilteredNodeScanStage final : public PipelineStage {
 public:
  explicit FilteredNodeScanStage(PayloadFilter filter) : filter_(std::move(filter)) {}
  std::string_view name() const override { return "filtered_node_scan"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const PayloadFilter& filter() const { return filter_; }

 private:
  PayloadFilter filter_;
};

class ZqlPipelineFilterStage final : public PipelineStage {
 public:
  explicit ZqlPipelineFilterStage(Predicate predicate) : predicate_(std::move(predicate)) {}
  std::string_view name() const override { return "zql_pipeline_filter"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const Predicate& predicate() const { return predicate_; }

 private:
  Predicate predicate_;
};

}  // namespace zorvanedb::zql
