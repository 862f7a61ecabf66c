// The index chooser for document filters: which secondary index gives the
// nodes worth examining for a PayloadFilter, by fixed rules. It tries, in
// order, and the first step that answers wins (no cost is compared):
//   1. n-gram: a Contains at the top, through the field's n-gram index (a
//      needle too short for one gram skips the step);
//   2. composite range: the filter's range term on the last field of a
//      composite index whose every earlier field has an equality term;
//   3. ordered range: the range term through the field's ordered index
//      (answered even when no key lies beyond the bound);
//   4. composite equality: a composite index whose every field has an
//      equality term (the longest, then the smaller field list). A
//      composite holds no entry for a node lacking one of its fields, so
//      one that the equalities cover only in part never serves;
//   5. bitmap tree: the whole filter answered through bitmap indexes (Eq,
//      Ne, In, Nin, And, Or; the live ids are listed only for Ne and Nin);
//   6. equality terms: a single Eq, or the Eq children of an And, each
//      through its hash index, else its bitmap index; all of them through
//      their bitmaps when every one has one, else their lists intersected
//      fewest ids first (then by field bytes);
//   7. scan: no index serves; the caller walks the live ids.
// An equality on "id" (the node id's name) or with an array or object value
// never selects an index.
//
// The candidates hold every node that matches the filter (a superset: the
// caller tests each one, unless `exact` says the index keys prove the whole
// filter). Order: ascending ids, except the two range steps, which list the
// ids in the index's key order. Reads the set and the live-id set under the
// caller's store lock; never fails.
#pragma once

#include "filter/payload_filter.hpp"
#include "index/property/filter_candidates.hpp"
#include "index/property/property_index_set.hpp"

#include <roaring/roaring64map.hh>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zorvanedb {

// The step that answered, in the order above.
enum class CandidateSource : uint8_t {
  Ngram = 0,
  CompositeRange = 1,
  OrderedRange = 2,
  CompositeEquality = 3,
  BitmapTree = 4,
  BitmapTerms = 5,
  HashTerm = 6,
  TermIntersection = 7,
  Scan = 8,
};

struct FilterIndexChoice {
  CandidateSource source = CandidateSource::Scan;
  // Ngram, OrderedRange, HashTerm: the one field. CompositeRange and
  // CompositeEquality: every field of the composite, in index order.
  // BitmapTree: the fields used, ascending by bytes. BitmapTerms and
  // TermIntersection: the terms' fields in term order (the intersection
  // order for TermIntersection, repeats kept). Scan: none.
  FieldList fields;
  IdList ids;  // empty for Scan
  // True when the ids are exactly the filter's matches: the filter is an
  // Eq, an And of Eqs or (for BitmapTree) a tree of Eq, In, And and Or, and
  // every key it used proves its equality (hash and bitmap keys for every
  // scalar; composite keys only for non-numbers, since their numeric
  // components are shared by 1 and 1.0 and by neighbouring integers beyond
  // 2^53).
  bool exact = false;
};

FilterIndexChoice choose_filter_candidates(const PropertyIndexSet& set, const Roaring64Map& live_ids,
                                           const PayloadFilter& filter);

// Step 4 alone: the composite index whose every field has an equality (the
// longest, then the first by field list) and the ids under that full key
// (empty when no node holds it); nothing when no composite is covered
// whole. A composite that the equalities cover only in part never answers:
// it holds no entry for a node lacking one of its later fields.
std::optional<std::pair<FieldList, IdList>> composite_full_lookup(const PropertyIndexSet& set,
                                                                  const std::vector<EqualityCondition>& eqs);

// The chooser over an equality list (one equality: an Eq; more: an And of
// Eqs in the given order): the candidates, or nothing when only a scan
// would serve.
std::optional<IdList> equality_candidates(const PropertyIndexSet& set,
                                          const std::vector<EqualityCondition>& equalities);

// The same with the chooser's `exact` flag.
struct EqualityCandidates {
  IdList ids;
  bool exact = false;
};
std::optional<EqualityCandidates> equality_candidates_with_exactness(
    const PropertyIndexSet& set, const std::vector<EqualityCondition>& equalities);

// The filter of an equality list: an Eq for one, an And of Eqs otherwise.
PayloadFilter equality_filter(const std::vector<EqualityCondition>& equalities);

}  // namespace zorvanedb
