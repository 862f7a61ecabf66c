// EXPLAIN ANALYZE: the measurements of one run of a statement and the
// report keys written from them.
//
// ExplainAnalysis is made by the measured run (explain_measured_run.hpp)
// and read by build_explain_report (explain_report.hpp); it lives until the
// report is built.
//
// write_analysis_keys adds to a report:
// - always "analyze": true, "actual_rows" and "elapsed_ms" (null when not
//   finite);
// - with a profile also "planning_profile" (the profiled plan's timing, null
//   without one), "estimated_memo_bytes" and "pipeline_stage_actuals": one
//   object per stage actual in execution order with "operator" (the stage's
//   name), "input_rows", "actual_rows", "estimated_rows", "elapsed_ns",
//   "node_set_bytes", "vector_read_bytes" (the run's total so far),
//   "estimate_error_ratio", "estimate_source" and "estimate_confidence".
//
// Stage actuals meet the plan's operators by step, not by position (a WITH
// builds no stage, a merged or fused step builds fewer): the k-th actual of
// step i meets the k-th operator whose stage index is i, the last such
// operator when there are fewer; actuals without a step index (the source
// stages) meet the operators without one (the entry's) the same way. An
// actual whose step has no operator (such as the statement-level WHERE and
// RANK applied after the last step) meets none: "estimated_rows" 0 and
// null ratio, source and confidence. The ratio is actual / estimated as
// f64, null when the estimate is 0 (source and confidence still written).
//
// Threading: plain values and pure functions.
#pragma once

#include "common/json.hpp"
#include "query/plan/plan_records.hpp"
#include "query/run/pipeline_context.hpp"
#include "query/run/pipeline_profile.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvanedb::zql {

struct ExplainAnalysis {
  uint64_t actual_rows = 0;  // rows the run produced
  double elapsed_ms = 0.0;   // wall time of the run
  std::optional<PipelineProfile> profile;  // pipeline statements only
};

// The matched operator of every actual (null for none), as described above.
std::vector<const PhysicalOperator*> match_stage_operators(std::span<const StageActual> actuals,
                                                           const std::vector<PhysicalOperator>& operators);

Json stage_actuals_to_json(std::span<const StageActual> actuals, const std::vector<PhysicalOperator>& operators);

void write_analysis_keys(Json& report, const ExplainAnalysis& analysis);

}  // namespace zorvanedb::zql
