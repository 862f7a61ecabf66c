#include "query/parse/prepared_zql.hpp"

#include "common/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace zorvanedb::zql {

namespace {

[[noreturn]] void fail_binding(std::string message) { throw DatabaseError(err::QueryExecution{std::move(message)}); }

[[noreturn]] void fail_missing(const std::string& name) {
  fail_binding(fmt::format("Prepared ZQL 缺少参数 ${}", name));
}

// The expression a RETURN item may hold parameters in: a Scalar, or the
// first non-aggregate argument of an Aggregate when that is a Scalar.
template <class Item>
auto* return_scalar(Item& expr) {
  auto* e = &expr;
  while (auto* aggregate = std::get_if<ReturnExpr::Aggregate>(&e->node)) e = &*aggregate->arg;
  auto* scalar = std::get_if<ReturnExpr::Scalar>(&e->node);
  return scalar != nullptr ? &scalar->expr : nullptr;
}

// Visits the expressions and predicates of a statement that may hold
// parameters, in binding order: WITH items and WHERE steps, the WHERE, the
// ORDER BY keys, the RETURN expressions.
template <class Statement, class OnExpression, class OnPredicate>
void for_each_parameter_place(Statement& statement, OnExpression&& on_expression, OnPredicate&& on_predicate) {
  for (auto& step : statement.steps) {
    if (auto* with = std::get_if<PipelineStep::With>(&step.node)) {
      for (auto& item : with->items) on_expression(item.expr);
    } else if (auto* where = std::get_if<PipelineStep::Where>(&step.node)) {
      on_predicate(where->predicate);
    }
  }
  if (statement.where) on_predicate(*statement.where);
  for (auto& key : statement.order_by) on_expression(key.expr);
  if (auto* items = std::get_if<ReturnClause::Items>(&statement.return_clause.node)) {
    for (auto& item : items->items) {
      if (auto* expr = return_scalar(item.expr)) on_expression(*expr);
    }
  }
}

}  // namespace

void expression_parameters(const Expression& expression, ParameterNames& names) {
  std::visit(
      [&names](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Expression::Parameter>) {
          names.insert(e.name);
        } else if constexpr (std::is_same_v<T, Expression::Binary>) {
          expression_parameters(*e.left, names);
          expression_parameters(*e.right, names);
        } else if constexpr (std::is_same_v<T, Expression::Coalesce>) {
          for (const Expression& inner : e.exprs) expression_parameters(inner, names);
        } else if constexpr (std::is_same_v<T, Expression::IsNull>) {
          expression_parameters(*e.expr, names);
        }
      },
      expression.node);
}

void predicate_parameters(const Predicate& predicate, ParameterNames& names) {
  std::visit(
      [&names](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Predicate::Compare>) {
          expression_parameters(p.left, names);
          expression_parameters(p.right, names);
        } else if constexpr (std::is_same_v<T, Predicate::Not>) {
          predicate_parameters(*p.inner, names);
        } else if constexpr (std::is_same_v<T, Predicate::And> || std::is_same_v<T, Predicate::Or>) {
          predicate_parameters(*p.left, names);
          predicate_parameters(*p.right, names);
        }
      },
      predicate.node);
}

void bind_expression_parameters(Expression& expression, const ParameterMap& values) {
  if (auto* parameter = std::get_if<Expression::Parameter>(&expression.node)) {
    auto found = values.find(parameter->name);
    if (found == values.end()) fail_missing(parameter->name);
    const ParamValue& value = found->second;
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
          bind_expression_parameters(*e.left, values);
          bind_expression_parameters(*e.right, values);
        } else if constexpr (std::is_same_v<T, Expression::Coalesce>) {
          for (Expression& inner : e.exprs) bind_expression_parameters(inner, values);
        } else if constexpr (std::is_same_v<T, Expression::IsNull>) {
          bind_expression_parameters(*e.expr, values);
        }
      },
      expression.node);
}

void bind_predicate_parameters(Predicate& predicate, const ParameterMap& values) {
  std::visit(
      [&values](auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Predicate::Compare>) {
          bind_expression_parameters(p.left, values);
          bind_expression_parameters(p.right, values);
        } else if constexpr (std::is_same_v<T, Predicate::Not>) {
          bind_predicate_parameters(*p.inner, values);
        } else if constexpr (std::is_same_v<T, Predicate::And> || std::is_same_v<T, Predicate::Or>) {
          bind_predicate_parameters(*p.left, values);
          bind_predicate_parameters(*p.right, values);
        }
      },
      predicate.node);
}

PreparedZql::PreparedZql(QueryStatement statement) : statement_(std::move(statement)) {
  ParameterNames names;
  if (const auto* search = std::get_if<QueryEntry::Search>(&statement_.entry.node)) {
    for (const VectorParam& param : search->params) names.insert(param.name);
  }
  for_each_parameter_place(
      statement_, [&names](const Expression& e) { expression_parameters(e, names); },
      [&names](const Predicate& p) { predicate_parameters(p, names); });
  names_.assign(names.begin(), names.end());
}

QueryStatement PreparedZql::bind(const ParameterMap& values) const {
  for (const std::string& name : names_) {
    if (!values.contains(name)) {
      fail_binding(fmt::format("Prepared ZQL 缺少参数 ${0} (Prepared ZQL is missing parameter ${0})", name));
    }
  }
  // Every name has a value, so a larger map holds an extra key.
  if (values.size() > names_.size()) {
    for (const auto& [key, value] : values) {
      if (!std::binary_search(names_.begin(), names_.end(), key)) {
        fail_binding(
            fmt::format("Prepared ZQL 收到额外参数 ${0} (Prepared ZQL received unexpected parameter ${0})", key));
      }
    }
  }
  QueryStatement bound = statement_;
  if (auto* search = std::get_if<QueryEntry::Search>(&bound.entry.node)) {
    for (const VectorParam& param : search->params) {
      auto found = values.find(param.name);
      if (found == values.end()) fail_missing(param.name);
      const ParamValue& value = found->second;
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
  for_each_parameter_place(
      bound, [&values](Expression& e) { bind_expression_parameters(e, values); },
      [&values](Predicate& p) { bind_predicate_parameters(p, values); });
  return bound;
}

}  // namespace zorvanedb::zql
