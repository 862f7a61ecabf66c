// cascades_optimize: plans the pipeline steps of one read statement in a
// memo of one group per step (the root group holds the entry), chooses the
// cheapest costed alternative of each group (total order of f64 costs; the
// first of equal costs), and builds the plan's operators in step order,
// with an exact re-rank after an EXPAND whose later steps read similarity.
// Planning stops before a step once the memo holds max_memo_groups groups
// or max_explored_expressions alternatives were counted; every step not
// planned gets a fallback operator (status fallback, or budget_exceeded for
// a limit of 0). Then the rewrite-rule enumeration names the WITH steps the
// driver skips and the WHERE pairs it merges, and the temporary-memory
// budget is shared among the operators by weight max(temp_bytes, 4096).
//
// Bounds: at most max_memo_groups groups and one cost-model call per
// planned step (so at most 127 step groups with the callers' limits, and a
// MATCH entry costs at most two start selections, made by its caller); the
// rest of the work (fallback operators, rewrite records) is linear in the
// steps. Nothing depends on hash-map, insertion or thread order: for one
// statement and one store content the plan, every estimate and every cost
// are the same bit for bit.
//
// The optimizer reports no errors. It reads the store under the caller's
// shared lock and writes only the store's column-pair cache.
#pragma once

#include "query/parse/statement.hpp"
#include "query/plan/plan_records.hpp"
#include "query/plan/planner_statistics.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace zorvanedb::zql {

struct OptimizerLimits {
  uint64_t max_memo_groups = 128;
  uint64_t max_explored_expressions = 512;
  uint64_t temp_budget_bytes = 67108864;
};

enum class LogicalKind : uint8_t {
  Source = 0,
  Projection = 1,
  Expand = 2,
  Filter = 3,
  Rank = 4,
  Diversify = 6,
  Residual = 7,
  Topics = 8,
  SpreadingActivation = 9,
  GraphOperation = 10,
};

struct LogicalExpr {
  std::optional<uint64_t> stage_index;
  std::vector<uint64_t> children;
  LogicalKind kind = LogicalKind::Source;
};

struct MemoGroup {
  std::vector<LogicalExpr> exprs;  // always one
  std::vector<PhysicalAlternative> alternatives;
  uint64_t id = 0;
  uint64_t best = 0;
};

struct Memo {
  std::vector<MemoGroup> groups;
  // Refuses (pruned + 1, nothing returned) when the memo is full or the
  // explored count has reached its limit; otherwise counts the alternatives
  // as explored and appends the group with its cheapest alternative.
  std::optional<uint64_t> insert_group(LogicalExpr expr, std::vector<PhysicalAlternative> alternatives,
                                       uint64_t max_groups, uint64_t max_explored, uint64_t& explored,
                                       uint64_t& pruned);
};

struct CascadesPlan {
  std::optional<PlanningTiming> planning_timing;
  Memo memo;
  std::vector<PhysicalOperator> pipeline_stages;
  std::vector<RewriteRuleRecord> rewrite_rules;
  std::set<uint64_t> eliminated_with_stages;
  std::set<std::pair<uint64_t, uint64_t>> merged_filter_pairs;
  std::set<uint64_t> exact_rerank_after;
  uint64_t explored_expressions = 0;
  uint64_t pruned_expressions = 0;
  double total_estimated_cost = 0.0;
  uint64_t estimated_memo_bytes = 0;
  PlanStatus status = PlanStatus::Complete;
};

// A test and benchmark seam: the alternative (by position) a memo group
// takes instead of its cheapest; positions past the group's list are
// ignored.
struct PlanOverrides {
  std::map<uint64_t, size_t> group_alternative;
};

// The index of the smallest cost (total order of f64; the first of equals).
size_t cheapest_alternative(const std::vector<PhysicalAlternative>& alternatives);

LogicalKind logical_kind_of(const PipelineStep& step);

CascadesPlan cascades_optimize(const QueryStatement& statement, const MemTableBase& store, uint64_t element_size,
                               const OptimizerLimits& limits, bool profile, const PlanOverrides* overrides = nullptr);

template <typename T>
CascadesPlan cascades_optimize(const QueryStatement& statement, const MemTable<T>& store, const OptimizerLimits& limits,
                               bool profile, const PlanOverrides* overrides = nullptr) {
  return cascades_optimize(statement, static_cast<const MemTableBase&>(store), sizeof(T), limits, profile, overrides);
}

}  // namespace zorvanedb::zql
