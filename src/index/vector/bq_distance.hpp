// Distances between binary-quantization codes (see bq_code.hpp).
//
// Two-plane Hamming distance over W = ceil(d / 64) words:
//   H = sum_w popcount(a.sign ^ b.sign) + popcount(a.strong ^ b.strong),
// 0 .. 2d. Bits past d are 0 in every code, so no mask is needed.
//
// Weighted distance D = 4d - score, with per element j < d: weight 1, 2 or 4
// for 0, 1 or 2 strong bits set among a and b, sign +1 when the sign bits
// agree and -1 otherwise; 0 .. 8d, D(a, a) = 3 * (d - strong bits of a).
// Per word, with x = a.sign ^ b.sign, e = ~x, m0 = ~(a.strong | b.strong),
// m1 = a.strong ^ b.strong, m2 = a.strong & b.strong (the last word masked to
// its low d % 64 bits when d is not a multiple of 64):
//   score += pc(m0&e) - pc(m0&x) + 2(pc(m1&e) - pc(m1&x)) + 4(pc(m2&e) - pc(m2&x)).
//
// Every kernel of one distance returns the identical integer; the dispatchers
// pick per call from the cached processor features and the once-per-process
// switches "ZORVANE_NO_AVX512" and "ZORVANE_DISABLE_384_KERNEL":
//   bq_distance: d % 64 != 0 -> portable; AVX-512F + VPOPCNTDQ and switch
//     off -> avx512; AVX2 -> avx2; else portable.
//   bq_hamming: AVX-512F + VPOPCNTDQ and switch off -> 768 kernel when
//     d = 768 and the processor has AVX-512VL, the general AVX-512 kernel
//     otherwise; else portable.
// The processor-specific kernels must only be called when their features are
// present (the *_available functions).
// Threading: pure functions. Errors: none.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "index/vector/bq_code.hpp"

namespace zorvanedb {

// Weighted distance of codes a and b (each at least ceil(d / 64) words per plane).
uint32_t bq_distance(const uint64_t* a_sign, const uint64_t* a_strong, const uint64_t* b_sign,
                     const uint64_t* b_strong, uint64_t d);
// Two-plane Hamming distance over `words` words.
uint32_t bq_hamming(const uint64_t* a_sign, const uint64_t* a_strong, const uint64_t* b_sign,
                    const uint64_t* b_strong, uint64_t words, uint64_t d);
// Hamming distance of 6-word codes, scalar POPCNT (needs bq_popcnt_available).
uint32_t bq_distance_384(const uint64_t* a_sign, const uint64_t* a_strong, const uint64_t* b_sign,
                         const uint64_t* b_strong);

// A two-plane Hamming kernel for codes of exactly W words, for a caller that
// computes many distances with one W (the layer-0 search resolves it once
// per search instead of once per distance). Gives bq_hamming's integer.
using BqHammingFixed = uint32_t (*)(const uint64_t* a_sign, const uint64_t* a_strong, const uint64_t* b_sign,
                                    const uint64_t* b_strong);
// The fixed kernel for `words` words: a POPCNT loop unrolled for W <= 8 when
// the processor has POPCNT; null otherwise (the caller uses bq_hamming).
BqHammingFixed bq_hamming_fixed_kernel(uint64_t words);

// Weighted distance between stored codes i and j.
inline uint32_t bq_distance(const Bq2Store& store, uint64_t i, uint64_t j, uint64_t d) {
  return bq_distance(store.sign(i), store.strong(i), store.sign(j), store.strong(j), d);
}
// Weighted distance between stored code i and a query code.
inline uint32_t bq_distance(const Bq2Store& store, uint64_t i, const BqQueryCode& q, uint64_t d) {
  return bq_distance(store.sign(i), store.strong(i), q.sign.data(), q.strong.data(), d);
}

// (distance, index) of a neighbour of a base entry.
struct BqCandidate {
  uint32_t distance;
  uint32_t index;
};

// For each entry of `list` other than `base`, in list order, appends
// (bq_distance(base code, entry code, d), entry) to `out`.
void bq_neighbor_distances(const Bq2Store& store, uint32_t base, std::span<const uint32_t> list, uint64_t d,
                           std::vector<BqCandidate>& out);

// ---- kernels, for tests and benchmarks ----------------------------------------
uint32_t bq_distance_portable(const uint64_t* a_sign, const uint64_t* a_strong, const uint64_t* b_sign,
                              const uint64_t* b_strong, uint64_t d);
uint32_t bq_distance_avx2(const uint64_t* a_sign, const uint64_t* a_strong, const uint64_t* b_sign,
                          const uint64_t* b_strong, uint64_t d);  // d % 64 == 0
uint32_t bq_distance_avx512(const uint64_t* a_sign, const uint64_t* a_strong, const uint64_t* b_sign,
                            const uint64_t* b_strong, uint64_t d);  // d % 64 == 0
uint32_t bq_hamming_portable(const uint64_t* a_sign, const uint64_t* a_strong, const uint64_t* b_sign,
                             const uint64_t* b_strong, uint64_t words);
uint32_t bq_hamming_avx512(const uint64_t* a_sign, const uint64_t* a_strong, const uint64_t* b_sign,
                           const uint64_t* b_strong, uint64_t words);
uint32_t bq_hamming_768_avx512(const uint64_t* a_sign, const uint64_t* a_strong, const uint64_t* b_sign,
                               const uint64_t* b_strong);  // 12 words

enum class BqKernel : uint8_t { Portable, Avx2, Avx512 };
enum class HammingKernel : uint8_t { Portable, Avx512, Avx512For768 };

bool bq_popcnt_available();
bool bq_avx2_available();
bool bq_avx512_available();      // AVX-512F and VPOPCNTDQ
bool bq_avx512_768_available();  // ... and AVX-512VL
// What the dispatchers pick for dimension d.
BqKernel bq_distance_kernel(uint64_t d);
HammingKernel bq_hamming_kernel(uint64_t d);
// Whether the layer-0 searches use bq_distance_384 for dimension d: d = 384,
// "ZORVANE_DISABLE_384_KERNEL" off and POPCNT present.
bool use_bq_distance_384(uint64_t d);

}  // namespace zorvanedb
