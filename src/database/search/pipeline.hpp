// search_pipeline: one search from its query vector to its three result
// lists, for f32, f16 and u64 stores.
//
// Steps, in order (the store locks are taken here):
//  1. search-time index build (database/search/pipeline_build.hpp); skipped on a
//     thread inside a search hook (a nested search), since it installs
//     under the write lock; when neither it nor step 2 has anything to do
//     (tested under the read lock), that read lock is the one of step 3;
//  2. refresh of stale sign signatures and of the flat vector copy (needed
//     with a payload filter, forced exact scan or no index, over mapped base
//     vectors) under the write lock, tested under the read lock first; on a
//     thread inside a hook that write lock is refused (InvalidInput
//     kHookReentryMessage);
//  3. from here to the end the store read lock is held;
//  4. the caller's query: DimensionMismatch, InvalidVector kQueryNotFinite;
//  5. a copy of the options is validated;
//  6-7. the pre-search hook may change the hook query and the options; a
//     pending hook error fails the search (HookExecution), `aborted` returns
//     three empty lists, else options and query are checked again;
//  8. the recall query (database/search/pipeline_query.hpp);
//  9. observations: "estimated_heap_bytes", "mmap_vector_bytes",
//     "node_count", and with a memory sample "process_rss_bytes",
//     "process_major_faults" (0), "process_minor_faults";
// 10-11. a custom-recall hook's list replaces the recall (scores summed per
//     id into the fused map); else text recall, vector recall (timed
//     "vector_recall"; observations "vector_route_quiver",
//     "vector_recall_candidates", "quiver_ef_search" = 8 x recall_k
//     wrapping), fusion and sparse-residual recall;
// 12. candidate collection; counts "dense_recall", "sparse_recall",
//     "fused_recall";
// 13-14. the post-recall hook; an empty list then ends the search with three
//     empty lists, after failing with a pending hook error;
// 15. seeds: candidates with a stored payload, each with a fresh copy of it;
// 16-17. the pre-expansion hook; `semantic_hits` = the seeds cut to top_k;
// 18. graph expansion (timed "graph_expand");
// 19. the rerank hook may replace the expanded list; checkpoint; count
//     "rerank";
// 20. a payload filter is applied again;
// 21. `graph_hits` = expanded hits that were not seeds, cut to top_k;
// 22. DPP re-ranking when switched on and the list is longer than top_k,
//     else (or when it gives nothing) the list cut to top_k;
// 23. the post-search hook (its list is `hits`, even beyond top_k);
//     checkpoint.
// Every hook point is timed ("hook_pre_search", "hook_custom_recall",
// "hook_post_recall", "hook_pre_graph_expand", "hook_rerank",
// "hook_post_search") and runs under a raised hook-depth counter.
//
// Errors are thrown (DatabaseError); no partial result is returned, the
// context keeps what was recorded. The caller's options are never changed.
// The caller holds the hook from start to end (a batch shares one
// reference among all its queries, with no count touched per query).
//
// Threading: several searches of one store run at once under shared read
// locks; the caller serialises fatigue-enabled ones (the refractory mutex).
#pragma once

#include "cognitive/search_config.hpp"
#include "database/database.hpp"
#include "hook/search_hook.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorvanedb {

// `context_kept`: whether the caller reads the context afterwards. When it
// does not and the hook is the one that does nothing, nobody can see the
// context: the search records nothing in it (no clock reads for timings,
// no counts, no observations, no memory sample), and it copies the payloads
// of the hits it returns only (see below). Its results are the same.
//
// `shared_hits`: for a caller that reads only the final `hits`. When given
// (empty), those hits are appended there, each with a share of its payload
// value instead of a copy, and the lists returned are empty. A plain search
// (the one above, without expansion or DPP) shares the values the store
// handed out and copies no payload; any other moves its final copies into
// shares. The same reads, counts, hits, scores, order and payloads.
template <typename T>
SearchResults search_pipeline(LockedStore<T>& store, const std::shared_ptr<QuiverBuildClaims>& claims,
                              uint64_t memory_limit_bytes, const std::shared_ptr<SearchHook>& hook,
                              std::optional<std::string_view> query_text, std::span<const T> query,
                              const SearchConfig& config, HookContext& ctx, bool context_kept = true,
                              std::vector<SharedHit>* shared_hits = nullptr);

}  // namespace zorvanedb
