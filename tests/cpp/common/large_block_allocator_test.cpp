#include "common/large_block_allocator.hpp"
#include "common/hash_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace zorvanedb {
namespace {

// Blocks on both sides of the size where the allocator switches to mapped
// blocks: each is writable over its whole length, keeps what was written and
// is handed back by size; mapped blocks start zero-filled.
TEST(LargeBlockAllocatorTest, BlocksAroundTheThresholdHoldTheirBytes) {
  LargeBlockAllocator<uint64_t> alloc;
  const size_t words = kLargeBlockBytes / sizeof(uint64_t);
  for (size_t n : {size_t{1}, words - 1, words, words + 1, 3 * words + 5}) {
    uint64_t* block = alloc.allocate(n);
    ASSERT_NE(block, nullptr) << n;
    if (n >= words) {
      for (size_t i = 0; i < n; i += 4096 / sizeof(uint64_t)) EXPECT_EQ(block[i], 0u) << n << " at " << i;
      EXPECT_EQ(block[n - 1], 0u) << n;
    }
    for (size_t i = 0; i < n; ++i) block[i] = i * 2654435761u;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(block[i], i * 2654435761u) << n << " at " << i;
    alloc.deallocate(block, n);
  }
}

TEST(LargeBlockAllocatorTest, OverAlignedEntriesAndHugeCounts) {
  struct alignas(64) Wide {
    unsigned char bytes[64];
  };
  LargeBlockAllocator<Wide> alloc;
  for (size_t n : {size_t{3}, kLargeBlockBytes / sizeof(Wide) + 1}) {
    Wide* block = alloc.allocate(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << n;
    std::memset(block, 0xab, n * sizeof(Wide));
    EXPECT_EQ(block[n - 1].bytes[63], 0xab);
    alloc.deallocate(block, n);
  }
  EXPECT_THROW((void)alloc.allocate(SIZE_MAX / sizeof(Wide) + 1), std::bad_alloc);
}

// A table that grows through the threshold (its blocks move from the heap to
// mapped memory and back as it is rehashed and cleared) keeps every entry.
TEST(LargeBlockAllocatorTest, TableGrowingPastTheThresholdKeepsEntries) {
  HashMap<uint64_t, uint64_t> map;
  const uint64_t n = 2 * kLargeBlockBytes / 16;
  for (uint64_t k = 1; k <= n; ++k) map.emplace(k * 7919, k);
  ASSERT_EQ(map.size(), n);
  for (uint64_t k = 1; k <= n; ++k) ASSERT_EQ(map.at(k * 7919), k);
  HashMap<uint64_t, uint64_t> moved = std::move(map);
  EXPECT_EQ(moved.at(7919), 1u);
  for (uint64_t k = 1; k <= n; k += 2) moved.erase(k * 7919);
  moved.rehash(0);
  EXPECT_EQ(moved.size(), n / 2);
  EXPECT_EQ(moved.at(2 * 7919), 2u);
  moved.clear();
  moved.rehash(0);
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace zorvanedb
