#include "common/heap_release.hpp"
#include "common/platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>  // defines __GLIBC__ under the GNU C library
#include <cstring>
#include <memory>
#include <vector>

namespace zorvanedb {
namespace {

#if defined(__GLIBC__)
// Memory freed below a block still in use stays in the allocator's free
// lists and in the process's resident set until it is handed back.
TEST(HeapRelease, FreedMemoryBelowALiveBlockLeavesTheResidentSet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps its own heap";
#endif
  constexpr size_t kBlock = 32 * 1024;  // below the allocator's own mapping threshold
  constexpr size_t kBlocks = 4096;      // 128 MiB
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), static_cast<int>(i), kBlock);
  }
  auto last = std::move(blocks.back());
  blocks.pop_back();
  const uint64_t before_free = process_resident_bytes();
  blocks.clear();
  const uint64_t after_free = process_resident_bytes();
  release_free_heap();
  const uint64_t after_release = process_resident_bytes();
  ASSERT_GT(before_free, 0u);
  // Freeing alone gives back little (the live block pins the heap's top);
  // the release gives back most of the 128 MiB.
  EXPECT_GT(after_free, before_free - 32 * 1024 * 1024);
  EXPECT_LT(after_release, after_free - 96 * 1024 * 1024);
  EXPECT_EQ(last[kBlock - 1], static_cast<char>(kBlocks - 1));  // the live block is intact
}
#endif

}  // namespace
}  // namespace zorvanedb
