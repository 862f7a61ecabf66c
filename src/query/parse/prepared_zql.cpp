#include "query/parse/prepared_zql.hpp"

#include "common/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace zorvanedb::zql {

namespace {

[[noreturn]] void fail_binding(std::string message) { throw DatabaseError(err::QueryExecution{std::move(message)}); }

bool non_finite_float(const ParamValue& value) {
  const double* f = std::get_if<double>(&value.value);
  return f != nullptr && !std::isfinite(*f);
}

// The expression a RETURN item may hold parameters in: a Scalar, or the
// first non-aggregate argument of an Aggregate when that is a Scalar.
const Expression* return_scalar(const ReturnExpr& expr) {
  const ReturnExpr* e = &expr;
  while (const auto* aggregate = std::get_if<ReturnExpr::Aggregate>(&e->node)) e = &*aggregate->arg;
  const auto* scalar = std::get_if<ReturnExpr::Scalar>(&e->node);
  return scalar != nullptr ? &scalar->expr : nullptr;
}

// The same expression, for changing it: an aggregate argument shared with
// another statement is copied first.
Expression& editable_return_scalar(ReturnExpr& expr) {
  ReturnExpr* e = &expr;
  while (auto* aggregate = std::get_if<ReturnExpr::Aggregate>(&e->node)) e = &aggregate->arg.edit();
  return std::get<ReturnExpr::Scalar>(e->node).expr;
}

// Visits the places of a statement that may hold parameters, in binding
// order: WITH items and WHERE steps, the WHERE, the ORDER BY keys, the
// RETURN expressions. A RETURN place goes to on_return with its item's
// expression (it has a scalar, see return_scalar).
template <class Statement, class OnExpression, class OnPredicate, class OnReturn>
void for_each_parameter_place(Statement& statement, OnExpression&& on_expression, OnPredicate&& on_predicate,
                              OnReturn&& on_return) {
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
      if (return_scalar(item.expr) != nullptr) on_return(item.expr);
    }
  }
}

// The same, RETURN places given to on_expression as their expressions.
template <class Statement, class OnExpression, class OnPredicate>
void for_each_parameter_place(Statement& statement, OnExpression&& on_expression, OnPredicate&& on_predicate) {
  for_each_parameter_place(statement, on_expression, on_predicate, [&on_expression](auto& item) {
    if constexpr (std::is_const_v<std::remove_reference_t<decltype(item)>>) {
      on_expression(*return_scalar(item));
    } else {
      on_expression(editable_return_scalar(item));
    }
  });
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

PreparedZql::PreparedZql(QueryStatement statement) : statement_(std::move(statement)) {
  ParameterNames names;
  if (const auto* search = std::get_if<QueryEntry::Search>(&statement_.entry.node)) {
    for (const VectorParam& param : search->params) names.insert(param.name);
  }
  for_each_parameter_place(
      statement_, [&names](const Expression& e) { expression_parameters(e, names); },
      [&names](const Predicate& p) { predicate_parameters(p, names); });
  names_.assign(names.begin(), names.end());
  for (const std::string& name : names_) name_hashes_.push_back(ParameterMap::hasher{}(name));

  // Compile the places that hold parameters and empty them in the skeleton.
  skeleton_ = statement_;
  std::vector<bool> checked(names_.size(), false);
  auto add = [this, &checked](ParameterProgram program) {
    for (uint32_t slot : program.parameter_slots()) {
      if (!checked[slot]) expression_slots_.push_back(slot);
      checked[slot] = true;
    }
    place_programs_.push_back(static_cast<int32_t>(programs_.size()));
    placed_bytes_ += program.placed_bytes();
    programs_.push_back(std::move(program));
  };
  for_each_parameter_place(
      skeleton_,
      [&](Expression& e) {
        ParameterNames inner;
        expression_parameters(e, inner);
        if (inner.empty()) {
          place_programs_.push_back(-1);
          return;
        }
        add(ParameterProgram::of_expression(e, names_));
        e = Expression(Expression::Literal{});
      },
      [&](Predicate& p) {
        ParameterNames inner;
        predicate_parameters(p, inner);
        const bool statement_where = skeleton_.where && &p == &*skeleton_.where;
        if (inner.empty()) {
          if (!statement_where) place_programs_.push_back(-1);
          return;
        }
        add(ParameterProgram::of_predicate(p, names_));
        if (statement_where) {
          // Made by each binding: bound statements copy no placeholder of it.
          where_program_ = place_programs_.back();
          place_programs_.pop_back();
          return;
        }
        p = Predicate(Predicate::Compare{Expression::Literal{}, CompareOp::Eq, Expression::Literal{}});
      });
  if (where_program_ >= 0) skeleton_.where.reset();

  // The places of each list (see list_places_), in binding order.
  for (const PipelineStep& step : skeleton_.steps) {
    if (const auto* with = std::get_if<PipelineStep::With>(&step.node)) {
      list_places_[0] += with->items.size();
    } else if (std::holds_alternative<PipelineStep::Where>(step.node)) {
      list_places_[0] += 1;
    }
  }
  list_places_[1] = skeleton_.order_by.size();
  if (const auto* items = std::get_if<ReturnClause::Items>(&skeleton_.return_clause.node)) {
    for (const ReturnItem& item : items->items) list_places_[2] += return_scalar(item.expr) != nullptr ? 1 : 0;
  }
  size_t first = 0;
  for (size_t list = 0; list < 3; ++list) {
    const auto begin = place_programs_.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = begin + static_cast<std::ptrdiff_t>(list_places_[list]);
    list_programs_[list] = std::any_of(begin, end, [](int32_t program) { return program >= 0; });
    first += list_places_[list];
  }
}

const std::vector<const ParamValue*>& PreparedZql::checked_slots(const ParameterMap& values) const {
  // The list is kept per thread between bindings, which saves its
  // allocation on every execution.
  thread_local std::vector<const ParamValue*> slots;
  slots.resize(names_.size());  // every entry is written below before it is read
  // Whether any value is a non-finite float: only then can the check of the
  // expression parameters below fail.
  bool non_finite = false;
  for (size_t i = 0; i < names_.size(); ++i) {
    auto found = values.find(names_[i], name_hashes_[i]);
    if (found == values.end()) {
      fail_binding(fmt::format("Prepared ZQL 缺少参数 ${0} (Prepared ZQL is missing parameter ${0})", names_[i]));
    }
    slots[i] = &found->second;
    non_finite |= non_finite_float(found->second);
  }
  // Every name has a value, so a larger map holds an extra key. Of several,
  // the smallest is named: the map's own order is not fixed, and the same
  // parameters must always give the same message.
  if (values.size() > names_.size()) {
    const std::string* extra = nullptr;
    for (const auto& [key, value] : values) {
      if (!std::binary_search(names_.begin(), names_.end(), key) && (extra == nullptr || key < *extra)) {
        extra = &key;
      }
    }
    fail_binding(
        fmt::format("Prepared ZQL 收到额外参数 ${0} (Prepared ZQL received unexpected parameter ${0})", *extra));
  }
  check_values(slots, non_finite);
  return slots;
}

void PreparedZql::check_values(std::span<const ParamValue* const> slots, bool non_finite) const {
  if (const auto* search = std::get_if<QueryEntry::Search>(&skeleton_.entry.node)) {
    for (const VectorParam& param : search->params) {
      const auto at = std::lower_bound(names_.begin(), names_.end(), param.name);
      const ParamValue& value = *slots[static_cast<size_t>(at - names_.begin())];
      const double* f = std::get_if<double>(&value.value);
      if (!std::holds_alternative<int64_t>(value.value) && (f == nullptr || !std::isfinite(*f))) {
        fail_binding(fmt::format(
            "SEARCH VECTOR 参数 ${0} 必须是有限数值 (SEARCH VECTOR parameter ${0} must be a finite number)",
            param.name));
      }
    }
  }
  if (!non_finite) return;
  for (uint32_t slot : expression_slots_) {
    if (const double* f = std::get_if<double>(&slots[slot]->value); f != nullptr && !std::isfinite(*f)) {
      fail_binding(fmt::format("Prepared ZQL 参数 ${0} 必须是有限浮点数 (Prepared ZQL parameter ${0} must be finite)",
                               names_[slot]));
    }
  }
}

void PreparedZql::write_places(std::span<const ParamValue* const> slots, QueryStatement& bound) const {
  // The programs' stacks are kept per thread between bindings.
  thread_local ParameterProgram::Stacks stacks;
  // The rebuilt nodes of all places go into one block, sized when the
  // statement was prepared; it stays while the bound statement points in.
  struct Opened {
    BoxBlock* block;
    ~Opened() {
      if (block != nullptr) block->close();
    }
  } opened{placed_bytes_ != 0 ? BoxBlock::open(placed_bytes_) : nullptr};
  BoxBlock* const block = opened.block;
  if (const auto* search = std::get_if<QueryEntry::Search>(&skeleton_.entry.node)) {
    auto& target = std::get<QueryEntry::Search>(bound.entry.node);
    for (const VectorParam& param : search->params) {
      const auto at = std::lower_bound(names_.begin(), names_.end(), param.name);
      const ParamValue& value = *slots[static_cast<size_t>(at - names_.begin())];
      const int64_t* i = std::get_if<int64_t>(&value.value);
      target.vector[param.index] = i != nullptr ? static_cast<double>(*i) : std::get<double>(value.value);
    }
    target.params.clear();
  }
  size_t place = 0;
  if (where_program_ >= 0) {
    // A WHERE an earlier binding built (bind_into) may only need its values
    // rewritten; bind starts from the skeleton, which has none.
    const ParameterProgram& where = programs_[static_cast<size_t>(where_program_)];
    if (!bound.where || !where.rewrite_predicate(slots, *bound.where)) {
      where.build_predicate(slots, stacks, block, bound.where);
    }
  }
  auto on_expression = [&](Expression& e) {
    const int32_t program = place_programs_[place++];
    if (program >= 0) programs_[static_cast<size_t>(program)].build_expression(slots, stacks, block, e);
  };
  auto on_predicate = [&](Predicate& p) {
    const int32_t program = place_programs_[place++];
    if (program >= 0) programs_[static_cast<size_t>(program)].build_predicate(slots, stacks, block, p);
  };
  // Only the lists holding a place with parameters are touched (which
  // gives the bound statement its own copy of them); the others stay
  // shared with the skeleton.
  if (list_programs_[0]) {
    for (auto& step : bound.steps) {
      if (auto* with = std::get_if<PipelineStep::With>(&step.node)) {
        for (auto& item : with->items) on_expression(item.expr);
      } else if (auto* where = std::get_if<PipelineStep::Where>(&step.node)) {
        on_predicate(where->predicate);
      }
    }
  } else {
    place += list_places_[0];
  }
  if (list_programs_[1]) {
    for (auto& key : bound.order_by) on_expression(key.expr);
  } else {
    place += list_places_[1];
  }
  if (list_programs_[2]) {
    for (auto& item : std::get<ReturnClause::Items>(bound.return_clause.node).items) {
      if (return_scalar(item.expr) == nullptr) continue;
      // Only a place that changes takes its aggregates out of sharing.
      const int32_t program = place_programs_[place++];
      if (program >= 0) {
        programs_[static_cast<size_t>(program)].build_expression(slots, stacks, block, editable_return_scalar(item.expr));
      }
    }
  }
}

QueryStatement PreparedZql::bind(const ParameterMap& values) const {
  const std::vector<const ParamValue*>& slots = checked_slots(values);
  QueryStatement bound = skeleton_;
  write_places(slots, bound);
  return bound;
}

void PreparedZql::bind_into(const ParameterMap& values, QueryStatement& bound) const {
  write_places(checked_slots(values), bound);
}

namespace {

bool any_non_finite(std::span<const ParamValue* const> values) {
  return std::any_of(values.begin(), values.end(), [](const ParamValue* v) { return non_finite_float(*v); });
}

}  // namespace

QueryStatement PreparedZql::bind_matched(std::span<const ParamValue* const> values) const {
  check_values(values, any_non_finite(values));
  QueryStatement bound = skeleton_;
  write_places(values, bound);
  return bound;
}

void PreparedZql::bind_matched_into(std::span<const ParamValue* const> values, QueryStatement& bound) const {
  check_values(values, any_non_finite(values));
  write_places(values, bound);
}

}  // namespace zorvanedb::zql
