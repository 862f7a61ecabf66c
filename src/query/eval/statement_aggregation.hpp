// The RETURN step of statement rows (rows whose cells are node bindings by
// variable; FIND rows bind their node under one name): aggregation,
// DISTINCT, or nothing.
//
// project_statement_rows, by the RETURN clause:
// - not an item list, or no aggregate item and no DISTINCT item: the rows
//   unchanged;
// - an aggregate item (at the top level of an item): group_statement_rows.
//   On a FIND statement, first, a bare-variable item other than "*" and "_"
//   is QueryExecution "FIND 聚合中的裸标识符 `{}` 不是属性；请写 `_.{}`
//   (Bare identifier `{}` is not a FIND property; use `_.{}`)" (the first
//   such item; only the items' top level is examined);
// - else DISTINCT: the key of a row is "{projection_item_display}={value}"
//   per DISTINCT item joined by "|", the value as compact JSON: a variable
//   its node id (FIND: the payload member of the variable's name when there
//   is one, else the id), a property its member (the node id for "id"), a
//   scalar its value on the row (eval_expr_on_statement_row), null when
//   unbound or missing. The first row of each key is kept, in order.
//
// group_statement_rows:
// - Group key: per grouping item (the non-aggregate items) a piece, joined
//   by "|": a bound variable "{name}:{id}"; a property whose variable is
//   bound "{var}.{field}={json}" (the node id for "id", else the member,
//   null when missing); a scalar "{expr_display}={json of its value}".
//   Unbound variables give no piece. Groups come out in ascending byte order
//   of their keys and keep their rows in input order.
// - An output row: for each grouping item its variable (a scalar's first
//   variable), when bound in the group's first row, with a copy of that
//   cell; then per aggregate item, under its alias or else its
//   return_item_display, a synthetic node view (id 0) whose payload is
//   {column: value}; a later cell of the same name replaces the earlier.
// - Argument values, per row: "*" gives true (counted only by Count); a
//   variable bound in the row its node id (as a number 1.0); a property
//   whose variable is bound its member or the node id for "id" (null when
//   missing); a scalar its value (eval_expr_on_statement_row; FIND: on the
//   "_" node). Rows where the variable is unbound contribute nothing.
//   Count counts "*" rows, bound variables and non-null values; Sum, Avg,
//   Min and Max fold the numbers (a variable counting 1.0); Collect gathers
//   the values (nulls included). With the item's DISTINCT flag, nulls are
//   dropped and only the first value of each compact JSON text counts.
// - Results: Count an unsigned integer; Sum the float from -0.0 (so -0.0
//   without numbers), null when not finite; Avg null without numbers; Min
//   and Max null without numbers; Collect an array.
// - No rows: one row of aggregates over nothing when every item is an
//   aggregate, else none.
//
// Memory: group keys, DISTINCT keys, accumulators, DISTINCT texts and
// collected values are charged to the statement's budget for the call.
//
// Threading: on the statement's thread; rows are the statement's own.
#pragma once

#include "query/eval/memory_budget.hpp"
#include "query/eval/result_value.hpp"
#include "query/parse/projection.hpp"

#include <optional>
#include <vector>

namespace zorvanedb::zql {

// With `group_first_rows`, grouping also appends a copy of each group's
// first input row (an empty row for the group of no rows), in the order of
// the groups it returns; the other branches append nothing.
// `counted_rows`: as many empty rows, not made, follow `rows` (the rows of a
// count the entry did not make). Items that each count "*" alone count
// them; any other projection makes them first. Either way the result, the
// first rows and the budget's charges are those of the rows made.
std::vector<QueryRow> project_statement_rows(const ReturnClause& clause, std::vector<QueryRow> rows, bool find,
                                             QueryMemoryBudget& budget,
                                             std::vector<QueryRow>* group_first_rows = nullptr,
                                             uint64_t counted_rows = 0);

std::vector<QueryRow> group_statement_rows(std::vector<QueryRow> rows, const std::vector<ReturnItem>& items,
                                           bool find, QueryMemoryBudget& budget,
                                           std::vector<QueryRow>* group_first_rows = nullptr,
                                           uint64_t counted_rows = 0);

// The number a statement-road Sum, Avg, Min or Max reads from one row: 1.0
// for a variable bound in the row; for a property whose variable is bound,
// the node id for "id", else the member when it is a JSON number; for a
// scalar its value (eval_expr_on_statement_row) when that is a finite
// number; nothing otherwise.
std::optional<double> statement_numeric_argument(const ReturnExpr& arg, const QueryRow& row, bool find);

std::vector<QueryRow> distinct_statement_rows(std::vector<QueryRow> rows, const std::vector<ReturnItem>& items,
                                              bool find, QueryMemoryBudget& budget);

}  // namespace zorvanedb::zql
