// Evaluation of ZQL expressions and predicates against the inputs statement
// execution and the pipeline produce: a pipeline row (CandidateRow), a
// single node id, a MATCH binding, a result row (QueryRow) and a statement
// row (node bindings by variable).
//
// Evaluation never fails: a missing node, payload, field, binding or column,
// a type mismatch or an arithmetic fault gives Null (expressions) or false
// (predicates); logic is two-valued, so NOT of a comparison with Null is
// true. The composite kinds behave alike everywhere: Binary evaluates left,
// then right; Coalesce returns its first non-Null argument (later ones are
// not evaluated); IS [NOT] NULL gives a Bool; a Literal its value.
//
// Property access: the field "id" is the node id (Int, or the nearest Float
// for ids of 2^63 and above), whatever the payload holds; any other field
// is the top-level member of that exact name of an object payload
// (json_to_eval_value), else Null. Store evaluators count one payload lookup
// per property read, as PayloadStore::get per read would; a node the cache
// does not hold is read from its stored text and left out of the cache when
// all of its reads come before any other node's (eval_expr.cpp).
// Evaluators on result and statement rows read the node view's payload.
//
// Predicates: Compare evaluates both sides, left first (a property other
// than "id" compared with a literal is decided on the payload member in
// place, with the verdict and the reads of that evaluation); And stops at a
// false left side and Or at a true one; right-nested And/Or/Not chains are
// followed in a loop, so only left-nested operands use stack (the parser
// bounds tree height).
//
// Threading: pure functions of their inputs and the store's payloads; may
// run on several threads at once under the store read lock (the payload
// cache locks itself).
#pragma once

#include "common/element.hpp"
#include "query/eval/candidate_row.hpp"
#include "query/eval/eval_value.hpp"
#include "query/eval/result_value.hpp"
#include "query/parse/expression.hpp"
#include "query/parse/projection.hpp"
#include "storage/memtable/memtable.hpp"

#include <absl/container/inlined_vector.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb::zql {

// A MATCH binding as the binding evaluators see it: variable name -> slot
// index, and the slots, each empty (unbound, as after an unmatched OPTIONAL
// MATCH) or holding a node id. Every index addresses an existing slot.
// Inline room for a few variables: a point read's binding allocates nothing.
struct MatchBinding {
  absl::InlinedVector<std::pair<std::string, size_t>, 4> variables;
  absl::InlinedVector<std::optional<NodeId>, 4> slots;

  // The slot of `var`, or null when the map does not name it.
  const std::optional<NodeId>* slot(std::string_view var) const;
};

// Pipeline row: a bare variable is the row's node id; column functions read
// the row's own columns whatever variable they name (absent: Null); score
// columns are Float, unsigned columns and pair halves Int (the nearest
// Float above 2^63 - 1); path(x) an IdList copy; path_length(x) the node
// count minus one (0 for an empty path); a metric its entry's value.
EvalValue eval_expr_on_row(const Expression& expr, const CandidateRow& row, const MemTableBase& store);
bool eval_predicate_on_row(const Predicate& pred, const CandidateRow& row, const MemTableBase& store);

// One node: properties of that node (the variable is not checked); bare
// variables, parameters and column functions give Null.
EvalValue eval_expr_on_node(const Expression& expr, NodeId id, const MemTableBase& store);
bool eval_predicate_on_node(const Predicate& pred, NodeId id, const MemTableBase& store);
// eval_predicate_on_node for a caller that evaluates node `ahead` soon (0:
// none): the node's payload lookup also starts fetching the cache slot of
// `ahead`; the same result, reads and counts.
bool eval_predicate_on_node(const Predicate& pred, NodeId id, const MemTableBase& store, NodeId ahead);

// The ids a loop evaluates next, for a caller that knows them beforehand
// (it walks a list of nodes): before each evaluation the caller names the
// id it evaluates kDistance evaluations later (0 when there is none), and
// the evaluation's payload lookup takes the fetches of the ids named before
// one stage on (PayloadCache::Ahead), so that an id's cache entry, value
// and members have arrived by the time it is evaluated. What is named
// changes no result, read or count: a wrong id costs only its fetches.
class NodeLookahead {
 public:
  static constexpr size_t kDistance = 8;
  void name(NodeId id) {
    ring_[next_] = id;
    next_ = next_ + 1 == kDistance ? 0 : next_ + 1;
  }
  // The id named for the evaluation `distance` (1 to kDistance) after the
  // one about to run; 0 when none was named.
  NodeId at(size_t distance) const { return ring_[(next_ + distance - 1) % kDistance]; }

 private:
  std::array<NodeId, kDistance> ring_{};
  size_t next_ = 0;  // where the next name goes: the oldest one
};

// eval_predicate_on_node for a caller that names the ids it evaluates next
// in `ahead`: the same result, reads and counts.
bool eval_predicate_on_node(const Predicate& pred, NodeId id, const MemTableBase& store, const NodeLookahead& ahead);

// The document filter of a MATCH pattern node: And/Or nodes walked in
// order with short-circuit ($and [] holds, $or [] does not); an Eq on the
// field "id" compares the node id without reading the payload and holds
// only for a non-negative integer equal to the id; every other node is
// PayloadFilter::matches on the payload (no payload: false).
bool filter_matches_node(const PayloadFilter& filter, NodeId id, const MemTableBase& store);

// A MATCH binding: a property reads its variable's slot (unknown or empty:
// Null); bare variables and column functions give Null. A DocFilter with a
// variable tests that slot's node (unknown or empty: false); without one,
// the node of the first bound slot in slot order (none: false).
EvalValue eval_expr_on_binding(const Expression& expr, const MatchBinding& binding, const MemTableBase& store);
bool eval_predicate_on_binding(const Predicate& pred, const MatchBinding& binding, const MemTableBase& store);

// eval_predicate_on_binding prepared for a walk over many bindings: the
// payload fields the predicate reads are found once, not per call.
// - operator()(binding, store): eval_predicate_on_binding(pred, ...).
// - reads_payload_of(var): whether every evaluation on a binding whose only
//   bound slot is that of `var` reads that node's payload (a field other
//   than "id", or a document filter) at least once, so that its first
//   payload read is of that node.
// - with_first_read(binding, store, id, first): operator() on such a
//   binding (reads_payload_of(var) true, `var`'s slot holding `id`, no
//   other slot bound) where `first` is what PayloadStore::peek(id) gave, its
//   lookup counted already: the evaluation's first read takes it instead of
//   peeking, so verdict, counters and cache end exactly as operator() leaves
//   them after that peek.
// - with_borrowed_first_read(binding, store, id, first): with_first_read
//   where that peek was a hit borrowed through a borrow the caller keeps
//   open for the whole call (PayloadStore::peek_run_borrowed), `first`
//   being the cached value (not null).
// - compares_member_of(var): whether the predicate is one comparison of a
//   member of `var` with a literal. Then member_verdict(value) is what
//   with_borrowed_first_read gives on a binding whose only bound slot is
//   `var`'s, holding the node whose cached value is `value`.
// - member_signature_bits(): for such a comparison that is an equality with
//   a string, a boolean or a nonzero integer of magnitude at most 2^53, the
//   payload signature bits (payload_signature.hpp) of every member value
//   that equals the literal: member_verdict can pass only on a payload
//   whose signature carries at least one of them. Nothing otherwise.
// The predicate is borrowed and must outlive the object.
class BindingPredicate {
 public:
  explicit BindingPredicate(const Predicate& pred);
  bool operator()(const MatchBinding& binding, const MemTableBase& store) const;
  bool reads_payload_of(std::string_view var) const;
  bool with_first_read(const MatchBinding& binding, const MemTableBase& store, NodeId id,
                       std::optional<PayloadPeek> first) const;
  bool with_borrowed_first_read(const MatchBinding& binding, const MemTableBase& store, NodeId id,
                                const Json* first) const;
  bool compares_member_of(std::string_view var) const { return member_var_ != nullptr && *member_var_ == var; }
  bool member_verdict(const Json& value) const;
  std::optional<uint64_t> member_signature_bits() const;

 private:
  const Predicate& pred_;
  // The members the predicate reads, inline: a point read allocates none.
  absl::InlinedVector<std::string_view, 4> fields_;
  // Set when the whole predicate is one comparison of a member with a
  // literal: on one node's value it is decided without a read context (the
  // verdict and the reads are those of the general walk).
  const std::string* member_var_ = nullptr;
  const std::string* member_field_ = nullptr;
  CompareOp member_op_ = CompareOp::Eq;
  const ParamValue* member_literal_ = nullptr;
};

// A result row (ORDER BY of statement rows): a property reads the node cell
// named by its variable, else the "_" cell (FIND rows), else Null; an empty
// row gives Null. Everything else but the composite kinds gives Null.
EvalValue eval_expr_on_query_row(const Expression& expr, const QueryRow& row);

// A statement row of a FIND (find) or any other statement: on a FIND row
// every property reads the node bound to "_" (Null when the row has none);
// otherwise a property reads the node bound to its variable (unbound:
// Null). Bare variables and column functions give Null.
EvalValue eval_expr_on_statement_row(const Expression& expr, const QueryRow& row, bool find);

// The first variable an expression names, depth first, left to right
// (Parameter and Literal name none); borrowed from the expression.
const std::string* expr_first_variable(const Expression& expr);

}  // namespace zorvanedb::zql
