/*
 * Computes dot products of float vectors, singly or in small blocks of pairs, and dense matrix
 * products. The instruction set is picked once per process, and the public functions dispatch on
 * it to AVX-512, AVX2 or portable kernels. The dot kernels split the sum over the same 16 lanes
 * and share one final summation, so the order of additions does not depend on the CPU. The matrix
 * kernels sum each output over the inner index in increasing order, with full blocks in registers
 * and the edges left to the plain loop.
 */
#include "cognitive/dense_kernels.hpp"

#include "common/platform.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace zorvanedb {
namespace {

// One 512-bit register or two 256-bit ones. The lane count decides which products are summed
// together, so another value would change the rounding of results as well as break the vector
// loads.
constexpr size_t kLanes = 16;

// Adds the 16 partials in lane order, then the tail one product at a time.
inline float finish(const float* lanes, const float* a, const float* b, size_t body, size_t n) {
  float s = 0.0f;
  for (size_t l = 0; l < kLanes; ++l) s += lanes[l];
  // With n = 35 the body is 32 and this loop adds products 32, 33 and 34. With n below 16 the body
  // is 0, the lanes are all zero and the whole sum is formed here.
  for (size_t k = body; k < n; ++k) s += a[k] * b[k];
  return s;
}

// Dots each of R vectors with each of C vectors; the result for pair (r, c) goes to out[r * C +
// c].
template <int R, int C>
void dot_block_portable(const float* const* a, const float* const* b, size_t n, float* out) {
  float acc[R][C][kLanes] = {};
  const size_t body = n - n % kLanes;
  for (size_t k = 0; k < body; k += kLanes) {
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        // std::fma rounds once, as the vector fused multiply-add does, so a lane goes through the
        // same rounding steps here as in the AVX kernels.
        for (size_t l = 0; l < kLanes; ++l) acc[r][c][l] = std::fma(a[r][k + l], b[c][k + l], acc[r][c][l]);
      }
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) out[r * C + c] = finish(acc[r][c], a[r], b[c], body, n);
  }
}

// The target attribute lets this body use AVX-512 whatever the build flags are, so it may be
// reached only after isa() has found the feature on the running CPU.
template <int R, int C>
__attribute__((target("avx512f"))) void dot_block_avx512(const float* const* a, const float* const* b, size_t n,
                                                         float* out) {
  __m512 acc[R][C];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[r][c] = _mm512_setzero_ps();
  }
  const size_t body = n - n % kLanes;
  for (size_t k = 0; k < body; k += kLanes) {
    // Each b vector is loaded once per step and reused for all R rows. At 4 x 4 that makes 16
    // accumulators, 4 b registers and one a register, within the 32 that AVX-512 offers.
    __m512 bv[C];
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) bv[c] = _mm512_loadu_ps(b[c] + k);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_loadu_ps(a[r] + k);
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) acc[r][c] = _mm512_fmadd_ps(av, bv[c], acc[r][c]);
    }
  }
  alignas(64) float lanes[kLanes];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      // The aligned store faults on an address that is not a multiple of 64, hence the alignas on
      // lanes.
      _mm512_store_ps(lanes, acc[r][c]);
      out[r * C + c] = finish(lanes, a[r], b[c], body, n);
    }
  }
}

// Lanes 0-7 in the low register, 8-15 in the high one.
template <int R, int C>
__attribute__((target("avx2,fma"))) void dot_block_avx2(const float* const* a, const float* const* b, size_t n,
                                                        float* out) {
  __m256 lo[R][C], hi[R][C];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) lo[r][c] = hi[r][c] = _mm256_setzero_ps();
  }
  const size_t body = n - n % kLanes;
  for (size_t k = 0; k < body; k += kLanes) {
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 alo = _mm256_loadu_ps(a[r] + k);
      const __m256 ahi = _mm256_loadu_ps(a[r] + k + 8);
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        lo[r][c] = _mm256_fmadd_ps(alo, _mm256_loadu_ps(b[c] + k), lo[r][c]);
        hi[r][c] = _mm256_fmadd_ps(ahi, _mm256_loadu_ps(b[c] + k + 8), hi[r][c]);
      }
    }
  }
  alignas(32) float lanes[kLanes];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      // Low half first, then high half, so that finish meets the lanes in the same order as in the
      // other kernels.
      _mm256_store_ps(lanes, lo[r][c]);
      _mm256_store_ps(lanes + 8, hi[r][c]);
      out[r * C + c] = finish(lanes, a[r], b[c], body, n);
    }
  }
}

enum class Isa { Portable, Avx2, Avx512 };

// The static local is initialised once, even when several threads make the first call. AVX2 is
// chosen only together with FMA, because dot_block_avx2 uses fused instructions.
Isa isa() {
  static const Isa chosen = [] {
    const CpuFeatures& f = cpu_features();
    if (f.avx512f) return Isa::Avx512;
    if (f.avx2 && f.fma) return Isa::Avx2;
    return Isa::Portable;
  }();
  return chosen;
}

template <int R, int C>
void dot_block(const float* const* a, const float* const* b, size_t n, float* out) {
  switch (isa()) {
    case Isa::Avx512: return dot_block_avx512<R, C>(a, b, n, out);
    case Isa::Avx2:
      // Sixteen ymm registers hold at most 2 x 4 pairs (two halves each).
      if constexpr (R == 4) {
        // The two halves fill adjacent rows of out: with C = 4 the first call writes out[0] to
        // out[7] and the second, for a[2] and a[3], out[8] to out[15].
        dot_block_avx2<2, C>(a, b, n, out);
        dot_block_avx2<2, C>(a + 2, b, n, out + 2 * C);
        return;
      } else {
        return dot_block_avx2<R, C>(a, b, n, out);
      }
    case Isa::Portable: return dot_block_portable<R, C>(a, b, n, out);
  }
}

// ---- accumulate_outer ------------------------------------------------------

// The plain loop: every output accumulates over i in increasing order.
void outer_portable(const float* a, size_t si, size_t sx, const float* b, size_t inner, size_t p, size_t x0,
                    size_t x1, size_t y0, size_t y1, float* out) {
  // Adds to what out already holds, so the caller must have cleared the range. The early return
  // spares a walk over inner when a block kernel has no leftover rows or columns.
  if (x0 >= x1 || y0 >= y1) return;
  for (size_t i = 0; i < inner; ++i) {
    for (size_t x = x0; x < x1; ++x) {
      // The two strides let one loop read a in either layout: si steps along the summed index, sx
      // along the output row.
      const float av = a[i * si + x * sx];
      float* o = out + x * p;
      const float* br = b + i * p;
      for (size_t y = y0; y < y1; ++y) {
        const float prod = av * br[y];
        o[y] = o[y] + prod;
      }
    }
  }
}

// Blocks of 8 outputs rows x 32 columns held in registers over the whole
// inner loop; multiply and add stay separate operations.
__attribute__((target("avx512f"))) void outer_avx512(const float* a, size_t si, size_t sx, const float* b, size_t inner, size_t m,
                                                     size_t p, float* out) {
  constexpr size_t kRows = 8;
  constexpr size_t kCols = 32;
  const size_t mb = m - m % kRows;
  const size_t pb = p - p % kCols;
  // Blocks of rows are the inner loop, so the same 32 columns of b are reused for all of them
  // before moving on.
  for (size_t y0 = 0; y0 < pb; y0 += kCols) {
    for (size_t x0 = 0; x0 < mb; x0 += kRows) {
      __m512 acc[kRows][2];
      #pragma GCC unroll 8
      for (size_t x = 0; x < kRows; ++x) acc[x][0] = acc[x][1] = _mm512_setzero_ps();
      for (size_t i = 0; i < inner; ++i) {
        const __m512 b0 = _mm512_loadu_ps(b + i * p + y0);
        const __m512 b1 = _mm512_loadu_ps(b + i * p + y0 + 16);
        const float* ar = a + i * si + x0 * sx;
        #pragma GCC unroll 8
        for (size_t x = 0; x < kRows; ++x) {
          const __m512 av = _mm512_set1_ps(ar[x * sx]);
          acc[x][0] = _mm512_add_ps(acc[x][0], _mm512_mul_ps(av, b0));
          acc[x][1] = _mm512_add_ps(acc[x][1], _mm512_mul_ps(av, b1));
        }
      }
      #pragma GCC unroll 8
      for (size_t x = 0; x < kRows; ++x) {
        // Overwrites out instead of adding, which is right because the accumulators started from
        // zero and cover the whole inner loop.
        _mm512_storeu_ps(out + (x0 + x) * p + y0, acc[x][0]);
        _mm512_storeu_ps(out + (x0 + x) * p + y0 + 16, acc[x][1]);
      }
    }
  }
  // These two calls cover what the blocks left, each cell once; an overlap would add its products
  // twice. With m = 10 and p = 40, the first takes rows 8 and 9 in full, the second columns 32 to
  // 39 of rows 0 to 7.
  outer_portable(a, si, sx, b, inner, p, mb, m, 0, p, out);
  outer_portable(a, si, sx, b, inner, p, 0, mb, pb, p, out);
}

__attribute__((target("avx2"))) void outer_avx2(const float* a, size_t si, size_t sx, const float* b, size_t inner, size_t m, size_t p,
                                                float* out) {
  // 6 rows of two registers make 12 accumulators; with b0, b1 and av that is 15 of the 16 ymm
  // registers.
  constexpr size_t kRows = 6;
  constexpr size_t kCols = 16;
  const size_t mb = m - m % kRows;
  const size_t pb = p - p % kCols;
  for (size_t y0 = 0; y0 < pb; y0 += kCols) {
    for (size_t x0 = 0; x0 < mb; x0 += kRows) {
      __m256 acc[kRows][2];
      #pragma GCC unroll 8
      for (size_t x = 0; x < kRows; ++x) acc[x][0] = acc[x][1] = _mm256_setzero_ps();
      for (size_t i = 0; i < inner; ++i) {
        const __m256 b0 = _mm256_loadu_ps(b + i * p + y0);
        const __m256 b1 = _mm256_loadu_ps(b + i * p + y0 + 8);
        const float* ar = a + i * si + x0 * sx;
        #pragma GCC unroll 8
        for (size_t x = 0; x < kRows; ++x) {
          const __m256 av = _mm256_set1_ps(ar[x * sx]);
          acc[x][0] = _mm256_add_ps(acc[x][0], _mm256_mul_ps(av, b0));
          acc[x][1] = _mm256_add_ps(acc[x][1], _mm256_mul_ps(av, b1));
        }
      }
      #pragma GCC unroll 8
      for (size_t x = 0; x < kRows; ++x) {
        _mm256_storeu_ps(out + (x0 + x) * p + y0, acc[x][0]);
        _mm256_storeu_ps(out + (x0 + x) * p + y0 + 8, acc[x][1]);
      }
    }
  }
  // Same split as in outer_avx512: with m = 10 and p = 40, rows 6 to 9 in full, then columns 32 to
  // 39 of rows 0 to 5.
  outer_portable(a, si, sx, b, inner, p, mb, m, 0, p, out);
  outer_portable(a, si, sx, b, inner, p, 0, mb, pb, p, out);
}

}  // namespace

float dot_f32(const float* a, const float* b, size_t n) {
  float out = 0.0f;
  dot_block<1, 1>(&a, &b, n, &out);
  return out;
}

void dot_f32_1x4(const float* a, const float* const* b, size_t n, float* out) { dot_block<1, 4>(&a, b, n, out); }

void dot_f32_2x4(const float* const* a, const float* const* b, size_t n, float* out) {
  dot_block<2, 4>(a, b, n, out);
}

void dot_f32_4x4(const float* const* a, const float* const* b, size_t n, float* out) {
  dot_block<4, 4>(a, b, n, out);
}

namespace {

void strided_product(const float* a, size_t si, size_t sx, const float* b, size_t inner, size_t m, size_t p,
                     float* out) {
  // outer_portable adds to out, so it needs the zeros, and with inner = 0 they are the result. As
  // out is cleared before a and b are read, it must not overlap them.
  std::fill(out, out + m * p, 0.0f);
  switch (isa()) {
    case Isa::Avx512: return outer_avx512(a, si, sx, b, inner, m, p, out);
    case Isa::Avx2: return outer_avx2(a, si, sx, b, inner, m, p, out);
    case Isa::Portable: return outer_portable(a, si, sx, b, inner, p, 0, m, 0, p, out);
  }
}

}  // namespace

// Here a is inner x m, row by row, so out[x * p + y] is the sum over i of a[i * m + x] * b[i * p +
// y], the transpose of a times b. Earlier contents of out are discarded.
void accumulate_outer(const float* a, const float* b, size_t inner, size_t m, size_t p, float* out) {
  strided_product(a, m, 1, b, inner, m, p, out);
}

// Here a is m x inner, row by row, so the summed index has stride 1. With inner = 3, row 1 and i =
// 2 read a[5].
void matrix_product(const float* a, const float* b, size_t m, size_t inner, size_t p, float* out) {
  strided_product(a, 1, inner, b, inner, m, p, out);
}

}  // namespace zorvanedb
