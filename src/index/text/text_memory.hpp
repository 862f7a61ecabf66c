// What the text index's allocations cost in resident memory, for its
// memory estimate: the heap's footprint of one block of n requested bytes
// (a 16-byte-aligned chunk with an 8-byte header, at least 32 bytes; blocks
// the heap maps on their own take whole pages). Pure functions.
#pragma once

#include <cstdint>

namespace zorvanedb {

inline uint64_t heap_block_bytes(uint64_t n) {
  if (n == 0) return 0;
  if (n >= (uint64_t{128} << 10)) return (n + 8 + 4095) & ~uint64_t{4095};
  const uint64_t chunk = (n + 8 + 15) & ~uint64_t{15};
  return chunk < 32 ? 32 : chunk;
}

// The block behind a std::vector's capacity.
template <class V>
uint64_t vector_heap_bytes(const V& v) {
  return heap_block_bytes(static_cast<uint64_t>(v.capacity()) * sizeof(typename V::value_type));
}

}  // namespace zorvanedb
