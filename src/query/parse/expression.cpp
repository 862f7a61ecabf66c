#include "query/parse/expression.hpp"

#include <absl/container/inlined_vector.h>

#include <array>
#include <memory>
#include <vector>

namespace zorvanedb::zql {

namespace {

constexpr std::array<std::string_view, 6> kCompareNames = {"Eq", "Ne", "Gt", "Gte", "Lt", "Lte"};
constexpr std::array<std::string_view, 4> kBinaryNames = {"Add", "Subtract", "Multiply", "Divide"};
constexpr std::array<std::string_view, 6> kAggregateNames = {"Count", "Sum", "Avg", "Min", "Max", "Collect"};
constexpr std::array<std::string_view, std::variant_size_v<Expression::Node>> kExpressionNames = {
    "Variable",      "Parameter",      "Binary",        "Coalesce",  "IsNull",     "Property",
    "Similarity",    "GraphScore",     "GraphMetric",   "TextScore", "DiversityScore", "ResidualScore",
    "Topic",         "TopicScore",     "Depth",         "PathStrength", "PathCount", "Community",
    "Path",          "PathLength",     "PathRank",      "PairLeft",  "PairRight",  "Literal",
};

}  // namespace

std::string_view compare_op_name(CompareOp op) { return kCompareNames[static_cast<size_t>(op)]; }
std::string_view binary_op_name(BinaryOp op) { return kBinaryNames[static_cast<size_t>(op)]; }
std::string_view aggregate_function_name(AggregateFunction fn) { return kAggregateNames[static_cast<size_t>(fn)]; }
std::string_view expression_variant_name(size_t index) { return kExpressionNames[index]; }

// Copy and destruction of the recursive nodes. A chain of operators may be
// 1,024 levels high; copying or destroying it through the nodes' own copy
// constructors and destructors would take a stack frame per level (several
// in builds without inlining), so both walk the tree with heap stacks:
// copies are built bottom-up from a post-order walk, destruction detaches
// the children of each node before the node goes. Their stacks hold their
// first entries in place (a balanced or left-leaning tree never needs more),
// which spares the heap on most copies and teardowns.

namespace {

template <class T>
using WalkStack = absl::InlinedVector<T, 16>;

struct CopyFrame {
  const void* source;
  bool expanded;
};

// Releases the boxed children of an expression node into `out`.
void detach_children(Expression::Node& node, WalkStack<std::unique_ptr<Expression>>& out) {
  if (auto* b = std::get_if<Expression::Binary>(&node)) {
    if (b->left.get()) out.push_back(b->left.release());
    if (b->right.get()) out.push_back(b->right.release());
  } else if (auto* n = std::get_if<Expression::IsNull>(&node)) {
    if (n->expr.get()) out.push_back(n->expr.release());
  }
}

void detach_children(Predicate::Node& node, WalkStack<std::unique_ptr<Predicate>>& out) {
  if (auto* a = std::get_if<Predicate::And>(&node)) {
    if (a->left.get()) out.push_back(a->left.release());
    if (a->right.get()) out.push_back(a->right.release());
  } else if (auto* o = std::get_if<Predicate::Or>(&node)) {
    if (o->left.get()) out.push_back(o->left.release());
    if (o->right.get()) out.push_back(o->right.release());
  } else if (auto* n = std::get_if<Predicate::Not>(&node)) {
    if (n->inner.get()) out.push_back(n->inner.release());
  }
}

template <class Tree>
void destroy_iteratively(typename Tree::Node& node) {
  WalkStack<std::unique_ptr<Tree>> pending;
  detach_children(node, pending);
  while (!pending.empty()) {
    std::unique_ptr<Tree> next = std::move(pending.back());
    pending.pop_back();
    detach_children(next->node, pending);
  }  // each node goes with its children already detached
}

template <class Tree>
std::unique_ptr<Tree> take(WalkStack<std::unique_ptr<Tree>>& done) {
  std::unique_ptr<Tree> last = std::move(done.back());
  done.pop_back();
  return last;
}

Expression::Node copy_expression(const Expression& root) {
  // A node without boxed children (most of a tree's nodes: every leaf)
  // copies directly, without the walk's stacks.
  if (!std::holds_alternative<Expression::Binary>(root.node) && !std::holds_alternative<Expression::IsNull>(root.node)) {
    return root.node;
  }
  WalkStack<CopyFrame> work{{&root, false}};
  WalkStack<std::unique_ptr<Expression>> done;  // copies of finished subtrees
  while (!work.empty()) {
    const auto& source = *static_cast<const Expression*>(work.back().source);
    if (const auto* b = std::get_if<Expression::Binary>(&source.node)) {
      if (!work.back().expanded) {
        work.back().expanded = true;
        work.push_back({b->right.get(), false});
        work.push_back({b->left.get(), false});
        continue;
      }
      // The right subtree was copied last.
      std::unique_ptr<Expression> right = take(done);
      std::unique_ptr<Expression> left = take(done);
      done.push_back(std::make_unique<Expression>(
          Expression::Binary{Box<Expression>::adopt(std::move(left)), b->op, Box<Expression>::adopt(std::move(right))}));
    } else if (const auto* n = std::get_if<Expression::IsNull>(&source.node)) {
      if (!work.back().expanded) {
        work.back().expanded = true;
        work.push_back({n->expr.get(), false});
        continue;
      }
      done.push_back(std::make_unique<Expression>(
          Expression::IsNull{Box<Expression>::adopt(take(done)), n->negated}));
    } else {
      done.push_back(std::visit([](const auto& alt) { return std::make_unique<Expression>(alt); }, source.node));
    }
    work.pop_back();
  }
  return std::move(done.back()->node);
}

Predicate::Node copy_predicate(const Predicate& root) {
  // A condition leaf (Compare, DocFilter) copies directly; its expressions
  // take their own copy path.
  if (std::holds_alternative<Predicate::Compare>(root.node) || std::holds_alternative<Predicate::DocFilter>(root.node)) {
    return root.node;
  }
  WalkStack<CopyFrame> work{{&root, false}};
  WalkStack<std::unique_ptr<Predicate>> done;
  while (!work.empty()) {
    const auto& source = *static_cast<const Predicate*>(work.back().source);
    const Predicate::And* a = std::get_if<Predicate::And>(&source.node);
    const Predicate::Or* o = std::get_if<Predicate::Or>(&source.node);
    if (a || o) {
      if (!work.back().expanded) {
        work.back().expanded = true;
        work.push_back({a ? a->right.get() : o->right.get(), false});
        work.push_back({a ? a->left.get() : o->left.get(), false});
        continue;
      }
      Box<Predicate> right = Box<Predicate>::adopt(take(done));  // copied last
      Box<Predicate> left = Box<Predicate>::adopt(take(done));
      done.push_back(a ? std::make_unique<Predicate>(Predicate::And{std::move(left), std::move(right)})
                       : std::make_unique<Predicate>(Predicate::Or{std::move(left), std::move(right)}));
    } else if (const auto* n = std::get_if<Predicate::Not>(&source.node)) {
      if (!work.back().expanded) {
        work.back().expanded = true;
        work.push_back({n->inner.get(), false});
        continue;
      }
      done.push_back(std::make_unique<Predicate>(Predicate::Not{Box<Predicate>::adopt(take(done))}));
    } else {
      done.push_back(std::visit([](const auto& alt) { return std::make_unique<Predicate>(alt); }, source.node));
    }
    work.pop_back();
  }
  return std::move(done.back()->node);
}

}  // namespace

Expression::Expression(const Expression& other) : node(copy_expression(other)) {}

Expression& Expression::operator=(const Expression& other) {
  if (this != &other) node = copy_expression(other);
  return *this;
}

Expression::~Expression() {
  // Leaves (most nodes) have no boxed children to take apart.
  if (std::holds_alternative<Binary>(node) || std::holds_alternative<IsNull>(node)) {
    destroy_iteratively<Expression>(node);
  }
}

Predicate::Predicate(const Predicate& other) : node(copy_predicate(other)) {}

Predicate& Predicate::operator=(const Predicate& other) {
  if (this != &other) node = copy_predicate(other);
  return *this;
}

Predicate::~Predicate() {
  if (!std::holds_alternative<Compare>(node) && !std::holds_alternative<DocFilter>(node)) {
    destroy_iteratively<Predicate>(node);
  }
}

}  // namespace zorvanedb::zql
