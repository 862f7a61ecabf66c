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
// instance belongs to one thread; copies are independent. Given the pool's
// squared norms (VecPool::norms, while valid), at_slot scores a full-length
// slot from its kept norm and the query's, computed once: the same value as
// operator(), without summing the stored vector's norm again.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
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

// Most slots one at_slots call scores.
inline constexpr size_t kScoreBlock = 64;
// Largest store (kept norms' slots x dimension, in f32 bytes) whose scan
// scores its slots in blocks.
inline constexpr size_t kBatchedScanBytes = size_t{4} << 20;

// f32 and u64: the query is only referenced.
template <typename T>
class ExactScorer {
 public:
  explicit ExactScorer(std::span<const T> query, std::span<const float> norms = {}) : query_(query), norms_(norms) {
    if constexpr (std::is_same_v<T, float>) {
      if (!norms_.empty()) query_norm_ = squared_norm(query_);
      batched_ = norms_.size() * query_.size() * sizeof(float) <= kBatchedScanBytes;
    }
  }
  float operator()(std::span<const T> stored) { return exact_similarity(query_, stored); }
  float at_slot(std::span<const T> stored, uint64_t slot) {
    if constexpr (std::is_same_v<T, float>) {
      if (slot < norms_.size() && stored.size() == query_.size()) {
        return cosine_from_parts(dot_product(query_, stored), query_norm_, norms_[static_cast<size_t>(slot)]);
      }
    }
    return exact_similarity(query_, stored);
  }
  // Whether at_rows may score slots [first, first + count) of rows with
  // `dim` elements each: f32 with kept norms for all of them and a query of
  // the rows' length (what at_slot needs for its one-product score).
  bool scores_rows(uint64_t dim, uint64_t first, uint64_t count) const {
    if constexpr (std::is_same_v<T, float>) {
      return dim == query_.size() && first <= norms_.size() && count <= norms_.size() - first;
    }
    return false;
  }
  // out[j] = at_slot(row j, first + j) for j < count, where row j holds the
  // dim elements at rows + j * dim, bit for bit; only when scores_rows said
  // so.
  void at_rows(const T* rows, uint64_t first, size_t count, float* out) {
    if constexpr (std::is_same_v<T, float>) {
      cosines_of_rows(query_.data(), query_.size(), query_norm_, rows, norms_.data() + first, count, out);
    }
  }
  // How many slots a scan should gather per at_slots call: kScoreBlock for
  // f32 rows with kept norms of a store whose vectors stay in cache, else 1
  // (a larger scan streams from memory, and measured slower in blocks than
  // with each slot scored and kept as it is read).
  size_t block_size() const { return batched_ ? kScoreBlock : 1; }
  // out[j] = at_slot({rows[j], lengths[j]}, slots[j]) for j < count (at
  // most kScoreBlock), bit for bit; f32 rows with kept norms are scored in
  // one kernel call. (Rows and lengths come apart: span arrays written a
  // half at a time stall the processor's store forwarding.)
  void at_slots(const T* const* rows, const size_t* lengths, const uint64_t* slots, size_t count, float* out) {
    if constexpr (std::is_same_v<T, float>) {
      float norms[kScoreBlock];
      size_t batched = 0;
      for (; batched < count; ++batched) {
        const uint64_t slot = slots[batched];
        if (slot >= norms_.size() || lengths[batched] != query_.size()) break;
        norms[batched] = norms_[static_cast<size_t>(slot)];
      }
      if (batched != 0) cosines_from_norms(query_.data(), query_.size(), query_norm_, rows, norms, batched, false, out);
      for (size_t j = batched; j < count; ++j) out[j] = at_slot({rows[j], lengths[j]}, slots[j]);
    } else {
      for (size_t j = 0; j < count; ++j) out[j] = at_slot({rows[j], lengths[j]}, slots[j]);
    }
  }

 private:
  std::span<const T> query_;
  std::span<const float> norms_;
  float query_norm_ = 0.0f;
  bool batched_ = false;
};

template <>
class ExactScorer<F16> {
 public:
  explicit ExactScorer(std::span<const F16> query, std::span<const float> norms = {}) : norms_(norms) {
    widen_to_f32(query, query_);
    if (!norms_.empty()) query_norm_ = squared_norm(query_);
  }
  ExactScorer(const ExactScorer& other)
      : query_(other.query_), norms_(other.norms_), query_norm_(other.query_norm_) {}
  float operator()(std::span<const F16> stored) {
    widen_to_f32(stored, stored_);
    return cosine_similarity(query_, stored_);
  }
  float at_slot(std::span<const F16> stored, uint64_t slot) {
    widen_to_f32(stored, stored_);
    if (slot < norms_.size() && stored_.size() == query_.size()) {
      return cosine_from_parts(dot_product(query_, stored_), query_norm_, norms_[static_cast<size_t>(slot)]);
    }
    return cosine_similarity(query_, stored_);
  }
  size_t block_size() const { return 1; }
  void at_slots(const F16* const* rows, const size_t* lengths, const uint64_t* slots, size_t count, float* out) {
    for (size_t j = 0; j < count; ++j) out[j] = at_slot({rows[j], lengths[j]}, slots[j]);
  }

 private:
  std::vector<float> query_;
  std::vector<float> stored_;
  std::span<const float> norms_;
  float query_norm_ = 0.0f;
};

// Scores slots [begin, end) in ascending order: admit(slot) gives the
// slot's node or 0, vector_of(slot) its vector (an optional span) or
// nothing, and keep(slot, id, score) sees every admitted slot that has a
// vector, in slot order, with at_slot's score. A scorer whose block_size is
// above 1 gathers that many slots per at_slots call; otherwise each slot is
// scored and kept as it is read.
template <typename T, class Admit, class VectorOf, class Keep>
void score_slots(ExactScorer<T>& scorer, uint64_t begin, uint64_t end, const Admit& admit, const VectorOf& vector_of,
                 const Keep& keep) {
  if (scorer.block_size() == 1) {
    for (uint64_t slot = begin; slot < end; ++slot) {
      const NodeId id = admit(slot);
      if (id == 0) continue;
      const std::optional<std::span<const T>> v = vector_of(slot);
      if (!v) continue;
      keep(slot, id, scorer.at_slot(*v, slot));
    }
    return;
  }
  uint64_t slots[kScoreBlock];
  NodeId ids[kScoreBlock];
  const T* rows[kScoreBlock];
  size_t lengths[kScoreBlock];
  float scores[kScoreBlock];
  for (uint64_t first = begin; first < end; first += kScoreBlock) {
    const uint64_t last = std::min<uint64_t>(end, first + kScoreBlock);
    size_t count = 0;
    for (uint64_t slot = first; slot < last; ++slot) {
      const NodeId id = admit(slot);
      if (id == 0) continue;
      const std::optional<std::span<const T>> v = vector_of(slot);
      if (!v) continue;
      slots[count] = slot;
      ids[count] = id;
      rows[count] = v->data();
      lengths[count] = v->size();
      ++count;
    }
    scorer.at_slots(rows, lengths, slots, count, scores);
    for (size_t j = 0; j < count; ++j) keep(slots[j], ids[j], scores[j]);
  }
}

}  // namespace zorvanedb
