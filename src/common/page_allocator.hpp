// PageAllocator: the allocator of arrays that grow large by repeated
// doubling (the text index's per-document and per-term arrays).
//
// Contract: blocks below kPageBlockBytes come from operator new as usual.
// A larger block is mapped on its own (private, anonymous, ordinary pages)
// and unmapped when freed. Two things follow. The block a growing array
// leaves behind goes back to the system at once instead of staying
// resident as a free chunk of the heap that later allocations may never
// reuse; and the pages of a block past what the array has written are
// never touched, so never resident. The resident cost of such an array is
// its used bytes rounded up to whole pages.
//
// Stateless: every instance is interchangeable, so containers may move and
// swap blocks freely; the block's size, which the containers pass back on
// deallocation, tells which way it was obtained.
//
// Errors: std::bad_alloc when memory cannot be had, as operator new.
// Threading: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zorvanedb {

inline constexpr std::size_t kPageBlockBytes = std::size_t{64} << 10;
inline constexpr std::size_t kPageBytes = 4096;

// Maps `bytes` (>= kPageBlockBytes) of zero-filled memory; throws
// std::bad_alloc. Releases it again.
void* map_page_block(std::size_t bytes);
void unmap_page_block(void* block, std::size_t bytes) noexcept;

template <class T>
struct PageAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  PageAllocator() noexcept = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kPageBlockBytes) return static_cast<T*>(map_page_block(bytes));
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kPageBlockBytes) {
      unmap_page_block(p, bytes);
    } else {
      ::operator delete(p, bytes);
    }
  }

  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using PageArray = std::vector<T, PageAllocator<T>>;

// Whether a block of `capacity` bytes of a PageAllocator is mapped on its own.
inline bool page_block_is_mapped(std::uint64_t capacity) { return capacity >= kPageBlockBytes; }

}  // namespace zorvanedb
