/*
 * Binds a prepared statement in two phases: the parameter names are checked against the map first,
 * then the values are put into a copy of the statement. The copy is worked through in a fixed
 * order: search vector, pipeline steps, WHERE, ORDER BY, RETURN. Two recursive helpers rebuild
 * expressions and predicates, the predicate one calling the expression one for both sides of a
 * comparison. An unusable value throws at once, so the order of the walk decides which parameter
 * the message names.
 */
#include "query/parse/reference_bind.hpp"

#include "common/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace zorvanedb::zql::testing {

namespace {

[[noreturn]] void fail_binding(std::string message) { throw DatabaseError(err::QueryExecution{std::move(message)}); }

// A tree of its own (no Box shared with `expression`) with every Parameter
// replaced by a Literal, the leaves visited left to right.
Expression bound_expression(const Expression& expression, const ParameterMap& values) {
  if (const auto* parameter = std::get_if<Expression::Parameter>(&expression.node)) {
    // The lookup relies on reference_bind having checked that each name of the statement is in the
    // map.
    const ParamValue& value = values.at(parameter->name);
    // The finite check applies to floats alone. Integers, booleans, strings and null become
    // literals as they are.
    if (const double* f = std::get_if<double>(&value.value); f != nullptr && !std::isfinite(*f)) {
      fail_binding(fmt::format("Prepared ZQL 参数 ${0} 必须是有限浮点数 (Prepared ZQL parameter ${0} must be finite)",
                               parameter->name));
    }
    return Expression(Expression::Literal{value});
  }
  if (const auto* binary = std::get_if<Expression::Binary>(&expression.node)) {
    // The left side is finished before the right. With $a and $b both infinite, `$a * $b`
    // therefore fails with the message for $a.
    Expression left = bound_expression(*binary->left, values);
    Expression right = bound_expression(*binary->right, values);
    return Expression(Expression::Binary{std::move(left), binary->op, std::move(right)});
  }
  if (const auto* coalesce = std::get_if<Expression::Coalesce>(&expression.node)) {
    std::vector<Expression> exprs;
    for (const Expression& inner : coalesce->exprs) exprs.push_back(bound_expression(inner, values));
    return Expression(Expression::Coalesce{std::move(exprs)});
  }
  if (const auto* is_null = std::get_if<Expression::IsNull>(&expression.node)) {
    return Expression(Expression::IsNull{bound_expression(*is_null->expr, values), is_null->negated});
  }
  return expression;  // a leaf: it holds no Box
}

// The same for a predicate; document filters are copied too.
Predicate bound_predicate(const Predicate& predicate, const ParameterMap& values) {
  if (const auto* compare = std::get_if<Predicate::Compare>(&predicate.node)) {
    Expression left = bound_expression(compare->left, values);
    Expression right = bound_expression(compare->right, values);
    return Predicate(Predicate::Compare{std::move(left), compare->op, std::move(right)});
  }
  if (const auto* doc = std::get_if<Predicate::DocFilter>(&predicate.node)) {
    // No values are passed down here, since a document filter is copied as it stands. Constructing
    // a new PayloadFilter gives the new predicate a filter of its own.
    return Predicate(Predicate::DocFilter{doc->var, PayloadFilter(*doc->filter)});
  }
  if (const auto* both = std::get_if<Predicate::And>(&predicate.node)) {
    Predicate left = bound_predicate(*both->left, values);
    Predicate right = bound_predicate(*both->right, values);
    return Predicate(Predicate::And{std::move(left), std::move(right)});
  }
  if (const auto* either = std::get_if<Predicate::Or>(&predicate.node)) {
    Predicate left = bound_predicate(*either->left, values);
    Predicate right = bound_predicate(*either->right, values);
    return Predicate(Predicate::Or{std::move(left), std::move(right)});
  }
  // Not is the one kind left after the tests above. A new kind of predicate needs its own branch
  // before this line, or std::get throws std::bad_variant_access.
  return Predicate(Predicate::Not{bound_predicate(*std::get<Predicate::Not>(predicate.node).inner, values)});
}

// Follows the arguments of nested aggregates down to the first node that is not an aggregate: for
// `sum(n.price * $a)` that is the node of the product. The pointer leads into expr itself, so the
// caller can change the tree in place.
ReturnExpr* return_scalar_owner(ReturnExpr& expr) {
  ReturnExpr* e = &expr;
  while (auto* aggregate = std::get_if<ReturnExpr::Aggregate>(&e->node)) e = &*aggregate->arg;
  return e;
}

}  // namespace

QueryStatement reference_bind(const PreparedZql& prepared, const ParameterMap& values) {
  const std::vector<std::string>& names = prepared.parameter_names();
  // Missing names are looked for before unexpected ones, so a map with both faults reports the
  // missing name. The first one absent in the order of parameter_names is the one named.
  for (const std::string& name : names) {
    if (!values.contains(name)) {
      fail_binding(fmt::format("Prepared ZQL 缺少参数 ${0} (Prepared ZQL is missing parameter ${0})", name));
    }
  }
  std::vector<std::string> extras;
  for (const auto& [key, value] : values) {
    // binary_search needs parameter_names to be sorted.
    if (!std::binary_search(names.begin(), names.end(), key)) extras.push_back(key);
  }
  if (!extras.empty()) {
    // Taking the smallest name makes the message independent of the map's iteration order: extras
    // z and y give $y.
    fail_binding(fmt::format("Prepared ZQL 收到额外参数 ${0} (Prepared ZQL received unexpected parameter ${0})",
                             *std::min_element(extras.begin(), extras.end())));
  }
  QueryStatement bound = prepared.statement();
  if (auto* search = std::get_if<QueryEntry::Search>(&bound.entry.node)) {
    for (const VectorParam& param : search->params) {
      const ParamValue& value = values.at(param.name);
      double number = 0;
      // A vector element must be a number: integer 7 becomes 7.0 and a finite float is taken
      // unchanged. Booleans, strings, null, infinities and NaN end in the failure below.
      if (const int64_t* i = std::get_if<int64_t>(&value.value)) {
        number = static_cast<double>(*i);
      } else if (const double* f = std::get_if<double>(&value.value); f != nullptr && std::isfinite(*f)) {
        number = *f;
      } else {
        fail_binding(fmt::format(
            "SEARCH VECTOR 参数 ${0} 必须是有限数值 (SEARCH VECTOR parameter ${0} must be a finite number)",
            param.name));
      }
      // param.index is the element this parameter fills, so constants such as the 0.5 in `[$a,
      // 0.5, $b]` keep their values.
      search->vector[param.index] = number;
    }
    // The entries are used up once their numbers are in the vector, and the bound statement must
    // not list them as still open.
    search->params.clear();
  }
  // Steps that are neither WITH nor WHERE stay as copied.
  for (PipelineStep& step : bound.steps) {
    if (auto* with = std::get_if<PipelineStep::With>(&step.node)) {
      for (WithItem& item : with->items) item.expr = bound_expression(item.expr, values);
    } else if (auto* where = std::get_if<PipelineStep::Where>(&step.node)) {
      where->predicate = bound_predicate(where->predicate, values);
    }
  }
  if (bound.where) bound.where = bound_predicate(*bound.where, values);
  // ORDER BY comes after WHERE. With $a = -inf in the condition and $b = NaN in the sort key, the
  // message names $a.
  for (OrderKey& key : bound.order_by) key.expr = bound_expression(key.expr, values);
  if (auto* items = std::get_if<ReturnClause::Items>(&bound.return_clause.node)) {
    for (ReturnItem& item : items->items) {
      // The innermost node need not be a Scalar. Other kinds hold no expression to bind here and
      // are left alone.
      if (auto* scalar = std::get_if<ReturnExpr::Scalar>(&return_scalar_owner(item.expr)->node)) {
        scalar->expr = bound_expression(scalar->expr, values);
      }
    }
  }
  return bound;
}

}  // namespace zorvanedb::zql::testing
