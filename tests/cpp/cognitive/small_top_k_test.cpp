// SmallTopK against TopKHeap, the collector it stands in for: the same kept
// entries after any sequence of pushes, with scores that tie, signed zeros,
// infinities and NaNs of either sign, for k from 1 to its capacity.
#include "cognitive/small_top_k.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace zorvanedb {
namespace {

using Entry = TopKHeap::Entry;

// Scores from a small pool, so that equal scores (and so the id order) decide
// often.
std::vector<float> score_pool() {
  const float inf = std::numeric_limits<float>::infinity();
  return {0.5f, 0.5f, -0.25f, 0.0f, -0.0f, 1.0f, -1.0f, inf, -inf,
          std::bit_cast<float>(uint32_t{0x7FC00000}), std::bit_cast<float>(uint32_t{0xFFC00000}),
          std::numeric_limits<float>::denorm_min(), 0.75f, 0.125f};
}

std::vector<Entry> heap_result(const std::vector<Entry>& pushes, uint64_t k) {
  TopKHeap heap;
  for (const Entry& e : pushes) heap.push(e.id, e.score, k);
  return std::move(heap).into_sorted();
}

std::vector<Entry> small_result(const std::vector<Entry>& pushes, uint64_t k) {
  SmallTopK top(k);
  for (const Entry& e : pushes) top.push(e.id, e.score);
  std::vector<Entry> out;
  for (size_t i = 0; i < top.size(); ++i) out.push_back(top.at(i));
  return out;
}

TEST(SmallTopK, KeepsWhatTheHeapKeepsInRankingOrder) {
  const std::vector<float> pool = score_pool();
  std::mt19937_64 rng(72);
  for (const uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{18}, kSmallTopK}) {
    for (const size_t n : {size_t{0}, size_t{1}, size_t{k - 1}, size_t{k}, size_t{k + 1}, size_t{500}}) {
      for (int round = 0; round < 20; ++round) {
        // Distinct ids in a shuffled order (a scan meets ids out of order
        // when slots are reused); scores drawn with many repeats, or as
        // distinct values ascending (every push enters).
        std::vector<NodeId> ids(n);
        std::iota(ids.begin(), ids.end(), NodeId{1});
        std::shuffle(ids.begin(), ids.end(), rng);
        std::vector<Entry> pushes;
        for (size_t i = 0; i < n; ++i) {
          const float score = round % 4 == 3 ? static_cast<float>(i) : pool[rng() % pool.size()];
          pushes.push_back({ids[i], score});
        }
        const std::vector<Entry> expected = heap_result(pushes, k);
        const std::vector<Entry> got = small_result(pushes, k);
        ASSERT_EQ(got.size(), expected.size()) << "k " << k << " n " << n;
        for (size_t i = 0; i < got.size(); ++i) {
          // Compared as bits: NaN scores and signed zeros too.
          EXPECT_EQ(got[i].id, expected[i].id) << "k " << k << " n " << n << " at " << i;
          EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(expected[i].score))
              << "k " << k << " n " << n << " at " << i;
        }
      }
    }
  }
}

TEST(SmallTopK, TheWorstIsTheLastKeptAndFullMeansK) {
  SmallTopK top(3);
  EXPECT_FALSE(top.full());
  top.push(5, 0.5f);
  top.push(2, 0.5f);
  EXPECT_EQ(top.worst(), (Entry{5, 0.5f}));  // equal scores: the larger id ranks after
  top.push(9, 0.9f);
  EXPECT_TRUE(top.full());
  EXPECT_FALSE(top.push(1, 0.1f));  // below the worst of a full set: not kept
  EXPECT_FALSE(top.push(6, 0.5f));  // equal to the worst, a larger id: not kept
  EXPECT_EQ(top.size(), 3u);
  EXPECT_TRUE(top.push(3, 0.5f));  // ranks before (5, 0.5): replaces it
  EXPECT_EQ(top.at(0), (Entry{9, 0.9f}));
  EXPECT_EQ(top.at(1), (Entry{2, 0.5f}));
  EXPECT_EQ(top.at(2), (Entry{3, 0.5f}));
}

TEST(SmallTopK, FitsOnlyOneToItsCapacity) {
  EXPECT_FALSE(SmallTopK::fits(0));
  EXPECT_TRUE(SmallTopK::fits(1));
  EXPECT_TRUE(SmallTopK::fits(kSmallTopK));
  EXPECT_FALSE(SmallTopK::fits(kSmallTopK + 1));
}

}  // namespace
}  // namespace zorvanedb
