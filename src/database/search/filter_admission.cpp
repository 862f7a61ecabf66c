#include "database/search/filter_admission.hpp"

#include "filter/stored_filter.hpp"
#include "index/property/equality_candidates.hpp"
#include "index/property/filter_candidates.hpp"
#include "index/property/id_list_sort.hpp"
#include "index/property/ordered_range_split.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace zorvanedb {
namespace {

// Adds `ids` to `bits`. Ids below 2^32 (mostly all of them) go in as one
// batch of 32-bit values, far cheaper than the 64-bit map's one add (and
// two look-ups) per id; the set is the same either way.
void add_ids(Roaring64Map& bits, std::span<const NodeId> ids) {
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

// The node id's name: never answered through an index, as for equalities.
constexpr std::string_view kIdField = "id";

// The nodes one range leaf can match, through its field's ordered index.
struct RangeAnswer {
  Roaring64Map ids;
  bool exact = false;
};

// Whether every value under the bound's ordered key gets the verdict the
// bound's inclusiveness gives. Ordered keys hold numbers as doubles and
// strings as their bytes, and a key strictly beyond the bound's always
// decides its values (doubles round monotonically, so a strict order of
// keys is a strict order of values, integers beyond 2^53 included). Under
// the bound's own key: Gt/Gte/Lt/Lte compare doubles, so each value there
// equals the bound; equal string keys are equal strings; a Range on numbers
// compares by the total order of doubles (integers exactly), which tells
// -0.0 from +0.0 and from the integer 0, all under the key of 0; elsewhere
// the values under the key equal the bound.
bool verdict_at_bound_is_inclusiveness(const PayloadFilter& leaf) {
  if (leaf.kind != FilterKind::Range || leaf.range.kind != RangeValue::Kind::Number) return true;
  const Json& n = leaf.range.number;
  if (n.is_number_float()) return n.get<double>() != 0.0;
  if (n.is_number_unsigned()) return n.get<uint64_t>() != 0;
  return n.get<int64_t>() != 0;
}

// The candidates of a Gt, Gte, Lt, Lte or Range leaf through the ordered
// index of its field, or nothing when the leaf has no ordered term (see
// ordered_range_from_filter) or the field no ordered index. Only values of
// the bound's kind can match such a leaf, and those are exactly the values
// the index holds (it leaves out what has no ordered key: null, booleans,
// arrays, objects, values of missing fields; payload numbers are finite).
std::optional<RangeAnswer> range_answer(const PropertyIndexSet& indexes, const PayloadFilter& leaf) {
  if (leaf.kind != FilterKind::Range && leaf.kind != FilterKind::Gt && leaf.kind != FilterKind::Gte &&
      leaf.kind != FilterKind::Lt && leaf.kind != FilterKind::Lte) {
    return std::nullopt;
  }
  if (leaf.field == kIdField) return std::nullopt;
  const std::optional<RangeTerm> term = ordered_range_from_filter(leaf);
  if (!term) return std::nullopt;
  const std::optional<OrderedRangeSplit> split =
      ordered_range_split(indexes, term->field, term->direction, term->bound);
  if (!split) return std::nullopt;
  const bool decided = verdict_at_bound_is_inclusiveness(leaf);
  const bool with_bound = !decided || term->inclusive;
  // The lists come in key order: joined and put in id order first (the
  // index lists' sort), so the set takes them in one ascending batch
  // instead of merging list after list.
  size_t total = with_bound ? split->at_bound.size() : 0;
  for (const IdSpan ids : split->beyond) total += ids.size();
  IdList ids;
  ids.reserve(total);
  for (const IdSpan list : split->beyond) ids.insert(ids.end(), list.begin(), list.end());
  if (with_bound) ids.insert(ids.end(), split->at_bound.begin(), split->at_bound.end());
  id_list_sort(ids);
  RangeAnswer answer;
  add_ids(answer.ids, ids);
  answer.exact = decided || split->at_bound.empty();
  return answer;
}

}  // namespace

std::shared_ptr<const PayloadFilter> with_index_admission(const MemTableBase& store,
                                                          std::shared_ptr<const PayloadFilter> filter) {
  if (filter == nullptr || filter->admission != nullptr) return filter;
  const PropertyIndexSet& indexes = store.property_indexes();
  if (indexes.empty()) return filter;
  std::vector<EqualityCondition> equalities;
  std::vector<RangeAnswer> ranges;
  // Whether every condition is an equality or a range leaf that an ordered
  // index answers.
  bool only_answered = true;
  const auto take = [&](const PayloadFilter& f) {
    if (f.kind == FilterKind::Eq && !f.value.is_array() && !f.value.is_object()) {
      equalities.push_back({f.field, f.value});
    } else if (std::optional<RangeAnswer> range = range_answer(indexes, f)) {
      ranges.push_back(std::move(*range));
    } else {
      only_answered = false;
    }
  };
  if (filter->kind == FilterKind::And) {
    for (const PayloadFilter& child : filter->children) take(child);
  } else {
    take(*filter);
  }
  if (equalities.empty() && ranges.empty()) return filter;
  auto admission = std::make_shared<FilterAdmission>();
  bool exact = only_answered;
  bool found = false;
  if (!equalities.empty()) {
    std::stable_sort(equalities.begin(), equalities.end(),
                     [](const EqualityCondition& a, const EqualityCondition& b) { return a.field < b.field; });
    if (std::optional<EqualityCandidates> candidates = equality_candidates_with_exactness(indexes, equalities)) {
      add_ids(admission->ids, candidates->ids);
      exact = exact && candidates->exact;
      found = true;
    } else {
      exact = false;
    }
  }
  // Each range leaf narrows the candidates: every matching node lies in
  // each answered leaf's ids.
  for (RangeAnswer& range : ranges) {
    if (found) {
      admission->ids &= range.ids;
    } else {
      admission->ids = std::move(range.ids);
      found = true;
    }
    exact = exact && range.exact;
  }
  if (!found) return filter;
  admission->exact = exact;
  auto admitted = std::make_shared<PayloadFilter>(*filter);
  admitted->admission = std::move(admission);
  return admitted;
}

}  // namespace zorvanedb
