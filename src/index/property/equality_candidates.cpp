#include "index/property/equality_candidates.hpp"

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
  std::vector<EqualityCondition> terms;
  for (const EqualityCondition& eq : equalities) {
    if (eq.field != kIdField) terms.push_back(eq);
  }
  // 1. Composite equality.
  if (!terms.empty()) {
    if (auto found = set.composite_lookup(terms)) return std::move(found->second);
  }
  // 2. Bitmaps for the whole filter.
  if (!equalities.empty()) {
    if (auto ids = bitmap_candidates(set, equalities)) return ids;
  }
  // 3. Per-equality hash or bitmap lists.
  std::vector<Term> indexed;
  for (const EqualityCondition& eq : terms) {
    std::optional<IdList> ids = set.hash_lookup(eq.field, eq.value);
    if (!ids) ids = set.bitmap_ids_for_value(eq.field, eq.value);
    if (ids) indexed.push_back({&eq, std::move(*ids)});
  }
  if (indexed.empty()) return std::nullopt;
  std::vector<EqualityCondition> pairs;
  for (const Term& t : indexed) pairs.push_back(*t.condition);
  if (auto ids = set.bitmap_lookup(pairs)) return ids;
  std::stable_sort(indexed.begin(), indexed.end(), [](const Term& a, const Term& b) {
    if (a.ids.size() != b.ids.size()) return a.ids.size() < b.ids.size();
    return a.condition->field < b.condition->field;
  });
  std::vector<const IdList*> lists;
  for (const Term& t : indexed) lists.push_back(&t.ids);
  return intersect_sorted_ids(lists);
}

}  // namespace zorvanedb
