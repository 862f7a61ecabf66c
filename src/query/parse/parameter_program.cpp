#include "query/parse/parameter_program.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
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

// Whether a text keeps its characters on the heap (not inside the string
// object itself, as short texts are).
bool on_heap(const std::string& text) {
  const auto data = reinterpret_cast<uintptr_t>(text.data());
  const auto self = reinterpret_cast<uintptr_t>(&text);
  return data - self >= sizeof(std::string);
}

// Whether a node placed in `block` must have its destructor run when the
// block goes: it holds a Box not pointing into the block, or something on
// the heap. Nodes that need none (nearly all of a binding's) are freed with
// the block's room, unvisited. Conservative: anything unusual needs one.
// Kept out of line: the builds know most nodes free without asking, and
// inlined into the flattened build loop it would multiply its code.
[[gnu::noinline]] bool needs_teardown(const Expression& expression, const BoxBlock* block) {
  return std::visit(
      [block](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Expression::Literal>) {
          const auto* text = std::get_if<std::string>(&e.value.value);
          return text != nullptr && on_heap(*text);
        } else if constexpr (std::is_same_v<T, Expression::Property>) {
          return on_heap(e.var) || on_heap(e.field);
        } else if constexpr (std::is_same_v<T, Expression::Binary>) {
          return !e.left.placed_in(block) || !e.right.placed_in(block);
        } else if constexpr (std::is_same_v<T, Expression::IsNull>) {
          return !e.expr.placed_in(block);
        } else if constexpr (std::is_same_v<T, Expression::Variable> || std::is_same_v<T, Expression::Parameter>) {
          return on_heap(e.name);
        } else if constexpr (std::is_same_v<T, Expression::GraphMetric>) {
          return on_heap(e.var) || on_heap(e.metric);
        } else if constexpr (requires(const T& x) { x.var; }) {
          return on_heap(e.var);  // the one-variable row values
        } else {
          return true;
        }
      },
      expression.node);
}

[[gnu::noinline]] bool needs_teardown(const Predicate& predicate, const BoxBlock* block) {
  if (const auto* compare = std::get_if<Predicate::Compare>(&predicate.node)) {
    return needs_teardown(compare->left, block) || needs_teardown(compare->right, block);
  }
  if (const auto* both = std::get_if<Predicate::And>(&predicate.node)) {
    return !both->left.placed_in(block) || !both->right.placed_in(block);
  }
  if (const auto* either = std::get_if<Predicate::Or>(&predicate.node)) {
    return !either->left.placed_in(block) || !either->right.placed_in(block);
  }
  if (const auto* negated = std::get_if<Predicate::Not>(&predicate.node)) {
    return !negated->inner.placed_in(block);
  }
  return true;
}

// A Box of a T built from `args` in `block`, which takes `links` links
// into the block with it (see links_into); a node the block has no room
// for goes on the heap, where its links stay counted.
// `free_of_teardown`: the caller knows the node needs no teardown once
// placed (see needs_teardown), which spares the check.
template <class T, class... A>
Box<T> place(BoxBlock* block, size_t links, bool free_of_teardown, A&&... args) {
  Box<T> box = Box<T>::place(block, std::forward<A>(args)...);
  if (box.placed_in(block)) {
    if (links != 0) block->adopt(links);
    if (free_of_teardown || !needs_teardown(*std::as_const(box), block)) block->skip_teardown(box);
  }
  return box;
}

// Whether a copy of a leaf expression owns something on the heap (a copy
// made the way a build makes it: a text keeps its characters inside its
// string by its length alone).
bool copy_owns_heap(const Expression& expression) {
  const Expression copy = expression;
  return needs_teardown(copy, nullptr);
}

// Subtrees without parameters of at most this many nodes, comparisons all,
// are copied into each binding's block rather than shared: copying a few
// nodes costs less than counting a shared one in and out, and a block
// holding no link out of it is freed without visiting its nodes.
constexpr size_t kCopiedSubtreeNodes = 16;

// The nodes of a predicate when all its leaves are comparisons, else (or
// past `limit`) more than `limit`.
size_t copied_nodes(const Predicate& predicate, size_t limit) {
  if (std::holds_alternative<Predicate::Compare>(predicate.node)) return 1;
  size_t nodes = 1;
  auto add = [&](const Box<Predicate>& child) {
    if (nodes <= limit) nodes += copied_nodes(*child, limit - nodes);
  };
  if (const auto* both = std::get_if<Predicate::And>(&predicate.node)) {
    add(both->left);
    add(both->right);
  } else if (const auto* either = std::get_if<Predicate::Or>(&predicate.node)) {
    add(either->left);
    add(either->right);
  } else if (const auto* negated = std::get_if<Predicate::Not>(&predicate.node)) {
    add(negated->inner);
  } else {
    return limit + 1;
  }
  return nodes;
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
    if (const auto* literal = std::get_if<Expression::Literal>(&expression.node)) {
      return LiteralOf{literal->value};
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
    return op == Op::Compare || op == Op::CompareParameter || op == Op::Leaf || op == Op::And || op == Op::Or ||
           op == Op::Not;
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
    const bool parameters = has_parameter(predicate);
    if (const auto* leaf = std::get_if<Predicate::Compare>(&predicate.node); leaf != nullptr && !parameters) {
      const bool owns_heap = copy_owns_heap(leaf->left) || copy_owns_heap(leaf->right);
      emit(Op::Leaf, static_cast<uint8_t>(static_cast<uint8_t>(leaf->op) | (owns_heap ? kOwnsHeap : 0)),
           program_.expressions_.size(), 0, 1);
      program_.expressions_.push_back(leaf->left);
      program_.expressions_.push_back(leaf->right);
      return;
    }
    if (!parameters && copied_nodes(predicate, kCopiedSubtreeNodes) > kCopiedSubtreeNodes) {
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
          const uint8_t owns_heap = copy_owns_heap(other) ? kOwnsHeap : 0;
          emit(Op::CompareParameter, static_cast<uint8_t>(static_cast<uint8_t>(compare->op) | side | owns_heap),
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
  auto push_predicate = [&]<class Alt>(std::in_place_type_t<Alt> alt, size_t links, bool free_of_teardown,
                                       auto&&... args) {
    if (has_root && step_at == last) {
      if (root.existing != nullptr) {
        root.existing->node.template emplace<Alt>(std::forward<decltype(args)>(args)...);
      } else {
        root.made->emplace(alt, std::forward<decltype(args)>(args)...);
      }
    } else {
      predicates.push_back(
          place<Predicate>(block, links, free_of_teardown, alt, std::forward<decltype(args)>(args)...));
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
        Box<Expression> right = place<Expression>(block, right_links, false, pop(expressions));
        const size_t left_links = links_of(expressions.back());
        Box<Expression> left = place<Expression>(block, left_links, false, pop(expressions));
        expressions.emplace_back(std::in_place_type<Expression::Binary>, std::move(left),
                                 static_cast<BinaryOp>(step.arg), std::move(right));
        break;
      }
      case Op::IsNull: {
        const size_t links = links_of(expressions.back());
        Box<Expression> inner = place<Expression>(block, links, false, pop(expressions));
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
      case Op::Leaf: {
        const CopyOf left{expressions_[step.index]};
        const CopyOf right{expressions_[step.index + 1]};
        const auto op = static_cast<CompareOp>(step.arg & kOpBits);
        push_predicate(std::in_place_type<Predicate::Compare>, 0, (step.arg & kOwnsHeap) == 0, left, op, right);
        break;
      }
      case Op::Compare: {
        Expression right = pop(expressions);
        Expression left = pop(expressions);
        const size_t links = links_of(left) + links_of(right);
        push_predicate(std::in_place_type<Predicate::Compare>, links, false, std::move(left),
                       static_cast<CompareOp>(step.arg), std::move(right));
        break;
      }
      case Op::CompareParameter: {
        const auto op = static_cast<CompareOp>(step.arg & kOpBits);
        const LiteralOf literal{*values[step.slot]};
        const CopyOf other{expressions_[step.index]};
        // A text value is checked on its copy; other values own nothing.
        const bool free_of_teardown =
            (step.arg & kOwnsHeap) == 0 && !std::holds_alternative<std::string>(literal.value.value);
        if ((step.arg & kParameterLeft) != 0) {
          push_predicate(std::in_place_type<Predicate::Compare>, 0, free_of_teardown, literal, op, other);
        } else {
          push_predicate(std::in_place_type<Predicate::Compare>, 0, free_of_teardown, other, op, literal);
        }
        break;
      }
      case Op::And:
      case Op::Or: {
        Box<Predicate> right = pop(predicates);
        Box<Predicate> left = pop(predicates);
        const size_t links = block != nullptr ? step.slot : 0;
        // Both operands built here lie in the block: nothing to take apart.
        const bool free_of_teardown = links == 2 && left.placed_in(block) && right.placed_in(block);
        if (step.op == Op::And) {
          push_predicate(std::in_place_type<Predicate::And>, links, free_of_teardown, std::move(left),
                         std::move(right));
        } else {
          push_predicate(std::in_place_type<Predicate::Or>, links, free_of_teardown, std::move(left),
                         std::move(right));
        }
        break;
      }
      case Op::Not: {
        Box<Predicate> inner = pop(predicates);
        const size_t links = block != nullptr ? step.slot : 0;
        const bool free_of_teardown = links == 1 && inner.placed_in(block);
        push_predicate(std::in_place_type<Predicate::Not>, links, free_of_teardown, std::move(inner));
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

bool ParameterProgram::rewrite_predicate(std::span<const ParamValue* const> values, Predicate& target) const {
  if (steps_.size() != 1 || steps_.front().op != Op::CompareParameter) return false;
  const Step& step = steps_.front();
  auto* compare = std::get_if<Predicate::Compare>(&target.node);
  if (compare == nullptr) return false;
  Expression& side = (step.arg & kParameterLeft) != 0 ? compare->left : compare->right;
  auto* literal = std::get_if<Expression::Literal>(&side.node);
  if (literal == nullptr) return false;
  // What LiteralOf builds: the value's own alternative.
  literal->value = *values[step.slot];
  return true;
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
