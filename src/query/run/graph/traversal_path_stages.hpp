// The path-enumeration stages of a query pipeline over the traversal
// kernels of graph/pathfinding.hpp: "batch_shortest_paths" (the path with
// the fewest edges from every input row's node to every target) and
// "bounded_all_paths" (the simple paths within a hop bound, aggregated per
// target). Both read no vector and serve every element type.
//
// Execute: the input rows become the kernel's sources in row order (node id,
// and the row's matched_property as the named value); the budgets are the
// context's max_visited_nodes, max_edges, max_frontier and max_depth. Each
// kernel row (one per reached target, already merged over sources) becomes a
// new row: node_id, path, depth, path_count, origin_ids (the sources,
// ascending), matched_property (the named value), and the kernel's score as
// graph_score (shortest paths) or path_strength (all paths), grade High;
// every other column absent. More than max_rows rows fail with the NodeSet
// message as soon as the next one is made. The kernels' errors (budgets,
// NodeNotFound, max_paths 0) pass unchanged.
// Threading: the calling thread only, under the statement's store read lock.
#pragma once

#include "graph/pathfinding.hpp"
#include "query/parse/pipeline_step.hpp"
#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorvanedb::zql {

class ShortestPathsStage final : public PipelineStage {
 public:
  ShortestPathsStage(std::vector<NodeId> targets, std::optional<std::string> label)
      : record_{std::move(targets), std::move(label)} {}
  std::string_view name() const override { return "batch_shortest_paths"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const BatchShortestPathsStage& record() const { return record_; }

 private:
  BatchShortestPathsStage record_;
};

class AllPathsStage final : public PipelineStage {
 public:
  AllPathsStage(std::vector<NodeId> targets, std::optional<std::vector<std::string>> labels, uint64_t max_depth,
                uint64_t max_paths, std::set<NodeId> avoid, PathAggregation aggregate)
      : record_{std::move(targets), std::move(labels), max_depth, max_paths, std::move(avoid),
                static_cast<PathAggregate>(aggregate)} {}
  std::string_view name() const override { return "bounded_all_paths"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const BoundedAllPathsStage& record() const { return record_; }

 private:
  BoundedAllPathsStage record_;
};

}  // namespace zorvanedb::zql
