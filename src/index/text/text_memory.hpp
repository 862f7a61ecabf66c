// What the text index's allocations cost in resident memory, for its
// memory estimate: the heap's footprint of one block of n requested bytes
// (a 16-byte-aligned chunk with an 8-byte header, at least 32 bytes; blocks
// the heap maps on their own take whole pages). Of a large block only the
// pages up to its used bytes count: a growing array has not touched the
// rest, and untouched pages are not resident. The arrays the index grows
// by doubling are PageArrays (common/page_allocator.hpp). Pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "common/page_allocator.hpp"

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
template <class T>
uint64_t vector_heap_bytes(const std::vector<T>& v) {
  constexpr uint64_t width = sizeof(T);
  return heap_block_bytes(static_cast<uint64_t>(v.capacity()) * width, static_cast<uint64_t>(v.size()) * width);
}

// The block behind a PageArray: a mapped one is resident up to the pages
// its elements were written to, a smaller one is a heap block.
template <class T>
uint64_t vector_heap_bytes(const PageArray<T>& v) {
  constexpr uint64_t width = sizeof(T);
  const uint64_t capacity = static_cast<uint64_t>(v.capacity()) * width;
  if (!page_block_is_mapped(capacity)) return heap_block_bytes(capacity);
  return (static_cast<uint64_t>(v.size()) * width + kPageBytes - 1) / kPageBytes * kPageBytes;
}

}  // namespace zorvanedb
