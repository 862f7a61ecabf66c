// Updating the entries of many distinct keys of a table larger than the
// caches, with their memory waits overlapped.
//
// Contract: update_in_blocks(map, items, key, f) calls f(item, value) for
// every item in order, `value` being map[key(item)] (created value-
// initialised when absent), exactly as a loop of map[key(item)] would; the
// keys of `items` must be distinct. The table is searched a block of items
// at a time before any of them is updated: independent searches let the
// processor wait for their memory together, where one search per update
// would wait for each in turn. An absent key of a block is inserted before
// the block's values are reached (and the block is searched again, since an
// insertion may move entries), so only the layout inside the table can
// differ from the plain loop, never its contents. While a block is worked
// on, the next block's entries are fetched (hash_prefetch, for a table
// with a prefetch(key) member), so that their memory arrives meanwhile.
//
// Errors: whatever the map's insertion or f throws; the items of the blocks
// before are updated, the block's absent keys may be in the table with
// their initial value. Threading: as the map's writes.
#pragma once

#include "common/hash_prefetch.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace zorvanedb {

template <class Map, class Item, class Key, class F>
void update_in_blocks(Map& map, std::span<const Item> items, Key&& key, F&& f) {
  constexpr size_t kBlock = 16;
  std::array<typename Map::mapped_type*, kBlock> value{};
  for (size_t start = 0; start < items.size(); start += kBlock) {
    const size_t n = std::min(kBlock, items.size() - start);
    if constexpr (requires(const Map& m, const Item& item) { m.prefetch(key(item)); }) {
      const size_t next_end = std::min(items.size(), start + 2 * kBlock);
      for (size_t k = start + kBlock; k < next_end; ++k) hash_prefetch(map, key(items[k]));
    }
    bool absent = false;
    for (size_t k = 0; k < n; ++k) {
      auto it = map.find(key(items[start + k]));
      value[k] = it == map.end() ? nullptr : &it->second;
      absent |= value[k] == nullptr;
    }
    if (absent) {
      for (size_t k = 0; k < n; ++k) {
        if (value[k] == nullptr) map.try_emplace(key(items[start + k]));
      }
      for (size_t k = 0; k < n; ++k) value[k] = &map.find(key(items[start + k]))->second;
    }
    for (size_t k = 0; k < n; ++k) f(items[start + k], *value[k]);
  }
}

}  // namespace zorvanedb
