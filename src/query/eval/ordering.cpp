/*
 * Sorts query rows and candidate rows by ORDER BY keys, and offers matching row comparisons for
 * callers that order rows themselves. A sort evaluates the keys into a side table, charges them to
 * the budget, sorts row indexes and only then moves the rows. Because the rows stay untouched
 * until apply_order, a budget error during key evaluation leaves them in their old order. The
 * comparisons use the same sort_compare and directions but evaluate keys afresh on each call and
 * charge nothing.
 */
#include "query/eval/ordering.hpp"

#include "query/eval/eval_expr.hpp"
#include "query/eval/row_fetch.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace zorvanedb::zql {

namespace {

// A Bool or IdList key sorts only by its block; keep nothing else of it.
EvalValue sort_key_of(EvalValue v) {
  // Every IdList ties with every Bool, so a constant Bool sorts the same, and the list is freed
  // instead of being held until the sort ends.
  if (v.kind() == EvalValue::Kind::IdList) return EvalValue::boolean(false);
  if (v.kind() == EvalValue::Kind::Bool) return EvalValue::boolean(false);
  return v;
}

// Expects a key already reduced by sort_key_of, so an IdList is charged as one value whatever its
// length.
uint64_t key_charge(const EvalValue& v) {
  return v.kind() == EvalValue::Kind::Str ? v.as_str().size() : kChargePerValue;
}

// The first key of one row, kept beside the row's index so that the sort
// moves compact entries instead of chasing a key table; later keys (rarely
// consulted) stay in a row-major table.
struct SortEntry {
  EvalValue first;
  uint32_t row;
};

// Evaluates every key of every row once, charging the budget, and returns
// the sorted order of the row indexes.
template <class Row, class Eval, class Tie>
std::vector<uint32_t> sorted_order(const std::vector<Row>& rows, const std::vector<OrderKey>& keys, BudgetScope& scope,
                                   Eval eval, Tie tie_less) {
  // Needs at least one key, or the subtraction wraps; both callers return early when keys is
  // empty.
  const size_t rest = keys.size() - 1;
  std::vector<SortEntry> entries;
  entries.reserve(rows.size());
  std::vector<EvalValue> later;
  later.reserve(rows.size() * rest);
  for (size_t r = 0; r < rows.size(); ++r) {
    if constexpr (std::is_same_v<Row, QueryRow>) fetch_row_payloads_ahead(rows, r);
    for (size_t k = 0; k < keys.size(); ++k) {
      EvalValue v = sort_key_of(eval(k, rows[r]));
      // If this throws, the caller's BudgetScope gives back what earlier keys charged.
      scope.charge(key_charge(v));
      if (k == 0) {
        entries.push_back({std::move(v), static_cast<uint32_t>(r)});
      } else {
        later.push_back(std::move(v));
      }
    }
  }
  const bool first_desc = keys[0].descending;
  std::stable_sort(entries.begin(), entries.end(), [&](const SortEntry& a, const SortEntry& b) {
    int c = sort_compare(a.first, b.first);
    // Descending reverses the whole order, blocks included, so Null comes first and texts come
    // before numbers.
    if (c != 0) return first_desc ? c > 0 : c < 0;
    for (size_t k = 0; k < rest; ++k) {
      // Each row owns rest consecutive slots, addressed by its original index because entries move
      // during the sort. With three keys rest is 2, and the third key of row 4 is at 4 * 2 + 1 =
      // 9.
      c = sort_compare(later[a.row * rest + k], later[b.row * rest + k]);
      if (c != 0) return keys[k + 1].descending ? c > 0 : c < 0;
    }
    // Only reached when every key ties; if this is false both ways, the stable sort keeps the
    // incoming order.
    return tie_less(rows[a.row], rows[b.row]);
  });
  std::vector<uint32_t> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].row;
  return order;
}

template <class Row>
void apply_order(std::vector<Row>& rows, const std::vector<uint32_t>& order) {
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  // order holds each row index exactly once, so no row is moved from twice.
  for (uint32_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

std::vector<Expression> resolved_keys(const std::vector<OrderKey>& keys, const AliasMap& aliases) {
  std::vector<Expression> out;
  out.reserve(keys.size());
  for (const OrderKey& k : keys) out.push_back(resolve_expr_aliases(k.expr, aliases));
  return out;
}

}  // namespace

// Takes a short path for a property of a node binding and hands everything else, including the
// field id and an empty row, to eval_expr_on_query_row. Both paths must give the same value, since
// the choice between them depends on the row.
EvalValue query_row_key_value(const Expression& key, const QueryRow& row) {
  const auto* property = std::get_if<Expression::Property>(&key.node);
  if (property == nullptr || property->field == "id" || row.empty()) return eval_expr_on_query_row(key, row);
  // The cell eval_expr_on_query_row reads: the variable's, else "_".
  const ResultValue* cell = row.find(property->var);
  if (cell == nullptr) cell = row.find("_");
  if (cell == nullptr || cell->kind() != ResultValue::Kind::NodeBinding) return eval_expr_on_query_row(key, row);
  // NodeView::member is the member eval_expr_on_query_row reads of the
  // payload, without parsing a deferred view whole.
  const Json* member = cell->as_node().member(property->field);
  return member ? json_to_eval_value(*member) : EvalValue::null();
}

void sort_result_rows_by(std::vector<QueryRow>& rows, const std::vector<OrderKey>& keys, QueryMemoryBudget& budget,
                         const ResultRowKeyValue& key_value) {
  // With fewer than two rows no key is evaluated and nothing is charged.
  if (rows.size() < 2 || keys.empty()) return;
  BudgetScope scope(budget);
  const std::vector<uint32_t> order =
      sorted_order(rows, keys, scope, key_value, [](const QueryRow&, const QueryRow&) { return false; });
  apply_order(rows, order);
}

void sort_result_rows(std::vector<QueryRow>& rows, const std::vector<OrderKey>& keys, QueryMemoryBudget& budget) {
  sort_result_rows_by(rows, keys, budget,
                      [&](size_t k, const QueryRow& row) { return query_row_key_value(keys[k].expr, row); });
}

void sort_candidate_rows(std::vector<CandidateRow>& rows, const std::vector<OrderKey>& keys, const AliasMap& aliases,
                         const MemTableBase& store, QueryMemoryBudget& budget) {
  if (rows.size() < 2 || keys.empty()) return;
  // Aliases are resolved once here, not per row; exprs[k] stays paired with keys[k], which
  // supplies the direction.
  const std::vector<Expression> exprs = resolved_keys(keys, aliases);
  BudgetScope scope(budget);
  const std::vector<uint32_t> order = sorted_order(
      rows, keys, scope, [&](size_t k, const CandidateRow& row) { return eval_expr_on_row(exprs[k], row, store); },
      [](const CandidateRow& a, const CandidateRow& b) { return a.node_id < b.node_id; });
  apply_order(rows, order);
}

// Stops at the first key that differs, so later keys are evaluated only on a tie.
bool query_row_order_less(const std::vector<OrderKey>& keys, const QueryRow& a, const QueryRow& b) {
  for (const OrderKey& key : keys) {
    const int c = sort_compare(query_row_key_value(key.expr, a), query_row_key_value(key.expr, b));
    if (c != 0) return key.descending ? c > 0 : c < 0;
  }
  // Full ties are less in neither direction, which a strict order requires; the caller decides
  // what happens to them.
  return false;
}

bool candidate_row_order_less(const std::vector<OrderKey>& keys, const AliasMap& aliases, const MemTableBase& store,
                              const CandidateRow& a, const CandidateRow& b) {
  for (const OrderKey& key : keys) {
    const Expression e = resolve_expr_aliases(key.expr, aliases);
    const int c = sort_compare(eval_expr_on_row(e, a, store), eval_expr_on_row(e, b, store));
    if (c != 0) return key.descending ? c > 0 : c < 0;
  }
  // The same tie-break as sort_candidate_rows, so both agree on the order of rows with equal keys.
  return a.node_id < b.node_id;
}

}  // namespace zorvanedb::zql
