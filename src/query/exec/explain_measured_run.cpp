/*
 * Runs a statement for real to measure it, then builds its report from the numbers. Statements
 * with steps go through the pipeline and others straight to the runner, and both branches fill the
 * same ExplainAnalysis. The time covers copying and running the statement, but not building the
 * report.
 */
#include "query/exec/explain_measured_run.hpp"

#include "query/exec/explain_analysis.hpp"
#include "query/exec/explain_report.hpp"
#include "query/run/composable_pipeline.hpp"

#include <algorithm>
#include <utility>

namespace zorvanedb::zql {

double elapsed_ms_between(const MonotonicInstant& start, const MonotonicInstant& end) {
  if (!(start <= end)) return 0.0;
  int64_t seconds = end.seconds - start.seconds;
  // May be negative when the end lies early in its second. From 1 s 900000000 ns to 3 s 100000000
  // ns the differences are 2 and -800000000; borrowing a second gives 1 and 200000000, so 1200 ms.
  int64_t nanoseconds = end.nanoseconds - start.nanoseconds;
  if (nanoseconds < 0) {
    --seconds;
    nanoseconds += 1000000000;
  }
  return (static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9) * 1000.0;
}

template <typename T>
std::vector<QueryRow> explain_analyze_statement(const QueryStatement& statement, const MemTable<T>& store,
                                                const QueryContext& context, const StatementRunner<T>& run_statement) {
  const MonotonicInstant start = MonotonicInstant::now();
  QueryStatement copy = statement;
  // With the flags left set, the runner would be handed an EXPLAIN again instead of the plain
  // statement to measure.
  copy.explain = false;
  copy.analyze = false;
  ExplainAnalysis analysis;
  if (!copy.steps.empty()) {
    const EntryRunner run_entry = [&](const QueryStatement& entry_copy) {
      return run_statement(entry_copy, store, QueryContext::default_context());
    };
    PipelineOutput output = run_composable_pipeline<T>(copy, store, true, run_entry);
    const uint64_t rows = output.rows.size();
    // The min keeps the unsigned subtraction from wrapping: 10 rows with OFFSET 12 leave 0. With
    // OFFSET 4 and LIMIT 5, 6 rows remain and 5 are counted.
    const uint64_t after_offset = rows - std::min(rows, copy.offset.value_or(0));
    analysis.actual_rows = copy.limit ? std::min(after_offset, *copy.limit) : after_offset;
    analysis.profile = std::move(output.profile);
  } else {
    analysis.actual_rows = run_statement(copy, store, context).size();
  }
  analysis.elapsed_ms = elapsed_ms_between(start, MonotonicInstant::now());
  return build_explain_report(statement, store, &analysis);
}

#define ZV_EXPLAIN_MEASURED_RUN_INSTANTIATE(T)                                                   \
  template std::vector<QueryRow> explain_analyze_statement<T>(                                   \
      const QueryStatement&, const MemTable<T>&, const QueryContext&, const StatementRunner<T>&);
ZV_EXPLAIN_MEASURED_RUN_INSTANTIATE(float)
ZV_EXPLAIN_MEASURED_RUN_INSTANTIATE(F16)
ZV_EXPLAIN_MEASURED_RUN_INSTANTIATE(uint64_t)
#undef ZV_EXPLAIN_MEASURED_RUN_INSTANTIATE

}  // namespace zorvanedb::zql
