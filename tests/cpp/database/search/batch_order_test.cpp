#include "database/search/batch_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(BatchOrder, OrderIsByKeyThenIndex) {
  // Keys: q0 01.., q1 1..., q2 01.. (the same as q0), q3 00..
  const std::vector<std::vector<float>> queries = {{-1, 1}, {1, -1}, {-2, 3}, {-1, -1}};
  EXPECT_EQ(batch_locality_order(std::span<const std::vector<float>>(queries)), (std::vector<uint32_t>{3, 0, 2, 1}));
  EXPECT_TRUE(batch_locality_order(std::span<const std::vector<float>>()).empty());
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

}  // namespace
}  // namespace zorvanedb
