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
// - search_batch_on_pool(pool, queries, c, env) cuts `queries` into chunks
//   of c (at least 1; the last may be shorter), spreads the chunks over the
//   pool's threads and runs the queries of a chunk one after another through
//   search_batch_one_query. The lists come back in query order.
// - Errors: the first failure in time is kept in one slot behind a blocking
//   mutex; once it is set, chunks not yet started are skipped and running
//   ones stop after their current query, and the job rethrows it. A failed
//   batch returns no lists at all.
// - search_batch_one_query(env, config, query) runs env.run (the search
//   pipeline over the environment's store, build claims, memory limit and
//   hook, with a fresh hook context) and keeps only the final hits.
// - batch_chunk_size(n, parallelism): c for a batch of n >= 2 queries, the
//   first of which runs alone: t = parallelism, or the processor count when
//   it is 0, lowered to n - 1 and at least 1; c = ceil((n - 1) / t).
//
// Threading: the environment is shared read-only by every query of a batch;
// env.run must be safe to call from several threads at once (each query
// takes the store lock inside the pipeline). Parallel work a query starts
// while it holds the store lock runs isolated (see the exact scans), so a
// pool thread waiting there never starts another chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cognitive/search_config.hpp"
#include "database/database.hpp"
#include "query/pipeline_pools.hpp"

namespace zorvanedb {

inline constexpr uint64_t kMaxBatchQueryThreads = 64;
inline constexpr const char* kBatchPoolBuildFailed = "创建批量查询线程池失败: {}";

// What every query of one batch shares.
template <typename T>
struct BatchQueryEnv {
  std::shared_ptr<LockedStore<T>> store;
  std::shared_ptr<QuiverBuildClaims> quiver_builds;
  uint64_t memory_limit_bytes = 0;
  SearchConfig config;
  // One pipeline run: the results of `query` under `config`, or a thrown
  // DatabaseError.
  std::function<SearchResults(const BatchQueryEnv& env, const SearchConfig& config, std::span<const T> query)> run;
};

// "zorvanedb-query-" followed by `index` in decimal.
std::string batch_query_thread_name(uint64_t index);

// The pool, built on first use (see the contract above).
QueryThreadPool& batch_query_pool();

uint64_t batch_chunk_size(uint64_t queries, uint64_t parallelism);

template <typename T>
std::vector<SearchHit> search_batch_one_query(const BatchQueryEnv<T>& env, const SearchConfig& config,
                                              std::span<const T> query);

template <typename T>
std::vector<std::vector<SearchHit>> search_batch_on_pool(QueryThreadPool& pool,
                                                         std::span<const std::vector<T>> queries, uint64_t chunk,
                                                         const BatchQueryEnv<T>& env);

namespace testing {
// Makes the pool's build fail with `reason` when it has not run yet.
void fail_batch_query_pool_build(std::string reason);
}  // namespace testing

}  // namespace zorvanedb
