// Term extraction and id-set algebra beneath the filter index chooser
// (equality_candidates.hpp): the one-sided range and the equality terms of a
// document filter, the equality terms of an And paired with the ids their
// hash or bitmap index holds, a whole filter tree answered through bitmap
// indexes, and merges of ascending id lists.
//
// Contract
// - Everything here reads a borrowed filter and the borrowed index set (and,
//   for complements, the store's live-id set) and returns new values. That
//   a filter cannot be answered is a value (nothing), never an error.
// - Lists of ids are ascending without duplicates wherever they come from a
//   hash or bitmap index or from the algebra below.
// - An Eq on the field "id" (the node id's name) is never served by an
//   index here: it gives no equality term and makes the bitmap evaluation
//   answer nothing.
// - ordered_range_from_filter gives no term for a Gt, Gte, Lt or Lte whose
//   operand is not finite, nor for an integer Range bound of magnitude 2^53
//   or more: such a bound has no faithful ordered key, and a term built from
//   it could leave out matching nodes.
// Threading: pure functions; the caller holds the store lock (shared).
#pragma once

#include "filter/payload_filter.hpp"
#include "index/property/property_index_set.hpp"
#include "index/property/property_index_tree.hpp"

#include <roaring/roaring64map.hh>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorvanedb {

// One side of a range: the field must lie above (Greater) or below (Less)
// the bound, a JSON number or a string.
struct RangeTerm {
  std::string field;
  bool inclusive = false;
  RangeSide direction = RangeSide::Greater;
  Json bound;
  friend bool operator==(const RangeTerm&, const RangeTerm&) = default;
};

// An equality term with the ids an index holds for it.
struct IndexedTerm {
  std::string field;
  Json value;
  IdList ids;
};

// The fields whose bitmap indexes answered a filter tree, and the ids.
struct FilterCandidates {
  std::set<std::string> fields;
  IdList ids;
};

// Gt/Gte/Lt/Lte/Range at the top, or the first such term of an And's
// children in order (nested Ands depth-first); nothing for every other kind.
std::optional<RangeTerm> ordered_range_from_filter(const PayloadFilter& filter);

// The Eq terms (field other than "id") of an Eq or of an And, nested Ands
// flattened in child order; nothing under any other kind.
std::vector<EqualityCondition> equality_terms_of_filter(const PayloadFilter& filter);

// Walks the direct children of an And in order and yields, one per call of
// next(), the Eq children (field other than "id") that a hash index, else a
// bitmap index, answers, with their ids (possibly none). An index is asked
// only when the next term is wanted. The children must outlive the walker.
class IndexedEqualityTerms {
 public:
  IndexedEqualityTerms(const std::vector<PayloadFilter>& children, const PropertyIndexSet& set)
      : children_(children), set_(set) {}
  std::optional<IndexedTerm> next();

 private:
  const std::vector<PayloadFilter>& children_;
  const PropertyIndexSet& set_;
  size_t position_ = 0;
};

// The ascending list of every live id, built on first use only (the
// complements of Ne and Nin need it) and then shared by the whole tree.
class LiveIdUniverse {
 public:
  explicit LiveIdUniverse(const Roaring64Map& live) : live_(live) {}
  const IdList& ids();
  bool listed() const { return ids_.has_value(); }

 private:
  const Roaring64Map& live_;
  std::optional<IdList> ids_;
};

// The whole tree answered through bitmap indexes: Eq, Ne, In, Nin, And and
// Or nodes over bitmap-indexed fields; nothing when any node cannot be
// answered that way.
std::optional<FilterCandidates> filter_candidates_recursive(const PayloadFilter& filter, const PropertyIndexSet& set,
                                                            LiveIdUniverse& universe);

// The ascending intersection of ascending lists, stopping once empty; an
// empty sequence gives an empty list.
IdList intersect_sorted_ids(const std::vector<const IdList*>& lists);

// Sorts `ids` ascending and drops repeats. Long lists whose values lie close
// together (a span under eight times their length) are marked in a bit set
// of the span and read back in order instead of being compared and sorted;
// the result is the same either way.
void sort_distinct_ids(IdList& ids);

// The ids of `universe` not in `removed` (both ascending), in universe order.
IdList subtract_sorted_ids(const IdList& universe, const IdList& removed);

}  // namespace zorvanedb
