/*
 * Joins what a profiled run measured to what the plan estimated and writes both into the report.
 * Control runs from write_analysis_keys through stage_actuals_to_json to match_stage_operators,
 * which returns one entry per actual, so both sides share an index. The matched pointers point
 * into the caller's operator vector, which must stay alive and unchanged while they are used.
 */
#include "query/exec/explain_analysis.hpp"

#include "query/exec/explain_writers.hpp"

#include <map>

namespace zorvanedb::zql {

std::vector<const PhysicalOperator*> match_stage_operators(std::span<const StageActual> actuals,
                                                           const std::vector<PhysicalOperator>& operators) {
  // Operators by step (absent = the entry's), in plan order.
  std::map<std::optional<uint64_t>, std::vector<const PhysicalOperator*>> by_step;
  for (const PhysicalOperator& op : operators) by_step[op.stage_index].push_back(&op);
  std::map<std::optional<uint64_t>, size_t> seen;
  std::vector<const PhysicalOperator*> matched;
  matched.reserve(actuals.size());
  for (const StageActual& actual : actuals) {
    // The counter starts at zero for a new step, so k is the number of earlier actuals of the same
    // step.
    const size_t k = seen[actual.step_index]++;
    const auto it = by_step.find(actual.step_index);
    if (it == by_step.end()) {
      matched.push_back(nullptr);
    } else {
      // With operators X and Y and three actuals in one step, the matches are X, Y, Y. A list
      // exists only once something was pushed into it, so size() - 1 cannot wrap.
      matched.push_back(it->second[std::min(k, it->second.size() - 1)]);
    }
  }
  return matched;
}

Json stage_actuals_to_json(std::span<const StageActual> actuals, const std::vector<PhysicalOperator>& operators) {
  const std::vector<const PhysicalOperator*> matched = match_stage_operators(actuals, operators);
  Json out = Json::array();
  for (size_t i = 0; i < actuals.size(); ++i) {
    const StageActual& actual = actuals[i];
    const PhysicalOperator* op = matched[i];
    Json record = Json::object();
    record["operator"] = std::string(actual.stage_name);
    record["input_rows"] = actual.input_rows;
    record["actual_rows"] = actual.output_rows;
    record["estimated_rows"] = op != nullptr ? op->estimated_rows : uint64_t{0};
    // An estimate of 200 with 50 actual rows gives 0.25; a value above 1 means the plan estimated
    // too few rows.
    record["estimate_error_ratio"] =
        op != nullptr && op->estimated_rows != 0
            ? finite_f64_to_json(static_cast<double>(actual.output_rows) / static_cast<double>(op->estimated_rows))
            : Json(nullptr);
    record["elapsed_ns"] = actual.elapsed_ns;
    record["node_set_bytes"] = actual.node_set_bytes;
    record["vector_read_bytes"] = actual.vector_read_bytes;
    record["estimate_source"] = op != nullptr ? Json(std::string(estimate_source_name(op->estimate_source))) : Json(nullptr);
    record["estimate_confidence"] =
        op != nullptr ? finite_f64_to_json(static_cast<double>(op->estimate_confidence)) : Json(nullptr);
    out.push_back(std::move(record));
  }
  return out;
}

void write_analysis_keys(Json& report, const ExplainAnalysis& analysis) {
  report["analyze"] = true;
  report["actual_rows"] = analysis.actual_rows;
  report["elapsed_ms"] = finite_f64_to_json(analysis.elapsed_ms);
  if (!analysis.profile) return;
  const CascadesPlan& plan = analysis.profile->plan;
  report["planning_profile"] = planning_timing_to_json(plan.planning_timing);
  report["estimated_memo_bytes"] = plan.estimated_memo_bytes;
  report["pipeline_stage_actuals"] = stage_actuals_to_json(analysis.profile->stage_actuals, plan.pipeline_stages);
}

}  // namespace zorvanedb::zql
