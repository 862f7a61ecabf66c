/*
 * Extracts range and equality terms from filters, and evaluates whole filter trees as operations
 * on ascending id lists. filter_candidates_recursive works bottom-up: leaves fetch bitmap ids or
 * subtract them from the live ids, And intersects and Or unites, and one unanswerable node makes
 * the whole tree unanswerable. IndexedEqualityTerms is the lenient counterpart, skipping the
 * children it cannot serve. The merges rely on ascending input without repeats, so joined lists go
 * through sort_distinct_ids before they are passed on.
 */
#include "index/property/filter_candidates.hpp"

#include "common/roaring_count.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

namespace zorvanedb {

namespace {

constexpr std::string_view kIdField = "id";
constexpr uint64_t kExactIntegerLimit = uint64_t{1} << 53;

RangeTerm make_term(const PayloadFilter& f, RangeSide direction, bool inclusive, Json bound) {
  return RangeTerm{f.field, inclusive, direction, std::move(bound)};
}

// A Range bound as an ordered-index bound: strings as they are; floats;
// integers only below 2^53 in magnitude (beyond, neighbouring integers share
// one double and the bound would cut off matching nodes).
std::optional<Json> range_bound(const RangeValue& value) {
  if (value.kind == RangeValue::Kind::String) return Json(value.text);
  const Json& n = value.number;
  if (n.is_number_float()) return n;
  // Unsigned must be tested first, because is_number_integer also holds for unsigned values. Read
  // as int64_t, 2^64 - 1 would become -1 and pass the limit with magnitude 1.
  if (n.is_number_unsigned()) {
    if (n.get<uint64_t>() < kExactIntegerLimit) return n;
    return std::nullopt;
  }
  if (n.is_number_integer()) {
    const int64_t v = n.get<int64_t>();
    // Negating in unsigned arithmetic avoids overflow for the smallest int64_t, whose magnitude
    // 2^63 does not fit the signed type. For -5 the subtraction wraps round to 5.
    const uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    if (magnitude < kExactIntegerLimit) return n;
  }
  return std::nullopt;
}

// Below this length a comparison sort is as quick as the bit set.
constexpr size_t kBitSetSortMin = 64;

void normalize(IdList& ids) { sort_distinct_ids(ids); }

// The union of the bitmaps of `values` under `field`; nothing when a value
// (or the field) has no bitmap answer.
std::optional<IdList> bitmap_union(const PropertyIndexSet& set, const PayloadFilter& f) {
  IdList ids;
  size_t answered = 0;
  for (const Json& value : f.values) {
    std::optional<IdList> found = set.bitmap_ids_for_value(f.field, value);
    // One unanswered value voids the union: an In built from the others would miss the nodes
    // holding that value.
    if (!found) return std::nullopt;
    if (answered++ == 0) {
      ids = std::move(*found);
    } else {
      ids.insert(ids.end(), found->begin(), found->end());
    }
  }
  // A single list is already ascending and distinct. Joined lists are not: 3, 7 followed by 1, 7
  // becomes 1, 3, 7.
  if (answered >= 2) normalize(ids);
  return ids;
}

}  // namespace

std::optional<RangeTerm> ordered_range_from_filter(const PayloadFilter& filter) {
  switch (filter.kind) {
    case FilterKind::Gt:
    case FilterKind::Gte:
    case FilterKind::Lt:
    case FilterKind::Lte: {
      if (!std::isfinite(filter.bound)) return std::nullopt;
      const bool greater = filter.kind == FilterKind::Gt || filter.kind == FilterKind::Gte;
      const bool inclusive = filter.kind == FilterKind::Gte || filter.kind == FilterKind::Lte;
      return make_term(filter, greater ? RangeSide::Greater : RangeSide::Less, inclusive, Json(filter.bound));
    }
    case FilterKind::Range: {
      std::optional<Json> bound = range_bound(filter.range);
      if (!bound) return std::nullopt;
      const bool greater = filter.op == RangeOp::Gt || filter.op == RangeOp::Gte;
      const bool inclusive = filter.op == RangeOp::Gte || filter.op == RangeOp::Lte;
      return make_term(filter, greater ? RangeSide::Greater : RangeSide::Less, inclusive, std::move(*bound));
    }
    case FilterKind::And:
      for (const PayloadFilter& child : filter.children) {
        // A child whose bound is unusable is passed over and the search goes on. For a=1, b>5 and
        // c<9 the term is b>5; using one condition of an And keeps every match.
        if (auto term = ordered_range_from_filter(child)) return term;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

namespace {
void collect_equality_terms(const PayloadFilter& filter, std::vector<EqualityCondition>& out) {
  if (filter.kind == FilterKind::Eq) {
    if (filter.field != kIdField) out.push_back({filter.field, filter.value});
  } else if (filter.kind == FilterKind::And) {
    // An Or is not entered, because its equalities need not hold for every match. From a=1, a
    // nested And of b=2, and an Or of c=3 and d=4, only a and b are collected.
    for (const PayloadFilter& child : filter.children) collect_equality_terms(child, out);
  }
}
}  // namespace

std::vector<EqualityCondition> equality_terms_of_filter(const PayloadFilter& filter) {
  std::vector<EqualityCondition> out;
  collect_equality_terms(filter, out);
  return out;
}

std::optional<IndexedTerm> IndexedEqualityTerms::next() {
  while (position_ < children_.size()) {
    // The position advances before any test, so a skipped child is not visited again and calls
    // after the end keep returning nothing.
    const PayloadFilter& child = children_[position_++];
    if (child.kind != FilterKind::Eq || child.field == kIdField) continue;
    std::optional<IdList> ids = set_.hash_lookup(child.field, child.value);
    if (!ids) ids = set_.bitmap_ids_for_value(child.field, child.value);
    // Only a missing index skips the child. An empty list is yielded, since it shows that the term
    // has no ids.
    if (!ids) continue;
    return IndexedTerm{child.field, child.value, std::move(*ids)};
  }
  return std::nullopt;
}

const IdList& LiveIdUniverse::ids() {
  if (!ids_) {
    IdList all;
    all.reserve(roaring64_cardinality(live_));
    // The bitmap iterates in ascending order, which the subtraction needs, so no sort follows.
    for (uint64_t id : live_) all.push_back(id);
    ids_ = std::move(all);
  }
  return *ids_;
}

std::optional<FilterCandidates> filter_candidates_recursive(const PayloadFilter& filter, const PropertyIndexSet& set,
                                                            LiveIdUniverse& universe) {
  switch (filter.kind) {
    case FilterKind::Eq: {
      if (filter.field == kIdField) return std::nullopt;
      std::optional<IdList> ids = set.bitmap_ids_for_value(filter.field, filter.value);
      if (!ids) return std::nullopt;
      return FilterCandidates{{filter.field}, std::move(*ids)};
    }
    case FilterKind::Ne: {
      std::optional<IdList> ids = set.bitmap_ids_for_value(filter.field, filter.value);
      if (!ids) return std::nullopt;
      // The complement is taken over all live ids, so it also offers nodes that lack the field.
      // With live ids 1, 2, 3 and 2 under the value, it gives 1 and 3.
      return FilterCandidates{{filter.field}, subtract_sorted_ids(universe.ids(), *ids)};
    }
    case FilterKind::In: {
      // Answered without asking an index: no values means no ids here, and for Nin below it means
      // every live id.
      if (filter.values.empty()) return FilterCandidates{{filter.field}, {}};
      std::optional<IdList> ids = bitmap_union(set, filter);
      if (!ids) return std::nullopt;
      return FilterCandidates{{filter.field}, std::move(*ids)};
    }
    case FilterKind::Nin: {
      if (filter.values.empty()) return FilterCandidates{{filter.field}, universe.ids()};
      std::optional<IdList> ids = bitmap_union(set, filter);
      if (!ids) return std::nullopt;
      return FilterCandidates{{filter.field}, subtract_sorted_ids(universe.ids(), *ids)};
    }
    case FilterKind::And: {
      if (filter.children.empty()) return std::nullopt;
      FilterCandidates acc;
      // Tells "no child yet" apart from "intersection is empty". Without it, an empty first list
      // would be replaced by the second child's ids.
      bool first = true;
      for (const PayloadFilter& child : filter.children) {
        std::optional<FilterCandidates> part = filter_candidates_recursive(child, set, universe);
        // Checked even once the intersection is empty, so whether the tree can be answered does
        // not depend on the ids found.
        if (!part) return std::nullopt;
        acc.fields.merge(part->fields);
        if (first) {
          acc.ids = std::move(part->ids);
          first = false;
        } else if (!acc.ids.empty()) {
          // The intersection works on its own copy of the first list, so its result can be
          // assigned back to acc.ids.
          acc.ids = intersect_sorted_ids({&acc.ids, &part->ids});
        }
      }
      return acc;
    }
    case FilterKind::Or: {
      FilterCandidates acc;
      size_t answered = 0;
      for (const PayloadFilter& child : filter.children) {
        std::optional<FilterCandidates> part = filter_candidates_recursive(child, set, universe);
        // Unlike a missing And condition, a missing Or branch would lose matches, so the Or cannot
        // be answered in part.
        if (!part) return std::nullopt;
        acc.fields.merge(part->fields);
        acc.ids.insert(acc.ids.end(), part->ids.begin(), part->ids.end());
        ++answered;
      }
      // Sorting once after all branches are joined also removes the ids that several branches
      // share.
      if (answered >= 2) normalize(acc.ids);
      return acc;
    }
    default:
      return std::nullopt;
  }
}

IdList intersect_sorted_ids(const std::vector<const IdList*>& lists) {
  if (lists.empty()) return {};
  IdList result = *lists[0];
  // The result never grows beyond the first list, so callers gain by putting the shortest one
  // first.
  for (size_t i = 1; i < lists.size() && !result.empty(); ++i) {
    const IdList& other = *lists[i];
    IdList next;
    next.reserve(std::min(result.size(), other.size()));
    std::set_intersection(result.begin(), result.end(), other.begin(), other.end(), std::back_inserter(next));
    result = std::move(next);
  }
  return result;
}

void sort_distinct_ids(IdList& ids) {
  if (ids.size() < 2) return;
  const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
  const NodeId first = *low;
  const uint64_t span = *high - first;  // the values lie in [first, first + span]
  // Dividing the span avoids the overflow that multiplying the length could cause, and the test
  // bounds the bit set's memory. For 100 ids from 1000 to 1700 the span is 700 and 700 / 8 = 87,
  // below 100, so 11 words are used.
  if (ids.size() >= kBitSetSortMin && span / 8 < ids.size()) {
    std::vector<uint64_t> words(span / 64 + 1, 0);
    for (NodeId id : ids) {
      const uint64_t offset = id - first;
      // With first = 1000, id 1070 has offset 70 and sets bit 6 of word 1. A repeat sets the same
      // bit again and so disappears.
      words[offset >> 6] |= uint64_t{1} << (offset & 63);
    }
    size_t out = 0;
    for (size_t w = 0; w < words.size(); ++w) {
      // Each round takes the lowest set bit and clears it, giving ascending ids: word 1, bit 6
      // reads back as 1000 + 64 + 6 = 1070. Overwriting ids is possible because every value is
      // already marked.
      for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        ids[out++] = first + w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      }
    }
    // Repeats leave fewer marks than ids, so the stale tail is cut off.
    ids.resize(out);
    return;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

IdList subtract_sorted_ids(const IdList& universe, const IdList& removed) {
  IdList out;
  out.reserve(universe.size());
  // Moves only forward, which makes this one pass over both lists and requires both to be
  // ascending. Removing 0, 2, 4 from 1, 2, 3, 5 leaves 1, 3, 5; removed ids absent from the
  // universe are stepped over.
  auto cursor = removed.begin();
  for (NodeId id : universe) {
    while (cursor != removed.end() && *cursor < id) ++cursor;
    if (cursor == removed.end() || *cursor != id) out.push_back(id);
  }
  return out;
}

}  // namespace zorvanedb
