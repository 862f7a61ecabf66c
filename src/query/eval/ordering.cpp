#include "query/eval/ordering.hpp"

#include "query/eval/eval_expr.hpp"

#include <algorithm>
#include <numeric>

namespace zorvanedb::zql {

namespace {

// A Bool or IdList key sorts only by its block; keep nothing else of it.
EvalValue sort_key_of(EvalValue v) {
  if (v.kind() == EvalValue::Kind::IdList) return EvalValue::boolean(false);
  if (v.kind() == EvalValue::Kind::Bool) return EvalValue::boolean(false);
  return v;
}

uint64_t key_charge(const EvalValue& v) {
  return v.kind() == EvalValue::Kind::Str ? v.as_str().size() : kChargePerValue;
}

// Compares the keys of rows i and j (row-major key table).
int compare_keys(const std::vector<EvalValue>& table, const std::vector<OrderKey>& keys, size_t i, size_t j) {
  const size_t n = keys.size();
  for (size_t k = 0; k < n; ++k) {
    const int c = sort_compare(table[i * n + k], table[j * n + k]);
    if (c != 0) return keys[k].descending ? -c : c;
  }
  return 0;
}

// Evaluates every key of every row once, charging the budget, and returns
// the sorted order of the row indexes.
template <class Row, class Eval, class Tie>
std::vector<size_t> sorted_order(const std::vector<Row>& rows, const std::vector<OrderKey>& keys, BudgetScope& scope,
                                 Eval eval, Tie tie_less) {
  std::vector<EvalValue> table;
  table.reserve(rows.size() * keys.size());
  for (const Row& row : rows) {
    for (size_t k = 0; k < keys.size(); ++k) {
      EvalValue v = sort_key_of(eval(k, row));
      scope.charge(key_charge(v));
      table.push_back(std::move(v));
    }
  }
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    const int c = compare_keys(table, keys, i, j);
    return c != 0 ? c < 0 : tie_less(rows[i], rows[j]);
  });
  return order;
}

template <class Row>
void apply_order(std::vector<Row>& rows, const std::vector<size_t>& order) {
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

std::vector<Expression> resolved_keys(const std::vector<OrderKey>& keys, const AliasMap& aliases) {
  std::vector<Expression> out;
  out.reserve(keys.size());
  for (const OrderKey& k : keys) out.push_back(resolve_expr_aliases(k.expr, aliases));
  return out;
}

}  // namespace

void sort_result_rows(std::vector<QueryRow>& rows, const std::vector<OrderKey>& keys, QueryMemoryBudget& budget) {
  if (rows.size() < 2 || keys.empty()) return;
  BudgetScope scope(budget);
  const std::vector<size_t> order = sorted_order(
      rows, keys, scope, [&](size_t k, const QueryRow& row) { return eval_expr_on_query_row(keys[k].expr, row); },
      [](const QueryRow&, const QueryRow&) { return false; });
  apply_order(rows, order);
}

void sort_candidate_rows(std::vector<CandidateRow>& rows, const std::vector<OrderKey>& keys, const AliasMap& aliases,
                         const MemTableBase& store, QueryMemoryBudget& budget) {
  if (rows.size() < 2 || keys.empty()) return;
  const std::vector<Expression> exprs = resolved_keys(keys, aliases);
  BudgetScope scope(budget);
  const std::vector<size_t> order = sorted_order(
      rows, keys, scope, [&](size_t k, const CandidateRow& row) { return eval_expr_on_row(exprs[k], row, store); },
      [](const CandidateRow& a, const CandidateRow& b) { return a.node_id < b.node_id; });
  apply_order(rows, order);
}

bool query_row_order_less(const std::vector<OrderKey>& keys, const QueryRow& a, const QueryRow& b) {
  for (const OrderKey& key : keys) {
    const int c = sort_compare(eval_expr_on_query_row(key.expr, a), eval_expr_on_query_row(key.expr, b));
    if (c != 0) return key.descending ? c > 0 : c < 0;
  }
  return false;
}

bool candidate_row_order_less(const std::vector<OrderKey>& keys, const AliasMap& aliases, const MemTableBase& store,
                              const CandidateRow& a, const CandidateRow& b) {
  for (const OrderKey& key : keys) {
    const Expression e = resolve_expr_aliases(key.expr, aliases);
    const int c = sort_compare(eval_expr_on_row(e, a, store), eval_expr_on_row(e, b, store));
    if (c != 0) return key.descending ? c > 0 : c < 0;
  }
  return a.node_id < b.node_id;
}

}  // namespace zorvanedb::zql
