/*
 * Holds the steps that the path kernels share: checking a pair, adding its counters to the totals
 * for the call, and gathering rows by target. ResultRows stores the first row of a target as it is
 * and folds later ones into it through merge_path_row.
 */
#include "graph/pathfinding.hpp"

#include "common/error.hpp"
#include "graph/pathfinding_pairs.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <iterator>

namespace zorvanedb {

void merge_path_row(PathRow& held, PathRow&& second) {
  held.path_count = saturating_add(held.path_count, second.path_count);
  held.depth = std::min(held.depth, second.depth);
  // Depth, score and path are chosen independently, so the score may belong to another path than
  // the one kept.
  held.score = std::max(held.score, second.score);
  if (second.path.size() < held.path.size() ||
      (second.path.size() == held.path.size() && second.path < held.path)) {
    held.path = std::move(second.path);
  }
  std::vector<NodeId> ids;
  ids.reserve(held.source_ids.size() + second.source_ids.size());
  std::set_union(held.source_ids.begin(), held.source_ids.end(), second.source_ids.begin(), second.source_ids.end(),
                 std::back_inserter(ids));
  // set_union keeps an id repeated within one input, so repeats are dropped afterwards.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  held.source_ids = std::move(ids);
  // Once cleared, the value stays empty, because later merges need both sides present.
  if (!(held.named_value && second.named_value && *held.named_value == *second.named_value)) {
    held.named_value.reset();
  }
}

namespace pathfinding {

void check_pair(const MemTableBase& store, const PathBudgets& budgets, NodeId source, NodeId target) {
  if (budgets.max_visited_nodes == 0 || budgets.max_edges == 0 || budgets.max_frontier == 0) {
    throw DatabaseError::invalid_input(kTraversalBudgetsZero);
  }
  if (!store.contains_node(source)) throw DatabaseError(err::NodeNotFound{source});
  if (!store.contains_node(target)) throw DatabaseError(err::NodeNotFound{target});
}

void GlobalBudget::add(uint64_t visited, uint64_t examined) {
  // Saturation keeps a huge sum from wrapping round to below the limit. Reaching a budget exactly
  // is still allowed.
  visited_ = saturating_add(visited_, visited);
  examined_ = saturating_add(examined_, examined);
  if (visited_ > budgets_.max_visited_nodes || examined_ > budgets_.max_edges) {
    throw DatabaseError(err::QueryExecution{message_});
  }
}

void ResultRows::add(PathRow&& row) {
  auto it = rows_.find(row.node_id);
  if (it == rows_.end()) {
    const NodeId id = row.node_id;
    rows_.emplace(id, std::move(row));
  } else {
    merge_path_row(it->second, std::move(row));
  }
}

std::vector<PathRow> ResultRows::take() {
  std::vector<PathRow> out;
  out.reserve(rows_.size());
  for (auto& [id, row] : rows_) out.push_back(std::move(row));
  // The rows were moved from, so the emptied entries are removed.
  rows_.clear();
  return out;
}

}  // namespace pathfinding
}  // namespace zorvanedb
