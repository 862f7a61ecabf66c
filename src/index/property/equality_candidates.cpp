/*
 * Turns a document filter into candidate node ids by asking the property indexes in a fixed order
 * and taking the first answer. choose_filter_candidates drives this: a step returns nothing to
 * pass control to the next, while an empty id list is an answer and ends the search. The equality
 * terms are extracted once and shared by the composite range and composite equality steps.
 * Exactness is judged apart from the lookups, by comparing the filter's shape with what the index
 * keys covered. The equality-list functions build a filter and run the same chooser.
 */
#include "index/property/equality_candidates.hpp"

#include "common/error.hpp"
#include "index/property/index_key.hpp"

#include <algorithm>
#include <set>

namespace zorvanedb {

namespace {

constexpr std::string_view kIdField = "id";

// The Eq nodes of a filter that is an Eq or an And of Eqs (direct children,
// none on "id"); nothing for any other shape.
std::optional<std::vector<const PayloadFilter*>> equality_shape(const PayloadFilter& filter) {
  // The pointers borrow from the filter, so the result must not outlive it.
  std::vector<const PayloadFilter*> out;
  if (filter.kind == FilterKind::Eq) {
    out.push_back(&filter);
  } else if (filter.kind == FilterKind::And && !filter.children.empty()) {
    for (const PayloadFilter& child : filter.children) {
      if (child.kind != FilterKind::Eq) return std::nullopt;
      out.push_back(&child);
    }
  } else {
    return std::nullopt;
  }
  // One "id" equality rejects the whole shape. No index tests it, so leaving it out of the count
  // would let the remaining terms pass as proof of the full filter.
  for (const PayloadFilter* eq : out) {
    if (eq->field == kIdField) return std::nullopt;
  }
  return out;
}

// Whether the bitmap evaluation of this tree is exact: only Eq, In, And and
// Or nodes (the complements of Ne and Nin are left to the caller's test).
bool bitmap_tree_exact(const PayloadFilter& filter) {
  switch (filter.kind) {
    case FilterKind::Eq:
    case FilterKind::In:
      return true;
    case FilterKind::And:
    case FilterKind::Or:
      // A single Ne, Nin or other kind at any depth makes the whole tree inexact.
      return std::all_of(filter.children.begin(), filter.children.end(), bitmap_tree_exact);
    default:
      return false;
  }
}

bool composite_exact(const PayloadFilter& filter, const FieldList& fields) {
  std::optional<std::vector<const PayloadFilter*>> eqs = equality_shape(filter);
  if (!eqs) return false;
  // A field named twice lowers the distinct count below the number of Eqs, which makes the answer
  // inexact: the composite key held only one of the two values.
  std::set<std::string_view> distinct;
  for (const PayloadFilter* eq : *eqs) {
    if (eq->value.is_number()) return false;
    distinct.insert(eq->field);
  }
  // With a="x" and b="y" over the composite (a, b), the counts are 2, 2 and 2, so the key proves
  // the filter. Adding c="z" gives 3 Eqs against 2 fields, and c remains to be tested.
  return distinct.size() == eqs->size() && fields.size() == eqs->size();
}

// Step 1.
std::optional<FilterIndexChoice> ngram_step(const PropertyIndexSet& set, const PayloadFilter& filter) {
  // Only a Contains at the top qualifies; one nested in an And is left to the other steps.
  if (filter.kind != FilterKind::Contains) return std::nullopt;
  std::optional<IdList> ids;
  try {
    ids = set.ngram_substring_lookup(filter.field, filter.text);
  } catch (const DatabaseError&) {
    return std::nullopt;  // a needle the grams cannot serve: the next step
  }
  if (!ids) return std::nullopt;
  return FilterIndexChoice{CandidateSource::Ngram, {filter.field}, std::move(*ids), false};
}

// Step 6.
std::optional<FilterIndexChoice> equality_term_step(const PropertyIndexSet& set, const PayloadFilter& filter) {
  std::vector<IndexedTerm> terms;
  if (filter.kind == FilterKind::Eq) {
    if (filter.field == kIdField) return std::nullopt;
    std::optional<IdList> ids = set.hash_lookup(filter.field, filter.value);
    if (!ids) ids = set.bitmap_ids_for_value(filter.field, filter.value);
    if (!ids) return std::nullopt;
    terms.push_back({filter.field, filter.value, std::move(*ids)});
  } else if (filter.kind == FilterKind::And) {
    // The walker passes over children that no index answers, so there may be fewer terms than
    // children. The ids remain a superset, because dropping a condition of an And can only widen
    // the result.
    IndexedEqualityTerms walker(filter.children, set);
    while (std::optional<IndexedTerm> term = walker.next()) terms.push_back(std::move(*term));
  }
  if (terms.empty()) return std::nullopt;
  std::optional<std::vector<const PayloadFilter*>> shape = equality_shape(filter);
  // Each Eq child yields at most one term, so equal counts mean that every condition was looked
  // up. For a=1 and b=2 with only a indexed, the shape has 2 nodes and there is 1 term: not exact.
  const bool exact = shape && shape->size() == terms.size();

  std::vector<EqualityCondition> pairs;
  pairs.reserve(terms.size());
  for (const IndexedTerm& t : terms) pairs.push_back({t.field, t.value});
  // Tried before the sort below, so the reported fields keep the filter's order.
  if (std::optional<IdList> ids = set.bitmap_lookup(pairs)) {
    FieldList fields;
    for (const IndexedTerm& t : terms) fields.push_back(t.field);
    return FilterIndexChoice{CandidateSource::BitmapTerms, std::move(fields), std::move(*ids), exact};
  }
  // The shortest list goes first because the intersection starts from a copy of it and can only
  // shrink: lists of 500 and 3 ids never need a result longer than 3. Field order breaks ties, and
  // the stable sort keeps filter order for repeats of a field.
  std::stable_sort(terms.begin(), terms.end(), [](const IndexedTerm& a, const IndexedTerm& b) {
    if (a.ids.size() != b.ids.size()) return a.ids.size() < b.ids.size();
    return a.field < b.field;
  });
  FieldList fields;
  // These point into the elements of terms, which must not be reordered or resized until the
  // intersection is done.
  std::vector<const IdList*> lists;
  for (const IndexedTerm& t : terms) {
    fields.push_back(t.field);
    lists.push_back(&t.ids);
  }
  if (terms.size() == 1) {
    return FilterIndexChoice{CandidateSource::HashTerm, std::move(fields), std::move(terms[0].ids), exact};
  }
  return FilterIndexChoice{CandidateSource::TermIntersection, std::move(fields), intersect_sorted_ids(lists), exact};
}

}  // namespace

std::optional<std::pair<FieldList, IdList>> composite_full_lookup(const PropertyIndexSet& set,
                                                                  const std::vector<EqualityCondition>& eqs) {
  if (eqs.empty()) return std::nullopt;
  Json::object_t wanted;
  // A repeated field keeps its last value: a=1 and a=2 look up a=2. Nodes matching both are still
  // among those ids, and composite_exact reports the repeat as inexact.
  for (const EqualityCondition& c : eqs) wanted[c.field] = c.value;
  const FieldList* best = nullptr;
  const IndexTree* best_tree = nullptr;
  std::string best_key;
  for (const auto& [fields, tree] : set.composite) {
    std::optional<CompositePrefix> prefix = composite_key_prefix(fields, wanted);
    // The prefix must cover all the fields of the index; a partly covered composite is passed
    // over.
    if (!prefix || prefix->fields != fields.size()) continue;
    const bool better = best == nullptr || fields.size() > best->size() ||
                        (fields.size() == best->size() && field_list_less(fields, *best));
    // The pointers refer to entries of set.composite, so no copy is made until the winner is
    // known.
    if (better) {
      best = &fields;
      best_tree = &tree;
      best_key = std::move(prefix->key);
    }
  }
  if (best == nullptr) return std::nullopt;
  IdList ids;
  // A missing key leaves ids empty and is still an answer: the index is fully covered and no node
  // is stored under that key.
  if (const std::optional<IdSpan> found = best_tree->find(best_key)) ids.assign(found->begin(), found->end());
  return std::pair(*best, std::move(ids));
}

FilterIndexChoice choose_filter_candidates(const PropertyIndexSet& set, const Roaring64Map& live_ids,
                                           const PayloadFilter& filter) {
  // 1. N-gram.
  if (auto found = ngram_step(set, filter)) return std::move(*found);

  // Only one range term is taken. Further ranges in the filter are left to the caller's test,
  // which is why both range steps report inexact.
  const std::optional<RangeTerm> range = ordered_range_from_filter(filter);
  const std::vector<EqualityCondition> equalities = equality_terms_of_filter(filter);
  if (range) {
    // 2. Composite range.
    if (auto found = set.composite_range_lookup(equalities, range->field, range->direction, range->inclusive,
                                                range->bound)) {
      return FilterIndexChoice{CandidateSource::CompositeRange, std::move(found->first), std::move(found->second),
                               false};
    }
    // 3. Ordered range.
    if (auto ids = set.ordered_range_lookup(range->field, range->direction, range->inclusive, range->bound, false)) {
      return FilterIndexChoice{CandidateSource::OrderedRange, {range->field}, std::move(*ids), false};
    }
  }
  // 4. Composite equality over every field of the index.
  if (auto found = composite_full_lookup(set, equalities)) {
    // Must be computed before the next statement moves found->first away. Equalities from nested
    // Ands can select the composite, but composite_exact accepts direct children only, so such a
    // filter is reported as inexact.
    const bool exact = composite_exact(filter, found->first);
    return FilterIndexChoice{CandidateSource::CompositeEquality, std::move(found->first), std::move(found->second),
                             exact};
  }
  // 5. The whole tree through bitmap indexes.
  {
    // Lists the live ids at most once for this call, and only if a node of the tree asks for the
    // complement.
    LiveIdUniverse universe(live_ids);
    if (auto found = filter_candidates_recursive(filter, set, universe)) {
      FieldList fields(found->fields.begin(), found->fields.end());
      return FilterIndexChoice{CandidateSource::BitmapTree, std::move(fields), std::move(found->ids),
                               bitmap_tree_exact(filter)};
    }
  }
  // 6. Equality terms through hash and bitmap indexes.
  if (auto found = equality_term_step(set, filter)) return std::move(*found);
  // 7. Scan.
  return FilterIndexChoice{};
}

PayloadFilter equality_filter(const std::vector<EqualityCondition>& equalities) {
  if (equalities.size() == 1) return PayloadFilter::eq(equalities[0].field, equalities[0].value);
  std::vector<PayloadFilter> leaves;
  leaves.reserve(equalities.size());
  for (const EqualityCondition& c : equalities) leaves.push_back(PayloadFilter::eq(c.field, c.value));
  return PayloadFilter::all_of(std::move(leaves));
}

std::optional<EqualityCandidates> equality_candidates_with_exactness(
    const PropertyIndexSet& set, const std::vector<EqualityCondition>& equalities) {
  // An equality filter has no Ne or Nin node, so the live ids are never
  // listed: an empty set stands for them.
  static const Roaring64Map kNoIds;
  FilterIndexChoice choice = choose_filter_candidates(set, kNoIds, equality_filter(equalities));
  // Scan becomes nothing, which differs from an empty list: nothing tells the caller to walk the
  // nodes, an empty list that an index found no candidates.
  if (choice.source == CandidateSource::Scan) return std::nullopt;
  return EqualityCandidates{std::move(choice.ids), choice.exact};
}

std::optional<IdList> equality_candidates(const PropertyIndexSet& set,
                                          const std::vector<EqualityCondition>& equalities) {
  // The exact flag is dropped here, so callers of this form must test each candidate themselves.
  std::optional<EqualityCandidates> found = equality_candidates_with_exactness(set, equalities);
  if (!found) return std::nullopt;
  return std::move(found->ids);
}

}  // namespace zorvanedb
