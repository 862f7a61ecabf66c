// The exact similarity the brute-force scans score a stored vector with, per
// element type, over the first min(query length, stored length) elements:
//   f32: cosine_similarity;
//   f16: both sides widened exactly to f32, then cosine_similarity (the same
//        value as cosine_similarity_f16, without its per-call allocations);
//   u64: Hamming similarity, the sum over the common words of 64 minus the
//        population count of their XOR, summed as u32 and converted to f32
//        (exact: the largest sum, 64 x 65,536, is below 2^24).
//
// An ExactScorer is built once per scan piece from the query (the f16 one
// widens the query once and keeps a buffer for the stored side), so one
// instance belongs to one thread; copies are independent.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "common/element.hpp"
#include "index/vector/cosine.hpp"
#include "storage/memtable/vec_pool.hpp"

namespace zorvanedb {

inline float hamming_similarity(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  const size_t m = a.size() < b.size() ? a.size() : b.size();
  uint32_t same = 0;
  for (size_t i = 0; i < m; ++i) same += 64u - static_cast<uint32_t>(std::popcount(a[i] ^ b[i]));
  return static_cast<float>(same);
}

// False for NaN and the infinities (their absolute bit pattern lies above
// the largest finite float's): the exact scans skip such scores.
inline bool finite_score(float score) { return (std::bit_cast<uint32_t>(score) & 0x7FFFFFFFu) <= 0x7F7FFFFFu; }

inline float exact_similarity(std::span<const float> a, std::span<const float> b) { return cosine_similarity(a, b); }
inline float exact_similarity(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  return hamming_similarity(a, b);
}

// f32 and u64: the query is only referenced.
template <typename T>
class ExactScorer {
 public:
  explicit ExactScorer(std::span<const T> query) : query_(query) {}
  float operator()(std::span<const T> stored) { return exact_similarity(query_, stored); }

 private:
  std::span<const T> query_;
};

template <>
class ExactScorer<F16> {
 public:
  explicit ExactScorer(std::span<const F16> query) { widen_to_f32(query, query_); }
  ExactScorer(const ExactScorer& other) : query_(other.query_) {}
  float operator()(std::span<const F16> stored) {
    widen_to_f32(stored, stored_);
    return cosine_similarity(query_, stored_);
  }

 private:
  std::vector<float> query_;
  std::vector<float> stored_;
};

}  // namespace zorvanedb
