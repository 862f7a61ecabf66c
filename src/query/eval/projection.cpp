/*
 * Turns one RETURN item and one candidate row into a result cell or its JSON. PreparedItem::eval
 * branches on the item's kind: a node binding is built from the store, while alias, scalar and
 * property items go through eval_expr_on_row and are then converted to cells. The free functions
 * build a throwaway PreparedItem per call, so code walking many rows gains from holding one per
 * item.
 */
#include "query/eval/projection.hpp"

#include "common/error.hpp"
#include "query/eval/eval_expr.hpp"
#include "query/eval/node_view.hpp"

#include <fmt/format.h>

namespace zorvanedb::zql {

namespace {

[[noreturn]] void fail(std::string message) { throw DatabaseError(err::QueryExecution{std::move(message)}); }

}  // namespace

template <typename T>
const Expression& PreparedItem<T>::expression() const {
  // The first call fills the cache and later calls return the same object, so the reference is
  // valid only as long as this PreparedItem. A const method writes the cache without a lock, which
  // limits an instance to one thread at a time.
  if (!resolved_) {
    if (const auto* p = std::get_if<ReturnExpr::Property>(&expr_.node)) {
      resolved_ = Expression::Property{p->var, p->field};
    } else {
      resolved_ = resolve_expr_aliases(std::get<ReturnExpr::Scalar>(expr_.node).expr, ctx_.aliases);
    }
  }
  return *resolved_;
}

template <typename T>
ResultValue PreparedItem<T>::eval(const CandidateRow& row) const {
  if (const auto* v = std::get_if<ReturnExpr::Variable>(&expr_.node)) {
    // The node set's name is tested before the aliases, so an alias of the same name is shadowed
    // by the node.
    if (v->name == ctx_.node_set_name) {
      PayloadRef payload = ctx_.store.payloads().get(row.node_id);
      if (!payload) fail(fmt::format("管线节点 {} 不存在", row.node_id));
      std::optional<NodeView> view = materialize_node_view(row.node_id, std::move(payload), ctx_.store);
      if (!view) fail(fmt::format("管线节点 {} 不存在", row.node_id));
      return ResultValue::node(std::move(*view));
    }
    auto it = ctx_.aliases.find(v->name);
    if (it == ctx_.aliases.end()) fail(fmt::format("未知管线别名 {}", v->name));
    return eval_value_to_result(eval_expr_on_row(it->second, row, ctx_.store));
  }
  if (std::holds_alternative<ReturnExpr::Scalar>(expr_.node) || std::holds_alternative<ReturnExpr::Property>(expr_.node)) {
    return eval_value_to_result(eval_expr_on_row(expression(), row, ctx_.store));
  }
  fail(kNestedAggregateMessage);
}

template <typename T>
Json PreparedItem<T>::json(const CandidateRow& row) const {
  return result_value_to_json(eval(row));
}

template <typename T>
ResultValue eval_projection_item(const ReturnExpr& expr, const CandidateRow& row, const ItemContext<T>& ctx) {
  return PreparedItem<T>(expr, ctx).eval(row);
}

template <typename T>
Json projection_item_json(const ReturnExpr& expr, const CandidateRow& row, const ItemContext<T>& ctx) {
  return PreparedItem<T>(expr, ctx).json(row);
}

#define ZQL_PROJECTION_INSTANCES(T)                                                                   \
  template class PreparedItem<T>;                                                                     \
  template ResultValue eval_projection_item(const ReturnExpr&, const CandidateRow&, const ItemContext<T>&); \
  template Json projection_item_json(const ReturnExpr&, const CandidateRow&, const ItemContext<T>&);
// The template bodies live in this source file, so using another element type elsewhere fails at
// link time until it gets a line here.
ZQL_PROJECTION_INSTANCES(float)
ZQL_PROJECTION_INSTANCES(F16)
ZQL_PROJECTION_INSTANCES(uint64_t)
#undef ZQL_PROJECTION_INSTANCES

}  // namespace zorvanedb::zql
