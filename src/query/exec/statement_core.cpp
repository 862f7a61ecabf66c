/*
 * Takes one vector of rows from the supplied entry through overflow, ranking, projection, sorting,
 * paging and pruning, handing it on by move. The limits are worked out before the entry runs and
 * serve twice: the fetch count bounds the entry, and the row cap judges what came back. One memory
 * budget spans projection and sort. The order of the late steps matters, since each may remove
 * cells or rows that an earlier one still reads.
 */
#include "query/exec/statement_core.hpp"

#include "common/error.hpp"
#include "query/eval/memory_budget.hpp"
#include "query/eval/paging.hpp"
#include "query/eval/statement_aggregation.hpp"
#include "query/exec/rank_clause.hpp"
#include "query/exec/result_ordering.hpp"
#include "query/exec/result_projection.hpp"
#include "query/exec/statement_limits.hpp"

#include <variant>

namespace zorvanedb::zql {

void check_statement_start(const QueryStatement& statement, const QueryContext& context) {
  if (context.is_cancelled()) throw DatabaseError(err::QueryCancelled{});
  if (const auto* search = std::get_if<QueryEntry::Search>(&statement.entry.node); search && !search->params.empty()) {
    throw DatabaseError(err::QueryExecution{kUnboundSearchMessage});
  }
}

template <typename T>
std::vector<QueryRow> execute_plain_statement(const QueryStatement& statement, const MemTable<T>& store,
                                              QueryContext context, const StatementEntry<T>& entry) {
  check_statement_start(statement, context);
  const bool find = is_find_entry(statement);
  // The probe comes last in the condition because the one built by statement_entries reads the
  // entry as a FIND and would throw on any other kind.
  const bool ordered_by_index = find && !statement.order_by.empty() && entry.ordered_probe(statement, store);
  const StatementLimits limits =
      statement_limits(statement, context, store.dim(), sizeof(T), ordered_by_index);
  EntryRows delivered = entry.run(statement, store, limits.fetch_count, context.cancel_token);
  std::vector<QueryRow> rows = std::move(delivered.rows);
  uint64_t counted = delivered.counted_rows;
  apply_row_overflow(rows, counted, limits, context.row_overflow);
  if (statement.rank) {
    // Ranking needs real rows, so counted ones become empty rows here: 2 rows with 3 counted give
    // 5. The count then goes to zero, or projection would count them twice.
    rows.resize(rows.size() + counted);
    counted = 0;
    rows = rank_rows(std::move(rows), *statement.rank, store);
  }
  QueryMemoryBudget budget(effective_query_memory_limit(context.memory_limit_bytes));
  std::vector<QueryRow> group_first_rows;
  // Goes by what the entry reports it delivered, not by the earlier probe.
  const bool sort = !statement.order_by.empty() && !(find && delivered.ordered);
  rows = project_statement_rows(statement.return_clause, std::move(rows), find, budget,
                                sort ? &group_first_rows : nullptr, counted);
  if (sort) {
    // Declared ahead of the sort so that the charge is still held while the sort draws on the same
    // budget.
    BudgetScope ranked_out(budget);
    if (delivered.ranked_out_charge != 0) ranked_out.charge(delivered.ranked_out_charge);
    order_statement_rows(rows, statement, store, budget, &group_first_rows);
  }
  // Must follow the sort, which may read cells that RETURN does not list.
  drop_unlisted_columns(statement.return_clause, rows);
  apply_offset_limit_rows(rows, statement.offset, statement.limit);
  // Pruning after paging touches only the rows that are returned.
  prune_row_columns(statement.return_clause, rows);
  return rows;
}

template std::vector<QueryRow> execute_plain_statement<float>(const QueryStatement&, const MemTable<float>&,
                                                              QueryContext, const StatementEntry<float>&);
template std::vector<QueryRow> execute_plain_statement<F16>(const QueryStatement&, const MemTable<F16>&,
                                                            QueryContext, const StatementEntry<F16>&);
template std::vector<QueryRow> execute_plain_statement<uint64_t>(const QueryStatement&, const MemTable<uint64_t>&,
                                                                 QueryContext, const StatementEntry<uint64_t>&);

}  // namespace zorvanedb::zql
