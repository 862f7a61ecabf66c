/*
 * Each round picks the untaken candidate with the largest gain, turns its kernel row into one new
 * Cholesky row, and lowers the gain of every candidate by the square of its entry in that row.
 * Kernel entries are computed on demand from unit vectors and weighted qualities, for the row of
 * the latest pick only. The earlier rows are kept because each new row must first lose what they
 * already account for.
 */
#include "cognitive/dpp.hpp"

#include "cognitive/dense_kernels.hpp"

#include <algorithm>
#include <cmath>

namespace zorvanedb {
namespace {

constexpr float kNormFloor = 1e-10f;
constexpr float kQualityFloor = 1e-10f;
constexpr float kDiagonalJitter = 1e-8f;
constexpr float kGainFloor = 1e-10f;

std::vector<std::vector<float>> unit_vectors(std::span<const std::vector<float>> vectors) {
  std::vector<std::vector<float>> out(vectors.begin(), vectors.end());
  for (std::vector<float>& v : out) {
    const float norm = std::sqrt(dot_f32(v.data(), v.data(), v.size()));
    // The floor keeps the division finite: a zero vector stays zero, so its similarity to every
    // candidate is 0.
    const float scale = 1.0f / std::fmax(norm, kNormFloor);
    for (float& x : v) x *= scale;
  }
  return out;
}

// sims[f] = u_b . u_f over the shorter length, for every f.
void similarities(const std::vector<std::vector<float>>& units, size_t b, std::vector<float>& sims) {
  const size_t n = units.size();
  const std::vector<float>& ub = units[b];
  size_t f = 0;
  const auto same_length = [&](size_t i) { return units[i].size() == ub.size(); };
  for (; f + 4 <= n; f += 4) {
    if (same_length(f) && same_length(f + 1) && same_length(f + 2) && same_length(f + 3)) {
      const float* rows[4] = {units[f].data(), units[f + 1].data(), units[f + 2].data(), units[f + 3].data()};
      dot_f32_1x4(ub.data(), rows, ub.size(), &sims[f]);
    } else {
      for (size_t i = f; i < f + 4; ++i) sims[i] = dot_f32(ub.data(), units[i].data(), std::min(ub.size(), units[i].size()));
    }
  }
  for (; f < n; ++f) sims[f] = dot_f32(ub.data(), units[f].data(), std::min(ub.size(), units[f].size()));
}

}  // namespace

std::vector<uint64_t> dpp_select(std::span<const std::vector<float>> vectors, std::span<const float> qualities,
                                 uint64_t k, float quality_weight) {
  const size_t n = std::min(vectors.size(), qualities.size());
  std::vector<uint64_t> selected;
  if (k >= n) {
    for (size_t i = 0; i < n; ++i) selected.push_back(i);
    return selected;
  }
  const std::vector<std::vector<float>> units = unit_vectors(vectors.first(n));
  std::vector<float> q(n);
  std::vector<float> gain(n);
  for (size_t i = 0; i < n; ++i) {
    // The floor gives pow a positive base for zero, negative or NaN qualities. A weight of 0 makes
    // every q 1, leaving only the directions of the vectors to decide.
    q[i] = std::pow(std::fmax(qualities[i], kQualityFloor), quality_weight);
    gain[i] = q[i] * q[i] + kDiagonalJitter;
  }
  std::vector<char> taken(n, 0);
  std::vector<std::vector<float>> rows;  // incremental Cholesky factors
  std::vector<float> e(n);
  for (;;) {
    size_t b = n;
    for (size_t f = 0; f < n; ++f) {
      if (taken[f]) continue;
      if (b == n || gain[f] > gain[b]) b = f;
    }
    if (b == n) break;
    selected.push_back(b);
    taken[b] = 1;
    if (selected.size() >= k) break;
    const float gain_b = gain[b];
    // This must come before the reciprocal square root below, which needs a gain clearly above
    // zero.
    if (gain_b < kGainFloor) break;
    similarities(units, b, e);
    for (size_t f = 0; f < n; ++f) e[f] = (e[f] * q[b]) * q[f];
    for (const std::vector<float>& row : rows) {
      const float rb = row[b];
      for (size_t f = 0; f < n; ++f) e[f] = e[f] - row[f] * rb;
    }
    const float s = 1.0f / std::sqrt(gain_b);
    for (size_t f = 0; f < n; ++f) {
      e[f] = e[f] * s;
      // Gains shrink by similarity to the pick: with q = 1 and both vectors (1, 0), e is 1 and the
      // gain drops from 1 to 0, while (0, 1) keeps its gain. The clamp absorbs rounding that would
      // go below zero.
      gain[f] = std::fmax(0.0f, gain[f] - e[f] * e[f]);
    }
    rows.push_back(e);
  }
  return selected;
}

}  // namespace zorvanedb
