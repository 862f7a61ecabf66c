/*
 * Collects rows and merges duplicates on arrival, using an ordered set of positions into rows_ as
 * the lookup. Origin lists are set aside in gathered_ and united once in finish, which ends the
 * fold.
 */
#include "query/run/graph/row_fold.hpp"

#include "query/run/hit_order.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zorvanedb::zql {

DatabaseError nodeset_budget_error(uint64_t rows, uint64_t bytes) {
  return err::QueryExecution{fmt::format(
      "管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds budget: {} nodes, {} bytes)", rows, bytes,
      rows, bytes)};
}

// Compares rows through their positions, so a row must already be in rows_ before its position is
// inserted or looked up.
bool RowFold::IndexLess::operator()(size_t a, size_t b) const { return identity_less((*rows)[a], (*rows)[b]); }

RowFold::RowFold(uint64_t max_rows) : max_rows_(max_rows), index_(IndexLess{&rows_}) {}

bool RowFold::add(CandidateRow row) {
  rows_.push_back(std::move(row));
  const auto [it, inserted] = index_.insert(rows_.size() - 1);
  if (inserted) {
    if (rows_.size() > max_rows_) throw nodeset_budget_error(rows_.size(), node_set_bytes(rows_));
    return true;
  }
  CandidateRow& kept = rows_[*it];
  CandidateRow& other = rows_.back();
  // The origin lists are united once per kept row, in finish(): the merge
  // sees an empty list and leaves kept's alone.
  const SharedIdList theirs = std::move(other.origin_ids);
  other.origin_ids = SharedIdList();
  merge_candidate_rows(kept, other);
  if (!theirs.empty() && !(theirs == kept.origin_ids)) {
    std::vector<NodeId>& gathered = gathered_[*it];
    // The first differing list brings in the kept row's own ids: kept [1, 4] and a later [4, 2]
    // gather 1, 4, 4, 2, which finish turns into 1, 2, 4.
    if (gathered.empty()) {
      const auto mine = kept.origin_ids.ids();
      gathered.assign(mine.begin(), mine.end());
    }
    const auto ids = theirs.ids();
    gathered.insert(gathered.end(), ids.begin(), ids.end());
  }
  // The set refused this position, so dropping the merged row leaves no stale entry in index_.
  rows_.pop_back();
  return false;
}

NodeSet RowFold::finish() && {
  for (auto& [index, ids] : gathered_) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    rows_[index].origin_ids = SharedIdList::of(std::move(ids));
  }
  // Positions lose their meaning once the rows are reordered, so both position-keyed containers
  // are emptied first.
  index_.clear();
  gathered_.clear();
  normalize_hit_order(rows_);
  return std::move(rows_);
}

}  // namespace zorvanedb::zql
