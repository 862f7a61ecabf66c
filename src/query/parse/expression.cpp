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
// subtree another tree shares stays whole for its other holders; a shared
// child is let go in place, without a move onto the stack). The
// stack holds its first entries in place (a balanced or left-leaning tree
// never needs more), which spares the heap on most teardowns.

namespace {

template <class T>
using WalkStack = absl::InlinedVector<T, 16>;

// Whether a node holds its boxed child alone; a child another holder
// shares (or that lies in a block) is let go on the spot and its Box left
// empty. A node whose children are all shared (a binding's nodes, whose
// links are their block's) thus costs no walk.
template <class Tree>
[[gnu::always_inline]] inline bool held_alone(Box<Tree>& child) {
  return child.get() != nullptr && child.sole_or_drop();
}

// Lets go of a shared child and moves one held alone into `out` to be
// taken apart next.
template <class Tree>
void take_child(Box<Tree>& child, WalkStack<Box<Tree>>& out) {
  if (held_alone(child)) out.push_back(std::move(child));
}

void take_children(Expression::Node& node, WalkStack<Box<Expression>>& out) {
  if (auto* b = std::get_if<Expression::Binary>(&node)) {
    take_child(b->left, out);
    take_child(b->right, out);
  } else if (auto* n = std::get_if<Expression::IsNull>(&node)) {
    take_child(n->expr, out);
  }
}

void take_children(Predicate::Node& node, WalkStack<Box<Predicate>>& out) {
  if (auto* a = std::get_if<Predicate::And>(&node)) {
    take_child(a->left, out);
    take_child(a->right, out);
  } else if (auto* o = std::get_if<Predicate::Or>(&node)) {
    take_child(o->left, out);
    take_child(o->right, out);
  } else if (auto* n = std::get_if<Predicate::Not>(&node)) {
    take_child(n->inner, out);
  }
}

template <class Tree>
void destroy_iteratively(typename Tree::Node& node) {
  WalkStack<Box<Tree>> pending;
  take_children(node, pending);
  while (!pending.empty()) {
    Box<Tree> next = std::move(pending.back());
    pending.pop_back();
    take_children(next.edit().node, pending);  // sole since taken: edit() copies nothing
  }  // each node goes with its children already taken or let go
}

}  // namespace

Expression::Expression(const Expression& other) = default;

Expression& Expression::operator=(const Expression& other) {
  // Copied before the old value goes: `other` may lie inside it.
  if (this != &other) node = Node(other.node);
  return *this;
}

Expression::~Expression() {
  // Leaves (most nodes) have no boxed children to take apart; nor has a
  // node whose children are all shared or placed (a binding's spine), which
  // lets go of them here and needs no walk.
  if (auto* b = std::get_if<Binary>(&node)) {
    const bool left = held_alone(b->left);
    if (held_alone(b->right) || left) destroy_iteratively<Expression>(node);
  } else if (auto* n = std::get_if<IsNull>(&node)) {
    if (held_alone(n->expr)) destroy_iteratively<Expression>(node);
  }
}

Predicate::Predicate(const Predicate& other) = default;

Predicate& Predicate::operator=(const Predicate& other) {
  if (this != &other) node = Node(other.node);
  return *this;
}

Predicate::~Predicate() {
  if (auto* a = std::get_if<And>(&node)) {
    const bool left = held_alone(a->left);
    if (held_alone(a->right) || left) destroy_iteratively<Predicate>(node);
  } else if (auto* o = std::get_if<Or>(&node)) {
    const bool left = held_alone(o->left);
    if (held_alone(o->right) || left) destroy_iteratively<Predicate>(node);
  } else if (auto* n = std::get_if<Not>(&node)) {
    if (held_alone(n->inner)) destroy_iteratively<Predicate>(node);
  }
}

}  // namespace zorvanedb::zql
