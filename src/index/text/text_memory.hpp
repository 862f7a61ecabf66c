// What the text index's allocations cost in resident memory, for its
// memory estimate: the heap's footprint of one block of n requested bytes
// (a 16-byte-aligned chunk with an 8-byte header, at least 32 bytes; blocks
// the heap maps on their own take whole pages). Of a large block only the
// pages up to its used bytes count: a growing array has not touched the
// rest, and untouched pages are not resident. Pure functions.
#pragma once

#include <cstdint>

namespace zorvanedb {

inline uint64_t heap_block_bytes(uint64_t n) {
  if (n == 0) return 0;
  if (n >= (uint64_t{128} << 10)) return (n + 8 + 4095) & ~uint64_t{4095};
  const uint64_t chunk = (n + 8 + 15) & ~uint64_t{15};
  return chunk < 32 ? 32 : chunk;
}

// A block of `capacity` bytes of which the first `used` were written.
inline uint64_t heap_block_bytes(uint64_t capacity, uint64_t used) {
  if (capacity >= (uint64_t{128} << 10)) return (used + 8 + 4095) & ~uint64_t{4095};
  return heap_block_bytes(capacity);
}

// The block behind a std::vector.
template <class V>
uint64_t vector_heap_bytes(const V& v) {
  constexpr uint64_t width = sizeof(typename V::value_type);
  return heap_block_bytes(static_cast<uint64_t>(v.capacity()) * width, static_cast<uint64_t>(v.size()) * width);
}

}  // namespace zorvanedb
