/*
 * Looks up each requested name in the set's containers, one kind after another, and keeps at most
 * one record per name. Names that match nothing are left out, so results must be matched by name
 * and not by position in fields. A name given twice is reported twice.
 */
#include "index/property/index_statistics.hpp"

#include <optional>

namespace zorvanedb {

std::vector<PropertyIndexInfo> index_distinct_counts(const PropertyIndexSet& set,
                                                     const std::vector<std::string>& fields) {
  std::vector<PropertyIndexInfo> out;
  for (const std::string& field : fields) {
    // The kinds in the order index_infos produces them: the last found wins.
    std::optional<PropertyIndexInfo> found;
    if (auto it = set.hash.find(field); it != set.hash.end()) {
      found = PropertyIndexInfo{field, {field}, PropertyIndexKind::Hash, set.unique_fields.contains(field)};
      found->distinct_count = it->second.len();
    }
    if (auto it = set.ordered.find(field); it != set.ordered.end()) {
      found = PropertyIndexInfo{field, {field}, PropertyIndexKind::Ordered};
      found->distinct_count = it->second.len();
    }
    for (const auto& [list, tree] : set.composite) {
      // Field order matters: "a,b" matches the list a, b but not b, a.
      if (join_fields(list, ',') != field) continue;
      found = PropertyIndexInfo{field, list, PropertyIndexKind::Composite, set.unique_composites.contains(list)};
      found->distinct_count = tree.len();
    }
    if (auto it = set.bitmap.find(field); it != set.bitmap.end()) {
      found = PropertyIndexInfo{field, {field}, PropertyIndexKind::Bitmap};
      found->distinct_count = it->second.size();
    }
    if (auto it = set.ngram.find(field); it != set.ngram.end()) {
      found = PropertyIndexInfo{field, {field}, PropertyIndexKind::Ngram};
      found->distinct_count = it->second.grams.size();
    }
    // Hash indexes still served from the mapped sidecar come last.
    if (set.loaded && !set.hash.contains(field)) {
      // One directory entry per distinct key of the field.
      const LoadedPropertyIndex::Field* fd = set.loaded->field(field);
      const uint64_t keys = fd ? fd->end - fd->first : 0;
      // Zero covers both a field the sidecar lacks and one without entries; either way an earlier
      // kind's record stays.
      if (keys != 0) {
        found = PropertyIndexInfo{field, {field}, PropertyIndexKind::Hash, set.unique_fields.contains(field)};
        found->distinct_count = keys;
      }
    }
    if (found) out.push_back(std::move(*found));
  }
  return out;
}

}  // namespace zorvanedb
