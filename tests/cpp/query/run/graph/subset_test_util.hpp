// Helpers of the subset stage tests: scopes, one stage run under a context
// with chosen budgets and threads, and marked input rows.
#pragma once

#include "graph/analytics.hpp"
#include "graph/graph_test_util.hpp"
#include "graph/subset.hpp"
#include "query/parse/pipeline_step.hpp"
#include "query/run/pipeline_context.hpp"
#include "query/run/run_test_util.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvanedb::zql::test {

using zorvanedb::test::fill_graph;
using zorvanedb::test::kNoLimit;
using zorvanedb::test::id_range;
using zorvanedb::test::random_edges;
using zorvanedb::test::read_edges_from_sidecar;
using zorvanedb::test::TestEdge;

// The algorithm settings the subset stage tests run with.
inline const PageRankConfig kPageRank{0.85, 100, 1e-6};
inline const LabelPropagationConfig kPropagation{32, 2};
inline const HitsConfig kHits{20, 1e-6};
using zorvanedb::test::TestGraph;

inline SubsetScope induced() { return {}; }
inline SubsetScope grown(SubsetMode mode, uint64_t hops, TraversalDirection direction = TraversalDirection::Outgoing,
                         std::optional<std::vector<std::string>> labels = std::nullopt) {
  return SubsetScope{mode, direction, hops, std::move(labels)};
}
inline SubsetScope expanded(uint64_t hops, TraversalDirection d = TraversalDirection::Outgoing) {
  return grown(SubsetMode::Expand, hops, d);
}
inline SubsetScope boundary(uint64_t hops, TraversalDirection d = TraversalDirection::Outgoing) {
  return grown(SubsetMode::Boundary, hops, d);
}

inline NodeSet rows_of(std::initializer_list<NodeId> ids) {
  NodeSet rows;
  for (NodeId id : ids) rows.push_back(row_of(id));
  return rows;
}

// Context settings a test changes; the rest keep the driver's defaults.
struct Knobs {
  uint64_t threads = 1;
  uint64_t threshold = kPipelineParallelThreshold;
  uint64_t max_edges = kPipelineTraversalBudget;
  uint64_t max_rows = kPipelineMaxRows;
  uint64_t max_depth = kPipelineMaxDepth;
  uint64_t max_nodeset_bytes = kPipelineMaxNodeSetBytes;
};

inline void apply_knobs(PipelineContext& ctx, const Knobs& k) {
  ctx.threads = k.threads;
  ctx.parallel_threshold = k.threshold;
  ctx.max_edges = k.max_edges;
  ctx.max_rows = k.max_rows;
  ctx.max_depth = k.max_depth;
  ctx.max_nodeset_bytes = k.max_nodeset_bytes;
}

inline NodeSet run_stage(const PipelineStage& stage, const MemTable<float>& store, NodeSet rows, Knobs k = {}) {
  PipelineContext ctx(store);
  apply_knobs(ctx, k);
  return run_one(stage, ctx, std::move(rows));
}

// (node id, community) of every row, in row order.
inline std::vector<std::pair<NodeId, uint64_t>> communities_of(const NodeSet& rows) {
  std::vector<std::pair<NodeId, uint64_t>> out;
  for (const CandidateRow& r : rows) out.emplace_back(r.node_id, r.community.value_or(0));
  return out;
}

// (node id, graph_score) of every row, in row order (NaN when absent).
inline std::vector<std::pair<NodeId, float>> scores_of(const NodeSet& rows) {
  std::vector<std::pair<NodeId, float>> out;
  for (const CandidateRow& r : rows) out.emplace_back(r.node_id, r.graph_score ? r.graph_score->value : NAN);
  return out;
}

// A row carrying columns a stage must keep: similarity, topic, depth,
// origin_ids [id] and a metric of kind 6.
inline CandidateRow marked_row(NodeId id, float similarity) {
  CandidateRow r = candidate_row_from_similarity(id, similarity);
  r.edit_extras().topic = 4;
  r.depth = 2;
  r.graph_metrics.set(kMetricNodeSimilarity, Score{0.5f, ScoreGrade::Medium});
  return r;
}

// The same random graph (`count` edges over nodes 1..5000 from `seed`) twice:
// `memory` keeps its edges in memory, `sidecar` reads them from the
// graph-block file written at `path`.
struct RandomGraphPair {
  MemTable<float> memory{1};
  MemTable<float> sidecar{1};
  bool reads_sidecar = false;
  RandomGraphPair(size_t count, uint64_t seed, const std::string& path) {
    const std::vector<TestEdge> edges = random_edges(5000, count, seed);
    fill_graph(memory, id_range(1, 5000), edges);
    fill_graph(sidecar, id_range(1, 5000), edges);
    reads_sidecar = read_edges_from_sidecar(memory, sidecar, path);
  }
};

}  // namespace zorvanedb::zql::test
