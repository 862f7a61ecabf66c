// RowFold: the new rows of a graph stage, folded by identity as they are
// made, under the NodeSet row limit.
//
// add(row) folds `row` into the held row of the same identity (hit_order.hpp)
// when there is one, with merge_candidate_rows, else holds it as a new row.
// The fold equals what normalize_hit_order does to the same rows in the same
// order: the first row of an identity is kept and the later ones merge into
// it in arrival order; the kept row's origin_ids become the sorted union of
// the lists of the run (gathered once per row and applied by finish when a
// later row brings a different, non-empty list).
//
// Limit: once the distinct rows number max_rows + 1, add throws QueryExecution
// "管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds budget: {} nodes, {} bytes)"
// with that count and the byte estimate of the held rows (node_set_bytes), so
// a stage never holds more than max_rows + 1 rows. The byte limit stays with
// the stage chain, which checks every stage's result.
//
// finish() returns the rows in the canonical order (normalize_hit_order).
//
// Ownership and threading: a value of one stage execution, on its thread.
#pragma once

#include "common/error.hpp"
#include "common/hash_map.hpp"
#include "query/eval/candidate_row.hpp"

#include <cstdint>
#include <set>
#include <vector>

namespace zorvanedb::zql {

// The error of a NodeSet of `rows` rows and `bytes` estimated bytes over the
// pipeline's limits.
DatabaseError nodeset_budget_error(uint64_t rows, uint64_t bytes);

class RowFold {
 public:
  explicit RowFold(uint64_t max_rows);
  RowFold(const RowFold&) = delete;
  RowFold& operator=(const RowFold&) = delete;

  // Folds `row` in; true when it became a new held row.
  bool add(CandidateRow row);
  uint64_t size() const { return rows_.size(); }
  NodeSet finish() &&;

 private:
  struct IndexLess {
    const NodeSet* rows;
    bool operator()(size_t a, size_t b) const;
  };

  uint64_t max_rows_;
  NodeSet rows_;
  std::set<size_t, IndexLess> index_;
  HashMap<size_t, std::vector<NodeId>> gathered_;  // origin ids of a run, by kept row
};

}  // namespace zorvanedb::zql
