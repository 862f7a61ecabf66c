// The whole road of a FIND whose RETURN reads only properties of its bound
// node: the entry builds the result rows itself, without statement rows,
// member payloads, node views or a projection pass in between.
//
// execute_find_cells_query<T>(statement, store, context): nothing (and
// nothing read or counted) unless find_result_cells(statement) holds (a
// FIND without EXPLAIN, pipeline steps, WHERE, RANK or ORDER BY, RETURN a
// list of properties of the binding variable, none DISTINCT). Otherwise
// the result rows of execute_zql_query, exactly (rows, order, cells,
// errors, payload counters, cache contents and recency), by the plain
// statement's steps:
//   1. the statement's limits (statement_limits: no ORDER BY, so not by an
//      ordered index);
//   2. the FIND entry with the fetch count and the context's cancel token,
//      its rows built as result rows (execute_find_entry's result_cells);
//   3. the row cap on what it made (apply_row_overflow);
//   4. OFFSET and LIMIT.
// Nothing else of the plain road applies to such a statement: no grouping
// or DISTINCT, no sort, no variable list, and the column pruning touches
// only node cells, which these rows never hold.
//
// Threading: on the statement's thread under the store read lock.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/exec/query_context.hpp"
#include "query/parse/statement.hpp"
#include "storage/memtable/memtable.hpp"

#include <optional>
#include <vector>

namespace zorvanedb::zql {

template <typename T>
std::optional<std::vector<QueryRow>> execute_find_cells_query(const QueryStatement& statement,
                                                              const MemTable<T>& store, const QueryContext& context);

extern template std::optional<std::vector<QueryRow>> execute_find_cells_query(const QueryStatement&,
                                                                              const MemTable<float>&,
                                                                              const QueryContext&);
extern template std::optional<std::vector<QueryRow>> execute_find_cells_query(const QueryStatement&,
                                                                              const MemTable<F16>&,
                                                                              const QueryContext&);
extern template std::optional<std::vector<QueryRow>> execute_find_cells_query(const QueryStatement&,
                                                                              const MemTable<uint64_t>&,
                                                                              const QueryContext&);

}  // namespace zorvanedb::zql
