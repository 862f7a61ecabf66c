#include "common/large_block_allocator.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace zorvanedb {

void* map_large_block(std::size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Advice only: a kernel without transparent huge pages keeps small ones.
  (void)::madvise(block, bytes, MADV_HUGEPAGE);
#endif
  return block;
}

void unmap_large_block(void* block, std::size_t bytes) noexcept { (void)::munmap(block, bytes); }

void* map_huge_page_block(std::size_t bytes) {
  const std::size_t size = huge_page_block_bytes(bytes);
  // One huge page more than needed, then the parts before the first
  // boundary and past the block given back.
  char* raw = static_cast<char*>(::mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
  char* block = raw + ((kHugePageBytes - at % kHugePageBytes) % kHugePageBytes);
  if (block != raw) (void)::munmap(raw, static_cast<std::size_t>(block - raw));
  const std::size_t tail = static_cast<std::size_t>(raw + size + kHugePageBytes - (block + size));
  if (tail != 0) (void)::munmap(block + size, tail);
#ifdef MADV_HUGEPAGE
  (void)::madvise(block, size, MADV_HUGEPAGE);
#endif
  return block;
}

void unmap_huge_page_block(void* block, std::size_t bytes) noexcept {
  (void)::munmap(block, huge_page_block_bytes(bytes));
}

}  // namespace zorvanedb
