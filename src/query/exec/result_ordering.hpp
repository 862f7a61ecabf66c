// ORDER BY keys that name RETURN items, on both roads.
//
// A key names an item when it is a bare variable equal to the item's alias
// and no WITH alias of that name exists; over grouped rows a key also names
// an item whose value it repeats (the same variable, property or scalar
// expression as the item, i.e. the item's own text without the ambiguity
// of "literal"). Such a key sorts by the item's value; every other key is
// evaluated as the road evaluates keys.
//
// - Statement road (order_statement_rows): rows after grouping/DISTINCT; a
//   named item's value is statement_item_cell on the row; other keys
//   eval_expr_on_query_row, on grouped rows over the group's first input
//   row (`group_first_rows`, as project_statement_rows gives them). Ties
//   keep their order.
// - Edge road (edge_projection.hpp): a named item's expression replaces the
//   key before the node-pair rows are sorted.
// - Pipeline road, plain rows (order_candidate_rows): a named item's
//   expression replaces the key (a variable naming the final NodeSet is the
//   node id, one naming a WITH alias that alias's expression, a property or
//   scalar itself), then sort_candidate_rows (ties by node id).
// - Pipeline road, grouped rows (order_grouped_rows): a named item reads the
//   group row's cell of that item's column; other keys are evaluated on the
//   group's first pipeline row (Null for the group of no rows).
//
// A cell's sort value: a node binding its id, Int, Float, Str, Bool and
// IdList themselves, every other cell Null.
//
// Threading: the caller's thread, under the store read lock.
#pragma once

#include "query/eval/alias_resolution.hpp"
#include "query/eval/candidate_row.hpp"
#include "query/eval/memory_budget.hpp"
#include "query/eval/result_value.hpp"
#include "query/parse/statement.hpp"
#include "storage/memtable/memtable.hpp"

#include <optional>
#include <vector>

namespace zorvanedb::zql {

// The item `key` names (see above), or null.
const ReturnItem* ordered_item(const OrderKey& key, const ReturnClause& clause, const AliasMap& with_aliases,
                               bool grouped);

// The expression an item stands for as a sort key: its variable, property
// or scalar expression; Null for an aggregate.
Expression item_key_expression(const ReturnItem& item);

EvalValue result_cell_sort_value(const ResultValue& cell);

void order_statement_rows(std::vector<QueryRow>& rows, const QueryStatement& statement, const MemTableBase& store,
                          QueryMemoryBudget& budget, const std::vector<QueryRow>* group_first_rows = nullptr);

void order_candidate_rows(std::vector<CandidateRow>& rows, const QueryStatement& statement,
                          const AliasMap& aliases, const MemTableBase& store, QueryMemoryBudget& budget);

// `first_rows[i]`: the first pipeline row of group row i, or null.
void order_grouped_rows(std::vector<QueryRow>& group_rows, std::vector<const CandidateRow*> first_rows,
                        const QueryStatement& statement, const AliasMap& aliases, const MemTableBase& store,
                        QueryMemoryBudget& budget);

}  // namespace zorvanedb::zql
