#include "index/property/equality_candidates.hpp"

#include "index/property/index_key.hpp"

#include <algorithm>

namespace zorvanedb {

namespace {

constexpr std::string_view kIdField = "id";

struct Term {
  const EqualityCondition* condition;
  IdList ids;
};

// Step 2: every equality answered by its bitmap index, intersected.
std::optional<IdList> bitmap_candidates(const PropertyIndexSet& set, const std::vector<EqualityCondition>& eqs) {
  std::optional<IdList> acc;
  for (const EqualityCondition& eq : eqs) {
    if (eq.field == kIdField) return std::nullopt;
    std::optional<IdList> ids = set.bitmap_ids_for_value(eq.field, eq.value);
    if (!ids) return std::nullopt;
    acc = acc ? intersect_sorted_ids({&*acc, &*ids}) : std::move(*ids);
  }
  return acc;
}

// Step 1: only a composite whose every field has an equality (the longest,
// then the first by field list): a composite holds no entry for a node
// lacking one of its fields, so a prefix walk would miss such nodes.
std::optional<std::pair<FieldList, IdList>> composite_full_lookup(const PropertyIndexSet& set,
                                                                  const std::vector<EqualityCondition>& eqs) {
  Json::object_t wanted;
  for (const EqualityCondition& c : eqs) wanted[c.field] = c.value;
  const FieldList* best = nullptr;
  const IndexTree* best_tree = nullptr;
  std::string best_key;
  for (const auto& [fields, tree] : set.composite) {
    std::optional<CompositePrefix> prefix = composite_key_prefix(fields, wanted);
    if (!prefix || prefix->fields != fields.size()) continue;
    const bool better = best == nullptr || fields.size() > best->size() ||
                        (fields.size() == best->size() && field_list_less(fields, *best));
    if (better) {
      best = &fields;
      best_tree = &tree;
      best_key = std::move(prefix->key);
    }
  }
  if (best == nullptr) return std::nullopt;
  IdList ids;
  if (const IdList* found = best_tree->find(best_key)) ids = *found;
  return std::pair(*best, std::move(ids));
}

}  // namespace

IdList intersect_sorted_ids(const std::vector<const IdList*>& lists) {
  if (lists.empty()) return {};
  IdList result = *lists[0];
  for (size_t i = 1; i < lists.size() && !result.empty(); ++i) {
    const IdList& other = *lists[i];
    IdList next;
    next.reserve(std::min(result.size(), other.size()));
    std::set_intersection(result.begin(), result.end(), other.begin(), other.end(), std::back_inserter(next));
    result = std::move(next);
  }
  return result;
}

std::optional<IdList> equality_candidates(const PropertyIndexSet& set,
                                          const std::vector<EqualityCondition>& equalities) {
  std::optional<EqualityCandidates> found = equality_candidates_with_exactness(set, equalities);
  if (!found) return std::nullopt;
  return std::move(found->ids);
}

std::optional<EqualityCandidates> equality_candidates_with_exactness(
    const PropertyIndexSet& set, const std::vector<EqualityCondition>& equalities) {
  std::vector<EqualityCondition> terms;
  for (const EqualityCondition& eq : equalities) {
    if (eq.field != kIdField) terms.push_back(eq);
  }
  // 1. Composite equality.
  if (!terms.empty()) {
    if (auto found = composite_full_lookup(set, terms)) {
      // Exact when the composite covers every equality and none of its
      // components is a number.
      bool exact = found->first.size() == equalities.size();
      for (const EqualityCondition& eq : equalities) {
        if (eq.value.is_number()) exact = false;
      }
      return EqualityCandidates{std::move(found->second), exact};
    }
  }
  // 2. Bitmaps for the whole filter.
  if (!equalities.empty()) {
    if (auto ids = bitmap_candidates(set, equalities)) return EqualityCandidates{std::move(*ids), true};
  }
  // 3. Per-equality hash or bitmap lists.
  std::vector<Term> indexed;
  for (const EqualityCondition& eq : terms) {
    std::optional<IdList> ids = set.hash_lookup(eq.field, eq.value);
    if (!ids) ids = set.bitmap_ids_for_value(eq.field, eq.value);
    if (ids) indexed.push_back({&eq, std::move(*ids)});
  }
  if (indexed.empty()) return std::nullopt;
  const bool exact = indexed.size() == equalities.size();
  std::vector<EqualityCondition> pairs;
  for (const Term& t : indexed) pairs.push_back(*t.condition);
  if (auto ids = set.bitmap_lookup(pairs)) return EqualityCandidates{std::move(*ids), exact};
  std::stable_sort(indexed.begin(), indexed.end(), [](const Term& a, const Term& b) {
    if (a.ids.size() != b.ids.size()) return a.ids.size() < b.ids.size();
    return a.condition->field < b.condition->field;
  });
  std::vector<const IdList*> lists;
  for (const Term& t : indexed) lists.push_back(&t.ids);
  return EqualityCandidates{intersect_sorted_ids(lists), exact};
}

}  // namespace zorvanedb
