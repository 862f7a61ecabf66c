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

#include <cstddef>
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

// ---- many codes at once ------------------------------------------------------
// The searches score whole neighbour rows: one call takes the store's code
// array (2W words per code, see Bq2Store), a query laid out the same way (W
// sign words, then W strong words) and a list of entry indices, and writes
// one distance per entry. Each gives the single-pair function's integer.

// Two-plane Hamming distance (bq_hamming) of codes ids[k] against the query.
using BqRowHamming = void (*)(const uint64_t* codes, uint64_t words, const uint64_t* query, const uint32_t* ids,
                              size_t count, uint32_t* out);
// Weighted distance (bq_distance at dimension d) of codes ids[k] against the
// query.
using BqRowWeighted = void (*)(const uint64_t* codes, uint64_t words, const uint64_t* query, const uint32_t* ids,
                               size_t count, uint64_t d, uint32_t* out);
// The kernels for codes of `words` words per plane (the processor and the
// once-per-process switches decide, as for the single-pair dispatchers).
BqRowHamming bq_row_hamming_kernel(uint64_t words);
BqRowWeighted bq_row_weighted_kernel(uint64_t words, uint64_t d);
// The weighted distance of two codes in the store's layout (2W words each).
using BqPairWeighted = uint32_t (*)(const uint64_t* a, const uint64_t* b, uint64_t words, uint64_t d);
BqPairWeighted bq_pair_weighted_kernel(uint64_t words, uint64_t d);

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
