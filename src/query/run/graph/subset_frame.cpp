/*
 * Turns a stage's input rows and scope into node sets, then hands each node its row back.
 * SubsetSets picks the analysed and reported ids, either borrowing the caller's span or pointing
 * into its own resolved copy. InputRowIndex then owns the rows and moves them out by id, building
 * its lookup table only when the rows cannot be used where they stand.
 */
#include "query/run/graph/subset_frame.hpp"

#include "common/check.hpp"
#include "query/run/set_combine.hpp"

#include <algorithm>
#include <functional>

namespace zorvanedb::zql {

InputRowIndex::InputRowIndex(NodeSet rows, std::span<const NodeId> ids, std::span<const NodeId> reported)
    : rows_(std::move(rows)) {
  ZV_CHECK(ids.size() == rows_.size(), "row index: one id per row");
  // Rows that are exactly the reported nodes, ascending, are used in place:
  // the index is built only if take() is called after all.
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<NodeId>()) == ids.end() &&
      std::equal(reported.begin(), reported.end(), ids.begin(), ids.end())) {
    in_place_ = true;
    return;
  }
  build(ids);
}

void InputRowIndex::build(std::span<const NodeId> ids) {
  const size_t n = ids.size();
  last_.reserve(n);
  if (std::is_sorted(ids.begin(), ids.end())) {
    for (size_t i = 0; i < n; ++i) {
      // Equal ids are adjacent here, so overwriting the position leaves the last row of each id.
      if (!last_.empty() && last_.back().first == ids[i]) {
        last_.back().second = i;
      } else {
        last_.emplace_back(ids[i], i);
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) last_.emplace_back(ids[i], i);
    // Stable by id, so the last entry of each id's run is its last row.
    std::stable_sort(last_.begin(), last_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Compacts each run to one entry: ids 5, 3, 5 sort to (3,1), (5,0), (5,2) and end as (3,1),
    // (5,2).
    size_t w = 0;
    for (size_t i = 0; i < last_.size(); ++i) {
      if (w > 0 && last_[w - 1].first == last_[i].first) {
        last_[w - 1].second = last_[i].second;
      } else {
        last_[w++] = last_[i];
      }
    }
    last_.resize(w);
  }
  taken_.assign(last_.size(), false);
}

CandidateRow InputRowIndex::take(NodeId id) {
  // In-place ids are strictly ascending, so a built table has one entry per row; differing sizes
  // mean it is not built yet.
  if (in_place_ && taken_.size() != rows_.size()) {
    std::vector<NodeId> ids(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) ids[i] = rows_[i].node_id;
    build(ids);
  }
  size_t at = last_.size();
  // Ascending calls move the cursor forward; any other call searches.
  while (cursor_ < last_.size() && last_[cursor_].first < id) ++cursor_;
  if (cursor_ < last_.size() && last_[cursor_].first == id) {
    at = cursor_;
  } else {
    const auto it = std::lower_bound(last_.begin(), last_.end(), id,
                                     [](const auto& entry, NodeId key) { return entry.first < key; });
    if (it != last_.end() && it->first == id) at = static_cast<size_t>(it - last_.begin());
  }
  // A row already taken has been moved from, so a repeated id gets a bare row instead.
  if (at == last_.size() || taken_[at]) return bare_candidate_row(id);
  taken_[at] = true;
  return std::move(rows_[last_[at].second]);
}

SubsetSets::SubsetSets(std::span<const NodeId> ids, const SubsetScope& scope, PipelineContext& context) {
  if (scope.mode == SubsetMode::Induced &&
      std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<NodeId>()) == ids.end()) {
    // Both spans borrow the caller's ids, and resolved_ stays empty.
    analysed_ = ids;
    reported_ = ids;
    direct_ = true;
    return;
  }
  resolved_ = resolve_subset_ids(ids, scope, context);
  analysed_ = resolved_.analysed;
  reported_ = resolved_.reported;
}

std::shared_ptr<GraphPool> subset_stage_pool(const PipelineContext& context, size_t analysed) {
  return subset_pool(context.threads, context.parallel_threshold, analysed);
}

void set_pagerank_score(CandidateRow& row, double score) {
  // Narrowed once, so both columns hold the identical f32.
  const Score s = high_score(score);
  row.graph_score = s;
  row.graph_metrics.set(kMetricPageRank, s);
}

}  // namespace zorvanedb::zql
