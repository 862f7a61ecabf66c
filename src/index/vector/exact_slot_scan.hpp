// The slot walk of the exact top-k scans (the database's exact search and the
// query pipeline's exact vector search), one piece of a split slot range at
// a time.
//
// exact_scorer_of(store, query): the scorer of a scan piece, given the
// pool's kept squared norms while they are valid (ExactScorer::at_slot then
// scores a full-length f32 or f16 slot with one product; the scores are
// bit-identical to the plain cosine either way).
//
// scan_live_slots(store, score_of, begin, end, bar, keep): for every slot
// in [begin, min(end, slot count)), ascending, that holds a node id (a slot
// that holds an id is live: the store frees a deleted node's slot) and
// whose vector the pool gives, scores it (score_of.at_slot(vector, slot))
// and calls keep(id, score) unless the score is below the bar or NaN: the
// caller keeps only scores at or above a bar that never falls during the
// walk (the worst score of a full top-k, say), which bar() gives. Where the
// scorer scores whole rows (f32 with kept norms) and a region's rows lie
// back to back, they are scored by at_rows straight from the pool's memory
// and compared four at a time; otherwise through score_slots (blocks of
// slots per kernel call where the scorer asks for them). The scores are the
// same bit for bit either way. keep sees the passing slots in slot order
// and still decides for itself (a bar read a little earlier is only lower).
//
// scan_live_slots(store, score_of, begin, end, NaNPassingBar{bar}, keep):
// the same barred walk for a caller that ranks NaN by the total order of
// floats (a NaN may outrank every number): a score is dropped only when it
// is below bar(), so a NaN score, and every score under a NaN bar, reaches
// keep.
//
// Errors: none. Threading: the caller holds the store's read lock; each
// piece uses its own scorer (an ExactScorer belongs to one thread).
#pragma once

#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "index/vector/exact_similarity.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {

template <typename T>
ExactScorer<T> exact_scorer_of(const MemTable<T>& store, std::span<const T> query) {
  const VecPool<T>& pool = store.vec_pool();
  return ExactScorer<T>(query, pool.norms_valid() ? pool.norms() : std::span<const float>());
}

// Slots scan_live_slots scores per at_rows call.
inline constexpr uint64_t kScanRowsChunk = 256;

// A bar that drops only the scores below it: a NaN score, or any score
// under a NaN bar, passes (unordered comparison).
template <class F>
struct NaNPassingBar {
  F bar;
  float operator()() const { return bar(); }
};

template <class Bar>
inline constexpr bool kBarPassesNaN = false;
template <class F>
inline constexpr bool kBarPassesNaN<NaNPassingBar<F>> = true;

template <typename T, class Bar, class Keep>
void scan_live_slots(const MemTable<T>& store, ExactScorer<T>& score_of, uint64_t begin, uint64_t end, const Bar& bar,
                     Keep&& keep) {
  const std::span<const NodeId> slot_ids = store.slot_to_id();
  const VecPool<T>& pool = store.vec_pool();
  const auto passes = [&](float score) {
    if constexpr (kBarPassesNaN<Bar>) {
      return !(score < bar());
    } else {
      return score >= bar();
    }
  };
  const uint64_t stop = std::min<uint64_t>(end, slot_ids.size());
  while (begin < stop) {
    // One run per region (the mapped base, then the delta): the slots of a
    // region lie back to back, so a run whose first and last vectors are
    // there and a row apart per slot is scored straight from memory, with
    // no per-slot vector look-up. A free slot's row is scored too (it is
    // as cheap as skipping it) and its score dropped.
    const uint64_t run_end = begin < pool.base_count() ? std::min(stop, pool.base_count()) : stop;
    const uint64_t count = run_end - begin;
    bool scored = false;
    if constexpr (std::is_same_v<T, float>) {
      const uint64_t dim = pool.dim();
      const std::optional<std::span<const T>> first = pool.slot(begin);
      const std::optional<std::span<const T>> last = pool.slot(run_end - 1);
      if (dim != 0 && score_of.scores_rows(dim, begin, count) && first && last &&
          last->data() == first->data() + (count - 1) * dim) {
        float scores[kScanRowsChunk];
        for (uint64_t at = begin; at < run_end; at += kScanRowsChunk) {
          const uint64_t n = std::min(kScanRowsChunk, run_end - at);
          score_of.at_rows(first->data() + (at - begin) * dim, at, static_cast<size_t>(n), scores);
          const NodeId* ids = slot_ids.data() + at;
          uint64_t j = 0;
          for (; j + 4 <= n; j += 4) {
            // Ordered comparison: a NaN score never passes; unordered
            // (not less than) for a bar that lets NaN through.
            const __m128 four = _mm_loadu_ps(scores + j);
            const __m128 b = _mm_set1_ps(bar());
            unsigned passing = static_cast<unsigned>(
                _mm_movemask_ps(kBarPassesNaN<Bar> ? _mm_cmpnlt_ps(four, b) : _mm_cmpge_ps(four, b)));
            while (passing != 0) {
              const uint64_t at_j = j + static_cast<uint64_t>(std::countr_zero(passing));
              passing &= passing - 1;
              if (ids[at_j] != 0) keep(ids[at_j], scores[at_j]);
            }
          }
          for (; j < n; ++j) {
            if (ids[j] != 0 && passes(scores[j])) keep(ids[j], scores[j]);
          }
        }
        scored = true;
      }
    }
    if (!scored) {
      score_slots(
          score_of, begin, run_end, [&](uint64_t slot) { return slot_ids[static_cast<size_t>(slot)]; },
          [&](uint64_t slot) { return pool.slot(slot); },
          [&](uint64_t, NodeId id, float score) {
            if (passes(score)) keep(id, score);
          });
    }
    begin = run_end;
  }
}

}  // namespace zorvanedb
