#include "common/large_block_allocator.hpp"

#include <sys/mman.h>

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

}  // namespace zorvanedb
