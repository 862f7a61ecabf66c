// The JSON forms of the planner's and optimizer's records, as the EXPLAIN
// report and the EXPLAIN ANALYZE stage measurements print them.
//
// Contract
// - Pure conversions: each writer reads its record and returns a new Json
//   value owned by the caller; none fails (beyond allocation), none touches
//   a store, none keeps state. Safe from any thread.
// - u64 fields become unsigned JSON integers with their exact value (a
//   saturated count stays 18446744073709551615).
// - f64 fields become JSON floats when finite, integral values included
//   (12.0 stays a float); NaN and the infinities become null. f32 fields
//   are widened exactly first (0.35f prints 0.3499999940395355).
// - An absent optional field becomes null; its key is written anyway.
// - Keys serialise in ascending byte order (every Json object's order):
//     planning timing  memo_ns, stats_ns, total_ns
//     rewrite rule     applied, name, reason, stage_index
//     operator         budget_bytes, estimate_confidence, estimate_source,
//                      estimated_cost, estimated_rows, exact,
//                      graph_page_reads, materialized, operator,
//                      payload_page_reads, properties, stage_index,
//                      temp_bytes, vector_page_reads
//     properties       available_columns (ascending), exactness,
//                      materialization, ordering, path, score
//     access path      "kind" plus the variant's fields: id; field;
//                      descending, field; fields; labels (stored order)
//     field statistics degree_skew, fanout_skew, generation, sampled,
//                      vector_density_skew
// - The ordering of an operator is "unordered", "node_id" or
//   "similarity_desc", or {"property_asc": field} / {"property_desc": field}.
// - Each writer comes in two forms: the write_* form writes the value over
//   whatever `slot` holds, reusing its storage (explain_slots.hpp: the
//   report is rebuilt into the previous one's tree); the *_to_json form
//   returns it fresh. Both give the same value.
#pragma once

#include "common/json.hpp"
#include "query/plan/plan_records.hpp"
#include "query/run/filter_stages.hpp"
#include "storage/memtable/payload_signature.hpp"

#include <optional>
#include <vector>

namespace zorvanedb::zql {

// A finite double as a JSON float, anything else as null.
Json finite_f64_to_json(double value);

void write_planning_timing(Json& slot, const std::optional<PlanningTiming>& timing);
void write_rewrite_rules(Json& slot, const std::vector<RewriteRuleRecord>& rules);
void write_physical_operators(Json& slot, const std::vector<PhysicalOperator>& operators);
void write_access_path(Json& slot, const AccessPath& path);
void write_field_statistics(Json& slot, const FieldStats& stats);

Json planning_timing_to_json(const std::optional<PlanningTiming>& timing);
Json rewrite_rules_to_json(const std::vector<RewriteRuleRecord>& rules);
Json physical_operators_to_json(const std::vector<PhysicalOperator>& operators);
Json access_path_to_json(const AccessPath& path);
Json field_statistics_to_json(const FieldStats& stats);

}  // namespace zorvanedb::zql
