#include "query/run/graph/subset_scope.hpp"

#include "query/run/expand_stage.hpp"
#include "query/run/set_combine.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

namespace zorvanedb::zql {

namespace {

std::vector<NodeId> seed_ids(std::span<const NodeId> row_ids) {
  std::vector<NodeId> ids(row_ids.begin(), row_ids.end());
  // Rows usually arrive strictly ascending (each id once, as most stages
  // hand them on): one pass shows it, and then they are the seeds as they
  // stand, without a sortedness pass and a unique pass.
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<NodeId>()) == ids.end()) return ids;
  // Sorting rows that are already in id order would cost n log n.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

std::vector<NodeId> row_ids(std::span<const CandidateRow> rows) {
  // One id per row, rows a few cache lines apart: the lines are fetched
  // ahead of the reads, which would each wait on memory otherwise.
  constexpr size_t kAhead = 16;
  const size_t n = rows.size();
  std::vector<NodeId> ids(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&rows[i + kAhead].node_id);
    ids[i] = rows[i].node_id;
  }
  return ids;
}

ResolvedSubset resolve_subset_scope(std::span<const CandidateRow> rows, const SubsetScope& scope,
                                    PipelineContext& context) {
  return resolve_subset_ids(row_ids(rows), scope, context);
}

ResolvedSubset resolve_subset_ids(std::span<const NodeId> row_ids, const SubsetScope& scope,
                                  PipelineContext& context) {
  std::vector<NodeId> seeds = seed_ids(row_ids);
  if (scope.mode == SubsetMode::Induced || row_ids.empty()) return {seeds, std::move(seeds)};

  ExpandConfig request;
  request.labels = scope.labels;
  request.min_depth = 1;
  request.max_depth = scope.hops;
  request.direction = scope.direction;
  // The expansion reads only the sources' ids; the seeds are added back
  // below, as the kept input rows would be.
  request.include_input = false;
  NodeSet sources;
  sources.reserve(row_ids.size());
  for (const NodeId id : row_ids) sources.push_back(bare_candidate_row(id));
  const NodeSet reached = expand_rows(request, std::move(sources), context);

  std::vector<NodeId> grown;
  grown.reserve(reached.size());
  for (const CandidateRow& row : reached) grown.push_back(row.node_id);
  std::sort(grown.begin(), grown.end());
  grown.erase(std::unique(grown.begin(), grown.end()), grown.end());
  std::vector<NodeId> analysed;
  analysed.reserve(seeds.size() + grown.size());
  std::set_union(seeds.begin(), seeds.end(), grown.begin(), grown.end(), std::back_inserter(analysed));

  if (scope.mode == SubsetMode::Boundary) return {std::move(analysed), std::move(seeds)};
  std::vector<NodeId> reported = analysed;
  return {std::move(analysed), std::move(reported)};
}

}  // namespace zorvanedb::zql
