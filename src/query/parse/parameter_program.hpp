// ParameterProgram: an expression or predicate tree holding $ parameters,
// kept as a post-order program that rebuilds the tree with every Parameter
// replaced by a Literal of its value.
//
// Why: binding a prepared statement per execution used to copy the whole
// tree (chasing pointers through nodes spread over the heap) and then walk
// it again to find the parameters. The program reads one contiguous list
// of steps and the subtrees without parameters stored beside it, and builds
// the bound tree directly; the parameters are looked up by their index in
// the prepared statement's name list, not by name.
//
// Contract
// - Compiling takes a tree that holds at least one Parameter and the sorted
//   name list holding each of its parameter names; it cannot fail.
//   Subtrees without parameters are kept whole; the predicates among them
//   are shared by every tree built (see Box), the expressions and lone
//   comparisons copied.
// - Building takes one value per name (same order as the name list) and
//   writes a tree equal to a copy of the compiled one with each Parameter
//   replaced by Literal{value}. It checks nothing: the caller has checked
//   the values (present, finite where required). The boxed nodes it makes
//   (the spine above the parameters) go into the caller's BoxBlock, whose
//   size placed_bytes() tells when the program is compiled; the links
//   between them are left uncounted, and the nodes that own nothing outside
//   the block are left out of its teardown (see BoxBlock).
// - Parameters occur in the program in the left-to-right order of the
//   tree's leaves (the order of a pre-order walk as well);
//   `parameter_slots` lists their name indexes in that order.
// - Building uses explicit stacks (no recursion); compiling recurses over
//   the tree, which the parser bounds to kMaxTreeHeight levels.
// Threading: immutable after construction; any number of threads may build
// from one program at once.
#pragma once

#include "query/parse/expression.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvanedb::zql {

class ParameterProgram {
 public:
  static ParameterProgram of_expression(const Expression& expression, const std::vector<std::string>& names);
  static ParameterProgram of_predicate(const Predicate& predicate, const std::vector<std::string>& names);

  // Working stacks of the builds; one set may serve many builds in turn
  // (kept between them to save their allocations).
  struct Stacks {
    std::vector<Expression> expressions;
    std::vector<Box<Predicate>> predicates;  // built where their parent will hold them
  };

  // Build into `target`, placing the rebuilt nodes in `block` (null: on
  // the heap) as its opener (see BoxBlock), which must have
  // placed_bytes() of room left for them all to fit.
  void build_expression(std::span<const ParamValue* const> values, Stacks& stacks, BoxBlock* block,
                        Expression& target) const;
  void build_predicate(std::span<const ParamValue* const> values, Stacks& stacks, BoxBlock* block,
                       Predicate& target) const;
  // The same into an optional predicate, which is made when empty (sparing
  // the caller a placeholder to overwrite).
  void build_predicate(std::span<const ParamValue* const> values, Stacks& stacks, BoxBlock* block,
                       std::optional<Predicate>& target) const;
  // Rewrites the values of a predicate this program built into `target`
  // (build_predicate) when the program is one comparison of a subtree
  // without parameters with a lone parameter (the commonest WHERE, such as
  // `n.f == $v`): only its Literal operand changes between builds, so
  // assigning the value there leaves `target` equal to a new build. False,
  // with `target` unchanged, for any other program (build instead). Like
  // building it checks nothing; `target` must be a predicate this program
  // built, unchanged since. Makes no node, so it needs no BoxBlock.
  bool rewrite_predicate(std::span<const ParamValue* const> values, Predicate& target) const;
  // The room in a BoxBlock that the nodes of one build take.
  size_t placed_bytes() const { return placed_bytes_; }

  // Name indexes of the parameters, in leaf order (repeats kept).
  std::vector<uint32_t> parameter_slots() const;

 private:
  enum class Op : uint8_t {
    Expression,  // push a copy of expressions_[index]
    Parameter,   // push Literal{*values[index]}
    Binary,      // pop right, left; push Binary (arg: BinaryOp)
    IsNull,      // pop one; push IsNull (arg: negated)
    Coalesce,    // pop `index` expressions; push Coalesce
    Predicate,   // push a copy of predicates_[index]
    Compare,     // pop two expressions; push Compare (arg: CompareOp)
    And,         // pop right, left predicates; push And
    Or,          // pop right, left predicates; push Or
    Not,         // pop one predicate; push Not
    // A Compare of a subtree without parameters and a lone Parameter, the
    // commonest place of a parameter, built in place: push Compare of a copy
    // of expressions_[index] and Literal{*values[slot]} (arg: CompareOp,
    // plus kParameterLeft when the parameter is the left operand and
    // kOwnsHeap when the copied operand does).
    CompareParameter,
    // A Compare without parameters (the commonest subtree without any),
    // copied into the block rather than shared: a copy there costs less than
    // counting a shared node in and out, spread over the heap as those are.
    // Push Compare of copies of expressions_[index] and [index + 1] (arg:
    // CompareOp, plus kOwnsHeap when a copy of either operand owns heap
    // memory, which keeps the node in its block's teardown).
    Leaf,
  };
  static constexpr uint8_t kParameterLeft = 0x80;
  static constexpr uint8_t kOwnsHeap = 0x40;
  static constexpr uint8_t kOpBits = 0x3f;
  struct Step {
    Op op;
    uint8_t arg;
    uint32_t index;
    uint32_t slot = 0;  // CompareParameter: the parameter's name index
  };

  class Compiler;

  // Where the last step's predicate goes: into an existing predicate, or
  // made in an optional one.
  struct Root {
    Predicate* existing;
    std::optional<Predicate>* made;
  };
  // Runs the program; the result is left alone on one of the two stacks,
  // or, for a predicate built by the last step, in `root` when that is given.
  void run(std::span<const ParamValue* const> values, Stacks& stacks, BoxBlock* block,
           Root root = {nullptr, nullptr}) const;

  std::vector<Step> steps_;
  std::vector<Expression> expressions_;  // subtrees without parameters
  std::vector<Box<Predicate>> predicates_;  // subtrees without parameters, shared by every build
  uint32_t expression_stack_ = 0;        // highest stack the program reaches
  uint32_t predicate_stack_ = 0;
  size_t placed_bytes_ = 0;  // the boxed nodes a build makes (the root is not boxed)
};

}  // namespace zorvanedb::zql
