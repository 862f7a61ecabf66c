// The weighted path stages of a query pipeline: "weighted_dijkstra" (the
// cheapest path from every input row's node to every target) and
// "yen_k_shortest_paths" (up to k cheapest loopless paths per row and
// target). Both read no vector and serve every element type.
//
// Shared frame, in this order:
//   1. node budget: more live nodes in the store than max_rows fails with
//      QueryExecution "加权最短路径全图节点数超过预算 (...)" respectively
//      "Yen 全图节点数超过预算 (...)" (exactly max_rows passes; the input rows
//      play no part);
//   2. the GraphWorkspace of every live node (shared_graph_workspace with
//      the stage's label, the context's max_edges and max_nodeset_bytes: the
//      one kept from an earlier call on the unchanged graph, or a new build);
//      steps 1 and 2 run even without rows or targets;
//   3. requests in row-then-target order (repeats searched again), each path
//      becoming one new row: node_id the target, path (source first), depth
//      = ids - 1, path_count 1, origin_ids [source], graph_score and metric
//      kind 5 (weighted_distance) = the weight as f32 (High); Yen rows also
//      carry path_rank i (1 = cheapest) for the i-th path of their request;
//   4. rows are folded by identity as they are made (RowFold): weighted rows
//      of one target become one row (smallest distance with its path, the
//      smallest depth, path_count summed, sources united); Yen rows merge
//      only when target, rank and path agree. More than max_rows distinct
//      rows fail with the NodeSet message at once.
//
// weighted_dijkstra: rows x targets overflowing u64 fails with
// "加权最短路径请求数量溢出"; each request's work budget is max_edges divided
// by the request count (a count of 0 divides by 1). One search per row
// answers all of its targets (weighted_shortest_paths), with the rows and
// errors of one search per request.
//
// yen_k_shortest_paths: one work counter for the whole execute, shared by
// every request (each gets what is left of max_edges); candidate limit
// max_rows; temporary bytes max_nodeset_bytes less 8 per path id already held
// in the stage's rows (saturating at 0).
//
// Errors of the workspace and of the searches (weights, k = 0, work, Yen's
// candidate count and memory) pass unchanged; nothing partial is returned.
// Threading: the calling thread only, under the statement's store read lock.
#pragma once

#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvanedb::zql {

class WeightedDijkstraStage final : public PipelineStage {
 public:
  WeightedDijkstraStage(std::vector<NodeId> targets, std::optional<std::string> label)
      : targets_(std::move(targets)), label_(std::move(label)) {}
  std::string_view name() const override { return "weighted_dijkstra"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const std::vector<NodeId>& targets() const { return targets_; }
  const std::optional<std::string>& label() const { return label_; }

 private:
  std::vector<NodeId> targets_;
  std::optional<std::string> label_;
};

class YenKShortestPathsStage final : public PipelineStage {
 public:
  YenKShortestPathsStage(std::vector<NodeId> targets, std::optional<std::string> label, uint64_t k)
      : targets_(std::move(targets)), label_(std::move(label)), k_(k) {}
  std::string_view name() const override { return "yen_k_shortest_paths"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const std::vector<NodeId>& targets() const { return targets_; }
  const std::optional<std::string>& label() const { return label_; }
  uint64_t k() const { return k_; }

 private:
  std::vector<NodeId> targets_;
  std::optional<std::string> label_;
  uint64_t k_;
};

}  // namespace zorvanedb::zql
