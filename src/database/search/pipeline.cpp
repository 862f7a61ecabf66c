#include "database/search/pipeline.hpp"

#include "cognitive/ranking.hpp"
#include "cognitive/recall.hpp"
#include "cognitive/spreading_activation.hpp"
#include "common/platform.hpp"
#include "common/saturating.hpp"
#include "database/hook_depth.hpp"
#include "database/search/admitted_recall.hpp"
#include "database/search/filter_admission.hpp"
#include "database/search/pipeline_build.hpp"
#include "database/search/pipeline_query.hpp"
#include "database/search/pipeline_stages.hpp"
#include "database/search/plain_exact.hpp"
#include "database/store_lock.hpp"
#include "filter/payload_filter.hpp"
#include "index/vector/vector_recall.hpp"

#include <chrono>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace zorvanedb {
namespace {

using Clock = std::chrono::steady_clock;

// Runs `call` and, when the search keeps records, records its duration
// under `stage`.
template <class F>
decltype(auto) timed(HookContext& ctx, bool records, const char* stage, F&& call) {
  if (!records) return call();
  const Clock::time_point start = Clock::now();
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    call();
    ctx.record_timing(stage, Clock::now() - start);
  } else {
    auto result = call();
    ctx.record_timing(stage, Clock::now() - start);
    return result;
  }
}

template <typename T>
bool signatures_stale(const MemTable<T>& table) {
  return table.sign_signatures().size() != table.vec_pool().slot_count() || table.sign_signatures_stale();
}

template <typename T>
bool flat_copy_needed(const MemTable<T>& table, const SearchConfig& config) {
  const VecPool<T>& pool = table.vec_pool();
  const bool exact_route = config.payload_filter != nullptr || config.force_brute_force || !table.quiver_index();
  return exact_route && pool.base() != nullptr && pool.base_count() != 0 && !pool.flat_valid();
}

// The vectors' squared norms, which the cosine scans use once they are
// kept: computed by a search that may take the write lock anyway (never
// from inside a hook, where that lock is refused; the scans then sum the
// norms themselves, with the same scores).
template <typename T>
bool norms_wanted(const MemTable<T>& table) {
  return !std::is_same_v<T, uint64_t> && current_hook_depth() == 0 && !table.vec_pool().norms_valid();
}

template <typename T>
bool derived_data_due(const MemTable<T>& table, const SearchConfig& config) {
  return signatures_stale(table) || flat_copy_needed(table, config) || norms_wanted(table);
}

// Step 2: test under the read lock, refresh under the write lock.
template <typename T>
void refresh_derived_data(LockedStore<T>& store, const SearchConfig& config) {
  {
    ReadGuard lock = read_lock_recover(store.lock);
    if (!derived_data_due(*store.table, config)) return;
  }
  WriteGuard lock = lock_store_for_write(store);
  MemTable<T>& table = *store.table;
  if (signatures_stale(table)) {
    table.rebuild_sign_signatures(table.vec_pool().slot_count());
    table.set_sign_signatures_stale(false);
  }
  if (flat_copy_needed(table, config)) table.vec_pool().flatten();
  if (norms_wanted(table)) table.vec_pool().compute_norms();
}

template <typename T>
void record_store_observations(const MemTable<T>& table, HookContext& ctx) {
  ctx.record_observation("estimated_heap_bytes", table.estimated_memory_bytes());
  const VecPool<T>& pool = table.vec_pool();
  ctx.record_observation("mmap_vector_bytes",
                         saturating_mul(saturating_mul(pool.base_count(), pool.dim()), VecPool<T>::kWidth));
  ctx.record_observation("node_count", table.node_count());
  if (const std::optional<ProcessMemorySample> sample = sample_process_memory()) {
    ctx.record_observation("process_rss_bytes", sample->resident_bytes);
    ctx.record_observation("process_major_faults", 0);
    ctx.record_observation("process_minor_faults", sample->minor_faults);  // every page fault
  }
}

// The plain search's results: its hits as both lists.
SearchResults plain_results(HookContext& ctx, std::vector<SearchHit> hits) {
  ctx.checkpoint();
  SearchResults results;
  if (hits.empty()) return results;
  results.semantic_hits = hits;
  results.hits = std::move(hits);
  return results;
}

// The plain search's results for a caller that takes its hits shared.
SearchResults plain_shared_results(HookContext& ctx, std::vector<SharedHit> hits, std::vector<SharedHit>& out) {
  ctx.checkpoint();
  out = std::move(hits);
  return {};
}

void cut_to(std::vector<SearchHit>& hits, uint64_t k) {
  if (hits.size() > k) hits.resize(static_cast<size_t>(k));
}

}  // namespace

template <typename T>
SearchResults search_pipeline(LockedStore<T>& store, const std::shared_ptr<QuiverBuildClaims>& claims,
                              uint64_t memory_limit_bytes, const std::shared_ptr<SearchHook>& hook_ref,
                              std::optional<std::string_view> query_text, std::span<const T> query,
                              const SearchConfig& config, HookContext& ctx, bool context_kept,
                              std::vector<SharedHit>* shared_hits) {
  SearchHook& hook = *hook_ref;
  // Nobody sees the context of a search whose caller drops it and whose
  // hook does nothing: then it records nothing.
  const bool noop_hook = typeid(hook) == typeid(NoopHook);
  const bool records = context_kept || !noop_hook;
  // 1-2. A nested search (from inside a hook) skips the build, whose
  // install needs the write lock; a refresh it needs is refused by that
  // lock. Mostly neither has anything to do: the read lock of that test is
  // then kept, so a search takes the shared lock once.
  const bool nested = current_hook_depth() != 0;
  ReadGuard lock = read_lock_recover(store.lock);
  if ((!nested && search_build_due(*store.table)) || derived_data_due(*store.table, config)) {
    lock.unlock();
    if (!nested) search_time_build(store, claims, memory_limit_bytes);
    refresh_derived_data(store, config);
    lock = read_lock_recover(store.lock);
  }
  // 3. The read lock from here to the end.
  const MemTable<T>& table = *store.table;
  const uint64_t dim = table.dim();

  // 4-5.
  check_search_query(query, dim);
  SearchConfig options = config;
  validate_search_config(options, dim);

  // 6-11 up to the recall. Without records the hook that does nothing is
  // not called: it changes no query, option or context, and no clock reads
  // its time. The query it would see is the caller's widened (finite, of
  // the store's dimension, checked above), the second validation of
  // unchanged options changes nothing, and the recall query narrowed back
  // from it is the caller's own (f16 values round-trip through f32
  // exactly): the caller's query is read in place, with no copy.
  std::vector<T> recall_copy;
  std::span<const T> recall_query = query;
  std::optional<std::vector<SearchHit>> custom;
  if (records) {
    // 6-7.
    const std::vector<float> original_query = hook_query_of(query);
    std::vector<float> hook_query = original_query;
    timed(ctx, records, "hook_pre_search", [&] { run_hook_pre_search(hook, hook_query, options, ctx); });
    ctx.checkpoint();
    if (ctx.aborted) return {};
    validate_search_config(options, dim);
    check_hook_query_vector(hook_query, dim);
    options.payload_filter = with_index_admission(table, std::move(options.payload_filter));

    // 8-9.
    recall_copy = recall_query_of<T>(query, original_query, hook_query);
    recall_query = recall_copy;
    record_store_observations(table, ctx);

    // 10-11.
    custom = timed(ctx, records, "hook_custom_recall",
                   [&] { return run_hook_custom_recall(hook, hook_query, options, ctx); });
  } else {
    options.payload_filter = with_index_admission(table, std::move(options.payload_filter));
  }
  // Without records, a hook that does nothing and no expansion or DPP,
  // steps 12 to 23 return the first top_k candidates as both `hits` and
  // `semantic_hits` (the filter passes again whatever passed it, and no
  // graph hit arises): only their payloads are copied.
  const bool plain =
      !records && options.expand_depth == 0 && !(options.enable_advanced_pipeline && options.enable_dpp);
  FusedMap fused;
  // Whether every fused entry passed the payload filter already: true when
  // the filtered vector recall (and its filtered shadow query) alone filled
  // the map, all under the read lock held since, so the payloads tested are
  // the ones collection reads.
  FusedVerdict verdict = FusedVerdict::Untested;
  std::vector<SearchHit> candidates;
  std::vector<RecallHit> vector_hits;
  std::vector<RecallHit> text_hits;
  std::vector<std::pair<NodeId, float>> recalled;
  if (!custom) {
    text_recall(table, options, query_text, text_hits);
    VectorRecallOptions recall_options;
    recall_options.top_k = options.top_k;
    recall_options.recall_k = options.recall_k;
    recall_options.min_score = options.min_score;
    recall_options.payload_filter = options.payload_filter.get();
    recall_options.force_brute_force = options.force_brute_force;
    const bool sparse_runs = options.enable_advanced_pipeline && options.enable_sparse_residual;
    // The plain search on the exact route scans for a few more slots than
    // it returns instead of the whole recall size (plain_exact.hpp).
    const bool exact_route = options.force_brute_force || !table.quiver_index() || std::is_same_v<T, uint64_t>;
    if (plain && exact_route && text_hits.empty() && !sparse_runs && options.payload_filter == nullptr) {
      if (shared_hits != nullptr) {
        if (std::optional<std::vector<SharedHit>> hits = plain_exact_hits<T, SharedHit>(
                table, options, recall_query, vector_recall_size(recall_options))) {
          return plain_shared_results(ctx, std::move(*hits), *shared_hits);
        }
      } else if (std::optional<std::vector<SearchHit>> hits = plain_exact_hits(
                     table, options, recall_query, vector_recall_size(recall_options))) {
        return plain_results(ctx, std::move(*hits));
      }
    }
    timed(ctx, records, "vector_recall", [&] {
      if (!admitted_vector_recall(table, recall_options, recall_query, recalled)) {
        vector_recall(table, recall_options, std::optional<std::span<const T>>(recall_query), recalled);
      }
    });
    vector_hits.reserve(recalled.size());
    for (const auto& [id, score] : recalled) vector_hits.push_back({id, score});
    recalled = {};
    if (records) {
      ctx.record_observation("vector_route_quiver", table.quiver_index() && !options.force_brute_force ? 1 : 0);
      ctx.record_observation("vector_recall_candidates", vector_hits.size());
      ctx.record_observation("quiver_ef_search", options.recall_k * 8);  // wraps, as recorded
    }
    // The plain search below with nothing else to fuse: the map would hold
    // just the vector hits, which come ranked already, so the hits returned
    // are read straight from them (only those are tested and fetched).
    if (plain && text_hits.empty() && !sparse_runs && options.payload_filter == nullptr &&
        ranked_and_distinct(vector_hits)) {
      if (shared_hits != nullptr) {
        std::vector<SharedHit> hits;
        collect_ranked_candidates(table, options, vector_hits, hits, options.top_k);
        return plain_shared_results(ctx, std::move(hits), *shared_hits);
      }
      std::vector<SearchHit> hits;
      collect_ranked_candidates(table, options, vector_hits, hits, options.top_k);
      return plain_results(ctx, std::move(hits));
    }
    fuse_recall_rrf(fused, vector_hits, text_hits, options.text_boost);
    sparse_residual_recall(table, options, recall_query, fused);
    if (options.payload_filter != nullptr && text_hits.empty()) verdict = FusedVerdict::Passed;
  } else {
    for (const SearchHit& hit : *custom) fused[hit.id] += hit.score;
    custom.reset();
  }

  if (plain) {
    if (shared_hits != nullptr) {
      std::vector<SharedHit> hits;
      collect_recall_candidates(table, options, fused, hits, options.top_k, verdict);
      return plain_shared_results(ctx, std::move(hits), *shared_hits);
    }
    std::vector<SearchHit> hits;
    collect_recall_candidates(table, options, fused, hits, options.top_k, verdict);
    return plain_results(ctx, std::move(hits));
  }

  // 12.
  collect_recall_candidates(table, options, fused, candidates, UINT64_MAX, verdict);
  fused = FusedMap();
  if (records) {
    ctx.record_count("dense_recall", vector_hits.size());
    ctx.record_count("sparse_recall", text_hits.size());
    ctx.record_count("fused_recall", candidates.size());
  }

  // 13-14. An error a failed custom recall left behind must not read as
  // "no hits".
  timed(ctx, records, "hook_post_recall", [&] { run_hook_post_recall(hook, candidates, ctx); });
  if (candidates.empty()) {
    ctx.checkpoint();
    return {};
  }

  // 15. Each candidate was collected, under this same read lock, with a
  // copy of its stored payload; when the hook is the one that does nothing,
  // nobody changed them since, so they are the fresh copies already.
  std::vector<SearchHit> seeds;
  if (typeid(hook) == typeid(NoopHook)) {
    seeds = std::move(candidates);
  } else {
    seeds.reserve(candidates.size());
    for (SearchHit& c : candidates) {
      const PayloadRef payload = table.payloads().get(c.id);
      if (payload == nullptr) continue;
      seeds.push_back({c.id, c.score, *payload});
    }
  }
  candidates = {};

  // 16-17.
  timed(ctx, records, "hook_pre_graph_expand", [&] { run_hook_pre_graph_expand(hook, seeds, ctx); });
  SearchResults results;
  results.semantic_hits.assign(seeds.begin(), seeds.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(
                                                                   seeds.size(), options.top_k)));
  HashSet<NodeId, NodeIdHash> seed_ids;
  seed_ids.reserve(seeds.size());
  for (const SearchHit& s : seeds) seed_ids.insert(s.id);

  // 18.
  std::vector<SearchHit> expanded =
      timed(ctx, records, "graph_expand", [&] { return sa_ppr_expand(table, std::move(seeds), options); });

  // 19.
  const Clock::time_point rerank_start = records ? Clock::now() : Clock::time_point();
  if (std::optional<std::vector<SearchHit>> replaced = run_hook_rerank(hook, expanded, ctx)) {
    expanded = std::move(*replaced);
  }
  const Clock::time_point rerank_end = records ? Clock::now() : Clock::time_point();
  ctx.checkpoint();
  if (records) {
    ctx.record_timing("hook_rerank", rerank_end - rerank_start);
    ctx.record_count("rerank", expanded.size());
  }

  // 20.
  if (options.payload_filter) {
    std::erase_if(expanded, [&](const SearchHit& h) {
      return !node_passes_filter(table, options.payload_filter.get(), h.id);
    });
  }

  // 21.
  for (const SearchHit& h : expanded) {
    if (results.graph_hits.size() >= options.top_k) break;
    if (!seed_ids.contains(h.id)) results.graph_hits.push_back(h);
  }

  // 22.
  std::optional<std::vector<SearchHit>> diversified;
  if (options.enable_advanced_pipeline && options.enable_dpp && expanded.size() > options.top_k) {
    diversified = dpp_rerank_stage(table, options.top_k, options.dpp_quality_weight, expanded);
  }
  if (diversified) {
    results.hits = std::move(*diversified);
  } else {
    cut_to(expanded, options.top_k);
    results.hits = std::move(expanded);
  }

  // 23.
  timed(ctx, records, "hook_post_search", [&] { run_hook_post_search(hook, results.hits, ctx); });
  ctx.checkpoint();
  if (shared_hits != nullptr) {
    shared_hits->reserve(results.hits.size());
    for (SearchHit& h : results.hits) {
      shared_hits->push_back({h.id, h.score, std::make_shared<const Json>(std::move(h.payload))});
    }
    return {};
  }
  return results;
}

template SearchResults search_pipeline<float>(LockedStore<float>&, const std::shared_ptr<QuiverBuildClaims>&,
                                              uint64_t, const std::shared_ptr<SearchHook>&,
                                              std::optional<std::string_view>, std::span<const float>,
                                              const SearchConfig&, HookContext&, bool, std::vector<SharedHit>*);
template SearchResults search_pipeline<F16>(LockedStore<F16>&, const std::shared_ptr<QuiverBuildClaims>&, uint64_t,
                                            const std::shared_ptr<SearchHook>&, std::optional<std::string_view>,
                                            std::span<const F16>, const SearchConfig&, HookContext&, bool,
                                            std::vector<SharedHit>*);
template SearchResults search_pipeline<uint64_t>(LockedStore<uint64_t>&, const std::shared_ptr<QuiverBuildClaims>&,
                                                 uint64_t, const std::shared_ptr<SearchHook>&,
                                                 std::optional<std::string_view>, std::span<const uint64_t>,
                                                 const SearchConfig&, HookContext&, bool, std::vector<SharedHit>*);

}  // namespace zorvanedb
