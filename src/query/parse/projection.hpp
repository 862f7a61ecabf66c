// The syntax-tree types of the projection clauses: ReturnClause,
// ReturnItem, ReturnExpr and OrderKey.
//
// Contract
// - ReturnClause is Star (RETURN *), Variables (every item a bare variable
//   without alias or DISTINCT; such a list is never stored as Items) or
//   Items (at least one item).
// - ReturnExpr: a variable or property written as an item is Variable or
//   Property, never Scalar; Scalar holds every other expression. An
//   Aggregate's argument follows the same rule, a star argument is the
//   Variable named "*", and the parser never nests aggregates.
// - Records own their parts; a copy shares the boxed aggregate argument
//   (see Box) and the item and name lists (see SharedList) until one side
//   changes them, and is otherwise whole.
// Threading: plain values.
#pragma once

#include "query/parse/box.hpp"
#include "query/parse/expression.hpp"
#include "query/parse/shared_list.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvanedb::zql {

class ReturnExpr {
 public:
  struct Variable {
    std::string name;
    friend bool operator==(const Variable&, const Variable&) = default;
  };
  struct Scalar {
    Expression expr;
    friend bool operator==(const Scalar&, const Scalar&) = default;
  };
  struct Property {
    std::string var;
    std::string field;
    friend bool operator==(const Property&, const Property&) = default;
  };
  struct Aggregate {
    AggregateFunction func;
    Box<ReturnExpr> arg;
    friend bool operator==(const Aggregate&, const Aggregate&) = default;
  };

  // Alternatives in variant-number order (0 Variable ... 3 Aggregate).
  using Node = std::variant<Variable, Scalar, Property, Aggregate>;
  Node node;

  template <class Alt>
    requires AlternativeOf<Alt, Node>
  ReturnExpr(Alt&& alt) : node(std::forward<Alt>(alt)) {}  // NOLINT: implicit by design

  friend bool operator==(const ReturnExpr&, const ReturnExpr&) = default;
};

struct ReturnItem {
  std::optional<std::string> alias;
  ReturnExpr expr;
  bool distinct = false;
  friend bool operator==(const ReturnItem&, const ReturnItem&) = default;
};

class ReturnClause {
 public:
  struct Star {
    friend bool operator==(const Star&, const Star&) = default;
  };
  struct Variables {
    SharedList<std::string> names;
    friend bool operator==(const Variables&, const Variables&) = default;
  };
  struct Items {
    SharedList<ReturnItem> items;
    friend bool operator==(const Items&, const Items&) = default;
  };

  // Alternatives in variant-number order (0 Star, 1 Variables, 2 Items).
  using Node = std::variant<Star, Variables, Items>;
  Node node;

  ReturnClause() = default;
  template <class Alt>
    requires AlternativeOf<Alt, Node>
  ReturnClause(Alt&& alt) : node(std::forward<Alt>(alt)) {}  // NOLINT: implicit by design

  friend bool operator==(const ReturnClause&, const ReturnClause&) = default;
};

struct OrderKey {
  Expression expr;
  bool descending = false;
  friend bool operator==(const OrderKey&, const OrderKey&) = default;
};

}  // namespace zorvanedb::zql
