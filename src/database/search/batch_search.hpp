// Batch search machinery: the process-wide batch-query pool and the job that
// runs the queries after a batch's first on it.
//
// Pool
// - batch_query_pool() builds the pool on its first call, once per process
//   (concurrent first callers wait and see the same outcome): a fixed arena
//   of min(processor count, 64) threads (1 when the count is unknown) whose
//   workers are named batch_query_thread_name(slot), cut by the OS to 15
//   bytes. A failed build is kept and never retried: that call and every
//   later one throw InvalidInput "创建批量查询线程池失败: {}" with the
//   failure's text. The pool lives until the process ends.
//
// Job
// - search_batch_on_pool(pool, queries, c, env, w) runs `queries` on at
//   most w threads of the pool at once (w 0: one per c queries): w runners,
//   each a task of the pool, take the next piece of queries no runner has
//   taken until none is left, and run its queries one after another
//   through search_batch_one_query. A piece is at most c queries (c at
//   least 1) and at most ceil(left / (2 x runners)) of the `left` queries
//   not taken yet (at least 1): pieces shrink to single queries as the
//   batch runs out. A thread that is slow or busy with other work holds up
//   the batch by its current piece at most, not by a fixed share of it.
//   The lists come back in query order.
// - Errors: the first failure in time is kept in one slot behind a blocking
//   mutex (a failure is never dropped because the slot was busy); the piece
//   that fails sets the stop flag, queries not yet taken are skipped and
//   running pieces stop before their next query, and the job rethrows it. A
//   failed batch returns no lists at all; a returned batch has a searched
//   list for every query.
// - The job runs in a task context of its own: cancellation of a task the
//   caller happens to run inside never skips queries.
// - search_batch_one_query(env, config, query) runs env.run (by default
//   pipeline_batch_run: the search pipeline over the environment's store,
//   build claims, memory limit and hook, with a fresh hook context) and
//   keeps only the final hits.
// - batch_worker_count(n, parallelism): the w of a batch of n >= 2 queries,
//   the first of which runs alone: parallelism, or the processor count when
//   it is 0, lowered to n - 1 and at least 1.
// - batch_chunk_size(n, parallelism): c for such a batch:
//   ceil((n - 1) / (w x kBatchChunksPerWorker)), so that each runner takes
//   several pieces and the ones that finish early take over the rest.
//
// Whole call
// - database_search_batch(db, queries, config, parallelism), in order: the
//   operation gate (DatabaseClosed), InvalidInput kBatchTopKZero when
//   config.top_k is 0, InvalidInput kBatchParallelismTooLarge above 64, the
//   empty result for no queries; then every query's length against the
//   store dimension (DimensionMismatch) and, for f32 and f16, its values
//   (InvalidVector kQueryNotFinite), all before any search (a batch of
//   several runners and 2^15 values or more is checked on the pool, which
//   takes the locality keys of its queries meanwhile; the error is that of
//   the first refused query in input order all the same); the first query
//   on the calling thread; the rest, when there are any, on
//   batch_query_pool() in pieces of batch_chunk_size at most on
//   batch_worker_count runners (its build failure is thrown then, so batches of 0
//   and 1 query never touch it). Several runners take the rest in the order
//   of batch_locality_order (near queries one after another, so each finds
//   in the caches much of what the one before it read); one runner takes
//   them in query order. Each query's list is the same either way. Each list
//   is the one search_batch_one_query gives with each hit holding a share
//   of its payload value instead of a copy (search_pipeline's
//   shared_hits): the same reads, counts, hits, scores, order and payloads,
//   with no payload copied for the batch. The guard is held to the end. Never takes
//   the refractory mutex; the hook is the one installed at the start.
// - With a sink and more than one runner, the calling thread hands it the
//   lists that are final while the batch still runs: after each query it
//   runs itself on the pool (the first one
//   and those of the runner it serves), it passes the sink every finished
//   query it has not passed yet (up to the place of the runners' next piece
//   in the order they take them), in rising order within each call, each
//   once at most. The
//   sink runs only on the calling thread, never while a query runs there,
//   and only until a query fails; a query it was not given is simply
//   returned. What the sink is given is exactly the list the call would
//   return for that query, and the sink owns it from then on: it may move
//   it out (the call returns whatever the sink left in its place), so that
//   the hits are neither copied nor freed by the call after the batch. The
//   searches, hook calls, counters and errors are those of the call
//   without a sink.
//
// Threading: the environment is shared read-only by every query of a batch;
// env.run must be safe to call from several threads at once (each query
// takes the store lock inside the pipeline). A thread waiting for the job
// runs its pending runners itself and only those (the wait is isolated),
// and a runner takes pieces until none is left, so
// a batch started on a pool thread (from a hook) finishes even when every
// other worker is busy or blocked, and no thread picks up an unrelated
// piece in the middle of a query of its own. Parallel work a query starts
// while it holds the store lock runs isolated too (see the exact scans).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cognitive/search_config.hpp"
#include "database/database.hpp"
#include "hook/search_hook.hpp"
#include "query/run/pipeline_pools.hpp"

namespace zorvanedb {

inline constexpr uint64_t kMaxBatchQueryThreads = 64;
// Pieces per runner of a whole batch call at the start: few enough that a
// runner keeps to one stretch of the locality order for dozens of queries
// (near queries then follow one another on the same core, whose own caches
// still hold what the one before read: at 1,000 queries on 8 runners,
// pieces of 32 took 3 to 5 % less processor time per query than pieces of
// 8), while the pieces shrink towards the end of the batch anyway (see the
// hand-out above), so a runner held up by a busy core leaves little for the
// others to wait on.
inline constexpr uint64_t kBatchChunksPerWorker = 4;
inline constexpr const char* kBatchPoolBuildFailed = "创建批量查询线程池失败: {}";
inline constexpr const char* kBatchTopKZero = "批量查询 top_k 必须大于 0";
inline constexpr const char* kBatchParallelismTooLarge = "批量查询 parallelism 不得超过 64";

template <typename T>
struct BatchQueryEnv;

// The search pipeline over env's store, claims, memory limit and hook, with
// no query text and a fresh hook context it drops (search_pipeline's
// context_kept off).
template <typename T>
SearchResults pipeline_batch_run(const BatchQueryEnv<T>& env, const SearchConfig& config, std::span<const T> query);

// Takes finished lists on the calling thread while a batch runs (see the
// contract above). take() must not throw: a sink keeps its own failures.
class BatchListSink {
 public:
  virtual ~BatchListSink() = default;
  // `ready`: indexes into `lists` (the whole batch) whose lists are final;
  // those lists are the sink's to keep or move out, the others untouched.
  virtual void take(std::span<const size_t> ready, std::span<std::vector<SharedHit>> lists) noexcept = 0;
};

// What every query of one batch shares.
template <typename T>
struct BatchQueryEnv {
  std::shared_ptr<LockedStore<T>> store;
  std::shared_ptr<QuiverBuildClaims> quiver_builds;
  uint64_t memory_limit_bytes = 0;
  std::shared_ptr<SearchHook> hook;
  SearchConfig config;
  // One pipeline run: the results of `query` under `config`, or a thrown
  // DatabaseError.
  std::function<SearchResults(const BatchQueryEnv& env, const SearchConfig& config, std::span<const T> query)> run =
      pipeline_batch_run<T>;
};

// "zorvanedb-query-" followed by `index` in decimal.
std::string batch_query_thread_name(uint64_t index);

// The pool, built on first use (see the contract above).
QueryThreadPool& batch_query_pool();

uint64_t batch_worker_count(uint64_t queries, uint64_t parallelism);
uint64_t batch_chunk_size(uint64_t queries, uint64_t parallelism);

template <typename T>
std::vector<SearchHit> search_batch_one_query(const BatchQueryEnv<T>& env, const SearchConfig& config,
                                              std::span<const T> query);

template <typename T>
std::vector<std::vector<SearchHit>> search_batch_on_pool(QueryThreadPool& pool,
                                                         std::span<const std::vector<T>> queries, uint64_t chunk,
                                                         const BatchQueryEnv<T>& env, uint64_t workers = 0);

template <typename T>
std::vector<std::vector<SharedHit>> database_search_batch(Database<T>& db, std::span<const std::vector<T>> queries,
                                                          const SearchConfig& config, uint64_t parallelism,
                                                          BatchListSink* sink = nullptr);

namespace testing {
// Makes the pool's build fail with `reason` when it has not run yet.
void fail_batch_query_pool_build(std::string reason);
}  // namespace testing

}  // namespace zorvanedb
