/*
 * Both factors start positive and are only multiplied by ratios of non-negative matrices, so they
 * never turn negative. Each iteration updates H from the current W, then W from the new H, going
 * through small rank x rank products. The full product W H is formed only for the convergence
 * test, which compares it with V.
 */
#include "cognitive/nmf.hpp"

#include "cognitive/dense_kernels.hpp"
#include "common/error.hpp"

#include <algorithm>
#include <cmath>

namespace zorvanedb {
namespace {

constexpr float kEpsilon = 1e-10f;
constexpr float kStartScaleFloor = 0.01f;
constexpr uint64_t kConvergenceEvery = 10;
constexpr float kConvergenceThreshold = 1e-4f;
constexpr uint64_t kSeed = 42;

size_t checked_product(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  // The second test keeps the size in bytes within range too, not just the element count.
  if (__builtin_mul_overflow(a, b, &out) || out > SIZE_MAX / sizeof(float)) {
    internal_failure("nmf_factorize: matrix size overflows");
  }
  return static_cast<size_t>(out);
}

class Lcg {
 public:
  uint64_t next() {
    // The unsigned product wraps modulo 2^64, which is the generator's modulus; the shift then
    // keeps the top 31 bits.
    state_ = state_ * 6364136223846793005ull + 1;
    return state_ >> 33;
  }

 private:
  uint64_t state_ = kSeed;
};

std::vector<float> transpose(const std::vector<float>& m, size_t r, size_t c) {
  std::vector<float> t(m.size());
  for (size_t i = 0; i < r; ++i) {
    for (size_t j = 0; j < c; ++j) t[j * r + i] = m[i * c + j];
  }
  return t;
}

// x = (num / (den + eps)) * x, element by element.
void multiplicative_update(std::vector<float>& x, const std::vector<float>& num, const std::vector<float>& den) {
  // The epsilon prevents division by zero. An entry that reaches 0 stays 0 in later updates.
  for (size_t i = 0; i < x.size(); ++i) x[i] = (num[i] / (den[i] + kEpsilon)) * x[i];
}

}  // namespace

NmfFactors nmf_factorize(std::span<const float> values, uint64_t rows, uint64_t columns, uint64_t rank,
                         uint64_t max_iterations) {
  const size_t cells = checked_product(rows, columns);
  const size_t w_size = checked_product(rows, rank);
  const size_t h_size = checked_product(rank, columns);
  const size_t nr = static_cast<size_t>(rows);
  const size_t nc = static_cast<size_t>(columns);
  const size_t nk = static_cast<size_t>(rank);
  std::vector<float> v(cells, 0.0f);
  const size_t given = std::min(values.size(), cells);
  for (size_t i = 0; i < given; ++i) v[i] = std::fabs(values[i]);

  float total = 0.0f;
  for (float x : v) total += x;
  // With all factor entries at u, each cell of W H is rank x u^2, the mean of V: a mean of 8 at
  // rank 2 gives u = 2. An empty matrix yields NaN here, which fmax replaces with the floor.
  float u = std::sqrt(total / static_cast<float>(cells) / static_cast<float>(rank));
  u = std::fmax(u, kStartScaleFloor);
  const float half = 0.5f * u;

  NmfFactors f;
  f.w.resize(w_size);
  f.h.resize(h_size);
  Lcg rng;
  const auto start_value = [&] {
    const float r = static_cast<float>(rng.next());
    // r * 2^-32 lies between 0 and 0.5, so x runs from 0.75 u to u; for u = 2, from 1.5 to 2.
    const float x = (r * 0x1p-32f - 0.5f) * half + u;
    return std::fabs(x) + kEpsilon;
  };
  // W draws from the generator before H; swapping the two loops would change every result.
  for (float& x : f.w) x = start_value();
  for (float& x : f.h) x = start_value();

  float norm = 0.0f;
  for (float x : v) norm += x * x;

  std::vector<float> wtv(h_size), wtw(nk * nk), wtwh(h_size);
  std::vector<float> vht(w_size), hht(nk * nk), whht(w_size), wh(cells);
  for (uint64_t it = 0; it < max_iterations; ++it) {
    // H update: WtV = W^T V, WtW = W^T W, WtWH = WtW H.
    accumulate_outer(f.w.data(), v.data(), nr, nk, nc, wtv.data());
    accumulate_outer(f.w.data(), f.w.data(), nr, nk, nk, wtw.data());
    matrix_product(wtw.data(), f.h.data(), nk, nk, nc, wtwh.data());
    multiplicative_update(f.h, wtv, wtwh);
    // W update with the new H: VHt = V H^T, HHt = H H^T, WHHt = W HHt.
    const std::vector<float> ht = transpose(f.h, nk, nc);
    matrix_product(v.data(), ht.data(), nr, nc, nk, vht.data());
    // With H transposed, H H^T becomes a sum over the columns of V, the form accumulate_outer
    // takes.
    accumulate_outer(ht.data(), ht.data(), nc, nk, nk, hht.data());
    matrix_product(f.w.data(), hht.data(), nr, nk, nk, whht.data());
    multiplicative_update(f.w, vht, whht);

    // The counter starts at 0, so the first test runs at it = 10, after eleven updates of each
    // factor.
    if (nr > 0 && nc > 0 && it > 0 && it % kConvergenceEvery == 0) {
      matrix_product(f.w.data(), f.h.data(), nr, nk, nc, wh.data());
      float err = 0.0f;
      for (size_t i = 0; i < cells; ++i) {
        const float d = v[i] - wh[i];
        err += d * d;
      }
      // An all-zero V has no relative error, so it runs through all iterations.
      if (norm > 0.0f && std::sqrt(err / norm) < kConvergenceThreshold) break;
    }
  }
  return f;
}

}  // namespace zorvanedb
