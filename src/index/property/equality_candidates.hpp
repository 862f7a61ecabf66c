// The index chooser for a filter of equalities: one equality, or an And of
// equalities in ascending field order. It tries, in order:
//   1. a composite index whose every field has an equality (a composite
//      holds no entry for a node lacking one of its fields);
//   2. the bitmap indexes, when every equality has one (an equality on the
//      field "id" makes this step fail);
//   3. per equality, its hash index or else its bitmap index, the lists
//      intersected fewest ids first (equalities without either are left to
//      the caller's verification); all of them through bitmaps when every
//      such equality has a bitmap index.
// An equality on "id" (the node id's name) or with an array or object value
// never selects an index. Nothing means no index served the filter: the
// caller would have to scan every node.
//
// The candidates are ascending and duplicate-free, and a superset of the
// matching nodes only where an equality was left to the caller. Reads the
// set under the caller's store lock; never fails.
#pragma once

#include "index/property/property_index_set.hpp"

#include <optional>
#include <vector>

namespace zorvanedb {

std::optional<IdList> equality_candidates(const PropertyIndexSet& set,
                                          const std::vector<EqualityCondition>& equalities);

// The candidates, and whether they are exactly the matching nodes: true when
// every equality was answered by an index whose key proves it. Hash and
// bitmap keys do for every scalar (their keys are type-strict; the one key
// two different values share, 0.0 and -0.0, holds values that compare
// equal); a composite's do only for non-numbers (its numeric components are
// ordered keys, shared by 1 and 1.0 and by neighbouring integers beyond
// 2^53). An equality on "id" or on a field no index answered leaves them
// inexact: the caller tests each candidate.
struct EqualityCandidates {
  IdList ids;
  bool exact = false;
};
std::optional<EqualityCandidates> equality_candidates_with_exactness(
    const PropertyIndexSet& set, const std::vector<EqualityCondition>& equalities);

// The ascending intersection of ascending lists, stopping once empty; an
// empty sequence gives an empty list.
IdList intersect_sorted_ids(const std::vector<const IdList*>& lists);

}  // namespace zorvanedb
