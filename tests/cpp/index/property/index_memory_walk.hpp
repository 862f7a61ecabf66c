// The property index set's memory estimate computed the slow way: a walk
// over every key of every index. The set keeps its estimate up to date on
// each change instead; tests compare the two after every kind of change.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "index/property/property_index_set.hpp"

namespace zorvanedb::test {

inline uint64_t walked_index_memory(const PropertyIndexSet& set) {
  const auto saturating_add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  const auto tree_memory = [](const IndexTree& tree) {
    uint64_t bytes = 0;
    for (const IndexTreeEntry& e : tree.entries()) bytes += e.key.size() + 8 * e.capacity;
    return bytes;
  };
  uint64_t parts[6] = {};
  // A hash key counts as the string holding exactly its bytes.
  const auto key_capacity = [](uint64_t length) { return std::max<uint64_t>(length, std::string().capacity()); };
  for (const auto& [field, tree] : set.hash) {
    parts[0] += field.capacity();
    for (const IndexTreeEntry& e : tree.entries()) parts[0] += key_capacity(e.key.size()) + 8 * e.capacity;
  }
  for (const auto& [field, tree] : set.ordered) parts[1] += field.capacity() + tree_memory(tree);
  for (const auto& [fields, tree] : set.composite) {
    for (const std::string& f : fields) parts[2] += f.capacity();
    parts[2] += tree_memory(tree);
  }
  for (const auto& [field, map] : set.bitmap) {
    parts[3] += field.capacity();
    for (const auto& [key, bits] : map) parts[3] += key.capacity() + bits.getSizeInBytes(true);
  }
  for (const auto& [field, index] : set.ngram) {
    parts[4] += field.capacity();
    for (const auto& [gram, ids] : index.grams) parts[4] += gram.capacity() + 8 * ids.capacity();
  }
  if (set.loaded) {
    set.loaded->for_each([&](const std::string& field, std::string_view key, std::pair<uint64_t, uint64_t>) {
      parts[5] += key_capacity(field.size()) + key_capacity(key.size()) + 48;
    });
  }
  uint64_t total = 0;
  for (uint64_t part : parts) total = saturating_add(total, part);
  return total;
}

}  // namespace zorvanedb::test
