// The whole road of a MATCH whose rows fold to distinct end nodes and whose
// RETURN is a DISTINCT over properties of the end node alone, taken from
// the walk's end records to the result rows without a node view or a
// statement row in between.
//
// execute_distinct_end_query<T>(statement, store, context): nothing (and
// nothing read or counted) unless the statement is a plain MATCH (no
// EXPLAIN, no pipeline step, no OPTIONAL, no WHERE, no RANK, no ORDER BY)
// whose RETURN is an item list of properties only, one at least DISTINCT,
// all of one variable. Otherwise the result rows of execute_zql_query,
// exactly (rows, order, errors, payload counters and recency), by the
// plain statement's steps:
//   1. the statement's limits (statement_limits); the MATCH entry with its
//      fetch count and the context's cancel token, asking for end records;
//   2. the row cap on what the entry made (apply_row_overflow: DISTINCT
//      materialises fully, so an overflow is its error);
//   3. DISTINCT: per row the key of the distinct items as
//      distinct_statement_rows builds it ("{display}={compact JSON}" joined
//      by "|": the node id for "id", else the payload member, null when the
//      member is missing or the row holds no node), each new key charged to
//      the statement's memory budget; the first row of each key is kept;
//   4. OFFSET and LIMIT; each kept row projected as project_result_rows
//      projects it (a property: the id as an integer, the member, or null).
// When the walk did not fold (the folding was switched off or refused the
// statement), the entry's rows go through the same steps on the common
// road (project_statement_rows, the paging, column pruning and
// project_result_rows).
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
std::optional<std::vector<QueryRow>> execute_distinct_end_query(const QueryStatement& statement,
                                                                const MemTable<T>& store,
                                                                const QueryContext& context);

extern template std::optional<std::vector<QueryRow>> execute_distinct_end_query(const QueryStatement&,
                                                                                const MemTable<float>&,
                                                                                const QueryContext&);
extern template std::optional<std::vector<QueryRow>> execute_distinct_end_query(const QueryStatement&,
                                                                                const MemTable<F16>&,
                                                                                const QueryContext&);
extern template std::optional<std::vector<QueryRow>> execute_distinct_end_query(const QueryStatement&,
                                                                                const MemTable<uint64_t>&,
                                                                                const QueryContext&);

}  // namespace zorvanedb::zql
