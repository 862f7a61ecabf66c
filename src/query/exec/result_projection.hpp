// The statement road's last step: statement rows (node bindings by
// variable, aggregate values carried in synthetic node cells) projected
// through the RETURN clause into result rows; and the column pruning that
// ends statement execution.
//
// project_result_rows(statement, rows, store):
// - RETURN * and a variable list: the rows unchanged, in order.
// - An item list: one row per statement row, one cell per item under its
//   alias or return_item_display (a later item of the same name replaces
//   the earlier cell), by statement_item_cell.
//
// statement_item_cell(item, row, find, store):
// - variable v: FIND only, when v is bound and its payload is an object
//   with a member v, that member (json_to_result_value); else v's node (a
//   copy); Null when unbound;
// - property v.f: Null when v is unbound; "id" the node id (Int; the
//   nearest Float from 2^63 on); else the payload member f, else Null;
// - scalar e: FIND: e on the node bound to "_" (eval_expr_on_node), Null
//   without "_"; otherwise e on a binding of every node cell of the row
//   (names in ascending byte order, eval_expr_on_binding);
// - aggregate: the member named by the column name in the payload of the
//   cell of that name (where grouping put it), else Null.
// DISTINCT flags are not looked at (statement execution applied them).
// The projection cannot fail.
//
// drop_unlisted_columns(clause, rows): for a variable list, the cells of
// every other name go (the entry bound them only for RANK or ORDER BY);
// other clauses: nothing.
//
// prune_row_columns(clause, rows): for an item list, the node cells of the
// variables RETURN reads only through properties (return_items_variables)
// drop their edges (edge_count 0); id and payload stay. Other clauses:
// nothing.
//
// Threading: the caller's thread, under the store read lock.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/parse/statement.hpp"
#include "storage/memtable/memtable.hpp"

#include <vector>

namespace zorvanedb::zql {

bool is_find_entry(const QueryStatement& statement);

ResultValue statement_item_cell(const ReturnItem& item, const QueryRow& row, bool find, const MemTableBase& store);

std::vector<QueryRow> project_result_rows(const QueryStatement& statement, std::vector<QueryRow> rows,
                                          const MemTableBase& store);

void drop_unlisted_columns(const ReturnClause& clause, std::vector<QueryRow>& rows);

void prune_row_columns(const ReturnClause& clause, std::vector<QueryRow>& rows);

}  // namespace zorvanedb::zql
