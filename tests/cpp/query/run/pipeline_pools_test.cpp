/*
 * Checks the shared thread pools for queries and the rule that picks how many threads a piece of
 * work gets. Pools are looked up by the requested count, so tests asking for the same count can be
 * handed the same pool. The tests then run single bodies, index ranges and chunks on them and
 * check results, errors and thread names. The last two tests form a pair: one starts the other in
 * a child process bound to a single processor and reads the line it prints.
 */
#include "query/run/pipeline_pools.hpp"

#include "common/error.hpp"
#include "common/platform.hpp"
#include "run_test_util.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorvanedb {
namespace {

TEST(QueryThreadPool, SameCountSharesOnePoolOtherCountsGetTheirOwn) {
  auto a = query_thread_pool(8);
  auto b = query_thread_pool(8);
  auto c = query_thread_pool(4);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(a->thread_count(), 8u);
  EXPECT_EQ(c->thread_count(), 4u);
  EXPECT_EQ(a->requested(), 8u);

  // 0 and 1 are different keys, each a one-thread pool.
  auto zero = query_thread_pool(0);
  auto one = query_thread_pool(1);
  // The key is the requested count and not the resulting size, so two separate pools exist
  // although both have one thread.
  EXPECT_NE(zero.get(), one.get());
  EXPECT_EQ(zero->thread_count(), 1u);
  EXPECT_EQ(one->thread_count(), 1u);
  EXPECT_EQ(zero->requested(), 0u);
}

TEST(QueryThreadPool, FailedCreationStoresNothingAndTheNextRequestRetries) {
  // Arms a single failure. No other test here asks for 5 threads, so the request below has to
  // create a pool and meets the failure, where a stored pool would be returned without any
  // creation.
  testing::fail_next_query_pool_creation("no threads left");
  try {
    (void)query_thread_pool(5);
    FAIL() << "expected a failure";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::QueryExecution);
    EXPECT_EQ(e.message(),
              "查询执行错误 (Query execution error): 创建查询并行线程池失败：no threads left "
              "(Failed to create query parallel thread pool: no threads left)");
  }
  auto pool = query_thread_pool(5);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->thread_count(), 5u);
  // The pool made by the retry is stored like any other, so a further request gets the same
  // object.
  EXPECT_EQ(query_thread_pool(5).get(), pool.get());
}

TEST(QueryThreadPool, RunReturnsTheBodyResultAndNestedRunsDirectly) {
  auto pool = query_thread_pool(2);
  const int value = pool->run([&] {
    // Already inside the pool: runs on this very thread.
    const std::thread::id outer = std::this_thread::get_id();
    // The inner body returns 42 only if it stays on the outer body's thread. Handing it to another
    // thread would give -1.
    return pool->run([&] { return std::this_thread::get_id() == outer ? 42 : -1; });
  });
  EXPECT_EQ(value, 42);
}

TEST(QueryThreadPool, ParallelForCoversTheRangeOnceAndPropagatesErrors) {
  auto pool = query_thread_pool(3);
  // The sizes cover an empty range, a single item, a range shorter than the grain of 16 and one
  // that splits into many chunks.
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{10000}}) {
    std::vector<std::atomic<int>> hits(n);
    pool->parallel_for(n, 16, [&](size_t b, size_t e) {
      // Each index is counted separately, so a gap shows as 0 and an overlap as 2. The counters
      // are atomic because chunks may run at the same time.
      for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
  }
  EXPECT_THROW(pool->parallel_for(1000, 1,
                                  [&](size_t b, size_t) {
                                    // This needs a chunk that begins exactly at 500, which the
                                    // grain of 1 provides. The exception must reach the caller
                                    // with its type intact.
                                    if (b == 500) throw DatabaseError(err::QueryExecution{"boom"});
                                  }),
               DatabaseError);
}

TEST(QueryThreadPool, ChunksRunWholeAndWorkersCarryThePoolName) {
  EXPECT_EQ(query_pool_thread_name(8, 3), "zorvanedb-query-8-3");
  EXPECT_EQ(query_pool_thread_name(16, 15), "zorvanedb-query-16-15");
  // The runtime starts no worker for a process confined to one processor.
  if (processor_count() < 2) GTEST_SKIP() << "one processor: no worker threads";
  auto pool = query_thread_pool(2);
  std::mutex m;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  std::atomic<int> waiting{0};
  pool->for_each_chunk(2, [&](size_t) {
    // Hold both chunks until both have started, so the worker takes one.
    waiting.fetch_add(1);
    // The deadline keeps the test from hanging if the second chunk never starts. In that case both
    // chunks may run on one thread, and the size check below fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waiting.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    std::lock_guard lock(m);
    threads.insert(std::this_thread::get_id());
    names.insert(buf);
  });
  ASSERT_EQ(threads.size(), 2u);
  // The calling thread takes one of the two chunks itself, so a pool of two needs just one worker
  // here.
  EXPECT_TRUE(threads.count(std::this_thread::get_id()));
  // Linux limits a thread name to 15 characters plus the terminator. "zorvanedb-query" is exactly
  // 15, so the numbers after it are lost.
  EXPECT_TRUE(names.count("zorvanedb-query")) << "the worker's name, cut to 15 bytes";
}

TEST(QueryThreadPool, ThreadCountRule) {
  const uint64_t p = processor_count();
  struct Case {
    uint64_t work, threshold, setting, expected;
  };
  // Expected values follow from the processor count p, with 64 as the upper limit. With p = 8,
  // settings 0, 2 and 100 give 8, 2 and 8 threads, and with p = 128 settings 0 and 100 both give
  // 64. On one processor every row gives 1.
  const Case cases[] = {
      {4095, 4096, 0, 1},                       // below the threshold: serial
      {4096, 4096, 1, 1},                       // one thread: serial
      {4096, 4096, 0, p <= 1 ? 1 : std::min<uint64_t>(p, 64)},
      {4096, 4096, 2, p <= 1 ? 1 : std::min<uint64_t>(2, p)},
      {4096, 4096, 100, p <= 1 ? 1 : std::min<uint64_t>(p, 64)},  // capped by processors
      {0, 0, 0, p <= 1 ? 1 : std::min<uint64_t>(p, 64)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query_thread_count(c.work, c.threshold, c.setting), c.expected)
        << c.work << " " << c.threshold << " " << c.setting;
  }
}

// A process confined to one processor (taskset) counts one processor, so a
// parallel stage runs serially there instead of on a pool whose workers the
// runtime cannot start.
TEST(QueryThreadPool, PrintRuleUnderTheMask) {
  if (std::getenv("ZORVANEDB_PRINT_THREAD_RULE") == nullptr) GTEST_SKIP() << "run by the child-process test";
  std::printf("DIGEST %zu %llu\n", processor_count(),
              static_cast<unsigned long long>(query_thread_count(4096, 4096, 0)));
}

TEST(QueryThreadPool, OneProcessorMaskRunsSerially) {
  if (std::system("taskset -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset";
  cpu_set_t set;
  CPU_ZERO(&set);
  // Takes the first processor this process may use. Processor 0 can be outside the allowed set,
  // and taskset could then fail to bind the child to it.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &set)) ++cpu;
  // The first 1 is the processor count seen under the mask and the second is the thread count,
  // although the work of 4096 reaches the threshold.
  EXPECT_EQ(zql::test::digest_of_child("ZORVANEDB_PRINT_THREAD_RULE=1 taskset -c " + std::to_string(cpu),
                                  "QueryThreadPool.PrintRuleUnderTheMask"),
            "1 1");
}

}  // namespace
}  // namespace zorvanedb
