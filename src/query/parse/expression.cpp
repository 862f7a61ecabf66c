#include "query/parse/expression.hpp"

#include <absl/container/inlined_vector.h>

#include <array>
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

// Copy and destruction of the recursive nodes. Copying a node copies its
// Boxes, which share the subtrees below (a count increment each), so a copy
// never walks the tree. A chain of operators may be 1,024 levels high;
// destroying it through the nodes' own destructors would take a stack frame
// per level (several in builds without inlining), so destruction detaches
// the children of each node before the node goes and walks them with a heap
// stack, descending only into the nodes it holds the last reference to (a
// subtree another tree shares stays whole for its other holders). The
// stack holds its first entries in place (a balanced or left-leaning tree
// never needs more), which spares the heap on most teardowns.

namespace {

template <class T>
using WalkStack = absl::InlinedVector<T, 16>;

// Moves the boxed children of an expression node into `out`.
void detach_children(Expression::Node& node, WalkStack<Box<Expression>>& out) {
  if (auto* b = std::get_if<Expression::Binary>(&node)) {
    if (b->left.get()) out.push_back(std::move(b->left));
    if (b->right.get()) out.push_back(std::move(b->right));
  } else if (auto* n = std::get_if<Expression::IsNull>(&node)) {
    if (n->expr.get()) out.push_back(std::move(n->expr));
  }
}

void detach_children(Predicate::Node& node, WalkStack<Box<Predicate>>& out) {
  if (auto* a = std::get_if<Predicate::And>(&node)) {
    if (a->left.get()) out.push_back(std::move(a->left));
    if (a->right.get()) out.push_back(std::move(a->right));
  } else if (auto* o = std::get_if<Predicate::Or>(&node)) {
    if (o->left.get()) out.push_back(std::move(o->left));
    if (o->right.get()) out.push_back(std::move(o->right));
  } else if (auto* n = std::get_if<Predicate::Not>(&node)) {
    if (n->inner.get()) out.push_back(std::move(n->inner));
  }
}

template <class Tree>
void destroy_iteratively(typename Tree::Node& node) {
  WalkStack<Box<Tree>> pending;
  detach_children(node, pending);
  while (!pending.empty()) {
    Box<Tree> next = std::move(pending.back());
    pending.pop_back();
    if (next.sole_or_drop()) detach_children(next.edit().node, pending);
  }  // each node goes with its children already detached, or stays for its other holders
}

}  // namespace

Expression::Expression(const Expression& other) = default;

Expression& Expression::operator=(const Expression& other) {
  // Copied before the old value goes: `other` may lie inside it.
  if (this != &other) node = Node(other.node);
  return *this;
}

Expression::~Expression() {
  // Leaves (most nodes) have no boxed children to take apart.
  if (std::holds_alternative<Binary>(node) || std::holds_alternative<IsNull>(node)) {
    destroy_iteratively<Expression>(node);
  }
}

Predicate::Predicate(const Predicate& other) = default;

Predicate& Predicate::operator=(const Predicate& other) {
  if (this != &other) node = Node(other.node);
  return *this;
}

Predicate::~Predicate() {
  if (!std::holds_alternative<Compare>(node) && !std::holds_alternative<DocFilter>(node)) {
    destroy_iteratively<Predicate>(node);
  }
}

}  // namespace zorvanedb::zql
