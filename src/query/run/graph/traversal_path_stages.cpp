/*
 * Feeds pipeline rows to the path kernels and turns what the kernels return into fresh pipeline
 * rows. Both execute methods take the same route: path_sources drains the input rows, the kernel
 * searches under budgets copied from the context, and to_rows checks the row count before building
 * its result. The stages differ only in the kernel called and in the column that receives the
 * score.
 */
#include "query/run/graph/traversal_path_stages.hpp"

#include "common/saturating.hpp"
#include "query/run/graph/row_fold.hpp"

namespace zorvanedb::zql {
namespace {

// AllPathsStage's constructor casts one enum straight to the other, so renumbering one of these
// enumerators on one side would silently select another aggregation; this stops the build instead.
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
    if (row.extras().matched_property) {
      // The property is moved out, not copied, which is fine because path_sources owns the rows
      // and drops them on return.
      MatchedProperty& named = *row.edit_extras().matched_property;
      source.named_value = NamedValue{std::move(named.field), std::move(named.value)};
    }
    sources.push_back(std::move(source));
  }
  return sources;
}

PathBudgets path_budgets(const PipelineContext& context) {
  return PathBudgets{context.max_visited_nodes, context.max_edges, context.max_frontier, context.max_depth};
}

// Kernel rows to pipeline rows; `strength` puts the score in path_strength.
// The kernels return one row per target, ascending and already merged, so
// the rows are distinct and in order: past max_rows the stage fails as a
// fold would, at row max_rows + 1 (304 bytes a row: no metric entries).
NodeSet to_rows(std::vector<PathRow> found, bool strength, uint64_t max_rows) {
  if (found.size() > max_rows) {
    // The error reports the limit plus one, not the number found: with max_rows 10 and 25 kernel
    // rows it names 11 rows and 11 * 304 = 3344 bytes.
    const uint64_t count = saturating_add(max_rows, 1);
    throw nodeset_budget_error(count, saturating_mul(count, kCandidateRowBytes));
  }
  NodeSet rows;
  rows.reserve(found.size());
  for (PathRow& p : found) {
    CandidateRow& row = rows.emplace_back();
    row.node_id = p.node_id;
    row.edit_extras().path = SharedIdList::of(std::move(p.path));
    row.depth = p.depth;
    row.path_count = p.path_count;
    row.origin_ids = SharedIdList::of(std::move(p.source_ids));
    if (p.named_value) {
      row.edit_extras().matched_property =
          MatchedProperty{std::move(p.named_value->name), std::move(p.named_value->value)};
    }
    const Score score{p.score, ScoreGrade::High};
    if (strength) {
      row.edit_extras().path_strength = score;
    } else {
      row.graph_score = score;
    }
  }
  return rows;
}

}  // namespace

// Of each input row only node_id and matched_property reach the kernel; scores, depth and other
// columns end here, since to_rows starts from empty rows.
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
