#include "query/parse/parameter_program.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace zorvanedb::zql {

namespace {

bool has_parameter(const Expression& expression) {
  return std::visit(
      [](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Expression::Parameter>) {
          return true;
        } else if constexpr (std::is_same_v<T, Expression::Binary>) {
          return has_parameter(*e.left) || has_parameter(*e.right);
        } else if constexpr (std::is_same_v<T, Expression::Coalesce>) {
          return std::any_of(e.exprs.begin(), e.exprs.end(), [](const Expression& x) { return has_parameter(x); });
        } else if constexpr (std::is_same_v<T, Expression::IsNull>) {
          return has_parameter(*e.expr);
        } else {
          return false;
        }
      },
      expression.node);
}

bool has_parameter(const Predicate& predicate) {
  return std::visit(
      [](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Predicate::Compare>) {
          return has_parameter(p.left) || has_parameter(p.right);
        } else if constexpr (std::is_same_v<T, Predicate::Not>) {
          return has_parameter(*p.inner);
        } else if constexpr (std::is_same_v<T, Predicate::And> || std::is_same_v<T, Predicate::Or>) {
          return has_parameter(*p.left) || has_parameter(*p.right);
        } else {
          return false;
        }
      },
      predicate.node);
}

template <class T>
T pop(std::vector<T>& stack) {
  T top = std::move(stack.back());
  stack.pop_back();
  return top;
}

}  // namespace

class ParameterProgram::Compiler {
 public:
  Compiler(ParameterProgram& program, const std::vector<std::string>& names) : program_(program), names_(names) {}

  void expression(const Expression& expression) {
    if (!has_parameter(expression)) {
      emit(Op::Expression, 0, program_.expressions_.size(), 1, 0);
      program_.expressions_.push_back(expression);
      return;
    }
    if (const auto* parameter = std::get_if<Expression::Parameter>(&expression.node)) {
      emit(Op::Parameter, 0, slot_of(parameter->name), 1, 0);
    } else if (const auto* binary = std::get_if<Expression::Binary>(&expression.node)) {
      this->expression(*binary->left);
      this->expression(*binary->right);
      emit(Op::Binary, static_cast<uint8_t>(binary->op), 0, -1, 0);
    } else if (const auto* is_null = std::get_if<Expression::IsNull>(&expression.node)) {
      this->expression(*is_null->expr);
      emit(Op::IsNull, is_null->negated ? 1 : 0, 0, 0, 0);
    } else {
      const auto& coalesce = std::get<Expression::Coalesce>(expression.node);
      for (const Expression& inner : coalesce.exprs) this->expression(inner);
      const size_t count = coalesce.exprs.size();
      emit(Op::Coalesce, 0, count, 1 - static_cast<int64_t>(count), 0);
    }
  }

  void predicate(const Predicate& predicate) {
    if (!has_parameter(predicate)) {
      emit(Op::Predicate, 0, program_.predicates_.size(), 0, 1);
      program_.predicates_.push_back(predicate);
      return;
    }
    if (const auto* compare = std::get_if<Predicate::Compare>(&predicate.node)) {
      const auto* left = std::get_if<Expression::Parameter>(&compare->left.node);
      const auto* right = std::get_if<Expression::Parameter>(&compare->right.node);
      if ((left != nullptr) != (right != nullptr)) {
        const Expression& other = left != nullptr ? compare->right : compare->left;
        if (!has_parameter(other)) {
          const uint8_t side = left != nullptr ? kParameterLeft : 0;
          emit(Op::CompareParameter, static_cast<uint8_t>(static_cast<uint8_t>(compare->op) | side),
               program_.expressions_.size(), 0, 1);
          program_.steps_.back().slot = slot_of((left != nullptr ? left : right)->name);
          program_.expressions_.push_back(other);
          return;
        }
      }
      expression(compare->left);
      expression(compare->right);
      emit(Op::Compare, static_cast<uint8_t>(compare->op), 0, -2, 1);
    } else if (const auto* both = std::get_if<Predicate::And>(&predicate.node)) {
      this->predicate(*both->left);
      this->predicate(*both->right);
      emit(Op::And, 0, 0, 0, -1);
    } else if (const auto* either = std::get_if<Predicate::Or>(&predicate.node)) {
      this->predicate(*either->left);
      this->predicate(*either->right);
      emit(Op::Or, 0, 0, 0, -1);
    } else {
      this->predicate(*std::get<Predicate::Not>(predicate.node).inner);
      emit(Op::Not, 0, 0, 0, 0);
    }
  }

 private:
  uint32_t slot_of(const std::string& name) const {
    return static_cast<uint32_t>(std::lower_bound(names_.begin(), names_.end(), name) - names_.begin());
  }

  // Appends a step that changes the stack heights by the given amounts.
  void emit(Op op, uint8_t arg, size_t index, int64_t expressions, int64_t predicates) {
    program_.steps_.push_back(Step{op, arg, static_cast<uint32_t>(index)});
    expressions_ += expressions;
    predicates_ += predicates;
    program_.expression_stack_ = std::max(program_.expression_stack_, static_cast<uint32_t>(expressions_));
    program_.predicate_stack_ = std::max(program_.predicate_stack_, static_cast<uint32_t>(predicates_));
  }

  ParameterProgram& program_;
  const std::vector<std::string>& names_;
  int64_t expressions_ = 0;
  int64_t predicates_ = 0;
};

ParameterProgram ParameterProgram::of_expression(const Expression& expression,
                                                 const std::vector<std::string>& names) {
  ParameterProgram program;
  Compiler(program, names).expression(expression);
  return program;
}

ParameterProgram ParameterProgram::of_predicate(const Predicate& predicate, const std::vector<std::string>& names) {
  ParameterProgram program;
  Compiler(program, names).predicate(predicate);
  return program;
}

std::vector<uint32_t> ParameterProgram::parameter_slots() const {
  std::vector<uint32_t> slots;
  for (const Step& step : steps_) {
    if (step.op == Op::Parameter) slots.push_back(step.index);
    if (step.op == Op::CompareParameter) slots.push_back(step.slot);
  }
  return slots;
}

void ParameterProgram::run(std::span<const ParamValue* const> values, Stacks& stacks,
                           std::optional<Predicate>* root) const {
  std::vector<Expression>& expressions = stacks.expressions;
  std::vector<Box<Predicate>>& predicates = stacks.predicates;
  const Step* const last = steps_.empty() ? nullptr : &steps_.back();
  // A predicate goes on the stack, boxed for its parent; the root (the last
  // step's) into *root when asked, which spares its box.
  const Step* step_at = nullptr;
  auto push_predicate = [&](auto&& alt) {
    if (root != nullptr && step_at == last) {
      root->emplace(std::forward<decltype(alt)>(alt));
    } else {
      predicates.emplace_back(std::forward<decltype(alt)>(alt));
    }
  };
  expressions.clear();
  predicates.clear();
  expressions.reserve(expression_stack_);
  predicates.reserve(predicate_stack_);
  for (const Step& step : steps_) {
    step_at = &step;
    switch (step.op) {
      case Op::Expression: expressions.push_back(expressions_[step.index]); break;
      case Op::Parameter: expressions.emplace_back(Expression::Literal{*values[step.index]}); break;
      case Op::Binary: {
        Box<Expression> right(pop(expressions));
        Box<Expression> left(pop(expressions));
        expressions.emplace_back(Expression::Binary{std::move(left), static_cast<BinaryOp>(step.arg), std::move(right)});
        break;
      }
      case Op::IsNull: {
        Box<Expression> inner(pop(expressions));
        expressions.emplace_back(Expression::IsNull{std::move(inner), step.arg != 0});
        break;
      }
      case Op::Coalesce: {
        std::vector<Expression> list;
        list.reserve(step.index);
        const auto first = expressions.end() - static_cast<std::ptrdiff_t>(step.index);
        for (auto it = first; it != expressions.end(); ++it) list.push_back(std::move(*it));
        expressions.erase(first, expressions.end());
        expressions.emplace_back(Expression::Coalesce{std::move(list)});
        break;
      }
      case Op::Predicate: predicates.push_back(predicates_[step.index]); break;
      case Op::Compare: {
        Expression right = pop(expressions);
        Expression left = pop(expressions);
        push_predicate(Predicate::Compare{std::move(left), static_cast<CompareOp>(step.arg), std::move(right)});
        break;
      }
      case Op::CompareParameter: {
        const auto op = static_cast<CompareOp>(step.arg & ~kParameterLeft);
        if ((step.arg & kParameterLeft) != 0) {
          push_predicate(Predicate::Compare{Expression::Literal{*values[step.slot]}, op, expressions_[step.index]});
        } else {
          push_predicate(Predicate::Compare{expressions_[step.index], op, Expression::Literal{*values[step.slot]}});
        }
        break;
      }
      case Op::And:
      case Op::Or: {
        Box<Predicate> right = pop(predicates);
        Box<Predicate> left = pop(predicates);
        if (step.op == Op::And) {
          push_predicate(Predicate::And{std::move(left), std::move(right)});
        } else {
          push_predicate(Predicate::Or{std::move(left), std::move(right)});
        }
        break;
      }
      case Op::Not: {
        Box<Predicate> inner = pop(predicates);
        push_predicate(Predicate::Not{std::move(inner)});
        break;
      }
    }
  }
}

Expression ParameterProgram::build_expression(std::span<const ParamValue* const> values, Stacks& stacks) const {
  run(values, stacks);
  return pop(stacks.expressions);
}

Predicate ParameterProgram::build_predicate(std::span<const ParamValue* const> values, Stacks& stacks) const {
  std::optional<Predicate> root;
  run(values, stacks, &root);
  // A program whose root is a shared subtree (none is compiled so) leaves it on the stack.
  if (!root) return *pop(stacks.predicates);
  return std::move(*root);
}

}  // namespace zorvanedb::zql
