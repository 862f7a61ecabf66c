/*
 * Writes the row count and wall time of one measured run into a report the caller owns.
 */
#include "query/exec/explain_analyze.hpp"

#include "query/exec/explain_writers.hpp"

namespace zorvanedb::zql {

void write_analysis_keys(Json& report, const ExplainAnalysis& analysis) {
  report["analyze"] = true;
  report["actual_rows"] = analysis.actual_rows;
  report["elapsed_ms"] = finite_f64_to_json(analysis.elapsed_ms);
}

}  // namespace zorvanedb::zql
