// LargeBlockAllocator: the allocator of the open-addressing tables.
//
// Contract: small blocks come from operator new as usual. A block of at
// least kLargeBlockBytes (a big store's id table, payload directory or
// degree table) is mapped on its own and marked for transparent huge pages:
// those tables are read and written at random, one entry per node, and with
// ordinary pages nearly every access of a table larger than the processor's
// address-translation cache first waits for a page-table walk. Freeing such
// a block unmaps it at once. Whether the kernel grants huge pages changes
// only the speed.
//
// Stateless: every instance is interchangeable, so containers may move and
// swap blocks freely; the block's size, which the containers pass back on
// deallocation, tells which way it was obtained.
//
// Errors: std::bad_alloc when memory cannot be had, as operator new.
// Threading: no shared state.
#pragma once

#include <cstddef>
#include <new>

namespace zorvanedb {

inline constexpr std::size_t kLargeBlockBytes = std::size_t{4} << 20;

// Maps `bytes` (>= kLargeBlockBytes) of zero-filled memory advised for huge
// pages; throws std::bad_alloc. Releases it again.
void* map_large_block(std::size_t bytes);
void unmap_large_block(void* block, std::size_t bytes) noexcept;

// For arrays read at random all over (vector codes, loaded vector files):
// maps huge_page_block_bytes(bytes) of zero-filled memory at a huge-page
// boundary, in whole huge pages (a block that started between boundaries
// would keep small pages at both ends), advised for transparent huge pages;
// throws std::bad_alloc. unmap_huge_page_block takes the same `bytes`.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
inline constexpr std::size_t huge_page_block_bytes(std::size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}
void* map_huge_page_block(std::size_t bytes);
void unmap_huge_page_block(void* block, std::size_t bytes) noexcept;

template <class T>
struct LargeBlockAllocator {
  using value_type = T;

  LargeBlockAllocator() noexcept = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kLargeBlockBytes) return static_cast<T*>(map_large_block(bytes));
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    } else {
      return static_cast<T*>(::operator new(bytes));
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kLargeBlockBytes) {
      unmap_large_block(p, bytes);
    } else if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p, bytes, std::align_val_t{alignof(T)});
    } else {
      ::operator delete(p, bytes);
    }
  }

  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zorvanedb
