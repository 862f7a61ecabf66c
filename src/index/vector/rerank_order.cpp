#include "index/vector/rerank_order.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zorvanedb {
namespace {

// The bits of a float that is neither NaN nor zero as an unsigned integer
// in descending order of the float: negative values have every bit
// inverted, positive ones the sign bit set (ascending), and the whole is
// inverted (descending).
inline uint32_t descending_bits(float score) {
  const uint32_t b = std::bit_cast<uint32_t>(score);
  const uint32_t ascending = (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
  return ~ascending;
}

inline float score_of_bits(uint32_t descending) {
  const uint32_t ascending = ~descending;
  return std::bit_cast<float>((ascending & 0x80000000u) != 0 ? (ascending & 0x7FFFFFFFu) : ~ascending);
}

}  // namespace

bool rerank_before(const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) {
  const bool a_nan = std::isnan(a.first), b_nan = std::isnan(b.first);
  if (a_nan || b_nan) return a_nan != b_nan ? b_nan : a.second < b.second;
  if (a.first != b.first) return a.first > b.first;
  return a.second < b.second;
}

void rank_first(std::vector<std::pair<float, uint32_t>>& scored, size_t keep, std::vector<uint64_t>& keys) {
  keep = std::min(keep, scored.size());
  keys.clear();
  keys.reserve(scored.size());
  bool plain = true;
  for (const auto& [score, index] : scored) {
    // NaN and both zeros fail this test.
    if (!(score < 0.0f || score > 0.0f)) {
      plain = false;
      break;
    }
    keys.push_back((uint64_t{descending_bits(score)} << 32) | index);
  }
  if (!plain) {
    // A function object, so that both algorithms inline the comparison.
    const auto before = [](const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) {
      return rerank_before(a, b);
    };
    const auto kept_end = scored.begin() + static_cast<ptrdiff_t>(keep);
    std::nth_element(scored.begin(), kept_end, scored.end(), before);
    std::sort(scored.begin(), kept_end, before);
    return;
  }
  const auto kept_end = keys.begin() + static_cast<ptrdiff_t>(keep);
  std::nth_element(keys.begin(), kept_end, keys.end());
  std::sort(keys.begin(), kept_end);
  for (size_t j = 0; j < keep; ++j) {
    scored[j] = {score_of_bits(static_cast<uint32_t>(keys[j] >> 32)), static_cast<uint32_t>(keys[j])};
  }
}

}  // namespace zorvanedb
