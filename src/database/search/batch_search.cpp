#include "database/search/batch_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "common/error.hpp"
#include "common/isolated_parallel.hpp"
#include "common/platform.hpp"
#include "database/search/batch_order.hpp"
#include "database/search/pipeline.hpp"
#include "database/search/pipeline_query.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace zorvanedb {
namespace {

// The pool or the text of its failed build.
struct BatchQueryPoolSlot {
  std::unique_ptr<QueryThreadPool> pool;
  std::string failure;
};

std::mutex& injected_failure_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& injected_failure() {
  static std::optional<std::string> reason;
  return reason;
}

BatchQueryPoolSlot* init_batch_query_pool() {
  auto* slot = new BatchQueryPoolSlot();  // kept for the life of the process
  const uint64_t threads = std::min<uint64_t>(std::max<uint64_t>(processor_count(), 1), kMaxBatchQueryThreads);
  {
    std::lock_guard lock(injected_failure_mutex());
    if (injected_failure()) {
      slot->failure = std::move(*injected_failure());
      injected_failure().reset();
      return slot;
    }
  }
  try {
    slot->pool = std::make_unique<QueryThreadPool>(threads, batch_query_thread_name);
  } catch (const std::exception& e) {
    slot->failure = e.what();
  }
  return slot;
}

}  // namespace

std::string batch_query_thread_name(uint64_t index) { return fmt::format("zorvanedb-query-{}", index); }

QueryThreadPool& batch_query_pool() {
  static BatchQueryPoolSlot* slot = init_batch_query_pool();
  if (!slot->pool) throw DatabaseError(err::InvalidInput{fmt::format(kBatchPoolBuildFailed, slot->failure)});
  return *slot->pool;
}

uint64_t batch_worker_count(uint64_t queries, uint64_t parallelism) {
  const uint64_t rest = queries > 1 ? queries - 1 : 1;
  const uint64_t t = parallelism != 0 ? parallelism : std::max<uint64_t>(processor_count(), 1);
  return std::max<uint64_t>(std::min(t, rest), 1);
}

uint64_t batch_chunk_size(uint64_t queries, uint64_t parallelism) {
  const uint64_t rest = queries > 1 ? queries - 1 : 1;
  // At most 64 runners: the product cannot overflow.
  const uint64_t chunks = batch_worker_count(queries, parallelism) * kBatchChunksPerWorker;
  return std::max<uint64_t>((rest + chunks - 1) / chunks, 1);
}

namespace {

// pipeline_batch_run, its final hits appended to `shared` when given (see
// search_pipeline's shared_hits).
template <typename T>
SearchResults batch_pipeline(const BatchQueryEnv<T>& env, const SearchConfig& config, std::span<const T> query,
                             std::vector<SharedHit>* shared) {
  HookContext ctx;
  return search_pipeline<T>(*env.store, env.quiver_builds, env.memory_limit_bytes, env.hook, std::nullopt, query,
                            config, ctx, false, shared);
}

}  // namespace

template <typename T>
SearchResults pipeline_batch_run(const BatchQueryEnv<T>& env, const SearchConfig& config, std::span<const T> query) {
  return batch_pipeline(env, config, query, nullptr);
}

template <typename T>
std::vector<SearchHit> search_batch_one_query(const BatchQueryEnv<T>& env, const SearchConfig& config,
                                              std::span<const T> query) {
  return env.run(env, config, query).hits;
}

namespace {

// The largest rest of a batch that is run in locality order (its places
// are 32-bit); a larger one runs in query order.
constexpr size_t kMaxOrderedBatch = size_t{1} << 32;

// Below this many query values in all, the calling thread checks a batch
// sooner than the pool can be started on it.
constexpr size_t kParallelCheckValues = size_t{1} << 15;

template <typename T>
size_t batch_values(std::span<const std::vector<T>> queries) {
  size_t values = 0;
  for (const std::vector<T>& q : queries) values += q.size();
  return values;
}

// The checks of a large batch on the pool, with each query's locality key
// (`keys`, one per query) taken while its values are at hand: the values
// were just written by the threads that read them, and one thread going
// over them all would wait on every line. The first query in input order
// that fails is checked again on the calling thread, which throws its
// error: the outcome of checking them one after another. Isolated, as a
// batch's wait is: the calling thread picks up no unrelated work meanwhile.
template <typename T>
void check_on_pool(QueryThreadPool& pool, std::span<const std::vector<T>> queries, uint64_t dim,
                   std::vector<uint64_t>& keys) {
  const size_t n = queries.size();
  keys.assign(n, 0);
  std::atomic<size_t> first_failed{n};
  pool.run([&] {
    using Range = oneapi::tbb::blocked_range<size_t>;
    isolated_parallel_for(Range(0, n, 16), [&](const Range& r) {
      for (size_t q = r.begin(); q != r.end(); ++q) {
        const std::span<const T> query(queries[q]);
        try {
          check_search_query<T>(query, dim);
        } catch (const DatabaseError&) {
          size_t seen = first_failed.load(std::memory_order_relaxed);
          while (q < seen && !first_failed.compare_exchange_weak(seen, q, std::memory_order_relaxed)) {
          }
          continue;
        }
        keys[q] = batch_locality_key(query);
      }
    });
  });
  const size_t failed = first_failed.load(std::memory_order_relaxed);
  if (failed != n) check_search_query<T>(std::span<const T>(queries[failed]), dim);
}

// The calling thread's hand-over of finished lists to a sink, by place in
// the order the batch runs its queries: which places are final (set by the
// thread that ran them) and which the sink has had (touched by the calling
// thread only). `at` gives each place's query (empty: place p is query p).
struct BatchHandOver {
  BatchListSink* sink = nullptr;
  std::thread::id caller;
  std::span<std::vector<SharedHit>> lists;
  std::vector<size_t> at;
  std::unique_ptr<std::atomic<uint8_t>[]> done;
  std::vector<uint8_t> given;
  std::vector<size_t> ready;
  size_t lowest = 0;  // every place below it has been given

  BatchHandOver(BatchListSink* s, std::span<std::vector<SharedHit>> all, std::vector<size_t> query_at)
      : sink(s),
        caller(std::this_thread::get_id()),
        lists(all),
        at(std::move(query_at)),
        done(new std::atomic<uint8_t>[all.size()]),
        given(all.size(), 0) {
    for (size_t i = 0; i < all.size(); ++i) done[i].store(0, std::memory_order_relaxed);
  }
  void finished(size_t place) { done[place].store(1, std::memory_order_release); }
  // On the calling thread: gives the sink the query of every finished place
  // below `end` it has not had yet, in rising query order.
  void give(size_t end) {
    if (std::this_thread::get_id() != caller) return;
    ready.clear();
    while (lowest < end && given[lowest]) ++lowest;
    for (size_t p = lowest; p < end; ++p) {
      if (given[p] || done[p].load(std::memory_order_acquire) == 0) continue;
      given[p] = 1;
      ready.push_back(at.empty() ? p : at[p]);
    }
    if (!at.empty()) std::sort(ready.begin(), ready.end());
    if (!ready.empty()) sink->take(std::span<const size_t>(ready), lists);
  }
};

// Runs `queries` into out[base + i] (see search_batch_on_pool), each
// through search(query), telling `hand` (when there is one) of each
// finished place base + p (only lists of shared hits, the whole call's,
// are handed over). The pieces are taken in the order of `order` (empty:
// query order): place p runs query order[p].
template <typename T, class Hit, class Search>
void run_batch_pieces(QueryThreadPool& pool, std::span<const std::vector<T>> queries, uint64_t chunk,
                      const Search& search, uint64_t workers, std::span<std::vector<Hit>> out, size_t base,
                      BatchHandOver* hand, std::span<const uint32_t> order = {}) {
  const size_t c = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(chunk, 1), queries.size() + 1));
  const size_t chunks = (queries.size() + c - 1) / c;
  const size_t runners = workers == 0 ? chunks : static_cast<size_t>(std::min<uint64_t>(workers, queries.size()));
  std::mutex error_mutex;
  std::exception_ptr first_error;
  std::atomic<bool> stop{false};
  // The first query no runner has taken; on a line of its own, away from
  // the flag every query reads.
  struct alignas(64) NextQuery {
    std::atomic<size_t> value{0};
  } next;
  const size_t n = queries.size();
  // Takes the next piece [from, to): c queries at most, and no more than
  // 1 / (2 x runners) of those left, so the pieces shrink to single queries
  // as the batch runs out and the runners finish close together.
  const auto take = [&](size_t& from, size_t& to) {
    size_t start = next.value.load(std::memory_order_relaxed);
    for (;;) {
      if (start >= n) return false;
      const size_t share = (n - start + 2 * runners - 1) / (2 * runners);
      const size_t size = std::min(c, std::max<size_t>(share, 1));
      if (next.value.compare_exchange_weak(start, start + size, std::memory_order_relaxed)) {
        from = start;
        to = start + size;
        return true;
      }
    }
  };
  const auto run_runner = [&] {
    size_t from = 0, to = 0;
    while (!stop.load(std::memory_order_acquire) && take(from, to)) {
      for (size_t p = from; p < to; ++p) {
        if (stop.load(std::memory_order_acquire)) return;
        const size_t q = order.empty() ? p : order[p];
        try {
          out[base + q] = search(std::span<const T>(queries[q]));
        } catch (...) {
          // Blocking: a failure that found the slot busy must still be able
          // to become the reported one if it was first.
          std::lock_guard lock(error_mutex);
          if (!first_error) first_error = std::current_exception();
          stop.store(true, std::memory_order_release);
          return;
        }
        if constexpr (std::is_same_v<Hit, SharedHit>) {
          if (hand) {
            hand->finished(base + p);
            // No query is handed over once one has failed.
            if (!stop.load(std::memory_order_acquire)) {
              hand->give(base + std::min(n, next.value.load(std::memory_order_relaxed)));
            }
          }
        }
      }
    }
  };
  if (chunks != 0) {
    pool.run([&] {
      oneapi::tbb::this_task_arena::isolate([&] {
        oneapi::tbb::task_group_context own(oneapi::tbb::task_group_context::isolated);
        oneapi::tbb::parallel_for(
            oneapi::tbb::blocked_range<size_t>(0, runners, 1),
            [&](const oneapi::tbb::blocked_range<size_t>& r) {
              for (size_t i = r.begin(); i != r.end(); ++i) run_runner();
            },
            oneapi::tbb::simple_partitioner(), own);
      });
    });
  }
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace

template <typename T>
std::vector<std::vector<SearchHit>> search_batch_on_pool(QueryThreadPool& pool,
                                                         std::span<const std::vector<T>> queries, uint64_t chunk,
                                                         const BatchQueryEnv<T>& env, uint64_t workers) {
  std::vector<std::vector<SearchHit>> lists(queries.size());
  const auto search = [&](std::span<const T> query) { return search_batch_one_query(env, env.config, query); };
  run_batch_pieces(pool, queries, chunk, search, workers, std::span<std::vector<SearchHit>>(lists), 0,
                   nullptr);
  return lists;
}

template <typename T>
std::vector<std::vector<SharedHit>> database_search_batch(Database<T>& db, std::span<const std::vector<T>> queries,
                                                          const SearchConfig& config, uint64_t parallelism,
                                                          BatchListSink* sink) {
  // The hook of this batch, whatever is installed meanwhile.
  std::shared_ptr<SearchHook> hook = db.search_hook();
  OperationGuard guard = db.gate()->begin();
  if (config.top_k == 0) throw DatabaseError::invalid_input(kBatchTopKZero);
  if (parallelism > kMaxBatchQueryThreads) throw DatabaseError::invalid_input(kBatchParallelismTooLarge);
  if (queries.empty()) return {};
  uint64_t dim = 0;
  {
    ReadGuard lock = read_lock_recover(db.store()->lock);
    dim = db.store()->table->dim();
  }
  const uint64_t workers = batch_worker_count(queries.size(), parallelism);
  // The locality keys of the queries, when the pool took them with the
  // checks.
  std::vector<uint64_t> keys;
  if (workers > 1 && queries.size() - 1 <= kMaxOrderedBatch && batch_values(queries) >= kParallelCheckValues) {
    QueryThreadPool* pool = nullptr;
    try {
      pool = &batch_query_pool();
    } catch (const DatabaseError&) {
      // Checked here one after another; the failure is thrown where the
      // batch needs the pool.
    }
    if (pool != nullptr) check_on_pool(*pool, queries, dim, keys);
  }
  if (keys.empty()) {
    for (const std::vector<T>& q : queries) check_search_query<T>(std::span<const T>(q), dim);
  }

  BatchQueryEnv<T> env;
  env.store = db.store();
  env.quiver_builds = db.quiver_builds();
  env.memory_limit_bytes = db.memory_limit_bytes();
  env.hook = std::move(hook);
  env.config = config;
  // Each query as search_batch_one_query runs it, its hits holding a share
  // of each payload value instead of a copy.
  const auto search = [&env](std::span<const T> query) {
    std::vector<SharedHit> hits;
    (void)batch_pipeline(env, env.config, query, &hits);
    return hits;
  };
  std::vector<std::vector<SharedHit>> lists(queries.size());
  lists[0] = search(std::span<const T>(queries[0]));
  if (queries.size() == 1) return lists;
  const uint64_t chunk = batch_chunk_size(queries.size(), parallelism);
  QueryThreadPool& pool = batch_query_pool();
  const std::span<const std::vector<T>> rest = queries.subspan(1);
  // Several runners take the rest near queries after one another (see
  // batch_order.hpp); one runs them in query order, exactly as one search
  // after another would.
  std::vector<uint32_t> order;
  if (!keys.empty()) {
    order = batch_locality_order_of_keys(std::span<const uint64_t>(keys).subspan(1), batch_locality_key_bits(rest));
  } else if (workers > 1 && rest.size() <= kMaxOrderedBatch) {
    order = batch_locality_order(rest);
  }
  std::optional<BatchHandOver> hand;
  // With one runner the calling thread runs every query itself: handing
  // lists over one at a time would only add to its own work.
  if (sink && workers > 1) {
    std::vector<size_t> query_at;
    if (!order.empty()) {
      query_at.reserve(queries.size());
      query_at.push_back(0);
      for (const uint32_t q : order) query_at.push_back(1 + size_t{q});
    }
    hand.emplace(sink, std::span<std::vector<SharedHit>>(lists), std::move(query_at));
    // The first query is handed over with the first ones the calling thread
    // finds done on the pool, not before the runners start.
    hand->finished(0);
  }
  run_batch_pieces(pool, rest, chunk, search, workers, std::span<std::vector<SharedHit>>(lists), 1,
                   hand ? &*hand : nullptr, std::span<const uint32_t>(order));
  return lists;
}

#define ZV_INSTANTIATE_BATCH(T)                                                                                    \
  template std::vector<SearchHit> search_batch_one_query<T>(const BatchQueryEnv<T>&, const SearchConfig&,          \
                                                            std::span<const T>);                                   \
  template std::vector<std::vector<SearchHit>> search_batch_on_pool<T>(                                            \
      QueryThreadPool&, std::span<const std::vector<T>>, uint64_t, const BatchQueryEnv<T>&, uint64_t);          \
  template SearchResults pipeline_batch_run<T>(const BatchQueryEnv<T>&, const SearchConfig&, std::span<const T>); \
  template std::vector<std::vector<SharedHit>> database_search_batch<T>(                                           \
      Database<T>&, std::span<const std::vector<T>>, const SearchConfig&, uint64_t, BatchListSink*);
ZV_INSTANTIATE_BATCH(float)
ZV_INSTANTIATE_BATCH(F16)
ZV_INSTANTIATE_BATCH(uint64_t)
#undef ZV_INSTANTIATE_BATCH

namespace testing {
void fail_batch_query_pool_build(std::string reason) {
  std::lock_guard lock(injected_failure_mutex());
  injected_failure() = std::move(reason);
}
}  // namespace testing

}  // namespace zorvanedb
