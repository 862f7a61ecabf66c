// The plain-statement path of statement execution (a statement without
// pipeline steps and without EXPLAIN), over the entry that delivers its
// rows. execute_zql_statement (statement_execution.hpp) runs it with the
// FIND, MATCH and SEARCH VECTOR entries; tests run it with entries of
// their own to see what it asks of them.
//
// Steps, the first failure ending the call:
//  1. the context's token cancelled: QueryCancelled;
//  2. SEARCH VECTOR with unbound parameters: QueryExecution
//     kUnboundSearchMessage;
//  3. a FIND asks `ordered_probe` whether an ordered index gives its rows in
//     ORDER BY order;
//  4. the limits (statement_limits.hpp), QueryRowBudgetExceeded first;
//  5. the entry, with the fetch count and the context's token; it delivers
//     at most that many rows, in its own order, and whether they come in
//     ORDER BY order already;
//  6. the overflow rule; 7. RANK (rank_clause.hpp); 8. aggregation and
//     DISTINCT (project_statement_rows); 9. ORDER BY unless already in
//     order (result_ordering.hpp), then a variable list drops the cells
//     bound only for RANK or ORDER BY; 10. OFFSET, LIMIT; 11. column
//     pruning.
// The sort, DISTINCT and grouping memory runs under the budget of the
// context's memory limit (memory_budget.hpp).
//
// One instance per element type. Threading: the caller's thread, under the
// store read lock; reads only.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/exec/query_context.hpp"
#include "query/parse/statement.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zorvanedb::zql {

inline constexpr const char* kUnboundSearchMessage =
    "SEARCH VECTOR 参数必须通过 Prepared ZQL 绑定后执行 (SEARCH VECTOR parameters must be bound through Prepared "
    "ZQL before execution)";

struct EntryRows {
  std::vector<QueryRow> rows;
  bool ordered = false;  // rows already in ORDER BY order (FIND by an ordered index)
  // The sort-key charge of rows the entry ranked out before the sort (a
  // FIND's ranked ORDER BY ... LIMIT): charged to the memory budget with
  // the sort, as if the sort had evaluated their keys.
  uint64_t ranked_out_charge = 0;
  // Rows only counted (a FIND whose every RETURN item is a plain count(*)):
  // as many empty rows as this follow `rows`. The overflow rule and the
  // grouping count them as rows; any other step has them made first.
  uint64_t counted_rows = 0;
};

template <typename T>
struct StatementEntry {
  std::function<bool(const QueryStatement&, const MemTable<T>&)> ordered_probe;
  std::function<EntryRows(const QueryStatement&, const MemTable<T>&, uint64_t fetch_count,
                          const std::shared_ptr<const CancelToken>& token)>
      run;
};

// Throws QueryCancelled when the context's token reports cancellation, and
// QueryExecution kUnboundSearchMessage for a SEARCH VECTOR with unbound
// parameters (steps 1 and 2).
void check_statement_start(const QueryStatement& statement, const QueryContext& context);

template <typename T>
std::vector<QueryRow> execute_plain_statement(const QueryStatement& statement, const MemTable<T>& store,
                                              QueryContext context, const StatementEntry<T>& entry);

}  // namespace zorvanedb::zql
