#include "database/batch_search.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "common/platform.hpp"
#include "index/vector_recall.hpp"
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

}  // namespace
}  // namespace zorvanedb
