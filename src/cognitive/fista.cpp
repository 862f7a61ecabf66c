/*
 * The solver works on coefficients: the Gram matrix and the atom-query products are computed once,
 * and each iteration then needs just one matrix-vector product. The atoms are read again only for
 * the final reconstruction. When there are no atoms, or their Gram matrix is practically zero, the
 * query itself comes back as the residual with zero coefficients.
 */
#include "cognitive/fista.hpp"

#include "cognitive/dense_kernels.hpp"

#include <algorithm>
#include <cmath>

namespace zorvanedb {
namespace {

constexpr float kLipschitzFloor = 1e-10f;
constexpr float kCoefficientCutoff = 1e-10f;

float euclidean_norm(std::span<const float> v) { return std::sqrt(dot_f32(v.data(), v.data(), v.size())); }

FistaSolution query_as_residual(std::span<const float> query, size_t atoms) {
  FistaSolution out;
  out.coefficients.assign(atoms, 0.0f);
  out.residual.assign(query.begin(), query.end());
  out.residual_norm = euclidean_norm(query);
  return out;
}

// Symmetric Gram matrix, row-major n x n, from the upper triangle. Atoms of
// one common length go through the 4 x 4 blocked kernel; the per-pair
// arithmetic is the same either way.
std::vector<float> gram_matrix(std::span<const std::vector<float>> atoms) {
  const size_t n = atoms.size();
  std::vector<float> g(n * n);
  const auto put = [&](size_t i, size_t j, float v) {
    g[i * n + j] = v;
    g[j * n + i] = v;
  };
  // Needs at least one atom; fista_solve returns earlier for an empty list.
  const size_t len = atoms[0].size();
  const bool uniform = std::all_of(atoms.begin(), atoms.end(), [&](const auto& a) { return a.size() == len; });
  // Ten atoms of one length give 8: the blocks cover pairs among the first eight and the later
  // loop fills columns 8 and 9. Mixed lengths give 0, so that loop takes every pair.
  const size_t blocked = uniform ? n - n % 4 : 0;
  float block[16];
  for (size_t i = 0; i < blocked; i += 4) {
    const float* a[4] = {atoms[i].data(), atoms[i + 1].data(), atoms[i + 2].data(), atoms[i + 3].data()};
    for (size_t j = i; j < blocked; j += 4) {
      const float* b[4] = {atoms[j].data(), atoms[j + 1].data(), atoms[j + 2].data(), atoms[j + 3].data()};
      dot_f32_4x4(a, b, len, block);
      for (size_t r = 0; r < 4; ++r) {
        for (size_t c = 0; c < 4; ++c) put(i + r, j + c, block[r * 4 + c]);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    // Starting at max(i, blocked) skips the columns the blocks have filled; put mirrors each value
    // below the diagonal.
    for (size_t j = std::max(i, blocked); j < n; ++j) {
      put(i, j, dot_f32(atoms[i].data(), atoms[j].data(), std::min(atoms[i].size(), atoms[j].size())));
    }
  }
  return g;
}

// out[i] = dot(row i of the n x n matrix m, v).
void mat_vec(const std::vector<float>& m, const std::vector<float>& v, std::vector<float>& out) {
  const size_t n = v.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float* rows[4] = {&m[i * n], &m[(i + 1) * n], &m[(i + 2) * n], &m[(i + 3) * n]};
    dot_f32_1x4(v.data(), rows, n, &out[i]);
  }
  for (; i < n; ++i) out[i] = dot_f32(&m[i * n], v.data(), n);
}

}  // namespace

FistaSolution fista_solve(std::span<const float> query, std::span<const std::vector<float>> atoms, float lambda,
                          uint64_t max_iterations) {
  const size_t n = atoms.size();
  if (n == 0) return query_as_residual(query, 0);

  const std::vector<float> g = gram_matrix(atoms);
  std::vector<float> b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = dot_f32(atoms[i].data(), query.data(), std::min(atoms[i].size(), query.size()));
  }
  float lipschitz = 0.0f;
  // The largest absolute row sum bounds the largest eigenvalue of the symmetric Gram matrix, so a
  // step of 1 / lipschitz is short enough for the gradient steps to converge.
  for (size_t i = 0; i < n; ++i) {
    float row = 0.0f;
    for (size_t j = 0; j < n; ++j) row += std::fabs(g[i * n + j]);
    lipschitz = std::fmax(lipschitz, row);
  }
  if (lipschitz < kLipschitzFloor) return query_as_residual(query, n);

  const float step = 1.0f / lipschitz;
  const float tau = lambda * step;
  std::vector<float> c(n, 0.0f);
  std::vector<float> y(n, 0.0f);
  std::vector<float> grad(n);
  float t = 1.0f;
  for (uint64_t it = 0; it < max_iterations; ++it) {
    mat_vec(g, y, grad);
    // From t = 1 the first momentum is 0, a plain gradient step; t becomes about 1.618, then
    // 2.194, which makes the second momentum about 0.28.
    const float t_next = (std::sqrt(t * 4.0f * t + 1.0f) + 1.0f) * 0.5f;
    const float momentum = (t - 1.0f) / t_next;
    for (size_t i = 0; i < n; ++i) {
      const float e = y[i] - (grad[i] - b[i]) * step;
      const float magnitude = std::fabs(e);
      // Soft threshold: with tau = 0.1, e = -0.25 becomes -0.15 and e = 0.05 becomes exactly 0,
      // which is what makes the solution sparse.
      const float d = magnitude > tau ? std::copysign(magnitude - tau, e) : 0.0f;
      // c[i] still holds the previous iterate here, so it may be overwritten only after this line.
      // Changing y in place is fine because grad was computed from the whole old y.
      y[i] = d + (d - c[i]) * momentum;
      c[i] = d;
    }
    t = t_next;
  }

  FistaSolution out;
  // The result is c, not y: the extrapolated y can be non-zero where the thresholded coefficient
  // is 0.
  out.coefficients = c;
  std::vector<float> reconstruction(query.size(), 0.0f);
  for (size_t i = 0; i < n; ++i) {
    // Tiny coefficients are left out of the reconstruction but are still returned unchanged.
    if (!(std::fabs(c[i]) > kCoefficientCutoff)) continue;
    const size_t m = std::min(atoms[i].size(), query.size());
    for (size_t k = 0; k < m; ++k) reconstruction[k] += c[i] * atoms[i][k];
  }
  out.residual.resize(query.size());
  for (size_t k = 0; k < query.size(); ++k) out.residual[k] = query[k] - reconstruction[k];
  out.residual_norm = euclidean_norm(out.residual);
  return out;
}

}  // namespace zorvanedb
