// The vector recall of a search whose payload filter carries an exact index
// admission (filter_admission.hpp), answered from the admitted nodes alone
// when the recall would run its exact scan.
//
// That scan (vector_recall.hpp) tests every slot of the store, and under an
// exact admission it keeps only slots that hold an admitted node. When the
// admitted nodes are few beside the slots, looking each one's slot up and
// scoring just those gives the same hits for a small part of the work.
//
// admitted_vector_recall(store, options, query, out) appends to `out`
// exactly the pairs vector_recall(store, options, query, out) would append,
// and returns true, when all of these hold:
//   - the filter's root carries an exact admission;
//   - its admitted ids number at most 1/kAdmittedScanShare of the store's
//     slots;
//   - vector_recall would take its exact scan at once
//     (vector_recall_scans_at_once, which also logs the recall's DEBUG
//     event when the filter's estimate refuses the walk).
// Otherwise it appends nothing and returns false: the caller runs
// vector_recall.
//
// The scan's hits, restated for the admitted ids: an admitted id whose slot
// lies within the scanned slab (the pool's delta without a mapped base, its
// flat copy while valid, else every slot read in place), still holds it,
// passes the filter's signature word, has a payload and has a vector there
// is scored by the scan's scorer (ExactScorer::at_slot, with the pool's
// norms while valid); scores >= min_score (NaN fails) are ranked by score
// descending, equal scores by ascending slot, and the first K (the recall
// size) are appended as (id, score).
//
// Errors: none. Threading: the caller holds the store's read lock; runs on
// the calling thread only, with a list of its own kept between calls (one
// of more than 2^18 entries is given back after its call).
#pragma once

#include "index/vector/vector_recall.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zorvanedb {

// Admitted ids beyond slots / kAdmittedScanShare leave the recall to the
// full scan, which spreads over the task arena's threads.
inline constexpr uint64_t kAdmittedScanShare = 8;

template <typename T>
bool admitted_vector_recall(const MemTable<T>& store, const VectorRecallOptions& options, std::span<const T> query,
                            std::vector<std::pair<NodeId, float>>& out);

}  // namespace zorvanedb
