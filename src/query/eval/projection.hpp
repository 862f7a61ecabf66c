// RETURN items on pipeline rows: one item's value on one CandidateRow, as a
// result cell (eval_projection_item) or as JSON (projection_item_json).
//
// Item context: the name of the pipeline's final NodeSet, the WITH alias map
// (whose expressions hold no alias references) and the store.
//
// By item kind:
// - a bare variable naming the NodeSet: the row's node as a node binding
//   (its payload through PayloadStore::get, then materialize_node_view);
//   no payload or no vector is QueryExecution "管线节点 {} 不存在" (the id);
// - a bare variable naming a WITH alias: the aliased expression on the row;
//   any other name is QueryExecution "未知管线别名 {}" (the name);
// - a scalar expression: rewritten through the WITH aliases
//   (resolve_expr_aliases, with its bounds), then evaluated on the row, so
//   WITH a, a.qty AS q RETURN q + 1 reads qty + 1;
// - a property: evaluated on the row's node (the variable is not checked);
// - an aggregate: QueryExecution "不允许嵌套聚合 (Nested aggregation is
//   not supported)" (aggregates reach here only nested in an aggregate).
// Evaluation values become cells one to one; JSON as result_value_to_json
// gives it (a node binding as its id).
//
// PreparedItem does the per-item work once (the alias lookup, the rewrite)
// for evaluation over many rows; the rewrite happens on the first
// evaluation, so an item never evaluated never fails. Results are those of
// eval_projection_item on every row.
//
// One instance per element type; they differ only in the store type.
// Threading: on the statement's thread, under the store read lock.
#pragma once

#include "common/json.hpp"
#include "query/eval/alias_resolution.hpp"
#include "query/eval/candidate_row.hpp"
#include "query/eval/result_value.hpp"
#include "query/parse/projection.hpp"
#include "storage/memtable/memtable.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zorvanedb::zql {

template <typename T>
struct ItemContext {
  std::string_view node_set_name;
  const AliasMap& aliases;
  const MemTable<T>& store;
};

inline constexpr const char* kNestedAggregateMessage = "不允许嵌套聚合 (Nested aggregation is not supported)";

template <typename T>
class PreparedItem {
 public:
  PreparedItem(const ReturnExpr& expr, const ItemContext<T>& ctx) : expr_(expr), ctx_(ctx) {}

  ResultValue eval(const CandidateRow& row) const;
  Json json(const CandidateRow& row) const;

 private:
  // The expression of a scalar (alias-resolved) or property item.
  const Expression& expression() const;

  const ReturnExpr& expr_;
  const ItemContext<T>& ctx_;
  mutable std::optional<Expression> resolved_;
};

template <typename T>
ResultValue eval_projection_item(const ReturnExpr& expr, const CandidateRow& row, const ItemContext<T>& ctx);
template <typename T>
Json projection_item_json(const ReturnExpr& expr, const CandidateRow& row, const ItemContext<T>& ctx);

}  // namespace zorvanedb::zql
