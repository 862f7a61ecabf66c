// plain_exact_hits: the hits of a plain search on the exact vector route,
// from a scan that keeps a few more slots than the search returns.
//
// A plain search records nothing, has a hook that does nothing, no query
// text, payload filter, expansion, DPP or sparse residual, and takes the
// exact route (forced, no index, or a u64 store). Its answer is then: the
// exact recall keeps the K best slots by (score descending, slot ascending)
// among those with score >= min_score (K = `recall_size`, the recall's
// effective size), the pipeline ranks them (ranking.hpp: score descending
// under the total order, id ascending) and takes them in that order,
// skipping a node whose payload the store cannot produce, until top_k hits
// are made or L = min(R, rerank size) were taken (R, the rerank size:
// search_config.hpp).
//
// Here the scan (search_exact_scan_at_least) keeps only the k' best by the
// ranking, k' = min(K + 1, min(top_k, L) + kPlainExactSlack). Every slot
// whose score is above the k'-th kept score (compared as numbers, so +0 and
// -0 are equal) was kept; there are fewer than k' of them, so at most K, and
// they are among the K best under either order and rank first in both
// lists, in the same order. So the walk over the k' is the route's own walk
// as long as it ends before it meets a score equal to the k'-th (or the
// scan kept fewer than k': then it kept every admitted slot, at most K).
// k' may pass K by one so that a search whose recall size is its top_k,
// which walks all K, can end before the K + 1-th score.
// When it would go further, nothing is returned and the caller runs the full
// route; the hits, scores (the same scorer, bit for bit), order and
// payloads are identical either way.
//
// `Hit` is SearchHit (each payload copied) or SharedHit (each shared, the
// same reads and counts).
//
// Errors: none. Threading: the caller holds the store's read lock; the scan
// fans out as search_exact_scan does.
#pragma once

#include "cognitive/search_config.hpp"
#include "cognitive/search_hit.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvanedb {

// Slots kept beyond the hits a plain exact search can return: room for a
// few missing payloads or a tie at the last hit without the full route.
inline constexpr uint64_t kPlainExactSlack = 8;

template <typename T, class Hit = SearchHit>
std::optional<std::vector<Hit>> plain_exact_hits(const MemTable<T>& table, const SearchConfig& options,
                                                       std::span<const T> query, uint64_t recall_size);

}  // namespace zorvanedb
