// execute_zql_query: the one entry of every read query. It takes the parsed
// statement, the store (whose read lock the caller holds for the whole
// call) and the query context, and returns the result rows.
//
// In this order, the first step that decides ending the call:
// 1. the context's token cancelled: QueryCancelled ("查询已取消 (Query
//    cancelled)"); SEARCH VECTOR with unbound parameters: QueryExecution
//    kUnboundSearchMessage;
// 2. EXPLAIN (with or without ANALYZE, with or without pipeline steps):
//    statement execution answers it, and its one "plan" row is returned
//    unprojected; plain EXPLAIN never runs the statement;
// 3. pipeline steps: the pipeline road (pipeline_projection.hpp); the
//    context is not used there, and the entry-only copy runs through
//    execute_zql_statement under QueryContext::default_context();
// 4. a MATCH (not OPTIONAL MATCH) naming an edge variable: with exactly one
//    fixed hop the edge road (edge_projection.hpp), otherwise
//    QueryExecution kEdgeVariableHopsMessage;
// 5. a MATCH whose RETURN is a DISTINCT of properties of one variable (no
//    WHERE, RANK or ORDER BY): the distinct-end road
//    (distinct_end_query.hpp), the same rows as the statement road;
// 6. a FIND whose RETURN reads only properties of its node (no WHERE, RANK
//    or ORDER BY): the find-cells road (find_cells_query.hpp), the same
//    rows as the statement road;
// 7. the statement road: execute_zql_statement, then project_result_rows.
// Errors of the roads pass unchanged; no rows come back with an error.
//
// Reads never write: the store, its indexes and sidecars are only read.
// One instance per element type. Threading: the caller's thread.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/exec/query_context.hpp"
#include "query/parse/statement.hpp"
#include "storage/memtable/memtable.hpp"

#include <vector>

namespace zorvanedb::zql {

inline constexpr const char* kEdgeVariableHopsMessage =
    "边变量目前仅支持单跳 MATCH (Edge variables currently support single-hop MATCH only)";

template <typename T>
std::vector<QueryRow> execute_zql_query(const QueryStatement& statement, const MemTable<T>& store,
                                        QueryContext context);

}  // namespace zorvanedb::zql
