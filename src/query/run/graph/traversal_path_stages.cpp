#include "query/run/graph/traversal_path_stages.hpp"

#include "query/run/graph/row_fold.hpp"

namespace zorvanedb::zql {
namespace {

static_assert(static_cast<uint8_t>(PathAggregation::MaxProduct) == static_cast<uint8_t>(PathAggregate::MaxProduct) &&
                  static_cast<uint8_t>(PathAggregation::SumProduct) == static_cast<uint8_t>(PathAggregate::SumProduct) &&
                  static_cast<uint8_t>(PathAggregation::AverageWeight) ==
                      static_cast<uint8_t>(PathAggregate::AverageWeight),
              "the step's aggregation and the kernel's share their codes");

std::vector<PathSource> path_sources(NodeSet rows) {
  std::vector<PathSource> sources;
  sources.reserve(rows.size());
  for (CandidateRow& row : rows) {
    PathSource source{row.node_id, std::nullopt};
    if (row.matched_property) {
      source.named_value = NamedValue{std::move(row.matched_property->field), std::move(row.matched_property->value)};
    }
    sources.push_back(std::move(source));
  }
  return sources;
}

PathBudgets path_budgets(const PipelineContext& context) {
  return PathBudgets{context.max_visited_nodes, context.max_edges, context.max_frontier, context.max_depth};
}

// Kernel rows to pipeline rows; `strength` puts the score in path_strength.
NodeSet to_rows(std::vector<PathRow> found, bool strength, uint64_t max_rows) {
  RowFold fold(max_rows);
  for (PathRow& p : found) {
    CandidateRow row;
    row.node_id = p.node_id;
    row.path = SharedIdList::of(std::move(p.path));
    row.depth = p.depth;
    row.path_count = p.path_count;
    row.origin_ids = SharedIdList::of(std::move(p.source_ids));
    if (p.named_value) row.matched_property = MatchedProperty{std::move(p.named_value->name), std::move(p.named_value->value)};
    const Score score{p.score, ScoreGrade::High};
    if (strength) {
      row.path_strength = score;
    } else {
      row.graph_score = score;
    }
    fold.add(std::move(row));
  }
  return std::move(fold).finish();
}

}  // namespace

NodeSet ShortestPathsStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::vector<PathSource> sources = path_sources(std::move(rows));
  return to_rows(batch_shortest_paths(context.store, record_, sources, path_budgets(context)), false,
                 context.max_rows);
}

NodeSet AllPathsStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::vector<PathSource> sources = path_sources(std::move(rows));
  return to_rows(bounded_all_paths(context.store, record_, sources, path_budgets(context)), true, context.max_rows);
}

}  // namespace zorvanedb::zql
