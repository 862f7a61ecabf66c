#include "cognitive/dense_kernels.hpp"

namespace zorvanedb {
namespace {

constexpr size_t kLanes = 16;

// R x C dot products sharing the same length, with the fixed arithmetic of
// the header. Inlined into each instruction-set clone below, where the lane
// loops vectorise without changing any sum.
template <int R, int C>
[[gnu::always_inline]] inline void dot_block(const float* const* a, const float* const* b, size_t n, float* out) {
  float acc[R][C][kLanes] = {};
  const size_t body = n - n % kLanes;
  for (size_t k = 0; k < body; k += kLanes) {
    for (int r = 0; r < R; ++r) {
      for (int c = 0; c < C; ++c) {
        for (size_t l = 0; l < kLanes; ++l) acc[r][c][l] += a[r][k + l] * b[c][k + l];
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) {
      float s = 0.0f;
      for (size_t l = 0; l < kLanes; ++l) s += acc[r][c][l];
      for (size_t k = body; k < n; ++k) s += a[r][k] * b[c][k];
      out[r * C + c] = s;
    }
  }
}

}  // namespace

[[gnu::target_clones("avx512f", "avx2", "default")]]
float dot_f32(const float* a, const float* b, size_t n) {
  float out = 0.0f;
  dot_block<1, 1>(&a, &b, n, &out);
  return out;
}

[[gnu::target_clones("avx512f", "avx2", "default")]]
void dot_f32_1x4(const float* a, const float* const* b, size_t n, float* out) {
  dot_block<1, 4>(&a, b, n, out);
}

[[gnu::target_clones("avx512f", "avx2", "default")]]
void dot_f32_2x4(const float* const* a, const float* const* b, size_t n, float* out) {
  dot_block<2, 4>(a, b, n, out);
}

}  // namespace zorvanedb
