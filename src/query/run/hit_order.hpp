// The canonical order of a NodeSet and the fold of duplicate rows.
//
// Identity key of a row: node_id; then the pair (absent first, then left,
// then right); then path_rank (absent first, then value); then, only
// between two rows with the same present path_rank, the path (absent
// first, then element by element, a proper prefix first). Rows equal on
// node_id and pair that both lack a path_rank are the same row whatever
// their paths.
//
// normalize_hit_order(rows), in place:
//   1. notes whether any incoming row lacks similarity;
//   2. stable sort by the identity key;
//   3. folds each run of rows of one identity into its first row
//      (merge_candidate_rows, in row order); the run's origin_ids become the
//      sorted union of all its rows' lists, gathered once per run;
//   4. when every incoming row had a similarity and two or more rows remain:
//      stable sort by similarity descending (IEEE total order: +NaN first,
//      -NaN last), equal scores by node_id ascending.
//
// merge_candidate_rows(kept, other) folds `other` into `kept`:
//   - weighted distance (metric kind 5) first: other's distance, with
//     graph_score set to it and other's path, replaces kept's when kept has
//     none, when it is smaller, or when equal and other's path is smaller
//     element by element (no path loses; kept wins ties). NaN never wins.
//     "Distance rows" = either row has kind 5;
//   - every score column and metric entry (kind 5 and, for distance rows,
//     graph_score excepted): an absent kept score takes other's; otherwise
//     other's replaces it only when its grade ranks higher (High > Medium >
//     Low), or the grades are equal and its value is strictly greater;
//   - topic, community, pair, path_rank: kept's when present, else other's;
//   - path_count: the saturating sum of two present counts; depth: the
//     smaller of two; else whichever is present;
//   - path (not for distance rows): the shorter, then the element-wise
//     smaller, kept on equality; an absent path takes other's;
//   - origin_ids: the sorted union;
//   - matched_property: kept only when both hold the same field and
//     json_strict_equal values, else absent.
//
// row_ranks_before(a, b): the order of every top-k cut over rows: similarity
// descending under the total order (an absent similarity after every
// present one), then node_id ascending, then the rest of the identity key.
//
// Pure functions on the caller's rows; no errors.
#pragma once

#include "query/eval/candidate_row.hpp"

#include <algorithm>
#include <vector>

namespace zorvanedb::zql {

bool identity_less(const CandidateRow& a, const CandidateRow& b);
bool same_identity(const CandidateRow& a, const CandidateRow& b);
void merge_candidate_rows(CandidateRow& kept, const CandidateRow& other);

void normalize_hit_order(NodeSet& rows);
NodeSet with_normalized_hit_order(NodeSet rows);

bool row_ranks_before(const CandidateRow& a, const CandidateRow& b);

// A stable sort of rows under `less` that moves each row once: rows are
// large, so the order is found on their positions and then applied.
template <class Less>
void stable_sort_by(NodeSet& rows, Less less) {
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(rows[a], rows[b]); });
  NodeSet sorted;
  sorted.reserve(rows.size());
  for (const size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// Orders rows by node id, stably (rows of one node keep their order).
void stable_sort_by_node_id(NodeSet& rows);

}  // namespace zorvanedb::zql
