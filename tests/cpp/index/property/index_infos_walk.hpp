// The property index set's index descriptions computed the slow way: a walk
// over every posting of every index counting entries, keys and nulls. The
// set keeps its counts up to date on each change instead; tests compare the
// two after every kind of change.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "index/property/property_index_set.hpp"

namespace zorvanedb::test {

// Recomputes an index set's descriptions from its stored postings and checks them against the
// counts the set keeps. The walk makes one record per index, kind by kind, then adds the hash
// fields served from a loaded sidecar, and sorts by field name. The comparison then pairs the kept
// and walked records by position, so their order matters as much as their numbers.
inline std::vector<PropertyIndexInfo> walked_index_infos(const PropertyIndexSet& set) {
  const std::string null_key(1, '\0');
  // The test is written as a subtraction so that it can't wrap itself; a sum past the 64-bit range
  // stays at UINT64_MAX.
  const auto saturating_add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  const auto count_tree = [](const IndexTree& tree, PropertyIndexInfo& info) {
    for (const IndexTreeEntry& e : tree.entries()) info.entry_count += e.ids.size();
    info.distinct_count = tree.len();
  };
  std::vector<PropertyIndexInfo> out;
  for (const auto& [field, tree] : set.hash) {
    PropertyIndexInfo info{field, {field}, PropertyIndexKind::Hash, set.unique_fields.contains(field)};
    count_tree(tree, info);
    for (const IndexTreeEntry& e : tree.entries()) {
      if (e.key == null_key) info.null_count = e.ids.size();
    }
    out.push_back(std::move(info));
  }
  // No null count is taken here, because the ordered key encoding gives null no key.
  for (const auto& [field, tree] : set.ordered) {
    PropertyIndexInfo info{field, {field}, PropertyIndexKind::Ordered};
    count_tree(tree, info);
    out.push_back(std::move(info));
  }
  for (const auto& [fields, tree] : set.composite) {
    PropertyIndexInfo info{join_fields(fields, ','), fields, PropertyIndexKind::Composite,
                           set.unique_composites.contains(fields)};
    count_tree(tree, info);
    out.push_back(std::move(info));
  }
  for (const auto& [field, map] : set.bitmap) {
    PropertyIndexInfo info{field, {field}, PropertyIndexKind::Bitmap};
    for (const auto& [key, bits] : map) info.entry_count += bits.cardinality();
    info.distinct_count = map.size();
    if (auto it = map.find(null_key); it != map.end()) info.null_count = it->second.cardinality();
    out.push_back(std::move(info));
  }
  for (const auto& [field, index] : set.ngram) {
    PropertyIndexInfo info{field, {field}, PropertyIndexKind::Ngram};
    // An id counts once for each gram list that holds it, so one node can add many entries.
    for (const auto& [gram, ids] : index.grams) info.entry_count += ids.size();
    info.distinct_count = index.grams.size();
    out.push_back(std::move(info));
  }
  if (set.loaded) {
    // Kept between callbacks and read again after the walk ends, so the field string passed in
    // must outlive for_each.
    const std::string* current = nullptr;
    PropertyIndexInfo info;
    auto finish = [&] {
      // A field that also has a tree in set.hash was recorded above; a second record for it would
      // break the pairing by position.
      if (current != nullptr && !set.hash.contains(*current)) out.push_back(std::move(info));
    };
    set.loaded->for_each([&](const std::string& field, std::string_view key, std::pair<uint64_t, uint64_t> range) {
      if (current == nullptr || *current != field) {
        // Closes the previous field before info is overwritten. This grouping needs all keys of
        // one field to arrive one after another.
        finish();
        current = &field;
        info = PropertyIndexInfo{field, {field}, PropertyIndexKind::Hash, set.unique_fields.contains(field)};
      }
      // The range is in bytes, at 8 per id: 16 to 40 gives 3 ids. An empty or reversed range gives
      // 0 instead of a wrapped subtraction.
      const uint64_t ids = range.first < range.second ? (range.second - range.first) / 8 : 0;
      info.entry_count = saturating_add(info.entry_count, ids);
      info.distinct_count = saturating_add(info.distinct_count, 1);
      if (key == null_key) info.null_count = saturating_add(info.null_count, ids);
    });
    // The last field has no following field to close it.
    finish();
  }
  // Stable, so indexes of different kinds on one field keep the order in which they were added
  // above.
  std::stable_sort(out.begin(), out.end(),
                   [](const PropertyIndexInfo& a, const PropertyIndexInfo& b) { return a.field < b.field; });
  return out;
}

// The first difference between the set's index descriptions and the
// walk's, record by record and member by member; empty when they agree.
inline std::string index_infos_walk_difference(const PropertyIndexSet& set) {
  const std::vector<PropertyIndexInfo> kept = set.index_infos(), walked = walked_index_infos(set);
  // Equal sizes are needed before the loop, which uses one position for both lists.
  if (kept.size() != walked.size()) {
    return "kept " + std::to_string(kept.size()) + " records, walked " + std::to_string(walked.size());
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    const PropertyIndexInfo &a = kept[i], &b = walked[i];
    if (std::tie(a.field, a.fields, a.kind, a.unique, a.entry_count, a.distinct_count, a.null_count) !=
        std::tie(b.field, b.fields, b.kind, b.unique, b.entry_count, b.distinct_count, b.null_count)) {
      return "record " + std::to_string(i) + " (" + a.field + " / " + b.field + "): kept entries " +
             std::to_string(a.entry_count) + " distinct " + std::to_string(a.distinct_count) + " nulls " +
             std::to_string(a.null_count) + " unique " + std::to_string(a.unique) + ", walked entries " +
             std::to_string(b.entry_count) + " distinct " + std::to_string(b.distinct_count) + " nulls " +
             std::to_string(b.null_count) + " unique " + std::to_string(b.unique);
    }
  }
  return "";
}

}  // namespace zorvanedb::test
