// MATCH pattern matching: binding the node elements of a linear path
// pattern, element by element, depth first, and emitting one row per
// complete walk.
//
// match_pattern_step(state, i, n): binds element i to node n and matches the
// rest of the pattern from there. One step, in this order:
//   1. the shared step counter rises by one; above the budget: QueryExecution
//      "Query exceeded budget of {} steps" (the budget), before any other
//      work;
//   2. a variable already bound to another node (a name written on several
//      node elements) is no match: the same name is the same node;
//   3. the element's inline filter (filter_matches_node) must hold;
//   4. the element's variable is bound (restored when the step is done);
//   5. not the last element: the next edge element is walked. A single hop
//      visits the neighbours of match_neighbours in list order; a hop range
//      runs expand_variable_length_hop;
//   6. the last element: the WHERE predicate (eval_predicate_on_binding) on
//      the full binding; a row holding a node view for every output variable
//      that is bound and can be materialised (payload and vector present) is
//      appended, in output-variable order, even when it holds no cell; once
//      the rows reach the fetch limit all matching stops.
// Returns false when the fetch limit stopped the walk, true otherwise.
//
// expand_variable_length_hop(state, i, n, hop): the paths of hop.min to
// hop.max edges from n (bound to element i), depth first: at each node of
// depth d >= min the rest of the pattern is matched first (a step of
// element i + 1, so with min 0 the start itself comes first), then, below
// max, each neighbour in match_neighbours order that is not on the current
// path is descended into. Paths are simple: no node twice, never back to
// the start. Every descent counts one step against the same budget (below
// min too), so the work of a hop range is bounded as the rest of matching
// is. Pre-order: a -> b, a -> c, b -> d, c -> d under 1..2 hands on b, d,
// c, d.
//
// Both run on an explicit stack of frames, so neither the path length of a
// hop range nor the number of elements uses the thread's stack. Rows are
// never de-duplicated, except by the folding below: parallel edges, Both and
// different paths to one node give separate rows. Errors pass through
// unchanged; the binding is then left as it was at the failure and the
// caller drops it with the rows.
//
// Folding the repeated end nodes of a hop range (MatchState::fold_distinct_ends,
// set only where distinct_end_rows_suffice holds: the pattern is
// (a)-[:labels*min..max]-(b) with no edge variable, no filter on b,
// b named and not a's name; b is the only variable the rows carry; no WHERE,
// no RANK, not OPTIONAL; and the RETURN items make a DISTINCT whose keyed
// items are bare variables or properties). Such a statement keeps, of each
// start's rows, only the first one of each end node, because the rows of
// one end node are identical and DISTINCT keeps the first row of each key.
// So, at element 0 of such a pattern, after the start's own step:
//   1. the paths from the start are counted (no payload is read): D paths
//      of 1..max edges (the descents), P of them of max(min, 1)..max edges,
//      and V rows (P, plus the start itself when min is 0); walking them
//      would take D + V steps and make V rows. When the
//      steps would pass the budget, or the rows (with every earlier row,
//      folded ones included) reach the fetch limit, nothing is folded: the
//      paths are walked as above, so the budget error and the stop come at
//      exactly the same point. An outgoing hop range is counted on the
//      store's flat adjacency (MemTableBase::flat_adjacency: built, or
//      brought up to date, by the first such count after a write), which
//      lists each node's out-edges in list order through their positions;
//      the other directions, and a store the view cannot index, are counted
//      on the stored records. Either way the same lists in the same order;
//   2. the walk's payload reads are V gets of the end nodes, in path order.
//      When every end node has a stored text and the cache is sure to hold
//      all of them at once (memory_bytes() plus json_heap_bytes_bound of
//      each text within the budget, each bound within the entry limit), or
//      when the cache holds every payload of the store already (no get can
//      then insert: a node with a payload hits, one without misses and
//      changes nothing but the counters), no eviction can happen among those
//      gets, so their whole effect is: each end node read once, in the order
//      of its LAST occurrence (which fixes the recency order), and the
//      V - (distinct end nodes) other reads counted as hits without a probe,
//      except those of an end node without a payload, which are read again
//      (each a miss). Otherwise nothing is folded;
//   3. the steps grow by D + V; the rows of the distinct end nodes are
//      appended in the order of their FIRST occurrence, built exactly as the
//      walk builds them (except for the edge count of a view whose edges the
//      statement drops, see fold_end_edge_counts), and folded_rows grows by
//      the rows left out.
// The fetch limit counts rows.size() + folded_rows. When the walk stops at
// it after some rows were folded, the folded rows are appended as empty
// rows, so that the caller sees as many rows as the walk made (the statement
// then fails on its row cap, as it would have; a DISTINCT statement never
// cuts silently).
//
// Threading: on the statement's thread under the store read lock; no lock
// of its own.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"
#include "query/eval/eval_expr.hpp"
#include "query/eval/result_value.hpp"
#include "query/parse/expression.hpp"
#include "query/parse/pattern.hpp"
#include "query/parse/statement.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/memtable/payload_store.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvanedb::zql {

inline constexpr uint64_t kMatchStepBudget = 100000;

// "Query exceeded budget of {} steps" as a QueryExecution error.
DatabaseError match_step_budget_error(uint64_t budget);

// A row of a folding walk in record form (MatchState::end_records): the end
// node bound, and its payload when the row holds the node's view (the
// payload was read and the node has a vector), else null: no cell. The
// payload is borrowed through the records' borrow or held by their kept
// shares (MatchEndRecords), and valid while they live. With a field named
// (MatchEndRecords::field), `member` is that top-level member of the
// payload (payload_member; null without a payload or the member), found
// while the payload is at hand; when it is an integer, `integer` says which
// kind and `number` holds its value (the bits of the int64 for Signed),
// so that a reader of many records need not fetch the member again.
struct EndRecord {
  enum class Integer : uint8_t { None, Unsigned, Signed };
  NodeId id = 0;
  const Json* payload = nullptr;
  const Json* member = nullptr;
  Integer integer = Integer::None;
  uint64_t number = 0;
  // Sets member, integer and number from `found` (payload_member's answer).
  void carry(const Json* found) {
    member = found;
    if (found == nullptr) return;
    if (found->is_number_unsigned()) {
      integer = Integer::Unsigned;
      number = found->get<Json::number_unsigned_t>();
    } else if (found->is_number_integer()) {
      integer = Integer::Signed;
      number = static_cast<uint64_t>(found->get<Json::number_integer_t>());
    }
  }
};

// The rows of a walk that folds, in record form (see MatchState::end_records).
// The reads are those of the walk's rows (payload get() of every end node,
// counted, stamped, inserted and evicted alike); the values are borrowed
// rather than shared, so the records must be dropped on the thread that
// made them, before the store's cache goes.
struct MatchEndRecords {
  bool used = false;  // the walk folded: the rows are the records
  std::vector<EndRecord> records;
  // The top-level member each record carries (EndRecord::member); empty:
  // none.
  std::string field;
  // What the records' payloads live on: the borrow of the cache's hits and
  // a share of each value read on a miss.
  PayloadCache::Borrow borrow;
  std::vector<PayloadRef> kept;
};

// Everything a walk reads and writes. The binding's variable map must hold
// every variable of the pattern's node elements; the output variables may
// name variables the pattern does not bind (they never become cells).
template <typename T>
struct MatchState {
  MatchState(const MemTable<T>& store, const PathPattern& pattern, const Predicate* where,
             std::span<const std::string> outputs, MatchBinding& binding, std::vector<QueryRow>& rows,
             uint64_t& steps, uint64_t step_budget, uint64_t fetch_limit);

  const MemTable<T>& store;
  const PathPattern& pattern;
  const Predicate* where;
  std::span<const std::string> outputs;  // the caller's list, which outlives the state
  MatchBinding& binding;
  std::vector<QueryRow>& rows;
  uint64_t& steps;
  uint64_t step_budget;
  uint64_t fetch_limit;
  // See "Folding" above: false walks every path.
  bool fold_distinct_ends = false;
  // False when the statement drops the end node's edge count before any
  // reader sees it (column pruning zeroes the edges of a variable RETURN
  // reads only through properties): the folded rows then carry 0 instead of
  // looking the count up. The walk always counts the edges.
  bool fold_end_edge_counts = true;
  // Rows of the walk not handed back by the folding; they count against the
  // fetch limit.
  uint64_t folded_rows = 0;
  // With fold_distinct_ends only: when set, every row (folded or walked) is
  // appended to its records as an EndRecord instead of to `rows`, with the
  // same reads, counts and order; a padding row (see Folding) is a record
  // of id 0 without payload. Rows then carry nothing but the end node,
  // which is all the folding's statements read.
  MatchEndRecords* end_records = nullptr;
  // Rows made so far, in whichever form.
  uint64_t made_rows() const { return end_records != nullptr ? end_records->records.size() : rows.size(); }
  // The slot of each node element's variable, and of each output variable
  // (none: no variable, or a name the map does not hold).
  std::vector<std::optional<size_t>> element_slots;
  std::vector<std::optional<size_t>> output_slots;
};

template <typename T>
bool match_pattern_step(MatchState<T>& state, size_t element, NodeId node);

// Whether the rows of `pattern` (the pattern the walk runs) may be folded
// for `statement` (see "Folding" above); `needed` is the list of variables
// the rows carry (match_needed_variables). False on a thread where a
// DistinctEndFoldingOff lives.
bool distinct_end_rows_suffice(const QueryStatement& statement, const PathPattern& pattern,
                               std::span<const std::string> needed, bool optional);

// A test and benchmark seam: while one lives, distinct_end_rows_suffice
// answers false on its thread, so every statement walks every path.
class DistinctEndFoldingOff {
 public:
  DistinctEndFoldingOff();
  ~DistinctEndFoldingOff();
  DistinctEndFoldingOff(const DistinctEndFoldingOff&) = delete;
  DistinctEndFoldingOff& operator=(const DistinctEndFoldingOff&) = delete;
};

// A test and benchmark seam: while one lives, the folding's counts on its
// thread read the stored records rather than the flat adjacency (and key
// their end nodes by id), as they do where no view can be had.
class FlatFoldCountOff {
 public:
  FlatFoldCountOff();
  ~FlatFoldCountOff();
  FlatFoldCountOff(const FlatFoldCountOff&) = delete;
  FlatFoldCountOff& operator=(const FlatFoldCountOff&) = delete;
};

// `element` must be followed by an edge element; its hop range (absent:
// exactly one hop) gives min and max. Element `element` is taken as bound
// to `node` already.
template <typename T>
bool expand_variable_length_hop(MatchState<T>& state, size_t element, NodeId node);

extern template struct MatchState<float>;
extern template struct MatchState<F16>;
extern template struct MatchState<uint64_t>;
extern template bool match_pattern_step(MatchState<float>&, size_t, NodeId);
extern template bool match_pattern_step(MatchState<F16>&, size_t, NodeId);
extern template bool match_pattern_step(MatchState<uint64_t>&, size_t, NodeId);
extern template bool expand_variable_length_hop(MatchState<float>&, size_t, NodeId);
extern template bool expand_variable_length_hop(MatchState<F16>&, size_t, NodeId);
extern template bool expand_variable_length_hop(MatchState<uint64_t>&, size_t, NodeId);

}  // namespace zorvanedb::zql
