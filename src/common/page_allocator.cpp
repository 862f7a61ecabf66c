/*
 * Gets blocks straight from the kernel with mmap and gives them back with munmap, turning a failed
 * mapping into std::bad_alloc.
 */
#include "common/page_allocator.hpp"

#include <sys/mman.h>

namespace zorvanedb {

void* map_page_block(std::size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void unmap_page_block(void* block, std::size_t bytes) noexcept { (void)::munmap(block, bytes); }

}  // namespace zorvanedb
