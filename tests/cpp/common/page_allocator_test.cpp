#include "common/page_allocator.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

// Resident pages of [p, p + bytes) (p page-aligned), or -1 when any page of
// it is not mapped.
long resident_pages(const void* p, size_t bytes) {
  const size_t pages = (bytes + kPageBytes - 1) / kPageBytes;
  std::vector<unsigned char> in(pages);
  if (::mincore(const_cast<void*>(p), pages * kPageBytes, in.data()) != 0) return errno == ENOMEM ? -1 : -2;
  long n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// With transparent huge pages granted to every mapping, the kernel may make
// more of a block resident than was written.
bool huge_pages_always() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(in, mode);
  return mode.find("[always]") != std::string::npos;
}

// Blocks on both sides of the size where the allocator maps them: each is
// writable over its whole length and keeps what was written; mapped blocks
// start zero-filled and page-aligned.
TEST(PageAllocatorTest, BlocksAroundTheThresholdHoldTheirBytes) {
  PageAllocator<uint32_t> alloc;
  const size_t words = kPageBlockBytes / sizeof(uint32_t);
  for (size_t n : {size_t{1}, words - 1, words, words + 1, 5 * words + 3}) {
    uint32_t* block = alloc.allocate(n);
    ASSERT_NE(block, nullptr) << n;
    if (n >= words) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kPageBytes, 0u) << n;
      for (size_t i = 0; i < n; i += kPageBytes / sizeof(uint32_t)) EXPECT_EQ(block[i], 0u) << n << " at " << i;
      EXPECT_EQ(block[n - 1], 0u) << n;
    }
    for (size_t i = 0; i < n; ++i) block[i] = static_cast<uint32_t>(i * 2654435761u);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(block[i], static_cast<uint32_t>(i * 2654435761u)) << n << " at " << i;
    alloc.deallocate(block, n);
  }
  EXPECT_THROW((void)alloc.allocate(SIZE_MAX / sizeof(uint32_t) + 1), std::bad_alloc);
}

// What the text index's memory estimate relies on: a growing array's mapped
// block is resident exactly up to the pages its elements were written to,
// and the block it outgrew is gone from the address space, not left behind
// as a free heap chunk.
TEST(PageAllocatorTest, AGrowingArrayIsResidentOnlyWhereWrittenAndFreesWhatItOutgrew) {
  if (huge_pages_always()) GTEST_SKIP() << "transparent huge pages for every mapping";
  PageArray<uint64_t> array;
  array.reserve(kPageBlockBytes);  // 8x the threshold in bytes: a mapped block
  const uint64_t* reserved = array.data();
  const size_t block_bytes = array.capacity() * sizeof(uint64_t);
  ASSERT_EQ(resident_pages(reserved, block_bytes), 0);
  for (const size_t n : {size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{20000}, array.capacity()}) {
    while (array.size() < n) array.push_back(array.size());
    ASSERT_EQ(array.data(), reserved);
    EXPECT_EQ(resident_pages(reserved, block_bytes), static_cast<long>((n * 8 + kPageBytes - 1) / kPageBytes)) << n;
  }
  array.push_back(1);  // outgrows the block
  EXPECT_NE(array.data(), reserved);
  EXPECT_EQ(resident_pages(reserved, block_bytes), -1);
  EXPECT_EQ(array[12345], 12345u);
  EXPECT_EQ(array.back(), 1u);
}

}  // namespace
}  // namespace zorvanedb
