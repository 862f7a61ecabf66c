// EXPLAIN ANALYZE: the measurements of one run of a statement and the
// report keys written from them.
//
// ExplainAnalysis is made by the measured run and read by
// build_explain_report (explain_report.hpp); it lives until the report is
// built.
//
// write_analysis_keys adds to a report "analyze": true, "actual_rows" and
// "elapsed_ms" (null when not finite).
//
// Threading: plain values and pure functions.
#pragma once

#include "common/json.hpp"

#include <cstdint>

namespace zorvanedb::zql {

struct ExplainAnalysis {
  uint64_t actual_rows = 0;  // rows the run produced
  double elapsed_ms = 0.0;   // wall time of the run
};

void write_analysis_keys(Json& report, const ExplainAnalysis& analysis);

}  // namespace zorvanedb::zql
