/*
 * Leaves the walk, filter tests and cell building to execute_find_entry, and only picks the
 * statements it can serve, sets their limits and trims the rows; nullopt means another kind of
 * statement, an empty vector a result without rows.
 */
#include "query/exec/find_cells_query.hpp"

#include "query/eval/paging.hpp"
#include "query/exec/find_entry.hpp"
#include "query/exec/statement_core.hpp"
#include "query/exec/statement_limits.hpp"

#include <utility>
#include <variant>

namespace zorvanedb::zql {

template <typename T>
std::optional<std::vector<QueryRow>> execute_find_cells_query(const QueryStatement& statement,
                                                              const MemTable<T>& store, const QueryContext& context) {
  // Must come first: std::get below throws for an entry other than Find, and execute_find_entry
  // fails on result cells for other statements.
  if (!find_result_cells(statement)) return std::nullopt;
  check_statement_start(statement, context);
  const StatementLimits limits = statement_limits(statement, context, store.dim(), sizeof(T), false);
  const auto& find = std::get<QueryEntry::Find>(statement.entry.node);
  // A null token switches off the cancel checks, otherwise made whenever the examined count is a
  // multiple of 256.
  FindEntryResult found =
      execute_find_entry(find.filter, statement, store, limits.fetch_count, context.cancel_token.get(), true);
  std::vector<QueryRow> rows = std::move(found.rows);
  uint64_t counted = found.counted_rows;
  // Runs before paging, so the cap also sees rows that OFFSET would drop.
  apply_row_overflow(rows, counted, limits, context.row_overflow);
  rows.resize(rows.size() + counted);
  apply_offset_limit_rows(rows, statement.offset, statement.limit);
  return rows;
}

// The template body is visible only here, so a new element type needs its instantiation here and
// its extern declaration in the header.
template std::optional<std::vector<QueryRow>> execute_find_cells_query(const QueryStatement&, const MemTable<float>&,
                                                                       const QueryContext&);
template std::optional<std::vector<QueryRow>> execute_find_cells_query(const QueryStatement&, const MemTable<F16>&,
                                                                       const QueryContext&);
template std::optional<std::vector<QueryRow>> execute_find_cells_query(const QueryStatement&,
                                                                       const MemTable<uint64_t>&,
                                                                       const QueryContext&);

}  // namespace zorvanedb::zql
