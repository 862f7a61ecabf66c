// The lookups of PropertyIndexSet: field (list) and values to node ids,
// without reading a payload.
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/roaring_count.hpp"
#include "index/property/id_list_sort.hpp"
#include "index/property/index_key.hpp"
#include "index/property/property_index_set.hpp"

#include <algorithm>

namespace zorvanedb {

namespace {

constexpr uint8_t kFloatTag = static_cast<uint8_t>(IndexKeyTag::Float);

// Joins the lists in the order given. The final size is settled first, so one reservation is
// enough: lists of 3 and 4 ids with a limit of 5 give the whole first list and two ids of the
// second.
IdList concat(const std::vector<IdSpan>& lists, std::optional<uint64_t> limit) {
  IdList out;
  size_t total = 0;
  for (IdSpan ids : lists) total += ids.size();
  if (limit) total = std::min<uint64_t>(total, *limit);
  out.reserve(total);
  for (IdSpan ids : lists) {
    for (NodeId id : ids) {
      if (out.size() >= total) return out;
      out.push_back(id);
    }
  }
  return out;
}

// An exclusive bound on a number also keeps the keys equal to the bound's
// key: one key holds 0 and -0.0, and integers beyond 2^53 share keys, so an
// equal key may hold values on the wanted side. Callers re-test.
bool effective_inclusive(const std::string& bound_key, bool inclusive) {
  // A key's first byte is its tag. A string bound keeps its exclusive edge, as only the float tag
  // widens it.
  return inclusive || static_cast<uint8_t>(bound_key[0]) == kFloatTag;
}

// Two conditions on one field leave the later value in the map.
Json::object_t condition_map(const std::vector<EqualityCondition>& conditions) {
  Json::object_t map;
  for (const EqualityCondition& c : conditions) map[c.field] = c.value;
  return map;
}

}  // namespace

// Decodes a posting block of little-endian 8-byte ids. The range 100 to 124 holds 3 ids, and a
// limit of 2 reads just the first two. A range that does not fit the mapping gives nullopt, which
// hash_lookup passes on as no answer rather than as an empty list.
std::optional<IdList> LoadedPropertyIndex::ids_of(std::pair<uint64_t, uint64_t> range,
                                                  std::optional<uint64_t> limit) const {
  const auto [start, end] = range;
  // The order matters: start > end is ruled out before end - start is taken, which would otherwise
  // wrap around, and all of it comes before the first byte is read.
  if (start > end || end > mapping.size() || (end - start) % 8 != 0) return std::nullopt;
  uint64_t count = (end - start) / 8;
  if (limit) count = std::min(count, *limit);
  IdList out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = load_le<uint64_t>(mapping.data() + start + 8 * i);
  return out;
}

// An entry is the byte offset of a record that starts with a 4-byte little-endian key length and
// the key. The offset must already be known to lie inside the mapping, and the view lives no
// longer than the mapping does.
std::string_view LoadedPropertyIndex::key_at(uint64_t entry) const {
  const uint32_t len = load_le<uint32_t>(mapping.data() + entry);
  return std::string_view(reinterpret_cast<const char*>(mapping.data()) + entry + 4, len);
}

std::pair<uint64_t, uint64_t> LoadedPropertyIndex::range_at(uint64_t entry) const {
  // key_len, key, id_count, posting_block_len, CRC, reserved, block.
  const uint64_t key_len = load_le<uint32_t>(mapping.data() + entry);
  // The block length follows the 8-byte id count. For an entry at 100 with a 5-byte key it is read
  // at 117 and the block starts at 133; a length of 24 then gives the range 133 to 157. The range
  // is not compared with the mapping's size here: ids_of does that.
  const uint64_t block_len = load_le<uint64_t>(mapping.data() + entry + 4 + key_len + 8);
  const uint64_t start = entry + 4 + key_len + 8 + 8 + 4 + 4;
  return {start, start + block_len};
}

// Needs the fields sorted by name in byte order. The pointer leads into that vector, so it holds
// until the vector changes.
const LoadedPropertyIndex::Field* LoadedPropertyIndex::field(std::string_view name) const {
  auto it = std::lower_bound(fields.begin(), fields.end(), name,
                             [](const Field& f, std::string_view n) { return f.name < n; });
  return it != fields.end() && it->name == name ? &*it : nullptr;
}

// Two binary searches: one for the field, one over its half-open slice of entries, whose keys must
// ascend in byte order. An unknown field and a missing key both give nullopt; hash_lookup tells
// them apart with serves_field.
std::optional<std::pair<uint64_t, uint64_t>> LoadedPropertyIndex::find(std::string_view field_name,
                                                                       std::string_view key) const {
  const Field* f = field(field_name);
  if (f == nullptr) return std::nullopt;
  const auto first = entries.begin() + static_cast<ptrdiff_t>(f->first);
  const auto last = entries.begin() + static_cast<ptrdiff_t>(f->end);
  auto it = std::lower_bound(first, last, key, [&](uint64_t e, std::string_view k) { return key_at(e) < k; });
  if (it == last || key_at(*it) != key) return std::nullopt;
  return range_at(*it);
}

// A field whose slice is empty counts as not indexed, the same test index_definitions applies.
bool LoadedPropertyIndex::serves_field(std::string_view name) const {
  const Field* f = field(name);
  return f != nullptr && f->first < f->end;
}

// A tree in memory takes precedence over the loaded index for the same field. Nullopt means that
// no index can answer, while an empty list is a real answer: no node has the value.
std::optional<IdList> PropertyIndexSet::hash_lookup(std::string_view field, const Json& value,
                                                    std::optional<uint64_t> limit) const {
  std::optional<std::string> key = encode_index_key(value);
  if (!key) return std::nullopt;
  if (auto index = hash.find(field); index != hash.end()) {
    const std::optional<IdSpan> ids = index->second.find(*key);
    if (!ids) return IdList{};
    const size_t n = limit ? std::min<uint64_t>(*limit, ids->size()) : ids->size();
    return IdList(ids->begin(), ids->begin() + static_cast<ptrdiff_t>(n));
  }
  if (!loaded) return std::nullopt;
  if (const auto range = loaded->find(field, *key)) return loaded->ids_of(*range, limit);
  // The field is indexed but the key is absent, so the answer is known to be empty.
  if (loaded->serves_field(field)) return IdList{};
  return std::nullopt;
}

bool PropertyIndexSet::has_hash_index(std::string_view field) const {
  return hash.contains(field) || (loaded && loaded->serves_field(field));
}

// The ids come out in key order, not id order, since concat keeps the order in which the tree is
// walked.
std::optional<IdList> PropertyIndexSet::ordered_scan(std::string_view field, bool descending) const {
  auto it = ordered.find(field);
  if (it == ordered.end()) return std::nullopt;
  return concat(it->second.walk(descending), std::nullopt);
}

std::optional<IdList> PropertyIndexSet::ordered_range_lookup(std::string_view field, RangeSide side, bool inclusive,
                                                             const Json& bound, bool descending,
                                                             std::optional<uint64_t> limit) const {
  auto it = ordered.find(field);
  if (it == ordered.end()) return std::nullopt;
  std::optional<std::string> key = encode_ordered_key(bound);
  // A bound without an ordered key matches nothing, whereas a field without an index gives
  // nullopt, so a caller can turn to another way of finding the nodes.
  if (!key) return IdList{};
  if (limit && *limit == 0) return IdList{};
  // The limit counts ids before any re-test by the caller. An exclusive bound on a number may
  // therefore spend part of it on ids under the bound's own key.
  const std::vector<IdSpan> lists =
      it->second.range_same_tag(*key, side, effective_inclusive(*key, inclusive), descending, limit);
  return concat(lists, limit);
}

std::optional<PropertyIndexSet::BoundedRange> PropertyIndexSet::ordered_between_lookup(
    std::string_view field, const Json& low, bool low_inclusive, const Json& high, bool high_inclusive) const {
  auto it = ordered.find(field);
  if (it == ordered.end()) return std::nullopt;
  BoundedRange out;
  const std::optional<std::string> low_key = encode_ordered_key(low);
  const std::optional<std::string> high_key = encode_ordered_key(high);
  if (!low_key || !high_key) return out;
  // The two edges are widened separately, so a range may be exact at one end and need a re-test at
  // the other.
  it->second.ids_between(*low_key, effective_inclusive(*low_key, low_inclusive), *high_key,
                         effective_inclusive(*high_key, high_inclusive), out.ids, out.at_bounds);
  // Both lists leave in id order, unlike the key order of ordered_range_lookup.
  id_list_sort(out.ids);
  id_list_sort(out.at_bounds);
  return out;
}

// Picks the index with the most leading fields fixed by the conditions. With conditions on a and
// b, the indexes (a,c), (a,b) and (a,b,c) cover 1, 2 and 2 fields; the last wins the tie because
// it is wider.
std::optional<std::pair<FieldList, IdList>> PropertyIndexSet::composite_lookup(
    const std::vector<EqualityCondition>& conditions) const {
  if (conditions.empty()) return std::nullopt;
  const Json::object_t map = condition_map(conditions);
  const FieldList* best = nullptr;
  const IndexTree* best_tree = nullptr;
  CompositePrefix best_prefix;
  for (const auto& [fields, tree] : composite) {
    std::optional<CompositePrefix> prefix = composite_key_prefix(fields, map);
    if (!prefix) continue;
    bool better = best == nullptr || prefix->fields > best_prefix.fields;
    if (!better && prefix->fields == best_prefix.fields) {
      // The final tie goes to the smaller field list, so the choice does not hang on the map's
      // iteration order.
      better = fields.size() > best->size() || (fields.size() == best->size() && field_list_less(fields, *best));
    }
    if (better) {
      best = &fields;
      best_tree = &tree;
      best_prefix = std::move(*prefix);
    }
  }
  if (best == nullptr) return std::nullopt;
  IdList ids;
  // With all its fields fixed the key is complete and names one entry. Otherwise it is a prefix
  // that several entries may share.
  if (best_prefix.fields == best->size()) {
    if (const std::optional<IdSpan> found = best_tree->find(best_prefix.key)) ids.assign(found->begin(), found->end());
  } else {
    for (const IndexTreeEntry& e : best_tree->prefix_entries(best_prefix.key)) {
      ids.insert(ids.end(), e.ids.begin(), e.ids.end());
    }
    // Lists of several keys joined in turn need not ascend: 3, 9 under one key and 1 under the
    // next stand as 3, 9, 1 before this call.
    id_list_normalize(ids);
  }
  // Names just the fields the index applied. Conditions on other fields have not been tested, and
  // the caller has to do so.
  FieldList used(best->begin(), best->begin() + static_cast<ptrdiff_t>(best_prefix.fields));
  return std::pair(std::move(used), std::move(ids));
}

std::optional<std::pair<FieldList, IdList>> PropertyIndexSet::composite_range_lookup(
    const std::vector<EqualityCondition>& conditions, std::string_view range_field, RangeSide side, bool inclusive,
    const Json& bound) const {
  const Json::object_t map = condition_map(conditions);
  const FieldList* best = nullptr;
  const IndexTree* best_tree = nullptr;
  std::string best_prefix;
  for (const auto& [fields, tree] : composite) {
    // The range field must come last, with at least one field before it to be fixed by equality.
    if (fields.size() < 2 || fields.back() != range_field) continue;
    std::optional<CompositePrefix> prefix = composite_key_prefix(fields, map);
    // The conditions must fix all the fields before the range field: for (a,b,c) with a range on
    // c, a and b give 2, which is 3 - 1. A gap would leave no common prefix under which the range
    // component comes next.
    if (!prefix || prefix->fields != fields.size() - 1) continue;
    bool better = best == nullptr || fields.size() > best->size() ||
                  (fields.size() == best->size() && field_list_less(fields, *best));
    if (better) {
      best = &fields;
      best_tree = &tree;
      best_prefix = std::move(prefix->key);
    }
  }
  if (best == nullptr) return std::nullopt;
  std::optional<std::string> bound_key = encode_ordered_key(bound);
  // Nullopt here, where ordered_range_lookup gives an empty list for such a bound.
  if (!bound_key) return std::nullopt;
  const bool incl = effective_inclusive(*bound_key, inclusive);

  struct Kept {
    std::string_view component;
    IdSpan ids;
  };
  // The kept components view the listed keys, so the list lives until the
  // ids are gathered, not just through the loop.
  const IndexTreeEntries entries = best_tree->prefix_entries(best_prefix);
  std::vector<Kept> kept;
  for (const IndexTreeEntry& e : entries) {
    std::string_view rest = e.key.substr(best_prefix.size());
    if (rest.size() < 4) continue;
    const auto* b = reinterpret_cast<const uint8_t*>(rest.data());
    // The component's length, big-endian: the bytes 0, 0, 1, 2 mean 258. The size test above keeps
    // rest.size() - 4 from wrapping around below.
    const uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (rest.size() - 4 < n) continue;
    std::string_view component = rest.substr(4, n);
    // Components of another tag are passed over, so a string is not compared with a number.
    if (component.empty() || component[0] != (*bound_key)[0]) continue;
    const int c = component.compare(*bound_key);
    // An equal component stays when the bound is inclusive, is a number, or equality was asked
    // for. For numbers greater than 5, exclusive, 4 goes, 6 stays, and 5 stays for the caller's
    // re-test.
    const bool keep = c == 0 ? (incl || side == RangeSide::Equal)
                             : (side == RangeSide::Greater ? c > 0 : side == RangeSide::Less && c < 0);
    if (keep) kept.push_back({component, e.ids});
  }
  // In the index the length precedes the component, so shorter components sort first: "xb" comes
  // before "xaa". Sorting by the component alone restores the order of the values.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.component < b.component; });
  IdList ids;
  for (const Kept& k : kept) ids.insert(ids.end(), k.ids.begin(), k.ids.end());
  return std::pair(*best, std::move(ids));
}

std::vector<FieldList> PropertyIndexSet::composite_index_fields() const {
  std::vector<FieldList> out;
  out.reserve(composite.size());
  for (const auto& [fields, tree] : composite) out.push_back(fields);
  std::sort(out.begin(), out.end(), field_list_less);
  return out;
}

// Hands out a copy, so bitmap_lookup may intersect in place without touching the index. A value
// with no bitmap gives nullopt, where bitmap_ids_for_value gives an empty list.
std::optional<Roaring64Map> PropertyIndexSet::bitmap_for_value(const EqualityCondition& condition) const {
  std::optional<std::string> key = encode_index_key(condition.value);
  if (!key) return std::nullopt;
  auto index = bitmap.find(condition.field);
  if (index == bitmap.end()) return std::nullopt;
  auto it = index->second.find(*key);
  if (it == index->second.end()) return std::nullopt;
  return it->second;
}

namespace {
IdList bitmap_ids(const Roaring64Map& bits) {
  // toUint64Array writes as many ids as the bitmap holds, in ascending order, so the list must
  // have its full size beforehand.
  IdList out(roaring64_cardinality(bits));
  bits.toUint64Array(out.data());
  return out;
}
}  // namespace

std::optional<IdList> PropertyIndexSet::bitmap_ids_for_value(std::string_view field, const Json& value) const {
  std::optional<std::string> key = encode_index_key(value);
  if (!key) return std::nullopt;
  auto index = bitmap.find(field);
  if (index == bitmap.end()) return std::nullopt;
  auto it = index->second.find(*key);
  if (it == index->second.end()) return IdList{};
  return bitmap_ids(it->second);
}

std::optional<IdList> PropertyIndexSet::bitmap_lookup(const std::vector<EqualityCondition>& conditions) const {
  if (conditions.empty()) return std::nullopt;
  std::optional<Roaring64Map> acc = bitmap_for_value(conditions[0]);
  if (!acc) return std::nullopt;
  for (size_t i = 1; i < conditions.size(); ++i) {
    std::optional<Roaring64Map> next = bitmap_for_value(conditions[i]);
    if (!next) return std::nullopt;
    // Keeps the smaller bitmap as the running result, so the work shrinks with it. The swap cannot
    // change the outcome, as an intersection is the same either way round.
    if (roaring64_cardinality(*next) < roaring64_cardinality(*acc)) std::swap(*acc, *next);
    *acc &= *next;
  }
  return bitmap_ids(*acc);
}

// Finds the ids listed under all the needle's grams. That does not prove the grams stand together
// in the needle's order, so the result is a list of candidates whose text the caller must still
// test.
std::optional<IdList> PropertyIndexSet::ngram_substring_lookup(std::string_view field, std::string_view needle) const {
  auto index = ngram.find(field);
  if (index == ngram.end()) return std::nullopt;
  std::vector<std::string> grams = extract_ngrams(needle);
  // Comes after the index test, so a field without an index gives nullopt even for a needle too
  // short to have a gram.
  if (grams.empty()) throw DatabaseError::invalid_input(kNgramLookupTooShort);
  static const IdList kEmpty;
  std::vector<const IdList*> lists;
  lists.reserve(grams.size());
  for (const std::string& gram : grams) {
    auto it = index->second.grams.find(gram);
    // An unknown gram stands as an empty list. It sorts to the front, and the candidates are empty
    // from the start.
    lists.push_back(it == index->second.grams.end() ? &kEmpty : &it->second);
  }
  std::stable_sort(lists.begin(), lists.end(),
                   [](const IdList* a, const IdList* b) { return a->size() < b->size(); });
  // Starting from the shortest list bounds the work: with lists of 2, 500 and 9000 ids, at most
  // two searches are made in each of the longer ones.
  IdList candidates = *lists[0];
  for (size_t i = 1; i < lists.size() && !candidates.empty(); ++i) {
    const IdList& other = *lists[i];
    // The binary search relies on posting lists in ascending id order.
    std::erase_if(candidates, [&](NodeId id) { return !std::binary_search(other.begin(), other.end(), id); });
  }
  return candidates;
}

}  // namespace zorvanedb
