#include "query/parse/reference_bind.hpp"

#include "common/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace zorvanedb::zql::testing {

namespace {

[[noreturn]] void fail_binding(std::string message) { throw DatabaseError(err::QueryExecution{std::move(message)}); }

void bind_expression(Expression& expression, const ParameterMap& values) {
  if (auto* parameter = std::get_if<Expression::Parameter>(&expression.node)) {
    const ParamValue& value = values.at(parameter->name);
    if (const double* f = std::get_if<double>(&value.value); f != nullptr && !std::isfinite(*f)) {
      fail_binding(fmt::format("Prepared ZQL 参数 ${0} 必须是有限浮点数 (Prepared ZQL parameter ${0} must be finite)",
                               parameter->name));
    }
    expression.node = Expression::Literal{value};
    return;
  }
  std::visit(
      [&values](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Expression::Binary>) {
          bind_expression(*e.left, values);
          bind_expression(*e.right, values);
        } else if constexpr (std::is_same_v<T, Expression::Coalesce>) {
          for (Expression& inner : e.exprs) bind_expression(inner, values);
        } else if constexpr (std::is_same_v<T, Expression::IsNull>) {
          bind_expression(*e.expr, values);
        }
      },
      expression.node);
}

void bind_predicate(Predicate& predicate, const ParameterMap& values) {
  std::visit(
      [&values](auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Predicate::Compare>) {
          bind_expression(p.left, values);
          bind_expression(p.right, values);
        } else if constexpr (std::is_same_v<T, Predicate::Not>) {
          bind_predicate(*p.inner, values);
        } else if constexpr (std::is_same_v<T, Predicate::And> || std::is_same_v<T, Predicate::Or>) {
          bind_predicate(*p.left, values);
          bind_predicate(*p.right, values);
        }
      },
      predicate.node);
}

ReturnExpr* return_scalar_owner(ReturnExpr& expr) {
  ReturnExpr* e = &expr;
  while (auto* aggregate = std::get_if<ReturnExpr::Aggregate>(&e->node)) e = &*aggregate->arg;
  return e;
}

}  // namespace

QueryStatement reference_bind(const PreparedZql& prepared, const ParameterMap& values) {
  const std::vector<std::string>& names = prepared.parameter_names();
  for (const std::string& name : names) {
    if (!values.contains(name)) {
      fail_binding(fmt::format("Prepared ZQL 缺少参数 ${0} (Prepared ZQL is missing parameter ${0})", name));
    }
  }
  for (const auto& [key, value] : values) {
    if (!std::binary_search(names.begin(), names.end(), key)) {
      fail_binding(
          fmt::format("Prepared ZQL 收到额外参数 ${0} (Prepared ZQL received unexpected parameter ${0})", key));
    }
  }
  QueryStatement bound = prepared.statement();
  if (auto* search = std::get_if<QueryEntry::Search>(&bound.entry.node)) {
    for (const VectorParam& param : search->params) {
      const ParamValue& value = values.at(param.name);
      double number = 0;
      if (const int64_t* i = std::get_if<int64_t>(&value.value)) {
        number = static_cast<double>(*i);
      } else if (const double* f = std::get_if<double>(&value.value); f != nullptr && std::isfinite(*f)) {
        number = *f;
      } else {
        fail_binding(fmt::format(
            "SEARCH VECTOR 参数 ${0} 必须是有限数值 (SEARCH VECTOR parameter ${0} must be a finite number)",
            param.name));
      }
      search->vector[param.index] = number;
    }
    search->params.clear();
  }
  for (PipelineStep& step : bound.steps) {
    if (auto* with = std::get_if<PipelineStep::With>(&step.node)) {
      for (WithItem& item : with->items) bind_expression(item.expr, values);
    } else if (auto* where = std::get_if<PipelineStep::Where>(&step.node)) {
      bind_predicate(where->predicate, values);
    }
  }
  if (bound.where) bind_predicate(*bound.where, values);
  for (OrderKey& key : bound.order_by) bind_expression(key.expr, values);
  if (auto* items = std::get_if<ReturnClause::Items>(&bound.return_clause.node)) {
    for (ReturnItem& item : items->items) {
      if (auto* scalar = std::get_if<ReturnExpr::Scalar>(&return_scalar_owner(item.expr)->node)) {
        bind_expression(scalar->expr, values);
      }
    }
  }
  return bound;
}

}  // namespace zorvanedb::zql::testing
