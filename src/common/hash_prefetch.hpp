// hash_prefetch(map, key): starts fetching what a lookup of `key` in a
// HashMap or HashSet (hash_map.hpp) reads first, its control bytes and its
// first slot. It reads no entry, changes nothing and cannot fail.
//
// Why not map.prefetch(key) alone: that member's only work is prefetch
// instructions, which the compiler counts as free of side effects, so its
// interprocedural analysis finds the member pure and, in an optimised build,
// deletes every call of it it did not inline beforehand (most of them): the
// prefetch silently never happens. Flattening the member into this wrapper
// puts the instructions in the wrapper's own body, and the empty volatile
// asm (which the analysis cannot see through) keeps the wrapper from being
// found pure in turn. Both cost nothing at run time.
//
// Threading: as a lookup (a concurrent read of the map).
#pragma once

namespace zorvanedb {

template <class Map, class Key>
[[gnu::flatten]] inline void hash_prefetch(const Map& map, const Key& key) {
  map.prefetch(key);
  asm volatile("");
}

}  // namespace zorvanedb
