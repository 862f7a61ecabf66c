// The measured run of EXPLAIN ANALYZE: runs the statement once and answers
// with its EXPLAIN report carrying the run's row count, wall time and, for a
// pipeline statement, the profile of the run.
//
// explain_analyze_statement(statement, store, context, run_statement):
//   1. reads the monotonic clock;
//   2. copies the statement with EXPLAIN and ANALYZE cleared;
//   3. with pipeline steps: run_composable_pipeline(copy, store, profiling
//      on), its entry-only run through `run_statement` under
//      QueryContext::default_context(); then OFFSET and LIMIT are applied
//      to the candidate rows and the rows left are counted; the profile is
//      the run's;
//   4. without: `run_statement(copy, store, context)` once; its rows are
//      counted; no profile;
//   5. elapsed_ms = the time since 1 in milliseconds (0 if the clock went
//      backwards);
//   6. build_explain_report(statement as given, store, &analysis). The run's
//      rows are dropped; only their number reaches the report.
// `run_statement` is statement execution (execute_zql_statement); keeping
// it a parameter keeps this unit below statement execution.
//
// Errors: an error of the run (a budget, a row cap under the throw policy,
// a cancellation, any execution error) passes unchanged and no report is
// made. Threading: the calling thread, under the caller's store read lock,
// which stays held from the run to the end of the report.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/exec/query_context.hpp"
#include "query/parse/statement.hpp"
#include "storage/memtable/memtable.hpp"

#include <functional>
#include <vector>

namespace zorvanedb::zql {

template <typename T>
using StatementRunner = std::function<std::vector<QueryRow>(const QueryStatement&, const MemTable<T>&, QueryContext)>;

template <typename T>
std::vector<QueryRow> explain_analyze_statement(const QueryStatement& statement, const MemTable<T>& store,
                                                const QueryContext& context, const StatementRunner<T>& run_statement);

// Milliseconds from `start` to `end`, 0 when `end` is earlier.
double elapsed_ms_between(const MonotonicInstant& start, const MonotonicInstant& end);

#define ZV_EXPLAIN_MEASURED_RUN_EXTERN(T)                                                        \
  extern template std::vector<QueryRow> explain_analyze_statement<T>(                            \
      const QueryStatement&, const MemTable<T>&, const QueryContext&, const StatementRunner<T>&);
ZV_EXPLAIN_MEASURED_RUN_EXTERN(float)
ZV_EXPLAIN_MEASURED_RUN_EXTERN(F16)
ZV_EXPLAIN_MEASURED_RUN_EXTERN(uint64_t)
#undef ZV_EXPLAIN_MEASURED_RUN_EXTERN

}  // namespace zorvanedb::zql
