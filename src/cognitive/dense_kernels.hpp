// Dense f32 kernels shared by the search kernels (FISTA, DPP).
//
// Every dot product here is formed the same way: 16 lane-wise partial sums
// over the first 16 x floor(n / 16) elements (each partial a separate
// multiply then add, never fused), the 16 partials added in index order,
// then the remaining elements added one by one. The arithmetic is fixed, so
// the result does not depend on the instruction set the process runs on, on
// how pairs are blocked together, or on the call.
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

}  // namespace zorvanedb
