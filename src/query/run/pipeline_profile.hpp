// PipelineProfile: what a profiled run of a composable pipeline measured, for
// EXPLAIN ANALYZE.
//
// Contract
// - `plan` is the CascadesPlan the run planned with profiling on: it carries
//   its PlanningTiming (total, statistics and memo nanoseconds), the
//   estimated memo bytes and the chosen PhysicalOperators in plan order,
//   each with its estimated rows, confidence and estimate source.
// - `stage_actuals` holds one StageActual per executed stage, in execution
//   order (run_stage_chain records them: stage name, the step index the
//   stage was lowered from, input and output rows, elapsed nanoseconds,
//   NodeSet bytes, and the run totals of vector-read bytes, payload lookups
//   and parsed payload bytes after the stage). Stages inside an ITERATE are
//   not listed; a failed run leaves no profile.
// - StageActual::stage_name points at the stage's static name text, so the
//   profile stays valid after the stages are gone.
// Threading: a plain value.
#pragma once

#include "query/plan/cascades.hpp"
#include "query/run/pipeline_context.hpp"

#include <vector>

namespace zorvanedb::zql {

struct PipelineProfile {
  CascadesPlan plan;
  std::vector<StageActual> stage_actuals;
};

}  // namespace zorvanedb::zql
