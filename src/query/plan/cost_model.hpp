// The cost model: the costed alternatives of a statement's entry and of
// each pipeline step, with estimated rows, an abstract cost, temporary
// bytes and vector, payload and graph page reads, and the operator that
// would run them. Costs are unitless and only compared with each other.
//
// Rules beyond the per-kind table (see cost_model.cpp):
// - Estimates are finite: rows saturate at the largest u64 (a float
//   estimate converts with NaN and negatives to 0); selectivity, fan-out
//   and cost are combined with NaN-ignoring fmin/fmax, and a cost that
//   would overflow stays at the largest finite double.
// - WHERE index alternatives are offered only for a property-only predicate
//   whose equality terms (predicate_equalities of the predicate the driver
//   filters with: this WHERE, and the next step when that is a WHERE, as
//   adjacent filters always merge) all have a string, boolean or null
//   value. Index keys are type-strict while ZQL compares numbers by value,
//   so an index filter on a number could drop rows the full filter keeps.
// - The fused expand_exact_rerank of an EXPAND followed by a RANK yields at
//   most that RANK's TOP k rows (it keeps the best k), not the expansion's:
//   otherwise the free RANK after it would pass every expanded row on and
//   the plan would look dearer than re-ranking separately.
// - RANK offers rank_already_ordered only when the rows already are this
//   RANK's answer: the previous step's fused expand_exact_rerank (made for
//   this RANK), or an exact_vector_search entry without expansion, or a
//   RANK step's exact_rerank_heap, with the same vector values and a TOP at
//   most this RANK's.
// Threading: reads the store under the caller's shared lock.
#pragma once

#include "query/parse/statement.hpp"
#include "query/plan/plan_records.hpp"
#include "query/plan/planner_statistics.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <vector>

namespace zorvanedb::zql {

struct CostInputs {
  const QueryStatement& statement;
  const MemTableBase& store;
  uint64_t element_size;  // 2 (f16), 4 (f32) or 8 (u64)
  const PlannerStatistics& stats;
};

PhysicalAlternative entry_alternative(const CostInputs& in);

// The alternatives of step `index` given `rows_in` rows and the operator
// the plan appended last (for RANK).
std::vector<PhysicalAlternative> step_alternatives(const CostInputs& in, size_t index, uint64_t rows_in,
                                                   const PhysicalOperator& last);

// The operator a step gets when planning stopped before it: cost N, rows
// N, temp N x 304.
PhysicalAlternative fallback_alternative(const PipelineStep& step, uint64_t node_count);

// The exact re-rank appended after an EXPAND whose later steps read
// similarity.
PhysicalAlternative exact_rerank_after_expand(uint64_t rows, uint64_t dim, uint64_t element_size);

// Where a WHERE operator's estimate comes from, and its confidence.
std::pair<EstimateSource, float> where_estimate_source(const Predicate& predicate, const PlannerStatistics& stats);

// The EXPAND fan-out from the graph statistics, before any filter skew.
double expand_fan_out(const std::vector<std::string>& labels, const std::optional<GraphStats>& graph);

// Whether step `index` (a WHERE) may be served by an index filter.
bool where_index_filter_allowed(const std::vector<PipelineStep>& steps, size_t index);

// Saturating helpers shared by the optimizer.
uint64_t rows_from_estimate(double estimate);
uint64_t pages_of(uint64_t bytes);
double finite_cost(double cost);

}  // namespace zorvanedb::zql
