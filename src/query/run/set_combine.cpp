/*
 * Combines row lists by node id with a linear merge. Both sides are first sorted and reduced to
 * one row per node, then walked in step with a single forward cursor on the right side. The stage
 * checks its listed ids, turns them into bare rows and passes them in as the right side, so the
 * incoming rows are the ones kept or subtracted from.
 */
#include "query/run/set_combine.hpp"

#include "query/run/hit_order.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zorvanedb::zql {
namespace {

// Stable by node id, then only the last row of each node kept.
void key_by_node(NodeSet& rows) {
  const auto by_node = [](const CandidateRow& a, const CandidateRow& b) { return a.node_id < b.node_id; };
  // The sort must be stable, or the row kept for a node might not be the one that came last: 3a,
  // 1b, 3c sorts to 1b, 3a, 3c and leaves 1b, 3c.
  if (!std::is_sorted(rows.begin(), rows.end(), by_node)) std::stable_sort(rows.begin(), rows.end(), by_node);
  size_t w = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (w > 0 && rows[w - 1].node_id == rows[i].node_id) {
      rows[w - 1] = std::move(rows[i]);
      continue;
    }
    if (w != i) rows[w] = std::move(rows[i]);
    ++w;
  }
  rows.resize(w);
}

}  // namespace

CandidateRow bare_candidate_row(NodeId id) {
  CandidateRow row;
  row.node_id = id;
  return row;
}

NodeSet combine_row_sets(NodeSet left, NodeSet right, SetOperation op) {
  key_by_node(left);
  key_by_node(right);
  NodeSet out;
  size_t r = 0;
  switch (op) {
    case SetOperation::Union: {
      // Left 2, 5 and right 1, 5, 7 give 1, 2, 5, 7; moving r past the matched 5 keeps it from
      // being added again.
      for (CandidateRow& row : left) {
        while (r < right.size() && right[r].node_id < row.node_id) out.push_back(std::move(right[r++]));
        if (r < right.size() && right[r].node_id == row.node_id) merge_candidate_rows(row, right[r++]);
        out.push_back(std::move(row));
      }
      while (r < right.size()) out.push_back(std::move(right[r++]));
      return out;
    }
    case SetOperation::Intersect: {
      for (CandidateRow& row : left) {
        while (r < right.size() && right[r].node_id < row.node_id) ++r;
        if (r < right.size() && right[r].node_id == row.node_id) {
          merge_candidate_rows(row, right[r++]);
          out.push_back(std::move(row));
        }
      }
      return out;
    }
    case SetOperation::Except: {
      for (CandidateRow& row : left) {
        while (r < right.size() && right[r].node_id < row.node_id) ++r;
        // r stays on the matched row; the next left id is larger, so the loop above steps past it.
        if (r < right.size() && right[r].node_id == row.node_id) continue;
        out.push_back(std::move(row));
      }
      return out;
    }
  }
  return out;
}

std::vector<NodeId> row_node_id_set(const NodeSet& rows) {
  std::vector<NodeId> ids;
  ids.reserve(rows.size());
  for (const CandidateRow& row : rows) ids.push_back(row.node_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

uint64_t count_new_node_ids(const std::vector<NodeId>& candidates, const std::vector<NodeId>& seen) {
  uint64_t n = 0;
  for (const NodeId id : candidates) {
    // The search needs seen in ascending order; a repeated candidate would be counted each time.
    if (!std::binary_search(seen.begin(), seen.end(), id)) ++n;
  }
  return n;
}

NodeSet SetCombineStage::execute(NodeSet rows, PipelineContext& context) const {
  // Walks the list before it is sorted, so the error names the first absent id as listed. The sort
  // below works on a copy because execute is const.
  for (const NodeId id : node_ids_) {
    if (context.store.payloads().get(id) == nullptr) {
      throw DatabaseError(err::QueryExecution{
          fmt::format("集合运算节点 {} 不存在 (Set operation node {} does not exist)", id, id)});
    }
  }
  std::vector<NodeId> ids = node_ids_;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  NodeSet right;
  for (const NodeId id : ids) right.push_back(bare_candidate_row(id));
  return combine_row_sets(std::move(rows), std::move(right), op_);
}

}  // namespace zorvanedb::zql
