/*
 * Looks for proof of uniqueness in an index the set already holds, and turns to a build over the
 * nodes when the proof is missing or fails. The helpers only read; the set is changed in the
 * restore function alone, where single fields and lists take separate paths.
 */
#include "index/property/unique_restore.hpp"

#include <algorithm>

namespace zorvanedb {

namespace {

bool no_key_twice(const IndexTree& tree) {
  // More ids than keys: some key holds two. Otherwise every list is looked
  // at (a key may hold none).
  if (tree.id_count() > tree.len()) return false;
  const std::vector<IdSpan> lists = tree.walk(false);
  return std::all_of(lists.begin(), lists.end(), [](IdSpan ids) { return ids.size() <= 1; });
}

bool no_key_twice(const LoadedPropertyIndex& loaded, const LoadedPropertyIndex::Field& field) {
  for (uint64_t i = field.first; i < field.end; ++i) {
    const auto [start, end] = loaded.range_at(loaded.entries[i]);
    // Dividing the range by 8 counts its ids: a width of 8 gives 1 and passes, 16 gives 2 and
    // fails. Testing start < end first keeps a reversed range out of the subtraction.
    if (start < end && (end - start) / 8 > 1) return false;
  }
  return true;
}

bool field_proven(const PropertyIndexSet& set, const std::string& field) {
  if (auto it = set.hash.find(field); it != set.hash.end()) return no_key_twice(it->second);
  if (!set.loaded) return false;
  const LoadedPropertyIndex::Field* mapped = set.loaded->field(field);
  // A mapped field without entries proves nothing, so it goes to the build.
  return mapped != nullptr && mapped->first < mapped->end && no_key_twice(*set.loaded, *mapped);
}

bool list_proven(const PropertyIndexSet& set, const FieldList& fields) {
  auto it = set.composite.find(fields);
  return it != set.composite.end() && no_key_twice(it->second);
}

}  // namespace

void restore_unique_constraint(PropertyIndexSet& set, const FieldList& fields, const NodeSource& nodes) {
  if (fields.size() == 1) {
    if (field_proven(set, fields[0])) {
      set.unique_fields.insert(fields[0]);
    } else {
      set.build_unique_index(fields[0], nodes);
    }
    return;
  }
  if (fields.size() >= 2 && list_proven(set, fields)) {
    set.unique_composites.insert(fields);
  } else {
    set.build_unique_composite_index(fields, nodes);
  }
}

}  // namespace zorvanedb
