#include "database/search/filter_admission.hpp"

#include "filter/stored_filter.hpp"
#include "index/property/equality_candidates.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace zorvanedb {
namespace {

// Adds `ids` to `bits`. Ids below 2^32 (mostly all of them) go in as one
// batch of 32-bit values, far cheaper than the 64-bit map's one add (and
// two look-ups) per id; the set is the same either way.
void add_ids(Roaring64Map& bits, const IdList& ids) {
  if (ids.empty()) return;
  if (std::all_of(ids.begin(), ids.end(), [](NodeId id) { return (id >> 32) == 0; })) {
    std::vector<uint32_t> low(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) low[i] = static_cast<uint32_t>(ids[i]);
    Roaring batch;
    batch.addMany(low.size(), low.data());
    bits |= Roaring64Map(batch);
    return;
  }
  bits.addMany(ids.size(), ids.data());
}

}  // namespace

std::shared_ptr<const PayloadFilter> with_index_admission(const MemTableBase& store,
                                                          std::shared_ptr<const PayloadFilter> filter) {
  if (filter == nullptr || filter->admission != nullptr) return filter;
  const PropertyIndexSet& indexes = store.property_indexes();
  if (indexes.empty()) return filter;
  std::vector<EqualityCondition> equalities;
  bool only_equalities = true;
  const auto take = [&](const PayloadFilter& f) {
    if (f.kind == FilterKind::Eq && !f.value.is_array() && !f.value.is_object()) {
      equalities.push_back({f.field, f.value});
    } else {
      only_equalities = false;
    }
  };
  if (filter->kind == FilterKind::And) {
    for (const PayloadFilter& child : filter->children) take(child);
  } else {
    take(*filter);
  }
  if (equalities.empty()) return filter;
  std::stable_sort(equalities.begin(), equalities.end(),
                   [](const EqualityCondition& a, const EqualityCondition& b) { return a.field < b.field; });
  std::optional<EqualityCandidates> candidates = equality_candidates_with_exactness(indexes, equalities);
  if (!candidates) return filter;
  auto admission = std::make_shared<FilterAdmission>();
  add_ids(admission->ids, candidates->ids);
  admission->exact = candidates->exact && only_equalities;
  auto admitted = std::make_shared<PayloadFilter>(*filter);
  admitted->admission = std::move(admission);
  return admitted;
}

}  // namespace zorvanedb
