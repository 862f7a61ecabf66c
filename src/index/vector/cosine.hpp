// Exact cosine similarity of float vectors, on the best kernel the processor
// offers.
//
// Contract
// - Only the first m = min(len a, len b) elements are used. With dot, na, nb
//   the sums of a_i*b_i, a_i^2, b_i^2 accumulated in 32-bit floats, the result
//   is 0 when na or nb is (positive or negative) zero, otherwise
//   dot / (sqrt(na) * sqrt(nb)) in 32-bit arithmetic. Not clamped: the pair
//   {1,2,3}, {-1,-2,-3} gives -0.99999994. A NaN input gives NaN.
// - The results are bit-exact: each kernel has a fixed lane and reduction
//   order (L lanes; lane j takes elements j, j+L, ... below L*floor(m/L)):
//     portable, L = 4, product then addition per term; lanes combined as
//       (l0 + l1) + (l2 + l3);
//     avx2, L = 8, fused multiply-add per term; r_k = l_k + l_{k+4},
//       then (r0 + r1) + (r2 + r3);
//     avx512, L = 16, fused multiply-add; w_k = l_k + l_{k+8},
//       r_k = w_k + w_{k+4}, then (r0 + r1) + (r2 + r3).
//   The m mod L remaining elements are then added one by one in ascending
//   order, product then addition (not fused).
// - cosine_similarity picks per call: avx512 when the processor has AVX-512F
//   and "ZORVANE_NO_AVX512" is off, else avx2 when it has AVX2 and FMA, else
//   portable.
// - The 384 kernels (exactly 384 elements, need AVX2 and FMA): four 8-lane
//   accumulators A0..A3, A_k taking elements 32g+8k .. 32g+8k+7 of the twelve
//   groups g in ascending order by fused multiply-add (group 0's products start
//   the sums); combined lane by lane as (A0 + A1) + (A2 + A3), then reduced as
//   in avx2. They sum in another order than cosine_similarity_avx2, so the two
//   paths may differ in the last bits.
// - The processor-specific kernels must only be called when the processor has
//   their features (avx512_cosine_available / avx2_cosine_available).
// Threading: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvanedb {

float cosine_similarity(std::span<const float> a, std::span<const float> b);
// Both sides widened exactly to 32-bit floats, then cosine_similarity.
float cosine_similarity_f16(std::span<const uint16_t> a, std::span<const uint16_t> b);

float cosine_similarity_portable(std::span<const float> a, std::span<const float> b);
float cosine_similarity_avx2(std::span<const float> a, std::span<const float> b);
float cosine_similarity_avx512(std::span<const float> a, std::span<const float> b);

// The pieces of cosine_similarity on the same kernel, for scans that keep
// each stored vector's squared norm: squared_norm(x) is the sum cosine
// similarity accumulates for x's norm, dot_product(a, b) the one for the
// product (over min(len a, len b) elements), and with na = squared_norm(a),
// nb = squared_norm(b) of equal-length a and b,
// cosine_from_parts(dot_product(a, b), na, nb) == cosine_similarity(a, b)
// bit for bit (each sum has its own accumulators in every kernel).
float squared_norm(std::span<const float> x);
float dot_product(std::span<const float> a, std::span<const float> b);
float cosine_from_parts(float dot, float na, float nb);
// Many stored vectors against one query: for each k < count,
//   out[k] = cosine_from_parts(dot_product(query, rows[k]), query_norm, norms[k])
// bit for bit, where query and every rows[k] hold m elements. The kernel is
// chosen once per call and the rows are scored back to back, so a scan pays
// no call or dispatch per vector. `scattered` (rows anywhere in memory, as in
// a re-rank) asks for each row a few rows before it is scored; rows read in
// address order leave that to the processor.
void cosines_from_norms(const float* query, size_t m, float query_norm, const float* const* rows,
                        const float* norms, size_t count, bool scattered, float* out);

// Consecutive stored rows (row k at rows + k * m) against one query: for
// each k < count,
//   out[k] = cosine_from_parts(dot_product(query, row k), query_norm, norms[k])
// bit for bit. Several rows are summed side by side, each in its own
// accumulator and in the single-row order, which a scan of a contiguous
// store runs at memory speed instead of at the multiply-add latency.
void cosines_of_rows(const float* query, size_t m, float query_norm, const float* rows, const float* norms,
                     size_t count, float* out);

// x, a and b point to exactly 384 floats; na is squared_norm_384(a).
float squared_norm_384(const float* x);
float cosine_384_with_norm(const float* a, const float* b, float na);
// Scattered 384-float rows against one query: for each k < count,
//   out[k] = cosine_384_with_norm(query, rows[k], query_norm)
// bit for bit, each row asked for a few rows before it is scored.
void cosines_384_with_norm(const float* query, float query_norm, const float* const* rows, size_t count, float* out);

enum class CosineKernel : uint8_t { Portable, Avx2, Avx512 };

// cosines_of_rows on the given kernel (which the processor must have):
// bit for bit the cosines of that kernel's cosine_similarity_* function.
void cosines_of_rows_on(CosineKernel kernel, const float* query, size_t m, float query_norm, const float* rows,
                        const float* norms, size_t count, float* out);

bool avx2_cosine_available();    // AVX2 and FMA
bool avx512_cosine_available();  // AVX-512F (with the OS register state)
// The kernel cosine_similarity uses (consults "ZORVANE_NO_AVX512").
CosineKernel cosine_kernel();
// Whether callers should score dimension-384 vectors with the 384 pair: AVX2
// and FMA present and "ZORVANE_DISABLE_384_KERNEL" off.
bool use_cosine_384();

}  // namespace zorvanedb
