// The slot walk of the exact top-k scans (the database's exact search and the
// query pipeline's exact vector search), one piece of a split slot range at
// a time.
//
// exact_scorer_of(store, query): the scorer of a scan piece, given the
// pool's kept squared norms while they are valid (ExactScorer::at_slot then
// scores a full-length f32 or f16 slot with one product; the scores are
// bit-identical to the plain cosine either way).
//
// scan_live_slots(store, score_of, begin, end, keep): for every slot in
// [begin, min(end, slot count)), ascending, that holds a node id (a slot
// that holds an id is live: the store frees a deleted node's slot) and
// whose vector the pool gives, calls keep(id, score_of.at_slot(vector,
// slot)), scoring through score_slots (blocks of slots per kernel call where
// the scorer asks for them; the scores are the same bit for bit). What is
// kept, and whether a non-finite score counts, is the caller's.
//
// Errors: none. Threading: the caller holds the store's read lock; each
// piece uses its own scorer (an ExactScorer belongs to one thread).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "index/vector/exact_similarity.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {

template <typename T>
ExactScorer<T> exact_scorer_of(const MemTable<T>& store, std::span<const T> query) {
  const VecPool<T>& pool = store.vec_pool();
  return ExactScorer<T>(query, pool.norms_valid() ? pool.norms() : std::span<const float>());
}

template <typename T, class Keep>
void scan_live_slots(const MemTable<T>& store, ExactScorer<T>& score_of, uint64_t begin, uint64_t end, Keep&& keep) {
  const std::span<const NodeId> slot_ids = store.slot_to_id();
  const VecPool<T>& pool = store.vec_pool();
  const uint64_t stop = std::min<uint64_t>(end, slot_ids.size());
  score_slots(
      score_of, begin, stop, [&](uint64_t slot) { return slot_ids[static_cast<size_t>(slot)]; },
      [&](uint64_t slot) { return pool.slot(slot); }, [&](uint64_t, NodeId id, float score) { keep(id, score); });
}

}  // namespace zorvanedb
