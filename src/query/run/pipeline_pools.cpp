/*
 * Creates thread pools on demand and shares them through one cache keyed by the requested count. A
 * request takes the cache lock, returns an existing pool if there is one, and otherwise builds and
 * stores a new one before releasing the lock. Each pool pairs an arena with an observer that names
 * workers as they enter. Callers pick the count beforehand with a separate rule that touches
 * neither the cache nor the lock.
 */
#include "query/run/pipeline_pools.hpp"

#include "common/error.hpp"
#include "common/hash_map.hpp"
#include "common/platform.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zorvanedb {

// Names each runtime worker when it enters the arena. Threads that run a body
// (callers) keep their own names.
class QueryThreadPool::Namer : public oneapi::tbb::task_scheduler_observer {
 public:
  Namer(oneapi::tbb::task_arena& arena, ThreadNamer name_of)
      : oneapi::tbb::task_scheduler_observer(arena), name_of_(std::move(name_of)) {
    // Observation starts in the body, once name_of_ is constructed, because a worker may trigger
    // the callback immediately.
    observe(true);
  }
  // Observation must end here, while name_of_ still exists, since a callback may be using it.
  ~Namer() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    // The index is negative when the thread has no slot in an arena; such a thread is named as
    // slot 0.
    const int slot = oneapi::tbb::this_task_arena::current_thread_index();
    try {
      set_current_thread_name(name_of_(slot < 0 ? 0 : static_cast<uint64_t>(slot)));
    } catch (...) {
      // A name is a debugging aid; failing to set one changes nothing.
    }
  }

 private:
  ThreadNamer name_of_;
};

// The lambda captures the count by value because the observer keeps calling it long after this
// constructor has returned.
QueryThreadPool::QueryThreadPool(uint64_t requested)
    : QueryThreadPool(requested, [requested](uint64_t slot) { return query_pool_thread_name(requested, slot); }) {}

QueryThreadPool::QueryThreadPool(uint64_t requested, ThreadNamer name_of)
    : requested_(requested),
      thread_count_(static_cast<size_t>(std::max<uint64_t>(requested, 1))),
      arena_(static_cast<int>(thread_count_)) {
  // Initialising eagerly makes a runtime failure surface here, where query_thread_pool can convert
  // it, and not at the first parallel loop.
  arena_.initialize();
  namer_ = std::make_unique<Namer>(arena_, std::move(name_of));
}

// Defined here because Namer is complete only in this file. Members are destroyed in reverse
// order, so the observer goes before the arena it watches.
QueryThreadPool::~QueryThreadPool() = default;

std::string query_pool_thread_name(uint64_t requested, uint64_t slot) {
  return fmt::format("zorvanedb-query-{}-{}", requested, slot);
}

struct QueryThreadPoolCache {
  std::mutex mutex;
  HashMap<uint64_t, std::shared_ptr<QueryThreadPool>> pools;
  std::optional<std::string> injected_failure;
};

QueryThreadPoolCache* init_query_pool_cache() { return new QueryThreadPoolCache(); }

namespace {

using PoolCache = QueryThreadPoolCache;

PoolCache& pool_cache() {
  static PoolCache* cache = init_query_pool_cache();  // lives to the end of the process
  return *cache;
}

DatabaseError pool_creation_error(const std::string& why) {
  return err::QueryExecution{
      fmt::format("创建查询并行线程池失败：{} (Failed to create query parallel thread pool: {})", why, why)};
}

}  // namespace

std::shared_ptr<QueryThreadPool> query_thread_pool(uint64_t threads) {
  PoolCache& cache = pool_cache();
  // Lookup, creation and insertion share one lock, so two threads asking for the same new count
  // cannot build two pools.
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.pools.find(threads); it != cache.pools.end()) return it->second;
  // The limit is 64 * 1024 = 65536, checked before the constructor narrows the count to int; 65537
  // is refused.
  if (threads > kMaxQueryPoolThreads * 1024) {
    // The runtime takes an int; nothing sensible asks for this many.
    throw pool_creation_error(fmt::format("thread count {} is out of range", threads));
  }
  // A cached count returns earlier, so an injected failure stays pending until a new count is
  // requested, and is then used up once.
  if (cache.injected_failure) {
    std::string why = std::move(*cache.injected_failure);
    cache.injected_failure.reset();
    throw pool_creation_error(why);
  }
  std::shared_ptr<QueryThreadPool> pool;
  try {
    pool = std::make_shared<QueryThreadPool>(threads);
  } catch (const std::exception& e) {
    throw pool_creation_error(e.what());
  }
  cache.pools.emplace(threads, pool);
  return pool;
}

uint64_t query_thread_count(uint64_t work, uint64_t parallel_threshold, uint64_t thread_setting) {
  if (work < parallel_threshold) return 1;
  const uint64_t processors = std::max<uint64_t>(processor_count(), 1);
  // A setting can lower the count but not raise it above the processors: 8 on a 4-processor
  // machine gives 4, while 0 on 128 processors gives 128, cut to 64 below.
  const uint64_t threads = thread_setting == 0 ? processors : std::min(thread_setting, processors);
  if (threads <= 1) return 1;
  return std::min(threads, kMaxQueryPoolThreads);
}

namespace testing {
void fail_next_query_pool_creation(std::string reason) {
  PoolCache& cache = pool_cache();
  std::lock_guard lock(cache.mutex);
  // A second call before the failure is used replaces the earlier reason.
  cache.injected_failure = std::move(reason);
}
}  // namespace testing

}  // namespace zorvanedb
