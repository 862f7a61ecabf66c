// The pair loop the two path kernels share: per-pair checks, call-wide
// budget sums and the per-target result map. Internal to src/graph.
#pragma once

#include "common/saturating.hpp"
#include "graph/pathfinding.hpp"

#include <map>

namespace zorvanedb::pathfinding {

// Budgets of 0 (InvalidInput), then NodeNotFound for source, then target.
void check_pair(const MemTableBase& store, const PathBudgets& budgets, NodeId source, NodeId target);

// Call-wide sums of one call; add() throws QueryExecution `message` when a
// sum exceeds its budget.
class GlobalBudget {
 public:
  GlobalBudget(const PathBudgets& budgets, const char* message) : budgets_(budgets), message_(message) {}
  void add(uint64_t visited, uint64_t examined);

 private:
  const PathBudgets& budgets_;
  const char* message_;
  uint64_t visited_ = 0;
  uint64_t examined_ = 0;
};

// Rows by target: a new row is inserted, a second one merged in.
class ResultRows {
 public:
  void add(PathRow&& row);
  std::vector<PathRow> take();

 private:
  std::map<NodeId, PathRow> rows_;
};

}  // namespace zorvanedb::pathfinding
