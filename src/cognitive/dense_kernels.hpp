// Dense f32 kernels shared by the search kernels (FISTA, DPP, NMF).
//
// Dot products (order left open by the algorithms): 16 lane-wise partial
// sums over the first 16 x floor(n / 16) elements, each partial updated by a
// fused multiply-add in index order, the 16 partials then added in lane
// order, then the remaining elements added one by one (multiply, then add).
// The arithmetic is the same on every instruction-set path (AVX-512, AVX2
// with FMA, portable), and for every blocking of pairs, so a result depends
// only on its two inputs.
//
// `accumulate_outer` (sums whose order the algorithms fix): every output is
// a sum over the inner index in increasing order from 0, each term a
// separate multiply then add; vectorisation runs across independent
// outputs only, so the results equal a plain scalar loop bit for bit.
//
// Threading: pure functions.
#pragma once

#include <cstddef>

namespace zorvanedb {

// dot(a, b) over n elements.
float dot_f32(const float* a, const float* b, size_t n);

// out[c] = dot(a, b[c]) for c < 4, each over n elements.
void dot_f32_1x4(const float* a, const float* const* b, size_t n, float* out);

// out[r * 4 + c] = dot(a[r], b[c]) for r < 2, c < 4, each over n elements.
void dot_f32_2x4(const float* const* a, const float* const* b, size_t n, float* out);

// out[r * 4 + c] = dot(a[r], b[c]) for r < 4, c < 4, each over n elements.
void dot_f32_4x4(const float* const* a, const float* const* b, size_t n, float* out);

// out (m x p, row-major) with out[x][y] = sum over i < inner, increasing,
// of a[i * m + x] * b[i * p + y]: A^T B for A (inner x m) and B (inner x p).
void accumulate_outer(const float* a, const float* b, size_t inner, size_t m, size_t p, float* out);

// out (m x p, row-major) = A B for A (m x inner) and B (inner x p), both
// row-major, with the same summation as accumulate_outer.
void matrix_product(const float* a, const float* b, size_t m, size_t inner, size_t p, float* out);

}  // namespace zorvanedb
