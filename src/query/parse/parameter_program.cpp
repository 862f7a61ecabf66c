#include "query/parse/parameter_program.hpp"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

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

// The Boxes a node holds directly (not through another Box) that point
// into `block`: the links a placed node takes into the block.
size_t links_into(const Expression& expression, const BoxBlock* block) {
  if (const auto* binary = std::get_if<Expression::Binary>(&expression.node)) {
    return static_cast<size_t>(binary->left.placed_in(block)) + static_cast<size_t>(binary->right.placed_in(block));
  }
  if (const auto* is_null = std::get_if<Expression::IsNull>(&expression.node)) {
    return static_cast<size_t>(is_null->expr.placed_in(block));
  }
  if (const auto* coalesce = std::get_if<Expression::Coalesce>(&expression.node)) {
    size_t links = 0;
    for (const Expression& inner : coalesce->exprs) links += links_into(inner, block);
    return links;
  }
  return 0;
}

// A Box of a T built from `args` in `block`, which takes `links` links
// into the block with it (see links_into); a node the block has no room
// for goes on the heap, where its links stay counted.
template <class T, class... A>
Box<T> place(BoxBlock* block, size_t links, A&&... args) {
  Box<T> box = Box<T>::place(block, std::forward<A>(args)...);
  if (links != 0 && box.placed_in(block)) block->adopt(links);
  return box;
}

// Initializes an expression as a Literal of the value, built right in the
// place it initializes (the conversion's result is not a temporary).
struct LiteralOf {
  const ParamValue& value;
  operator Expression() const {  // NOLINT: converts by design
    // Numbers, the commonest values, without the generic variant copy.
    if (const auto* i = std::get_if<int64_t>(&value.value)) {
      return Expression(std::in_place_type<Expression::Literal>, ParamValue{*i});
    }
    if (const auto* f = std::get_if<double>(&value.value)) {
      return Expression(std::in_place_type<Expression::Literal>, ParamValue{*f});
    }
    return Expression(std::in_place_type<Expression::Literal>, value);
  }
};

// Initializes an expression as a copy of `expression`; a property (the
// commonest operand beside a parameter) is copied without going through
// the generic copy of every alternative.
struct CopyOf {
  const Expression& expression;
  operator Expression() const {  // NOLINT: converts by design
    if (const auto* property = std::get_if<Expression::Property>(&expression.node)) {
      return Expression(std::in_place_type<Expression::Property>, *property);
    }
    return expression;
  }
};

template <class T>
T pop(std::vector<T>& stack) {
  T top = std::move(stack.back());
  stack.pop_back();
  return top;
}

}  // namespace

class ParameterProgram::Compiler {
 public:
  static bool builds_predicate(Op op) {
    return op == Op::Compare || op == Op::CompareParameter || op == Op::And || op == Op::Or || op == Op::Not;
  }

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
    // The boxed nodes a build makes: Binary and IsNull box their operands,
    // every predicate step but a shared one boxes what it builds (the
    // root's box, spared, is taken off when compiling ends).
    if (op == Op::Binary) expression_nodes_ += 2;
    if (op == Op::IsNull) expression_nodes_ += 1;
    if (builds_predicate(op)) predicate_nodes_ += 1;
    // The links into the block that And, Or and Not take with their
    // operands, known here: one per operand the program builds (a shared
    // one has none), which spares every build reading them off the nodes.
    if (op == Op::And || op == Op::Or || op == Op::Not) {
      uint32_t links = built_.back();
      built_.pop_back();
      if (op != Op::Not) {
        links += built_.back();
        built_.pop_back();
      }
      program_.steps_.back().slot = links;  // the slot field is free on these steps
    }
    if (op == Op::Predicate) built_.push_back(0);
    if (builds_predicate(op)) built_.push_back(1);
    expressions_ += expressions;
    predicates_ += predicates;
    program_.expression_stack_ = std::max(program_.expression_stack_, static_cast<uint32_t>(expressions_));
    program_.predicate_stack_ = std::max(program_.predicate_stack_, static_cast<uint32_t>(predicates_));
  }

 public:
  // Sets the room the built nodes take in a block.
  void finish() {
    if (builds_predicate(program_.steps_.back().op)) predicate_nodes_ -= 1;  // the root is built unboxed
    program_.placed_bytes_ = expression_nodes_ * BoxBlock::placed_bytes<Expression>() +
                             predicate_nodes_ * BoxBlock::placed_bytes<Predicate>();
  }

 private:
  ParameterProgram& program_;
  const std::vector<std::string>& names_;
  int64_t expressions_ = 0;
  int64_t predicates_ = 0;
  std::vector<uint8_t> built_;  // per predicate on the stack: 1 when the program builds it
  size_t expression_nodes_ = 0;
  size_t predicate_nodes_ = 0;
};

ParameterProgram ParameterProgram::of_expression(const Expression& expression,
                                                 const std::vector<std::string>& names) {
  ParameterProgram program;
  Compiler compiler(program, names);
  compiler.expression(expression);
  compiler.finish();
  return program;
}

ParameterProgram ParameterProgram::of_predicate(const Predicate& predicate, const std::vector<std::string>& names) {
  ParameterProgram program;
  Compiler compiler(program, names);
  compiler.predicate(predicate);
  compiler.finish();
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

// Flattened: the per-step helpers (stack pushes, node construction, value
// copies) are small and run once per step of every binding; left to the
// inliner's budget, some of them become calls whenever this function grows.
[[gnu::flatten]] void ParameterProgram::run(std::span<const ParamValue* const> values, Stacks& stacks,
                                            BoxBlock* block, Root root) const {
  std::vector<Expression>& expressions = stacks.expressions;
  std::vector<Box<Predicate>>& predicates = stacks.predicates;
  const Step* const last = steps_.empty() ? nullptr : &steps_.back();
  // A predicate (the alternative Alt built from `args` where it stays) goes
  // on the stack, boxed for its parent; the root (the last step's) into
  // `root` when asked, which spares its box. `links`: the links into the
  // block the predicate holds.
  const Step* step_at = nullptr;
  const bool has_root = root.existing != nullptr || root.made != nullptr;
  auto push_predicate = [&]<class Alt>(std::in_place_type_t<Alt> alt, size_t links, auto&&... args) {
    if (has_root && step_at == last) {
      if (root.existing != nullptr) {
        root.existing->node.template emplace<Alt>(std::forward<decltype(args)>(args)...);
      } else {
        root.made->emplace(alt, std::forward<decltype(args)>(args)...);
      }
    } else {
      predicates.push_back(place<Predicate>(block, links, alt, std::forward<decltype(args)>(args)...));
    }
  };
  // The links into the block of a Box or an expression (none without a block).
  auto links_of = [block](const auto& x) -> size_t {
    if (block == nullptr) return 0;
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Expression>) {
      return links_into(x, block);
    } else {
      return x.placed_in(block) ? 1 : 0;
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
      case Op::Parameter: expressions.emplace_back(std::in_place_type<Expression::Literal>, *values[step.index]); break;
      case Op::Binary: {
        const size_t right_links = links_of(expressions.back());
        Box<Expression> right = place<Expression>(block, right_links, pop(expressions));
        const size_t left_links = links_of(expressions.back());
        Box<Expression> left = place<Expression>(block, left_links, pop(expressions));
        expressions.emplace_back(std::in_place_type<Expression::Binary>, std::move(left),
                                 static_cast<BinaryOp>(step.arg), std::move(right));
        break;
      }
      case Op::IsNull: {
        const size_t links = links_of(expressions.back());
        Box<Expression> inner = place<Expression>(block, links, pop(expressions));
        expressions.emplace_back(std::in_place_type<Expression::IsNull>, std::move(inner), step.arg != 0);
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
        const size_t links = links_of(left) + links_of(right);
        push_predicate(std::in_place_type<Predicate::Compare>, links, std::move(left), static_cast<CompareOp>(step.arg),
                       std::move(right));
        break;
      }
      case Op::CompareParameter: {
        const auto op = static_cast<CompareOp>(step.arg & ~kParameterLeft);
        const LiteralOf literal{*values[step.slot]};
        const CopyOf other{expressions_[step.index]};
        if ((step.arg & kParameterLeft) != 0) {
          push_predicate(std::in_place_type<Predicate::Compare>, 0, literal, op, other);
        } else {
          push_predicate(std::in_place_type<Predicate::Compare>, 0, other, op, literal);
        }
        break;
      }
      case Op::And:
      case Op::Or: {
        Box<Predicate> right = pop(predicates);
        Box<Predicate> left = pop(predicates);
        const size_t links = block != nullptr ? step.slot : 0;
        if (step.op == Op::And) {
          push_predicate(std::in_place_type<Predicate::And>, links, std::move(left), std::move(right));
        } else {
          push_predicate(std::in_place_type<Predicate::Or>, links, std::move(left), std::move(right));
        }
        break;
      }
      case Op::Not: {
        Box<Predicate> inner = pop(predicates);
        const size_t links = block != nullptr ? step.slot : 0;
        push_predicate(std::in_place_type<Predicate::Not>, links, std::move(inner));
        break;
      }
    }
  }
}

void ParameterProgram::build_expression(std::span<const ParamValue* const> values, Stacks& stacks, BoxBlock* block,
                                        Expression& target) const {
  run(values, stacks, block);
  target = pop(stacks.expressions);
}

void ParameterProgram::build_predicate(std::span<const ParamValue* const> values, Stacks& stacks, BoxBlock* block,
                                       Predicate& target) const {
  // A program whose root is a shared subtree (none is compiled so) leaves it on the stack.
  if (!Compiler::builds_predicate(steps_.back().op)) {
    run(values, stacks, block);
    target = *pop(stacks.predicates);
    return;
  }
  run(values, stacks, block, Root{&target, nullptr});
}

void ParameterProgram::build_predicate(std::span<const ParamValue* const> values, Stacks& stacks, BoxBlock* block,
                                       std::optional<Predicate>& target) const {
  if (target) {
    build_predicate(values, stacks, block, *target);
    return;
  }
  if (!Compiler::builds_predicate(steps_.back().op)) {
    run(values, stacks, block);
    target = *pop(stacks.predicates);
    return;
  }
  run(values, stacks, block, Root{nullptr, &target});
}

}  // namespace zorvanedb::zql
