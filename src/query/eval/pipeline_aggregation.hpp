// RETURN with aggregates over the final rows of a composable statement: one
// QueryRow per group, groups in ascending byte order of their keys (the
// statement's ORDER BY does not apply; OFFSET and LIMIT do, afterwards).
//
// - Grouping items: the items that are not aggregates, in RETURN order. A
//   row's group key is the compact JSON texts of their values on the row
//   (projection_item_json) joined by the byte 0x1F (JSON escapes that byte
//   inside strings, so different value combinations never share a key); no
//   grouping items give the empty key. Every row's key is computed before
//   any aggregate is evaluated; each group keeps its rows in input order.
// - No rows: one group with no rows when there are no grouping items (so
//   count(*) gives 0), else no groups.
// - A result row: per item in order, under its alias or else its
//   projection_item_display; a later item of the same name replaces the
//   earlier cell. A grouping item is its cell on the group's first row.
// - An aggregate item F(A) with DISTINCT flag D: each row contributes true
//   when A is the variable "*", else projection_item_json(A); nulls are
//   dropped; with D only the first value of each compact JSON text is kept
//   (1 and 1.0 differ). Count gives Int of the values; Collect a JsonArray
//   of them in order; Sum, Avg, Min and Max fold the numeric values (as f64,
//   from -0.0 / +inf / -inf) into a Float, and give Null without any.
//
// Errors (QueryExecution, the first ends the call): those of the item
// evaluation ("未知管线别名 {}", "管线节点 {} 不存在"), a nested aggregate
// "不允许嵌套聚合 (Nested aggregation is not supported)" as soon as its group
// has a row, the budget error.
//
// Payload reads: every item that reads a property reads it on each row it
// evaluates, counted as one payload lookup (a hit, or a miss and the stored
// text's bytes), in the same order and with the same cache recency
// whichever way the values are found. When the cache does not hold every
// payload and every item is a property or an aggregate of "*" or a
// property, each row's members are found in its stored text (or cached
// value) once, at its first read; its later reads only look it up.
//
// Memory: group keys, accumulators, DISTINCT texts and collected values are
// charged to the statement's budget (memory_budget.hpp) for the call.
//
// Threading: on the statement's thread, under the store read lock.
#pragma once

#include "query/eval/memory_budget.hpp"
#include "query/eval/projection.hpp"
#include "query/eval/result_value.hpp"
#include "query/parse/projection.hpp"

#include <string>
#include <vector>

namespace zorvanedb::zql {

template <typename T>
std::vector<QueryRow> aggregate_rows(const std::vector<CandidateRow>& rows, const std::vector<ReturnItem>& items,
                                     const ItemContext<T>& ctx, QueryMemoryBudget& budget);

// The compact JSON texts of the grouping items' values on one row.
template <typename T>
std::vector<std::string> aggregate_group_values(const std::vector<const ReturnItem*>& grouping,
                                                const CandidateRow& row, const ItemContext<T>& ctx);

}  // namespace zorvanedb::zql
