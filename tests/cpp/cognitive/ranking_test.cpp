// The ranking order and the bounded top-k collector.
#include "cognitive/ranking.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace zorvanedb {
namespace {

// Pins down the ranking order through sort_by_rank and ranks_before, then holds TopKHeap to that
// same order. The heap takes its limit k with each push and merge, not at construction, and
// into_sorted is called on a moved heap, so it comes last.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Negating flips only the sign bit, and fabs clears it. The sign decides whether a NaN ranks last
// or first.
float neg_nan() { return -std::numeric_limits<float>::quiet_NaN(); }
float pos_nan() { return std::fabs(std::numeric_limits<float>::quiet_NaN()); }

TEST(RankingTest, TotalOrderOfScores) {
  // Best first.
  const std::vector<RecallHit> want = {
      {9, pos_nan()}, {9, kInf}, {9, 2.0f}, {1, 1e-40f}, {2, 0.0f}, {3, -0.0f},
      {9, -1e-40f},   {9, -3.0f}, {9, -kInf}, {9, neg_nan()},
  };
  // Starting from the reverse order, the sort has to do all the work. 1e-40f is subnormal, so
  // flushing it to zero would break the expected order.
  std::vector<RecallHit> shuffled(want.rbegin(), want.rend());
  sort_by_rank(shuffled);
  ASSERT_EQ(shuffled.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(shuffled[i].id, want[i].id);
    // Bits are compared because NaN != NaN, while 0.0f == -0.0f.
    EXPECT_EQ(std::bit_cast<uint32_t>(shuffled[i].score), std::bit_cast<uint32_t>(want[i].score)) << i;
  }
  EXPECT_TRUE(ranks_before(5, 0.0f, 4, -0.0f));
  EXPECT_TRUE(ranks_before(4, 0.5f, 5, 0.5f));
  EXPECT_FALSE(ranks_before(5, 0.5f, 4, 0.5f));
  // An entry must not rank before itself, as a strict ordering for sorting requires.
  EXPECT_FALSE(ranks_before(4, 0.5f, 4, 0.5f));
}

TEST(RankingTest, EqualScoresBySmallerId) {
  std::vector<RecallHit> hits;
  for (NodeId id = 40; id >= 1; --id) hits.push_back({id, 0.25f});
  sort_by_rank(hits);
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].id, i + 1);
}

TEST(TopKHeapTest, ZeroKeepsNothing) {
  TopKHeap heap;
  heap.push(1, 1.0f, 0);
  heap.push(2, kInf, 0);
  EXPECT_TRUE(heap.empty());
}

TEST(TopKHeapTest, EqualScoreReplacementBySmallerId) {
  struct Case {
    NodeId id;
    bool replaces;
  };
  // The heap is full with ids 1 and 3. At the tied score 0.5, id 7 loses to 3, a second 3 changes
  // nothing, and 2 takes its place.
  for (const Case tc : {Case{7, false}, Case{3, false}, Case{2, true}}) {
    TopKHeap heap;
    heap.push(1, 0.9f, 2);
    heap.push(3, 0.5f, 2);
    heap.push(tc.id, 0.5f, 2);
    std::vector<TopKHeap::Entry> got = std::move(heap).into_sorted();
    const NodeId second = tc.replaces ? tc.id : 3;
    EXPECT_EQ(got, (std::vector<TopKHeap::Entry>{{1, 0.9f}, {second, 0.5f}})) << tc.id;
  }
}

TEST(TopKHeapTest, HugeKDoesNotReserve) {
  TopKHeap heap;
  // Reserving room for k entries up front would fail at this size.
  for (NodeId id = 1; id <= 5; ++id) heap.push(id, 1.0f / static_cast<float>(id), UINT64_MAX);
  EXPECT_EQ(heap.size(), 5u);
  EXPECT_LT(heap.entries().capacity(), 1000u);
}

// Serial heap, partial heaps merged, and a full sort all keep the same k
// best entries, with many equal scores.
TEST(TopKHeapTest, MergedPartialHeapsEqualSerialHeap) {
  std::mt19937_64 rng(17);
  for (uint64_t k : {1u, 3u, 10u, 64u, 500u}) {
    std::vector<TopKHeap::Entry> all;
    for (NodeId id = 1; id <= 2000; ++id) {
      // Six scores over 2000 entries give ties of about 333, so each k cuts inside a tie and ids
      // decide who stays.
      const float scores[] = {0.5f, 0.25f, -0.0f, 0.0f, 1.0f, kInf};
      all.push_back({id, scores[rng() % 6]});
    }
    std::shuffle(all.begin(), all.end(), rng);
    TopKHeap serial;
    for (const auto& e : all) serial.push(e.id, e.score, k);
    std::vector<TopKHeap> parts(7);
    // An entry among the k best overall is also among the k best of its part, so cutting each part
    // to k loses nothing.
    for (size_t i = 0; i < all.size(); ++i) parts[i % 7].push(all[i].id, all[i].score, k);
    TopKHeap merged;
    for (const auto& p : parts) merged.merge(p, k);
    std::vector<TopKHeap::Entry> want = all;
    sort_by_rank(want);
    want.resize(k);
    EXPECT_EQ(std::move(serial).into_sorted(), want) << k;
    EXPECT_EQ(std::move(merged).into_sorted(), want) << k;
  }
}

}  // namespace
}  // namespace zorvanedb
