#include "graph/index_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace zorvanedb {
namespace {

// Every length through each road's edges (insertion, buckets, radix), over
// scattered, clustered and repeated values and limits from 1 to 2^32: the
// same order std::sort gives, whatever the buffer held before.
TEST(IndexSort, SortsAsStdSortDoes) {
  std::mt19937_64 rng(59);
  std::vector<uint32_t> buffer{7, 7, 7};
  for (const uint64_t limit : {uint64_t{1}, uint64_t{2}, uint64_t{300}, uint64_t{100000}, uint64_t{1} << 32}) {
    for (size_t n : {0, 1, 2, 23, 24, 25, 100, 255, 256, 257, 1000, 5000}) {
      for (int shape = 0; shape < 3; ++shape) {
        std::vector<uint32_t> values(n);
        const uint64_t base = limit > 64 ? rng() % (limit - 64) : 0;
        for (uint32_t& v : values) {
          if (shape == 0) v = static_cast<uint32_t>(rng() % limit);                          // scattered
          if (shape == 1) v = static_cast<uint32_t>(base + rng() % std::min<uint64_t>(limit, 64));  // clustered
          if (shape == 2) v = static_cast<uint32_t>(rng() % std::min<uint64_t>(limit, 5));   // many repeats
        }
        std::vector<uint32_t> want = values;
        std::sort(want.begin(), want.end());
        sort_indices(values.data(), values.data() + values.size(), limit, buffer);
        ASSERT_EQ(values, want) << "limit " << limit << " n " << n << " shape " << shape;
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb
