#include "database/search/batch_search.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "common/platform.hpp"
#include "database/search/exact_search.hpp"
#include "hook/search_hook.hpp"

#include <limits>
#include "index/vector/vector_recall.hpp"
#include "vector_index_test_util.hpp"

namespace zorvanedb {
namespace {

using test::install_quiver_index;
using test::random_vectors;

TEST(BatchSearch, ChunkSizeFollowsParallelismAndQueryCount) {
  const uint64_t p = std::max<uint64_t>(processor_count(), 1);
  struct Case {
    uint64_t queries, parallelism, chunk;
  };
  const Case cases[] = {
      {10, 4, 3},                            // 9 queries after the first, t 4: 3 per chunk
      {2, 8, 1},                             // t lowered to n - 1
      {100, 1, 99},                          // one chunk
      {5, 0, (4 + std::min<uint64_t>(p, 4) - 1) / std::min<uint64_t>(p, 4)},  // t from the processors
      {65, 64, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(batch_chunk_size(c.queries, c.parallelism), c.chunk) << c.queries;
}

TEST(BatchSearch, PoolIsBuiltOnceWithNamedWorkers) {
  QueryThreadPool& pool = batch_query_pool();
  EXPECT_EQ(&batch_query_pool(), &pool);
  EXPECT_EQ(pool.thread_count(), std::min<uint64_t>(std::max<uint64_t>(processor_count(), 1), 64));
  EXPECT_EQ(batch_query_thread_name(0), "zorvanedb-query-0");
  EXPECT_EQ(batch_query_thread_name(12), "zorvanedb-query-12");
  if (pool.thread_count() < 2) GTEST_SKIP() << "one processor: no worker threads";
  // Workers carry the name cut to the 15 bytes the OS keeps.
  std::mutex mutex;
  std::set<std::string> names;
  const auto self = std::this_thread::get_id();
  pool.parallel_for(2000, 1, [&](size_t, size_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (std::this_thread::get_id() == self) return;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    names.insert(name);
  });
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names, (std::set<std::string>{"zorvanedb-query"}));
}

class BatchSearchOnPool : public test::TempDirTest {
 protected:
  static constexpr uint64_t kDim = 12;

  void SetUp() override {
    TempDirTest::SetUp();
    db_ = test::open_database<float>(path("db"), kDim);
    for (const auto& v : random_vectors(800, kDim, 2)) db_->insert(v, PayloadArg{Json::object(), false});
    install_quiver_index(*db_);
    env_.store = db_->store();
    env_.quiver_builds = db_->quiver_builds();
    env_.config.top_k = 5;
    // A pipeline run that recalls and ranks, slowed down by the query's
    // position so that later chunks tend to finish first.
    env_.run = [](const BatchQueryEnv<float>& env, const SearchConfig& config, std::span<const float> query) {
      std::this_thread::sleep_for(std::chrono::microseconds(query[0] > 0 ? 300 : 0));
      VectorRecallOptions o;
      o.top_k = config.top_k;
      o.recall_k = config.top_k;
      std::vector<std::pair<NodeId, float>> pairs;
      auto guard = read_lock_recover(env.store->lock);
      vector_recall(static_cast<const MemTable<float>&>(*env.store->table), o, std::optional(query), pairs);
      SearchResults results;
      for (const auto& [id, score] : pairs) results.hits.push_back({id, score, Json()});
      return results;
    };
  }

  static std::vector<std::pair<NodeId, float>> ids_scores(const std::vector<SearchHit>& hits) {
    std::vector<std::pair<NodeId, float>> out;
    for (const auto& h : hits) out.emplace_back(h.id, h.score);
    return out;
  }

  std::unique_ptr<Database<float>> db_;
  BatchQueryEnv<float> env_;
};

TEST_F(BatchSearchOnPool, ListsComeBackInQueryOrderForEveryChunkSize) {
  const auto queries = random_vectors(37, kDim, 9);
  std::vector<std::vector<SearchHit>> alone;
  for (const auto& q : queries) alone.push_back(search_batch_one_query(env_, env_.config, std::span<const float>(q)));
  for (const uint64_t chunk : {uint64_t{1}, uint64_t{3}, uint64_t{10}, uint64_t{37}, uint64_t{100}}) {
    const auto lists = search_batch_on_pool(batch_query_pool(), std::span<const std::vector<float>>(queries), chunk, env_);
    ASSERT_EQ(lists.size(), queries.size()) << chunk;
    for (size_t i = 0; i < queries.size(); ++i) {
      ASSERT_EQ(lists[i].size(), 5u);
      EXPECT_EQ(ids_scores(lists[i]), ids_scores(alone[i])) << "chunk " << chunk << " query " << i;
    }
  }
}

TEST_F(BatchSearchOnPool, OneFailingQueryFailsTheBatchWithItsError) {
  const auto queries = random_vectors(40, kDim, 10);
  std::atomic<int> runs{0};
  const auto recall_run = env_.run;
  env_.run = [&](const BatchQueryEnv<float>& env, const SearchConfig& config, std::span<const float> query) {
    runs.fetch_add(1);
    if (query.data() == queries[23].data()) throw DatabaseError(err::InvalidInput{"query 23 refused"});
    return recall_run(env, config, query);
  };
  for (const uint64_t chunk : {uint64_t{1}, uint64_t{4}, uint64_t{40}}) {
    runs = 0;
    try {
      (void)search_batch_on_pool(batch_query_pool(), std::span<const std::vector<float>>(queries), chunk, env_);
      ADD_FAILURE() << "the batch returned lists despite a failing query, chunk " << chunk;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(e.inner_message(), "query 23 refused");
    }
    // A single chunk stops at the failing query.
    if (chunk == 40) {
      EXPECT_EQ(runs.load(), 24);
    }
  }
}

TEST(BatchSearchPoolFailure, AFailedBuildStaysFailed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::fail_batch_query_pool_build("no threads left");
        std::string first;
        std::string second;
        try {
          (void)batch_query_pool();
        } catch (const DatabaseError& e) {
          first = e.inner_message();
        }
        // The injected failure was used up: a retry would now succeed.
        try {
          (void)batch_query_pool();
        } catch (const DatabaseError& e) {
          second = e.inner_message();
        }
        std::fprintf(stderr, "[%s][%s]\n", first.c_str(), second.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[创建批量查询线程池失败: no threads left\\]\\[创建批量查询线程池失败: no threads left\\]");
}

// A batch started on one of the pool's own threads while every other worker
// waits in the same way: each waiting thread must run the pending chunks of
// its own nested batch, or the batch never ends.
TEST_F(BatchSearchOnPool, NestedBatchesOnEveryWorkerFinishWithTheSameLists) {
  QueryThreadPool& pool = batch_query_pool();
  const auto inner = random_vectors(9, kDim, 11);
  std::vector<std::vector<SearchHit>> expected;
  for (const auto& q : inner) expected.push_back(search_batch_one_query(env_, env_.config, std::span<const float>(q)));
  const auto recall_run = env_.run;
  BatchQueryEnv<float> inner_env = env_;
  std::atomic<int> mismatches{0};
  env_.run = [&](const BatchQueryEnv<float>& env, const SearchConfig& config, std::span<const float> query) {
    const auto lists = search_batch_on_pool(pool, std::span<const std::vector<float>>(inner), 2, inner_env);
    bool same = lists.size() == expected.size();
    for (size_t i = 0; same && i < lists.size(); ++i) same = ids_scores(lists[i]) == ids_scores(expected[i]);
    if (!same) mismatches.fetch_add(1);
    return recall_run(env, config, query);
  };
  const auto outer = random_vectors(2 * pool.thread_count() + 1, kDim, 12);
  const auto lists = search_batch_on_pool(pool, std::span<const std::vector<float>>(outer), 1, env_);
  EXPECT_EQ(lists.size(), outer.size());
  EXPECT_EQ(mismatches.load(), 0);
}

// Many failing queries racing for the slot: the batch always fails, with
// one of their errors, never with a result.
TEST_F(BatchSearchOnPool, RacingFailuresAlwaysFailTheBatch) {
  const auto queries = random_vectors(64, kDim, 14);
  env_.run = [](const BatchQueryEnv<float>&, const SearchConfig&, std::span<const float> query) -> SearchResults {
    if (query[1] > 0) throw DatabaseError(err::InvalidInput{"refused"});
    return {};
  };
  for (int round = 0; round < 50; ++round) {
    EXPECT_THROW(
        (void)search_batch_on_pool(batch_query_pool(), std::span<const std::vector<float>>(queries), 1, env_),
        DatabaseError)
        << round;
  }
}

// The exact scan runs on the data-parallel pool while every batch worker is
// blocked until the scan is over: the scanning thread has to do the work
// itself.
TEST_F(BatchSearchOnPool, AnExactScanEndsWhileEveryBatchWorkerIsBlocked) {
  QueryThreadPool& pool = batch_query_pool();
  std::atomic<bool> release{false};
  std::atomic<size_t> blocked{0};
  env_.run = [&](const BatchQueryEnv<float>&, const SearchConfig&, std::span<const float>) -> SearchResults {
    blocked.fetch_add(1);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  };
  const auto queries = random_vectors(4 * pool.thread_count(), kDim, 15);
  std::thread batch([&] {
    (void)search_batch_on_pool(pool, std::span<const std::vector<float>>(queries), 1, env_);
  });
  while (blocked.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the other workers join and block
  const auto query = random_vectors(1, kDim, 16)[0];
  const auto hits = test::with_store(*db_, [&](const MemTable<float>& store) {
    return search_exact_scan(store, std::span<const float>(query), 5, store.slot_count());
  });
  release = true;
  batch.join();
  EXPECT_EQ(hits.size(), 5u);
}

// ---- the whole call -------------------------------------------------------------

// Counts pre-search calls and fails the searches whose first query value is
// exactly `fail_on`.
class CountingHook final : public NoopHook {
 public:
  std::atomic<int> searches{0};
  std::optional<float> fail_on;
  void on_pre_search(std::vector<float>& query, SearchConfig&, HookContext& ctx) override {
    searches.fetch_add(1);
    if (fail_on && query[0] == *fail_on) ctx.hook_error = "query refused by the hook";
  }
};

class DatabaseSearchBatch : public test::TempDirTest {
 protected:
  static constexpr uint64_t kDim = 6;
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = test::open_database<float>(path("db"), kDim);
    for (const auto& v : random_vectors(200, kDim, 21)) db_->insert(v, PayloadArg{Json::object(), false});
    db_->install_hook(hook_);
    config_.top_k = 3;
    config_.min_score = -1.0f;
  }
  std::string failure(const std::vector<std::vector<float>>& queries, uint64_t parallelism = 0) {
    try {
      (void)database_search_batch(*db_, std::span<const std::vector<float>>(queries), config_, parallelism);
    } catch (const DatabaseError& e) {
      return e.what();
    }
    return "no error";
  }
  std::unique_ptr<Database<float>> db_;
  std::shared_ptr<CountingHook> hook_ = std::make_shared<CountingHook>();
  SearchConfig config_;
};

TEST_F(DatabaseSearchBatch, EveryCheckRunsBeforeAnySearchInItsOrder) {
  const auto good = random_vectors(5, kDim, 22);
  auto short_last = good;
  short_last.back().pop_back();
  auto nan_third = good;
  nan_third[2][1] = std::numeric_limits<float>::quiet_NaN();
  auto inf_and_short = good;
  inf_and_short[1][0] = std::numeric_limits<float>::infinity();
  inf_and_short[3].push_back(1.0f);
  const std::string mismatch = "向量维度不匹配 (Vector dimension mismatch): 期望 6，实际 5";
  const std::string not_finite = "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)";
  struct Case {
    const char* what;
    std::vector<std::vector<float>> queries;
    uint64_t top_k, parallelism;
    std::string error;
  };
  const Case cases[] = {
      {"top_k 0 with no queries", {}, 0, 0, "无效输入 (Invalid input): 批量查询 top_k 必须大于 0"},
      {"top_k before parallelism", good, 0, 65, "无效输入 (Invalid input): 批量查询 top_k 必须大于 0"},
      {"parallelism 65 with no queries", {}, 3, 65, "无效输入 (Invalid input): 批量查询 parallelism 不得超过 64"},
      {"short last query", short_last, 3, 0, mismatch},
      {"NaN in the third query", nan_third, 3, 0, not_finite},
      {"the earlier query decides", inf_and_short, 3, 0, not_finite},
  };
  for (const Case& c : cases) {
    config_.top_k = c.top_k;
    EXPECT_EQ(failure(c.queries, c.parallelism), c.error) << c.what;
  }
  EXPECT_EQ(hook_->searches.load(), 0);
  config_.top_k = 3;
  EXPECT_TRUE(database_search_batch(*db_, std::span<const std::vector<float>>(), config_, 64).empty());
  db_->close();
  config_.top_k = 0;
  EXPECT_EQ(failure({}, 65), "数据库已关闭 (Database closed)");
}

TEST_F(DatabaseSearchBatch, ListsEqualSingleSearchesInInputOrder) {
  const auto queries = random_vectors(10, kDim, 23);
  std::vector<std::vector<SearchHit>> alone;
  for (const auto& q : queries) alone.push_back(db_->run_search(std::nullopt, std::span<const float>(q), config_));
  for (const uint64_t p : {0, 1, 3, 64}) {
    const auto lists = database_search_batch(*db_, std::span<const std::vector<float>>(queries), config_, p);
    ASSERT_EQ(lists.size(), queries.size()) << p;
    for (size_t i = 0; i < queries.size(); ++i) {
      ASSERT_EQ(lists[i].size(), alone[i].size()) << p << " " << i;
      for (size_t j = 0; j < alone[i].size(); ++j) {
        EXPECT_EQ(lists[i][j].id, alone[i][j].id);
        EXPECT_EQ(lists[i][j].score, alone[i][j].score);
        EXPECT_EQ(lists[i][j].payload, alone[i][j].payload);
      }
    }
  }
}

TEST_F(DatabaseSearchBatch, AHookFailureOnAPoolQueryFailsEveryRepetition) {
  auto queries = random_vectors(12, kDim, 24);
  queries[7][0] = 0.25f;
  hook_->fail_on = 0.25f;
  for (const uint64_t p : {1, 2, 3, 4}) {
    for (int round = 0; round < 20; ++round) {
      EXPECT_EQ(failure(queries, p), "Hook 执行失败 (Hook execution error): query refused by the hook") << p;
    }
  }
}

// A pool that cannot be built fails only batches that need it: one query
// runs on the calling thread.
TEST_F(DatabaseSearchBatch, OneQueryNeedsNoPool) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto queries = random_vectors(2, kDim, 25);
  EXPECT_EXIT(
      {
        testing::fail_batch_query_pool_build("no threads left");
        const auto one = database_search_batch(*db_, std::span<const std::vector<float>>(queries).first(1), config_, 0);
        std::fprintf(stderr, "[%zu hits][%s]\n", one.at(0).size(), failure(queries).c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[3 hits\\]\\[无效输入 \\(Invalid input\\): 创建批量查询线程池失败: no threads left\\]");
}

}  // namespace
}  // namespace zorvanedb
