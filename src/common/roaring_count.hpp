// roaring64_cardinality: the number of ids in a 64-bit roaring set.
//
// Why not Roaring64Map::cardinality(): the installed library sums its 32-bit
// bitmaps through a callback whose parameter type differs from the map's
// element type, so every call copies every bitmap (tens of microseconds and
// a burst of large allocations on a million-id set). rank(UINT64_MAX) counts
// the same ids, values up to the largest 64-bit id, without a copy.
//
// Contract: a set of 2^64 ids (which no store can hold) would wrap to 0.
// Pure; threading as for any const read of the set.
#pragma once

#include <roaring/roaring64map.hh>

#include <cstdint>
#include <limits>

namespace zorvanedb {

inline uint64_t roaring64_cardinality(const Roaring64Map& ids) {
  return ids.rank(std::numeric_limits<uint64_t>::max());
}

}  // namespace zorvanedb
