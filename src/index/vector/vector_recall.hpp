// Dense-vector recall of one search: up to K (node id, score) candidates for
// a query vector, through the store's QuIVer index or an exact scan.
//
// K, the effective recall size: recall_k raised to top_k when recall_k is
// not 0, else max(64, 8 x top_k); products saturate, so a top_k of 2^62 is
// harmless (nothing is sized from K).
//
// Routes of vector_recall, in order:
//   1. no query: nothing is appended;
//   2. force_brute_force, no index, or a u64 store (its codes carry no bit
//      similarity, so it is always scanned): the exact scan;
//   3. otherwise the QuIVer route: greedy descent and a layer-0 search of
//      width ef = min(8K, n) (n = the index's entries; the dimension-384
//      search when use_bq_distance_384), then an exact cosine re-rank of at
//      most C = min(max(8K, 2K), n) candidates. Tombstoned entries, entries
//      whose slot no longer holds their node and slots refused by the
//      filter's signature or the filter itself are skipped. The re-rank list
//      is sorted by score descending (NaN below every number, equal scores
//      by internal index) and cut to K; each kept pair needs score >=
//      min_score (NaN fails) and node_passes_filter (without a filter the
//      slot that still holds the entry's node already says it is live).
//      The hits are ordered by score descending (total order), equal scores
//      by the smaller id.
//      With a payload filter the route needs, by estimate, at least C
//      admitted live nodes and at least K admitted among its C candidates
//      (M admitted of L live nodes: M >= C and M x C >= K x L; M is the
//      admitted share of kFilterSampleSlots slots sampled evenly times L);
//      otherwise the exact scan runs at once, after a DEBUG event on
//      "zorvanedb::database::pipeline" (fields estimated = M, candidates =
//      C). With a payload filter and fewer than K hits after the
//      re-rank, the same event (fields returned, requested = K) is logged
//      and the exact scan's hits replace them: the walk ignores the filter,
//      so a short list may miss nearer admitted nodes, and the scan keeps
//      recall from falling as the width grows. Without a filter the hits
//      stand however few they are.
//   The pairs are appended to `out` in their final order.
//
// exact_scan_parallel scores every slot of `slab` (slot i = elements
// i*dim .. i*dim+dim-1; the last may be shorter) that passes
// slot_passes_filter: f32/f16 by cosine, u64 by Hamming similarity (see
// exact_similarity.hpp). It keeps scores >= min_score (NaN fails), orders
// them by score descending, equal scores by ascending slot, and returns the
// first K as hits with null payloads. An empty slab or dim 0 gives nothing.
//
// The store's slab for the exact scan of vector_recall: the vector pool's
// delta when it has no mapped base (or an empty one); its flat copy when
// that is up to date; otherwise (a stale flat copy) every slot is read in
// place, so a scan never sees outdated vectors.
//
// copy_slot_vector_if_alive (and slot_vector_if_alive, its view without the
// copy, which the re-rank uses): when slot_passes_filter admits `slot` and the
// slot resolves, `out` is cleared and filled with its elements as f32 (f16
// widened, u64 words converted to the nearest float) and the result is
// true; otherwise false with `out` untouched.
//
// Errors: none; an empty result is valid.
// Threading: the caller holds the store's read lock for the whole call;
// many recalls may run at once on different threads. The exact scans fan
// out on the task arena of the calling thread through
// isolated_parallel_reduce (the filter's verdicts of the filtered scan's
// ranking through isolated_parallel_for; its payload reads, which count,
// stay on the calling thread), so a waiting thread never picks up another
// recall or a task that takes the store lock, and a cancelled enclosing
// task never cuts a scan short. The per-thread search and
// re-rank scratch is borrowed for one call (a nested call on the same
// thread stops the process) and released before the fallback scan starts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cognitive/search_hit.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {

class PayloadFilter;

// The search options the recall reads; the pipeline fills it from a
// validated SearchConfig.
struct VectorRecallOptions {
  uint64_t top_k = 10;
  uint64_t recall_k = 0;
  float min_score = 0.0f;
  const PayloadFilter* payload_filter = nullptr;  // may be null
  bool force_brute_force = false;
};

// Effective recall size K (see above).
uint64_t vector_recall_size(const VectorRecallOptions& options);
// Search width ef and candidate cap C of the QuIVer route for an index of
// n entries.
uint64_t vector_recall_width(uint64_t k, uint64_t n);
uint64_t vector_recall_candidate_cap(uint64_t k, uint64_t n);

// Slots the filtered route samples to estimate how many nodes a filter
// admits.
inline constexpr uint64_t kFilterSampleSlots = 64;

// Message of the fallback event.
inline constexpr const char* kRecallFallbackMessage =
    "QuIVer 过滤结果不足，回退精确扫描 (Insufficient filtered QuIVer results, falling back to exact scan)";

template <typename T>
void vector_recall(const MemTable<T>& store, const VectorRecallOptions& options,
                   std::optional<std::span<const T>> query, std::vector<std::pair<NodeId, float>>& out);

// Whether vector_recall answers `options` with its exact scan before any
// walk: force_brute_force, no index, a u64 store, or a payload filter over a
// non-empty index whose estimate refuses the filtered route (that refusal
// logs the fallback event, fields estimated and candidates, as the recall
// does). The walk's own fallback after a short list is not foreseen here.
template <typename T>
bool vector_recall_scans_at_once(const MemTable<T>& store, const VectorRecallOptions& options);

template <typename T>
std::vector<SearchHit> exact_scan_parallel(const MemTable<T>& store, const VectorRecallOptions& options,
                                           std::span<const T> query, std::span<const T> slab, uint64_t dim);

// The same admission without the copy: the slot's elements where they lie
// (valid while the caller holds the store read lock), or nothing.
template <typename T>
std::optional<std::span<const T>> slot_vector_if_alive(const MemTable<T>& store, const PayloadFilter* filter,
                                                       uint64_t required_bits, uint64_t slot);

template <typename T>
bool copy_slot_vector_if_alive(const MemTable<T>& store, const PayloadFilter* filter, uint64_t required_bits,
                               uint64_t slot, std::vector<float>& out);

}  // namespace zorvanedb
