/*
 * Sorts rows by the ORDER BY keys after deciding, key by key, whether a key names a RETURN item.
 * Statement rows and group rows are sorted indirectly: small index rows go through the sort, a
 * callback reads each key's value from the real row, and the real rows are then moved into the
 * order found. Candidate rows are sorted directly, with the expression of a named item put in
 * place of the key. The caller's memory budget is passed on to the sort in each case.
 */
#include "query/exec/result_ordering.hpp"

#include "query/eval/eval_expr.hpp"
#include "query/eval/ordering.hpp"
#include "query/eval/render.hpp"
#include "query/exec/result_projection.hpp"

#include <numeric>
#include <variant>

namespace zorvanedb::zql {

namespace {

using E = Expression;

bool is_aggregate_item(const ReturnItem& item) { return std::holds_alternative<ReturnExpr::Aggregate>(item.expr.node); }

// Compares structure, not text: the key n.city matches the item n.city but not m.city. An
// aggregate never matches here, so a key can name one only through its alias.
bool repeats_item(const Expression& key, const ReturnItem& item) {
  if (const auto* v = std::get_if<ReturnExpr::Variable>(&item.expr.node)) {
    const auto* k = std::get_if<E::Variable>(&key.node);
    return k != nullptr && k->name == v->name;
  }
  if (const auto* p = std::get_if<ReturnExpr::Property>(&item.expr.node)) {
    const auto* k = std::get_if<E::Property>(&key.node);
    return k != nullptr && k->var == p->var && k->field == p->field;
  }
  if (const auto* s = std::get_if<ReturnExpr::Scalar>(&item.expr.node)) return key == s->expr;
  return false;
}

bool any_aggregate(const ReturnClause& clause) {
  const auto* items = std::get_if<ReturnClause::Items>(&clause.node);
  return items != nullptr && std::any_of(items->items.begin(), items->items.end(), is_aggregate_item);
}

// Sorting goes through rows that hold only their index, so that a key can
// read data kept beside each row (its group's first row).
std::vector<QueryRow> index_rows(size_t n) {
  std::vector<QueryRow> tagged(n);
  for (size_t i = 0; i < n; ++i) tagged[i].insert("", ResultValue::integer(static_cast<int64_t>(i)));
  return tagged;
}

// Valid only for rows made by index_rows, since the lookup is dereferenced without a test.
size_t index_of(const QueryRow& tagged) { return static_cast<size_t>(tagged.find("")->as_int()); }

// `tagged` must hold each index exactly once, because the rows are moved from. With rows A, B, C
// and indexes 2, 0, 1 the result is C, A, B.
void reorder(std::vector<QueryRow>& rows, const std::vector<QueryRow>& tagged) {
  std::vector<QueryRow> sorted;
  sorted.reserve(rows.size());
  for (const QueryRow& t : tagged) sorted.push_back(std::move(rows[index_of(t)]));
  rows = std::move(sorted);
}

}  // namespace

Expression item_key_expression(const ReturnItem& item) {
  return std::visit(
      [](const auto& e) -> Expression {
        using N = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<N, ReturnExpr::Variable>) {
          return Expression::Variable{e.name};
        } else if constexpr (std::is_same_v<N, ReturnExpr::Property>) {
          return Expression::Property{e.var, e.field};
        } else if constexpr (std::is_same_v<N, ReturnExpr::Scalar>) {
          return e.expr;
        } else {
          // An aggregate has no value on a single row, so a constant Null stands for it.
          return Expression::Literal{ParamValue::null()};
        }
      },
      item.expr.node);
}

// Aliases of all items are tried before repeated values, and the first match in item order wins.
// With the item n.age AS x, the key x gives that item, unless a WITH alias x exists; the key then
// keeps its own meaning. The pointer refers into `clause` and lives no longer than it does.
const ReturnItem* ordered_item(const OrderKey& key, const ReturnClause& clause, const AliasMap& with_aliases,
                               bool grouped) {
  const auto* items = std::get_if<ReturnClause::Items>(&clause.node);
  if (items == nullptr) return nullptr;
  if (const auto* v = std::get_if<E::Variable>(&key.expr.node); v != nullptr && !with_aliases.contains(v->name)) {
    for (const ReturnItem& item : items->items) {
      if (item.alias && *item.alias == v->name) return &item;
    }
  }
  // This matters for grouped rows only, where the group row already holds the item's value. On
  // plain rows, evaluating the key itself gives the same value as the item it repeats.
  if (grouped) {
    for (const ReturnItem& item : items->items) {
      if (repeats_item(key.expr, item)) return &item;
    }
  }
  return nullptr;
}

EvalValue result_cell_sort_value(const ResultValue& cell) {
  switch (cell.kind()) {
    // Ids go in as unsigned, so an id of 2^63 or more does not turn negative and sort first.
    case ResultValue::Kind::NodeBinding: return EvalValue::unsigned_integer(cell.as_node().id);
    case ResultValue::Kind::Int: return EvalValue::integer(cell.as_int());
    case ResultValue::Kind::Float: return EvalValue::real(cell.as_float());
    case ResultValue::Kind::Str: return EvalValue::text(cell.as_str());
    case ResultValue::Kind::Bool: return EvalValue::boolean(cell.as_bool());
    case ResultValue::Kind::IdList: return EvalValue::ids(cell.as_ids());
    default: return EvalValue::null();
  }
}

void order_statement_rows(std::vector<QueryRow>& rows, const QueryStatement& statement, const MemTableBase& store,
                          QueryMemoryBudget& budget, const std::vector<QueryRow>* group_first_rows) {
  const std::vector<OrderKey>& keys = statement.order_by;
  if (rows.size() < 2 || keys.empty()) return;
  // The empty map means no name is held back as a WITH alias, so a bare variable is always
  // compared with the item aliases.
  const AliasMap no_aliases;
  const bool grouped = any_aggregate(statement.return_clause);
  const bool find = is_find_entry(statement);
  // First rows are used only when there is exactly one for each group row; otherwise the keys are
  // evaluated on the group rows themselves.
  const bool by_first_row = grouped && group_first_rows != nullptr && group_first_rows->size() == rows.size();
  std::vector<const ReturnItem*> named;
  named.reserve(keys.size());
  // Each key is matched to its item once, before the sort, and not again for every value read.
  for (const OrderKey& key : keys) named.push_back(ordered_item(key, statement.return_clause, no_aliases, grouped));
  std::vector<QueryRow> tagged = index_rows(rows.size());
  sort_result_rows_by(tagged, keys, budget, [&](size_t k, const QueryRow& t) {
    const size_t i = index_of(t);
    // The callback reads `rows` by original index, so `rows` must stay untouched until reorder
    // runs.
    if (named[k] != nullptr) return result_cell_sort_value(statement_item_cell(*named[k], rows[i], find, store));
    return query_row_key_value(keys[k].expr, by_first_row ? (*group_first_rows)[i] : rows[i]);
  });
  reorder(rows, tagged);
}

void order_candidate_rows(std::vector<CandidateRow>& rows, const QueryStatement& statement,
                          const AliasMap& aliases, const MemTableBase& store, QueryMemoryBudget& budget) {
  if (rows.size() < 2 || statement.order_by.empty()) return;
  // A copy, because the keys are rewritten below and the statement is const.
  std::vector<OrderKey> keys = statement.order_by;
  for (OrderKey& key : keys) {
    // For RETURN n.age * 2 AS d ORDER BY d, the key d becomes n.age * 2. Repeated items are not
    // looked for, as replacing a key by its equal would change nothing. WITH aliases inside the
    // new expression are left to the sort, which receives the alias map.
    if (const ReturnItem* item = ordered_item(key, statement.return_clause, aliases, false)) {
      key.expr = item_key_expression(*item);
    }
  }
  sort_candidate_rows(rows, keys, aliases, store, budget);
}

// `first_rows` needs one entry per group row, in the same order, as both are read with the same
// index.
void order_grouped_rows(std::vector<QueryRow>& group_rows, std::vector<const CandidateRow*> first_rows,
                        const QueryStatement& statement, const AliasMap& aliases, const MemTableBase& store,
                        QueryMemoryBudget& budget) {
  const std::vector<OrderKey>& keys = statement.order_by;
  if (group_rows.size() < 2 || keys.empty()) return;
  std::vector<const ReturnItem*> named;
  std::vector<std::string> columns;
  std::vector<Expression> resolved;
  // The three vectors run parallel to the keys. A key that names an item uses its column and gets
  // a Null literal in `resolved` that is not read; any other key uses its expression and gets an
  // empty column name.
  for (const OrderKey& key : keys) {
    const ReturnItem* item = ordered_item(key, statement.return_clause, aliases, true);
    named.push_back(item);
    columns.push_back(item ? (item->alias ? *item->alias : projection_item_display(*item)) : std::string());
    // Aliases are replaced here because eval_expr_on_row below gets no alias map.
    resolved.push_back(item ? Expression(E::Literal{ParamValue::null()}) : resolve_expr_aliases(key.expr, aliases));
  }
  std::vector<QueryRow> tagged = index_rows(group_rows.size());
  sort_result_rows_by(tagged, keys, budget, [&](size_t k, const QueryRow& t) {
    const size_t i = index_of(t);
    if (named[k] != nullptr) {
      // The column name must be the one under which the group row stores the item; a cell not
      // found sorts as Null.
      const ResultValue* cell = group_rows[i].find(columns[k]);
      return cell ? result_cell_sort_value(*cell) : EvalValue::null();
    }
    return first_rows[i] ? eval_expr_on_row(resolved[k], *first_rows[i], store) : EvalValue::null();
  });
  reorder(group_rows, tagged);
}

}  // namespace zorvanedb::zql
