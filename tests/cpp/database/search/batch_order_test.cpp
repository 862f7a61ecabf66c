#include "database/search/batch_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

constexpr uint64_t kTop = uint64_t{1} << 63;

TEST(BatchOrder, KeysAreTheSignsOfTheFirst64Elements) {
  std::vector<float> seventy(70, 1.0f);
  seventy[1] = -1.0f;
  seventy[64] = -1.0f;  // past the 64 that count
  struct Case {
    const char* what;
    std::vector<float> query;
    uint64_t key;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"one above zero", {0.5f}, kTop},
      {"zero and negative zero are not above zero", {0.0f, -0.0f, 2.0f}, kTop >> 2},
      {"negative", {-3.0f, 1.0f}, kTop >> 1},
      {"seventy elements", seventy, ~uint64_t{0} & ~(kTop >> 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(batch_locality_key(std::span<const float>(c.query)), c.key) << c.what;

  // f16: the same signs from the bits (1.0, -1.0, +0, -0, 65504).
  const std::vector<F16> halves = {F16{0x3C00}, F16{0xBC00}, F16{0x0000}, F16{0x8000}, F16{0x7BFF}};
  EXPECT_EQ(batch_locality_key(std::span<const F16>(halves)), kTop | (kTop >> 4));
  // u64: the first word.
  const std::vector<uint64_t> words = {0x0123456789ABCDEFull, 7};
  EXPECT_EQ(batch_locality_key(std::span<const uint64_t>(words)), 0x0123456789ABCDEFull);
  EXPECT_EQ(batch_locality_key(std::span<const uint64_t>()), 0u);
}

TEST(BatchOrder, KeyBitsFollowTheQueryLength) {
  const std::vector<float> short_query(10, 1.0f), long_query(100, 1.0f);
  EXPECT_EQ(batch_locality_bits(std::span<const float>(short_query)), 10u);
  EXPECT_EQ(batch_locality_bits(std::span<const float>(long_query)), 64u);
  EXPECT_EQ(batch_locality_bits(std::span<const uint64_t>()), 64u);
}

// u64 queries: the key is the first word, so each case states the keys
// outright. 64 key bits: a radius of 16.
TEST(BatchOrder, QueriesJoinTheNearestGroupWithinAQuarterOfTheKeyBits) {
  const uint64_t a = 0, b = ~uint64_t{0};
  const uint64_t near_a = 0xFFFF;            // 16 bits from a: joins it
  const uint64_t past_a = 0x1FFFF;           // 17 bits: a group of its own
  const uint64_t c = 0xFFFFFFFFull;          // 32 from a: a group of its own
  const uint64_t between = 0xFFFF0000ull;    // 16 from a and from c
  struct Case {
    const char* what;
    std::vector<uint64_t> keys;
    std::vector<uint32_t> order;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {a}, {0}},
      {"two groups interleaved", {a, b, near_a, b, a}, {0, 2, 4, 1, 3}},
      {"just past the radius", {a, past_a, a}, {0, 2, 1}},
      {"a tie goes to the first group", {a, c, between}, {0, 2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<uint64_t>> queries;
    for (const uint64_t k : c.keys) queries.push_back({k, 12345});
    EXPECT_EQ(batch_locality_order(std::span<const std::vector<uint64_t>>(queries)), c.order) << c.what;
  }
}

// Past kBatchLocalityGroups groups no new one starts: every later query
// joins its nearest group.
TEST(BatchOrder, GroupsAreCapped) {
  static_assert(kBatchLocalityGroups == 128);
  // The 128 words of the first-order Reed-Muller code of length 64 (the
  // affine functions of six bits, bit x of word v being v's constant plus
  // the parity of (v's linear part AND x)): any two are 32 bits or more
  // apart, so each starts a group.
  const auto affine = [](uint64_t v) {
    uint64_t word = 0;
    for (uint64_t x = 0; x < 64; ++x) {
      const uint64_t bit = ((v >> 6) ^ static_cast<uint64_t>(std::popcount(v & 63 & x))) & 1;
      word |= bit << x;
    }
    return word;
  };
  std::vector<std::vector<uint64_t>> queries;
  for (uint64_t v = 0; v < kBatchLocalityGroups; ++v) queries.push_back({affine(v)});
  // Word 3 again: joins group 3.
  queries.push_back({affine(3)});
  // x0 x1 + x2 x3 + x4 x5 lies 28 bits from the zero word and 28 or 36
  // from every other: past the radius of 16 everywhere, with no room for
  // another group, it joins the first nearest, group 0.
  uint64_t bent = 0;
  for (uint64_t x = 0; x < 64; ++x) {
    bent |= (((x & (x >> 1)) ^ ((x >> 2) & (x >> 3)) ^ ((x >> 4) & (x >> 5))) & 1) << x;
  }
  ASSERT_EQ(std::popcount(bent), 28);
  queries.push_back({bent});
  const std::vector<uint32_t> order = batch_locality_order(std::span<const std::vector<uint64_t>>(queries));
  std::vector<uint32_t> expected = {0, kBatchLocalityGroups + 1, 1, 2, 3, kBatchLocalityGroups};
  for (uint32_t v = 4; v < kBatchLocalityGroups; ++v) expected.push_back(v);
  EXPECT_EQ(order, expected);
}

// Queries drawn around a few far-apart centres, shuffled: the order puts
// those of one centre next to each other far more often than input order
// does (what makes a runner's next query find its last one's reads cached).
TEST(BatchOrder, NearQueriesEndUpNextToEachOther) {
  constexpr size_t kCentres = 8, kPer = 16, kDim = 96;
  std::vector<std::vector<float>> queries;
  std::vector<size_t> centre_of;
  uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(static_cast<int64_t>(state >> 11) % 2001 - 1000) / 1000.0f;
  };
  std::vector<std::vector<float>> centres(kCentres, std::vector<float>(kDim));
  for (auto& c : centres) {
    for (float& x : c) x = next();
  }
  for (size_t k = 0; k < kCentres * kPer; ++k) {
    const size_t c = (k * 5) % kCentres;  // interleaved: input order keeps no centre together
    std::vector<float> q(kDim);
    for (size_t i = 0; i < kDim; ++i) q[i] = centres[c][i] + 0.1f * next();
    queries.push_back(std::move(q));
    centre_of.push_back(c);
  }
  const auto neighbours = [&](const std::vector<uint32_t>& order) {
    size_t same = 0;
    for (size_t p = 1; p < order.size(); ++p) same += centre_of[order[p]] == centre_of[order[p - 1]];
    return same;
  };
  std::vector<uint32_t> input(queries.size());
  std::iota(input.begin(), input.end(), 0u);
  const std::vector<uint32_t> order = batch_locality_order(std::span<const std::vector<float>>(queries));
  std::vector<uint32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, input);  // a permutation
  EXPECT_EQ(neighbours(input), 0u);
  EXPECT_GE(neighbours(order), queries.size() * 3 / 4);
}

// The grouping written out plainly, one key comparison after another with
// the portable bit count: what the order must equal however it counts bits.
std::vector<uint32_t> plain_order(const std::vector<uint64_t>& keys, int radius) {
  std::vector<uint64_t> firsts;
  std::vector<std::vector<uint32_t>> groups;
  for (size_t q = 0; q < keys.size(); ++q) {
    size_t nearest = 0;
    int distance = 65;
    for (size_t g = 0; g < firsts.size(); ++g) {
      const int d = std::popcount(keys[q] ^ firsts[g]);
      if (d < distance) {
        distance = d;
        nearest = g;
      }
    }
    if (firsts.empty() || (distance > radius && firsts.size() < kBatchLocalityGroups)) {
      nearest = firsts.size();
      firsts.push_back(keys[q]);
      groups.emplace_back();
    }
    groups[nearest].push_back(static_cast<uint32_t>(q));
  }
  std::vector<uint32_t> out;
  for (const auto& g : groups) out.insert(out.end(), g.begin(), g.end());
  return out;
}

// Keys spread over every distance: a few bits flipped from a handful of
// bases (many joins), and keys drawn whole (the group cap reached), for
// several batch sizes.
TEST(BatchOrder, EqualsThePlainGrouping) {
  uint64_t state = 99;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state ^ (state >> 29);
  };
  for (const size_t n : {size_t{1}, size_t{2}, size_t{130}, size_t{1000}, size_t{5000}}) {
    std::vector<uint64_t> bases(6);
    for (uint64_t& b : bases) b = next();
    std::vector<std::vector<uint64_t>> queries;
    std::vector<uint64_t> keys;
    for (size_t q = 0; q < n; ++q) {
      uint64_t key = next();
      if (q % 3 != 0) {
        key = bases[next() % bases.size()];
        for (uint64_t flips = next() % 24; flips > 0; --flips) key ^= uint64_t{1} << (next() % 64);
      }
      queries.push_back({key, next()});
      keys.push_back(key);
    }
    EXPECT_EQ(batch_locality_order(std::span<const std::vector<uint64_t>>(queries)), plain_order(keys, 16)) << n;
    EXPECT_EQ(batch_locality_order_of_keys(keys, 64), plain_order(keys, 16)) << n;
  }
}

// The grouping of keys taken beforehand is the grouping of the queries
// they were taken from, with the longest query's key bits.
TEST(BatchOrder, KeysTakenBeforehandGroupAsTheirQueries) {
  uint64_t state = 7;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(static_cast<int64_t>(state >> 40) - (int64_t{1} << 23)) / 1e6f;
  };
  struct Case {
    const char* what;
    std::vector<size_t> lengths;
    uint64_t bits;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"short queries: a small radius", {12, 12, 12, 12, 12, 12, 12, 12}, 12},
      {"mixed lengths: the longest counts", {3, 40, 9, 40, 1, 40, 40, 0, 40}, 40},
      {"past 64 elements", std::vector<size_t>(300, 96), 64},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<float>> queries;
    std::vector<uint64_t> keys;
    for (const size_t length : c.lengths) {
      std::vector<float> q(length);
      for (float& x : q) x = next();
      keys.push_back(batch_locality_key(std::span<const float>(q)));
      queries.push_back(std::move(q));
    }
    const std::span<const std::vector<float>> all(queries);
    EXPECT_EQ(batch_locality_key_bits(all), c.bits) << c.what;
    EXPECT_EQ(batch_locality_order_of_keys(keys, c.bits), batch_locality_order(all)) << c.what;
  }
}

}  // namespace
}  // namespace zorvanedb
