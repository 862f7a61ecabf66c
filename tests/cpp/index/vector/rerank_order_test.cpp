/*
 * Checks that rank_first puts the same pairs in front as a plain selection with rerank_before,
 * down to the bits of the scores. A table first pins down the comparison itself, since the
 * reference selection rests on it. Score lists with ties, infinities, NaNs and both zeros are then
 * given distinct shuffled indices and ranked both ways for several values of keep. One key buffer
 * is passed to all these calls, so what an earlier list left in it must not affect a later one.
 */
#include "index/vector/rerank_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace zorvanedb {
namespace {

using Scored = std::vector<std::pair<float, uint32_t>>;

// The selection by the comparison alone: the first `keep` in order.
Scored reference_first(Scored scored, size_t keep) {
  // Clamped so that kept_end stays within the list; with keep equal to the size, nth_element has
  // nothing to do and the sort covers everything.
  keep = std::min(keep, scored.size());
  const auto kept_end = scored.begin() + static_cast<ptrdiff_t>(keep);
  std::nth_element(scored.begin(), kept_end, scored.end(), rerank_before);
  std::sort(scored.begin(), kept_end, rerank_before);
  scored.resize(keep);
  return scored;
}

// `scores` given to shuffled distinct indices.
Scored with_indices(const std::vector<float>& scores, std::mt19937& rng) {
  std::vector<uint32_t> indices(scores.size());
  std::iota(indices.begin(), indices.end(), 0u);
  // The odd multiplier keeps the indices distinct even modulo 2^32 while spreading them out: 0, 1,
  // 2 become 13, 7932, 15851.
  for (uint32_t& i : indices) i = i * 7919u + 13u;
  std::shuffle(indices.begin(), indices.end(), rng);
  Scored out;
  for (size_t j = 0; j < scores.size(); ++j) out.push_back({scores[j], indices[j]});
  return out;
}

// Scores are compared by bits because == would treat -0 and 0 as equal and a NaN as different from
// itself.
void expect_same_bits(const Scored& got, const Scored& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t j = 0; j < want.size(); ++j) {
    EXPECT_EQ(std::bit_cast<uint32_t>(got[j].first), std::bit_cast<uint32_t>(want[j].first)) << "at " << j;
    EXPECT_EQ(got[j].second, want[j].second) << "at " << j;
  }
}

TEST(RerankOrder, OrdersNaNLastAndBothZerosAsEqual) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::pair<float, uint32_t> a, b;
    bool before;
  };
  // Among equal scores, among NaNs of either sign and between the two zeros, the smaller index
  // comes first. A NaN loses even to minus infinity, whatever the indices.
  const Case cases[] = {
      {{0.9f, 5}, {0.8f, 1}, true},    {{0.8f, 1}, {0.9f, 5}, false},  {{0.5f, 1}, {0.5f, 2}, true},
      {{0.5f, 2}, {0.5f, 1}, false},   {{-inf, 9}, {nan, 1}, true},    {{nan, 1}, {-inf, 9}, false},
      {{nan, 1}, {nan, 2}, true},      {{nan, 2}, {-nan, 1}, false},   {{-0.0f, 1}, {0.0f, 2}, true},
      {{0.0f, 2}, {-0.0f, 1}, false},  {{inf, 3}, {1.0f, 1}, true},    {{-1.0f, 1}, {-0.5f, 2}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rerank_before(c.a, c.b), c.before) << c.a.first << "/" << c.a.second << " vs " << c.b.first << "/"
                                                  << c.b.second;
  }
}

// The key path and the comparison path give the same pairs, bit for bit, for
// every kind of score list and every keep around the list's size.
TEST(RerankOrder, RankFirstMatchesTheComparison) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::mt19937 rng(73);
  std::uniform_real_distribution<float> cosine(-1.0f, 1.0f);
  auto random_scores = [&](size_t n, bool few_values) {
    std::vector<float> out(n);
    // The few values are 0.125 to 0.625 in steps of 0.125, all exact in binary, so long lists are
    // full of true ties.
    for (float& s : out) s = few_values ? static_cast<float>(rng() % 5 + 1) / 8.0f : cosine(rng);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<float> scores;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one", {0.25f}},
      {"spread", random_scores(640, false)},
      {"many ties", random_scores(384, true)},
      {"extremes", {inf, -inf, tiny, -tiny, 1.0f, -1.0f, std::numeric_limits<float>::max(), 0.5f, 0.5f}},
  };
  Case with_nan{"with NaN", random_scores(200, true)};
  with_nan.scores[3] = nan;
  with_nan.scores[150] = -nan;
  cases.push_back(with_nan);
  Case with_zeros{"with zeros", random_scores(200, true)};
  // The other scores are at least 0.125, so these three zeros meet at the end of the ranking.
  with_zeros.scores[7] = 0.0f;
  with_zeros.scores[8] = -0.0f;
  with_zeros.scores[99] = -0.0f;
  cases.push_back(with_zeros);
  std::vector<uint64_t> keys;
  // Both zeros, the negative one on the smaller index: their encodings
  // differ, their order is by index.
  {
    const Scored scored = {{0.0f, 5}, {-0.0f, 2}, {0.5f, 9}, {-0.0f, 7}, {0.25f, 1}};
    Scored got = scored;
    rank_first(got, scored.size(), keys);
    expect_same_bits(got, reference_first(scored, scored.size()));
    // The order is 0.5, 0.25, then the zeros by index 2, 5, 7, so the third place holds the -0 of
    // index 2 with its sign intact.
    EXPECT_EQ(got[2].second, 2u);
    EXPECT_EQ(std::bit_cast<uint32_t>(got[2].first), std::bit_cast<uint32_t>(-0.0f));
  }
  for (const Case& c : cases) {
    const Scored scored = with_indices(c.scores, rng);
    const size_t n = scored.size();
    // The guard on n - 1 stops the unsigned value from wrapping for the empty list; n + 5 asks for
    // more than there is.
    for (const size_t keep : {size_t{0}, size_t{1}, size_t{10}, n / 2, n > 0 ? n - 1 : 0, n, n + 5}) {
      SCOPED_TRACE(std::string(c.name) + " keep " + std::to_string(keep));
      Scored got = scored;
      rank_first(got, keep, keys);
      const Scored want = reference_first(scored, keep);
      // Only the first min(keep, n) pairs are compared, so what rank_first leaves behind them does
      // not matter.
      got.resize(want.size());
      expect_same_bits(got, want);
    }
  }
}

}  // namespace
}  // namespace zorvanedb
