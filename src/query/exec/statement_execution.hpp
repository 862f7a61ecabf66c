// execute_zql_statement: one parsed read statement end to end, rows in
// final order with OFFSET and LIMIT applied. Callers: the query entry
// (zql_query.hpp) with the handle's context; the pipeline driver's
// entry-only run and the mutation path with QueryContext::default_context();
// EXPLAIN ANALYZE once for its measured run.
//
// In this order, the first failure ending the call:
// 1. cancellation and unbound SEARCH VECTOR parameters
//    (check_statement_start), EXPLAIN included;
// 2. EXPLAIN: without ANALYZE the report row of build_explain_report, the
//    statement not run; with ANALYZE the measured run
//    (explain_analyze_statement), which runs it exactly once;
// 3. pipeline steps: the node-result path (execute_node_result_query), its
//    entry-only copy run through entry_only_runner;
// 4. otherwise the plain path (statement_core.hpp) over the entries: MATCH
//    and OPTIONAL MATCH (execute_match_entry), FIND (execute_find_entry,
//    with the ordered-index probe), SEARCH VECTOR (execute_search_entry);
//    a TEXT entry is QueryExecution kTextEntryMessage.
//
// entry_only_runner(store): the driver's EntryRunner, running the
// entry-only copy through execute_zql_statement under
// QueryContext::default_context() (so a hop MATCH keeps its 5,000-row cap
// and the Throw policy; the handle's limits never reach it).
//
// Reads never write. One instance per element type. Threading: the
// caller's thread, under the store read lock.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/exec/query_context.hpp"
#include "query/parse/statement.hpp"
#include "query/run/source_lowering.hpp"
#include "storage/memtable/memtable.hpp"

#include <vector>

namespace zorvanedb::zql {

inline constexpr const char* kTextEntryMessage =
    "TEXT 入口必须通过可组合管线执行 (TEXT entry requires composable pipeline execution)";

template <typename T>
std::vector<QueryRow> execute_zql_statement(const QueryStatement& statement, const MemTable<T>& store,
                                            QueryContext context);

template <typename T>
EntryRunner entry_only_runner(const MemTable<T>& store);

}  // namespace zorvanedb::zql
