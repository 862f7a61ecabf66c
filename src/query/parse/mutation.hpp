// The records of a parsed ZQL mutation and of the mutation entry's result:
// ParsedCommand (Read or Mutation), MutationStatement, MutationAction and
// the CREATE and SET records.
//
// Contract
// - Variant order is the variant number: ParsedCommand Read 0, Mutation 1;
//   MutationAction Create 0, Set 1, SetVector 2, Delete 3.
// - Create: `nodes` holds each variable once, in first-mention order, with
//   the first non-empty property object given for it (an empty object when
//   none); a node written without a variable is named "#auto_" plus the
//   number of nodes before it ("#" is in no identifier, so the name meets no
//   written one). `edges` are in text order; both ends are variables of
//   `nodes`; label empty when none is written, weight 1.0 when none.
// - Set holds at least one assignment, values never objects; SetVector at
//   least one finite value; Delete at least one variable (repeats kept).
// - Equality compares JSON values kind-sensitively (1, 1.0 and true
//   differ), as json_strict_equal does.
// Threading: plain values.
#pragma once

#include "common/json.hpp"
#include "query/parse/expression.hpp"
#include "query/parse/pattern.hpp"
#include "query/parse/statement.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvanedb::zql {

struct CreateNode {
  std::string variable;
  Json properties = Json::object();
  friend bool operator==(const CreateNode& a, const CreateNode& b) {
    return a.variable == b.variable && json_strict_equal(a.properties, b.properties);
  }
};

struct CreateEdge {
  std::string source;
  std::string target;
  std::string label;
  float weight = 1.0f;
  friend bool operator==(const CreateEdge&, const CreateEdge&) = default;
};

struct SetAssignment {
  std::string variable;
  std::string field;
  Json value;
  friend bool operator==(const SetAssignment& a, const SetAssignment& b) {
    return a.variable == b.variable && a.field == b.field && json_strict_equal(a.value, b.value);
  }
};

class MutationAction {
 public:
  struct Create {
    std::vector<CreateNode> nodes;
    std::vector<CreateEdge> edges;
    friend bool operator==(const Create&, const Create&) = default;
  };
  struct Set {
    std::vector<SetAssignment> assignments;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct SetVector {
    std::string variable;
    std::vector<double> vector;
    friend bool operator==(const SetVector&, const SetVector&) = default;
  };
  struct Delete {
    std::vector<std::string> variables;
    bool detach = false;
    friend bool operator==(const Delete&, const Delete&) = default;
  };

  using Node = std::variant<Create, Set, SetVector, Delete>;
  Node node;

  template <class Alt>
    requires AlternativeOf<Alt, Node>
  MutationAction(Alt&& alt) : node(std::forward<Alt>(alt)) {}  // NOLINT: implicit by design

  friend bool operator==(const MutationAction&, const MutationAction&) = default;
};

struct MutationStatement {
  std::optional<PathPattern> match_pattern;
  std::optional<Predicate> where_predicate;
  MutationAction action;
  friend bool operator==(const MutationStatement&, const MutationStatement&) = default;
};

class ParsedCommand {
 public:
  struct Read {
    QueryStatement statement;
    friend bool operator==(const Read&, const Read&) = default;
  };
  struct Mutation {
    MutationStatement statement;
    friend bool operator==(const Mutation&, const Mutation&) = default;
  };

  using Node = std::variant<Read, Mutation>;
  Node node;

  template <class Alt>
    requires AlternativeOf<Alt, Node>
  ParsedCommand(Alt&& alt) : node(std::forward<Alt>(alt)) {}  // NOLINT: implicit by design

  friend bool operator==(const ParsedCommand&, const ParsedCommand&) = default;
};

}  // namespace zorvanedb::zql
