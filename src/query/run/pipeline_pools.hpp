// Query thread pools: the process-wide pools on which query stages, graph
// expansion and the subset graph algorithms split their work.
//
// Contract
// - query_thread_pool(threads) returns the pool kept for that requested
//   count, creating it on the first request; the count is the key exactly as
//   passed (0 and 1 are different keys, each a one-thread pool). Pools are
//   never removed or resized and live until the process ends; every handle
//   keeps its pool alive as well. A creation failure is QueryExecution
//   "创建查询并行线程池失败：{} (Failed to create query parallel thread pool: {})"
//   and stores nothing, so a later request tries again.
// - A pool is a fixed-size arena of the data-parallel task runtime (oneTBB)
//   with max(threads, 1) slots: the thread that runs a body takes one slot and
//   runtime workers fill the others (at most as many as the runtime's global
//   limit allows, by default the processor count). Workers entering the arena
//   are named "zorvanedb-query-{requested}-{slot}"; the OS keeps the first 15
//   bytes ("zorvanedb-query"); a naming failure is ignored.
// - run(body) runs `body` inside the pool and returns its result; the caller
//   blocks until it returns. A caller already running inside this pool runs
//   the body directly. Exceptions thrown by the body (DatabaseError included)
//   reach the caller unchanged.
// - parallel_for(n, grain, fn) calls fn(begin, end) over disjoint ranges that
//   cover [0, n), split adaptively among the pool's threads (work stealing,
//   pieces of at least `grain` items), and waits for all of them. It may be
//   called inside or outside run(). fn must be safe to run concurrently; the
//   first exception thrown by a piece cancels the rest and is rethrown. The
//   loop has a task context of its own: a cancelled task the caller runs
//   inside never skips pieces of it (for_each_chunk likewise).
// - for_each_chunk(count, fn) calls fn(i) for every i in [0, count), each
//   index run whole by one thread, and waits.
// - enqueue(fn) hands fn (copied or moved) to the pool and returns at once:
//   a worker runs it some time later, never the caller, and nothing waits
//   for it; fn must own or share whatever it reads then, and must not throw.
//   For help a caller takes when a worker is free but never waits for (a
//   caller that cannot give up a lock other work needs must not block
//   entering a full pool).
// - query_thread_count(work, threshold, setting) is the callers' rule for
//   choosing a thread count: 1 (serial, take no pool) when work < threshold;
//   otherwise processors (setting 0) or min(setting, processors), and when
//   that is above 1, min(it, 64) to pass to query_thread_pool.
//
// Threading: every function may be called from any thread. The cache is
// guarded by one process-wide mutex, held while a new pool is created; pool
// handles are shared and thread-safe.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zorvanedb {

inline constexpr uint64_t kMaxQueryPoolThreads = 64;

class QueryThreadPool {
 public:
  // The name of the worker in arena slot `slot`.
  using ThreadNamer = std::function<std::string(uint64_t slot)>;

  // Builds the arena and its worker-naming observer; throws std::exception
  // (the runtime's own failure) when the runtime cannot create it. Workers
  // are named by query_pool_thread_name(requested, slot), or by `name_of`.
  explicit QueryThreadPool(uint64_t requested);
  QueryThreadPool(uint64_t requested, ThreadNamer name_of);
  ~QueryThreadPool();
  QueryThreadPool(const QueryThreadPool&) = delete;
  QueryThreadPool& operator=(const QueryThreadPool&) = delete;

  // The count the pool was requested for, and its thread count (at least 1).
  uint64_t requested() const { return requested_; }
  size_t thread_count() const { return thread_count_; }

  template <class F>
  decltype(auto) run(F&& body) {
    return arena_.execute(std::forward<F>(body));
  }

  template <class F>
  void parallel_for(size_t n, size_t grain, F&& fn) {
    if (n == 0) return;
    arena_.execute([&] {
      oneapi::tbb::task_group_context own(oneapi::tbb::task_group_context::isolated);
      oneapi::tbb::parallel_for(
          oneapi::tbb::blocked_range<size_t>(0, n, grain == 0 ? 1 : grain),
          [&](const oneapi::tbb::blocked_range<size_t>& r) { fn(r.begin(), r.end()); },
          oneapi::tbb::auto_partitioner(), own);
    });
  }

  template <class F>
  void enqueue(F&& fn) {
    arena_.enqueue(std::forward<F>(fn));
  }

  template <class F>
  void for_each_chunk(size_t count, F&& fn) {
    if (count == 0) return;
    arena_.execute([&] {
      oneapi::tbb::task_group_context own(oneapi::tbb::task_group_context::isolated);
      oneapi::tbb::parallel_for(
          oneapi::tbb::blocked_range<size_t>(0, count, 1),
          [&](const oneapi::tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i != r.end(); ++i) fn(i);
          },
          oneapi::tbb::simple_partitioner(), own);
    });
  }

 private:
  class Namer;
  uint64_t requested_;
  size_t thread_count_;
  oneapi::tbb::task_arena arena_;
  std::unique_ptr<Namer> namer_;
};

// The process-wide map from requested count to pool behind its mutex; made
// empty, once, on the first query_thread_pool call.
struct QueryThreadPoolCache;
QueryThreadPoolCache* init_query_pool_cache();

// The shared pool for `threads` (see the contract above).
std::shared_ptr<QueryThreadPool> query_thread_pool(uint64_t threads);

// The thread-count rule; 1 means run serially.
uint64_t query_thread_count(uint64_t work, uint64_t parallel_threshold, uint64_t thread_setting);

// The name given to worker `slot` of a pool requested for `requested`.
std::string query_pool_thread_name(uint64_t requested, uint64_t slot);

namespace testing {
// Makes the next pool creation fail with `reason` as the runtime's text.
void fail_next_query_pool_creation(std::string reason);
}  // namespace testing

}  // namespace zorvanedb
