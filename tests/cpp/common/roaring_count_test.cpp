// roaring64_cardinality counts the same ids as the library's own count, over
// sets spread across the 32-bit words, dense runs and the largest id.
#include "common/roaring_count.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zorvanedb {
namespace {

TEST(RoaringCount, EqualsTheLibraryCount) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::vector<std::vector<uint64_t>> cases = {
      {},
      {0},
      {1, 2, 3},
      {kMax},
      {0, kMax},
      {1, uint64_t{1} << 32, (uint64_t{1} << 33) + 5, (uint64_t{1} << 63), kMax - 1, kMax},
  };
  for (const std::vector<uint64_t>& ids : cases) {
    Roaring64Map set;
    for (uint64_t id : ids) set.add(id);
    EXPECT_EQ(roaring64_cardinality(set), set.cardinality());
    EXPECT_EQ(roaring64_cardinality(set), ids.size());
  }
  // Dense runs (bitset and run containers) in two high words, with holes.
  Roaring64Map dense;
  for (uint64_t id = 10; id < 200000; ++id) dense.add(id);
  for (uint64_t id = (uint64_t{7} << 32) + 3; id < (uint64_t{7} << 32) + 70000; ++id) dense.add(id);
  dense.remove(uint64_t{5000});
  dense.runOptimize();
  EXPECT_EQ(roaring64_cardinality(dense), dense.cardinality());
  EXPECT_EQ(roaring64_cardinality(dense), uint64_t{199990 - 1 + 69997});
}

}  // namespace
}  // namespace zorvanedb
