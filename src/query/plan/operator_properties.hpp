// describe_physical_operator: a plan operator from a costed alternative.
// Estimates and the exact/materialized flags are copied from the
// alternative; ordering, exactness, materialization, score and path
// columns, and the default estimate source with its confidence come from a
// fixed table by operator kind (kinds from ann_exact_rerank on: heuristic,
// 0.35). available_columns is always "node_id", "payload"; budget_bytes
// starts at 0.
// Threading: pure.
#pragma once

#include "query/plan/plan_records.hpp"

#include <optional>

namespace zorvanedb::zql {

PhysicalOperator describe_physical_operator(std::optional<uint64_t> stage_index,
                                            const PhysicalAlternative& alternative);

// The ordering and exactness the table gives a kind (what a later RANK asks
// of the operator before it).
OperatorProperties operator_properties(PhysicalOperatorKind kind);

}  // namespace zorvanedb::zql
