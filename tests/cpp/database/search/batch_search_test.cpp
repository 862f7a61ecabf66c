#include "database/search/batch_search.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/platform.hpp"
#include "database/search/batch_order.hpp"
#include "database/search/exact_search.hpp"
#include "hook/search_hook.hpp"

#include <limits>
#include "index/vector/vector_recall.hpp"
#include "vector_index_test_util.hpp"

namespace zorvanedb {
namespace {

using test::install_quiver_index;
using test::random_vectors;

TEST(BatchSearch, RunnersAndChunkSizeFollowParallelismAndQueryCount) {
  const uint64_t p = std::max<uint64_t>(processor_count(), 1);
  const uint64_t p4 = std::min<uint64_t>(p, 4);
  struct Case {
    uint64_t queries, parallelism, workers, chunk;
  };
  const Case cases[] = {
      {10, 4, 4, 1},                     // 9 queries after the first over 16 chunks: one each
      {2, 8, 1, 1},                      // runners lowered to n - 1
      {100, 1, 1, 25},                   // one runner still takes 4 chunks: ceil(99 / 4)
      {1001, 8, 8, 32},                  // 1000 queries over 32 chunks: ceil(31.25)
      {1000, 8, 8, 32},                  // 999 over 32
      {5, 0, p4, 1},                     // runners from the processors
      {65, 64, 64, 1},
      {20001, 64, 64, 79},               // 20000 over 256 chunks
      {1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(batch_worker_count(c.queries, c.parallelism), c.workers) << c.queries << " " << c.parallelism;
    EXPECT_EQ(batch_chunk_size(c.queries, c.parallelism), c.chunk) << c.queries << " " << c.parallelism;
  }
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

// However many chunks there are, no more than the runners search at once,
// and the lists are the same for every runner count.
TEST_F(BatchSearchOnPool, NoMoreThanTheRunnersSearchAtOnce) {
  const auto queries = random_vectors(31, kDim, 17);
  std::vector<std::vector<SearchHit>> alone;
  for (const auto& q : queries) alone.push_back(search_batch_one_query(env_, env_.config, std::span<const float>(q)));
  const auto recall_run = env_.run;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  env_.run = [&](const BatchQueryEnv<float>& env, const SearchConfig& config, std::span<const float> query) {
    const int now = running.fetch_add(1) + 1;
    int seen = most.load();
    while (seen < now && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running.fetch_sub(1);
    return recall_run(env, config, query);
  };
  for (const uint64_t workers : {uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
    most = 0;
    const auto lists =
        search_batch_on_pool(batch_query_pool(), std::span<const std::vector<float>>(queries), 2, env_, workers);
    EXPECT_LE(most.load(), static_cast<int>(workers));
    ASSERT_EQ(lists.size(), queries.size());
    for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(ids_scores(lists[i]), ids_scores(alone[i])) << i;
  }
}

// A runner stuck in the first query holds only the first piece: the other
// runners take and finish every other query, the pieces shrinking as the
// batch runs out. The stuck query waits (for 10 s at most) until all the
// queries outside its piece are done; none of its piece can be.
TEST_F(BatchSearchOnPool, AStuckRunnerHoldsOnlyItsPiece) {
  if (batch_query_pool().thread_count() < 2) GTEST_SKIP() << "one processor: one runner";
  struct Case {
    size_t queries;
    uint64_t workers, chunk;
    size_t first_piece;  // min(chunk, ceil(queries / (2 x workers)))
  };
  const Case cases[] = {
      {40, 2, 1, 1},
      {40, 2, 4, 4},
      {40, 2, 40, 10},  // one chunk's worth, yet the others run 30 queries
      {7, 3, 100, 2},
  };
  for (const Case& c : cases) {
    const auto queries = random_vectors(c.queries, kDim, 18);
    std::atomic<size_t> done{0};
    std::atomic<bool> waited_out{false};
    std::atomic<size_t> done_at_resume{0};
    env_.run = [&](const BatchQueryEnv<float>&, const SearchConfig&, std::span<const float> query) -> SearchResults {
      if (query.data() == queries[0].data()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (done.load() < queries.size() - c.first_piece) {
          if (std::chrono::steady_clock::now() > deadline) {
            waited_out = true;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done_at_resume = done.load();
      }
      done.fetch_add(1);
      return {};
    };
    const auto lists = search_batch_on_pool(batch_query_pool(), std::span<const std::vector<float>>(queries),
                                            c.chunk, env_, c.workers);
    EXPECT_EQ(lists.size(), queries.size());
    EXPECT_FALSE(waited_out.load()) << "queries outside the stuck piece were left to it, chunk " << c.chunk;
    EXPECT_EQ(done_at_resume.load(), queries.size() - c.first_piece) << "chunk " << c.chunk;
    EXPECT_EQ(done.load(), queries.size());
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

// A batch of 2^15 values or more on several runners is checked on the
// pool: whichever refused queries it holds, and wherever they sit, the
// error is the one checking them in input order gives (the serial checks of
// one runner say which), and no query is searched.
TEST_F(DatabaseSearchBatch, ALargeBatchChecksAsOneAfterAnother) {
  const size_t n = (size_t{1} << 15) / kDim + 40;
  const auto good = random_vectors(n, kDim, 26);
  const auto nan_at = [&](std::vector<std::vector<float>>& q, size_t i) {
    q[i][kDim - 1] = std::numeric_limits<float>::quiet_NaN();
  };
  const auto short_at = [&](std::vector<std::vector<float>>& q, size_t i) { q[i].pop_back(); };
  const auto long_at = [&](std::vector<std::vector<float>>& q, size_t i) { q[i].push_back(0.5f); };
  const std::string mismatch_short = "向量维度不匹配 (Vector dimension mismatch): 期望 6，实际 5";
  const std::string mismatch_long = "向量维度不匹配 (Vector dimension mismatch): 期望 6，实际 7";
  const std::string not_finite = "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)";
  struct Case {
    const char* what;
    std::function<void(std::vector<std::vector<float>>&)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"NaN in the first query", [&](auto& q) { nan_at(q, 0); }, not_finite},
      {"short last query", [&](auto& q) { short_at(q, n - 1); }, mismatch_short},
      {"NaN before a short query", [&](auto& q) { nan_at(q, 3000); short_at(q, 4000); }, not_finite},
      {"short before a NaN", [&](auto& q) { nan_at(q, 4000); short_at(q, 3000); }, mismatch_short},
      {"long next to short, in one piece",
       [&](auto& q) { long_at(q, 1001); short_at(q, 1002); nan_at(q, 1000 + 16); }, mismatch_long},
      {"every query after the middle refused",
       [&](auto& q) { for (size_t i = n / 2; i < n; ++i) (i % 2 ? nan_at(q, i) : short_at(q, i)); }, mismatch_short},
  };
  for (const Case& c : cases) {
    auto queries = good;
    c.spoil(queries);
    // One runner checks on the calling thread, one query after another.
    EXPECT_EQ(failure(queries, 1), c.error) << c.what;
    for (const uint64_t p : {0, 2, 8}) EXPECT_EQ(failure(queries, p), c.error) << c.what << " p " << p;
  }
  EXPECT_EQ(hook_->searches.load(), 0);
  // Valid, the same batch runs to the end with a list for every query.
  const auto lists = database_search_batch(*db_, std::span<const std::vector<float>>(good), config_, 0);
  ASSERT_EQ(lists.size(), n);
  for (const auto& l : lists) EXPECT_EQ(l.size(), config_.top_k);
  EXPECT_EQ(hook_->searches.load(), static_cast<int>(n));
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
        ASSERT_NE(lists[i][j].payload, nullptr);
        EXPECT_EQ(*lists[i][j].payload, alone[i][j].payload);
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

// Records every pre- and post-search call by the query's first value, and
// refuses the queries whose first value is listed.
class RecordingHook final : public NoopHook {
 public:
  void on_pre_search(std::vector<float>& query, SearchConfig&, HookContext& ctx) override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back("pre", query[0]);
    for (const auto& [value, text] : refusals_) {
      if (query[0] == value) ctx.hook_error = text;
    }
  }
  void on_post_search(std::vector<SearchHit>& hits, HookContext&) override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back("post", hits.empty() ? -1.0f : hits[0].score);
  }
  void refuse(float value, std::string text) { refusals_.emplace_back(value, std::move(text)); }
  std::multiset<std::pair<std::string, float>> take_calls() {
    std::lock_guard lock(mutex_);
    std::multiset<std::pair<std::string, float>> out(calls_.begin(), calls_.end());
    calls_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, float>> calls_;
  std::vector<std::pair<float, std::string>> refusals_;
};

// The whole call against one search per query on the same database, over
// the index route with payloads: ids, scores to the bit, payloads and order
// within each list, the payload cache's counters, and the hook's calls, for
// batches smaller than, equal to and larger than the runners, with and
// without a hook.
class BatchDifferential : public test::TempDirTest {
 protected:
  static constexpr uint64_t kDim = 10;
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = test::open_database<float>(path("db"), kDim);
    const auto rows = random_vectors(600, kDim, 31);
    for (size_t i = 0; i < rows.size(); ++i) {
      db_->insert(rows[i], PayloadArg{Json{{"i", i}, {"tag", i % 3 == 0 ? "a" : "b"}}, false});
    }
    install_quiver_index(*db_);
    config_.top_k = 7;
    config_.recall_k = 20;
    config_.min_score = -1.0f;
  }
  PayloadStoreStats payload_stats() {
    return test::with_store(*db_, [](const MemTable<float>& t) { return t.payloads().stats(); });
  }
  static std::string bits(NodeId id, float score, const Json& payload) {
    uint32_t score_bits = 0;
    std::memcpy(&score_bits, &score, sizeof score_bits);
    return std::to_string(id) + ":" + std::to_string(score_bits) + ":" + payload.dump() + " ";
  }
  static std::string bits(const std::vector<SearchHit>& hits) {
    std::string out;
    for (const SearchHit& h : hits) out += bits(h.id, h.score, h.payload);
    return out;
  }
  // A batch's hits share their payloads: a missing one shows as "null!".
  static std::string bits(const std::vector<SharedHit>& hits) {
    std::string out;
    for (const SharedHit& h : hits) out += h.payload ? bits(h.id, h.score, *h.payload) : std::string("null! ");
    return out;
  }
  // Each query searched alone, after a first pass that fills the payload
  // cache (so that every pass measured after it finds every payload cached):
  // the hit lists, what the payload counters moved by and the hook's calls.
  struct AloneRuns {
    std::vector<std::string> lists;
    uint64_t lookups = 0;
    uint64_t hits = 0;
    std::multiset<std::pair<std::string, float>> calls;
  };
  AloneRuns run_alone(const std::vector<std::vector<float>>& queries, RecordingHook& hook) {
    for (const auto& q : queries) (void)db_->run_search(std::nullopt, std::span<const float>(q), config_);
    (void)hook.take_calls();
    AloneRuns out;
    const PayloadStoreStats before = payload_stats();
    for (const auto& q : queries) {
      out.lists.push_back(bits(db_->run_search(std::nullopt, std::span<const float>(q), config_)));
    }
    const PayloadStoreStats after = payload_stats();
    out.lookups = after.lookups - before.lookups;
    out.hits = after.hits - before.hits;
    out.calls = hook.take_calls();
    return out;
  }
  std::string batch_error(const std::vector<std::vector<float>>& queries, uint64_t parallelism,
                          BatchListSink* sink = nullptr) {
    try {
      (void)database_search_batch(*db_, std::span<const std::vector<float>>(queries), config_, parallelism, sink);
    } catch (const DatabaseError& e) {
      return e.what();
    }
    return "no error";
  }
  std::unique_ptr<Database<float>> db_;
  SearchConfig config_;
};

TEST_F(BatchDifferential, BatchesEqualOneSearchPerQuery) {
  const auto all = random_vectors(3300, kDim, 32);
  // Several runners take these queries out of input order (batch_order.hpp):
  // the lists below compare a reordered run with the searches in order.
  {
    const std::vector<uint32_t> order =
        batch_locality_order(std::span<const std::vector<float>>(all).first(69).subspan(1));
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
  }
  for (const bool hooked : {false, true}) {
    auto hook = std::make_shared<RecordingHook>();
    db_->install_hook(hooked ? std::shared_ptr<SearchHook>(hook) : nullptr);
    // 3300 queries hold 2^15 values and more: several runners check them
    // and take their locality keys on the pool.
    for (const size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{8}, size_t{9}, size_t{69}, size_t{3300}}) {
      const std::vector<std::vector<float>> queries(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
      const AloneRuns alone = run_alone(queries, *hook);
      EXPECT_EQ(alone.calls.size(), hooked ? 2 * n : 0) << n;
      for (const uint64_t p : {1, 2, 3, 8}) {
        const PayloadStoreStats before = payload_stats();
        const auto lists = database_search_batch(*db_, std::span<const std::vector<float>>(queries), config_, p);
        const PayloadStoreStats after = payload_stats();
        ASSERT_EQ(lists.size(), n) << p;
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(lists[i].size(), config_.top_k);
          EXPECT_EQ(bits(lists[i]), alone.lists[i]) << "hook " << hooked << " n " << n << " p " << p << " query " << i;
        }
        EXPECT_EQ(after.lookups - before.lookups, alone.lookups) << n << " " << p;
        EXPECT_EQ(after.hits - before.hits, alone.hits) << n << " " << p;
        EXPECT_EQ(after.misses - before.misses, 0u) << n << " " << p;
        EXPECT_EQ(hook->take_calls(), alone.calls) << "hook " << hooked << " n " << n << " p " << p;
      }
    }
  }
}

// Moves out every list handed over (leaving an empty one in its place), and
// notes any hand-over off the calling thread, out of order or repeated.
class TakingSink final : public BatchListSink {
 public:
  void take(std::span<const size_t> ready, std::span<std::vector<SharedHit>> lists) noexcept override {
    if (std::this_thread::get_id() != caller_) faults.push_back("off the calling thread");
    if (!std::is_sorted(ready.begin(), ready.end())) faults.push_back("out of order");
    for (const size_t q : ready) {
      if (q >= lists.size() || seen.count(q) != 0) {
        faults.push_back("index " + std::to_string(q));
        continue;
      }
      seen.emplace(q, std::move(lists[q]));
      lists[q].clear();
    }
  }
  std::map<size_t, std::vector<SharedHit>> seen;
  std::vector<std::string> faults;

 private:
  std::thread::id caller_ = std::this_thread::get_id();
};

// Lists handed to a sink while the batch runs are exactly those the call
// returns without one, the sink's to take: the call returns what the sink
// left in their place and every other list as it was. A sink changes
// nothing else of the call: hook calls, cache counters.
TEST_F(BatchDifferential, ListsHandedOverEarlyAreTheReturnedOnes) {
  const auto all = random_vectors(69, kDim, 34);
  size_t handed_over = 0;
  for (const bool hooked : {false, true}) {
    auto hook = std::make_shared<RecordingHook>();
    db_->install_hook(hooked ? std::shared_ptr<SearchHook>(hook) : nullptr);
    for (const size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{8}, size_t{9}, size_t{69}}) {
      const std::vector<std::vector<float>> queries(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
      const AloneRuns alone = run_alone(queries, *hook);
      for (const uint64_t p : {1, 2, 3, 8}) {
        TakingSink sink;
        const PayloadStoreStats before = payload_stats();
        const auto lists =
            database_search_batch(*db_, std::span<const std::vector<float>>(queries), config_, p, &sink);
        const PayloadStoreStats after = payload_stats();
        ASSERT_EQ(lists.size(), n) << p;
        EXPECT_TRUE(sink.faults.empty()) << sink.faults.front();
        for (size_t i = 0; i < n; ++i) {
          const auto taken = sink.seen.find(i);
          if (taken != sink.seen.end()) {
            EXPECT_TRUE(lists[i].empty()) << "n " << n << " p " << p << " query " << i;
            EXPECT_EQ(bits(taken->second), alone.lists[i]) << "hook " << hooked << " n " << n << " p " << p << " query " << i;
          } else {
            EXPECT_EQ(bits(lists[i]), alone.lists[i]) << "hook " << hooked << " n " << n << " p " << p << " query " << i;
          }
        }
        // One runner (or a batch of one) leaves nothing to overlap.
        if (p == 1 || n == 1) {
          EXPECT_TRUE(sink.seen.empty()) << n << " " << p;
        }
        handed_over += sink.seen.size();
        EXPECT_EQ(after.lookups - before.lookups, alone.lookups) << n << " " << p;
        EXPECT_EQ(after.hits - before.hits, alone.hits) << n << " " << p;
        EXPECT_EQ(hook->take_calls(), alone.calls) << "hook " << hooked << " n " << n << " p " << p;
      }
    }
  }
  // The calling thread runs a runner of its own: the first query at least
  // is handed over while the others run.
  EXPECT_GT(handed_over, 0u);
}

// A query its hook refuses fails the batch with the error its own search
// gives, wherever it sits; when the first query is one of several refused,
// its error is the one (it runs before any other).
TEST_F(BatchDifferential, ARefusedQueryFailsTheBatchWithItsOwnError) {
  auto queries = random_vectors(23, kDim, 33);
  auto hook = std::make_shared<RecordingHook>();
  db_->install_hook(hook);
  const float first = queries[0][0], middle = queries[11][0], last = queries[22][0];
  hook->refuse(first, "first refused");
  hook->refuse(middle, "middle refused");
  hook->refuse(last, "last refused");
  const auto single_error = [&](const std::vector<float>& q) {
    try {
      (void)db_->run_search(std::nullopt, std::span<const float>(q), config_);
    } catch (const DatabaseError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(single_error(queries[0]), "Hook 执行失败 (Hook execution error): first refused");
  struct Case {
    const char* what;
    std::vector<size_t> refused;  // indexes whose value stays refused
    std::string error;
  };
  const Case cases[] = {
      {"the first of three", {0, 11, 22}, single_error(queries[0])},
      {"the middle one alone", {11}, single_error(queries[11])},
      {"the last one alone", {22}, single_error(queries[22])},
  };
  for (const Case& c : cases) {
    auto batch = queries;
    // Queries not refused in this case get a first value no refusal matches.
    for (size_t i : {size_t{0}, size_t{11}, size_t{22}}) {
      if (std::find(c.refused.begin(), c.refused.end(), i) == c.refused.end()) batch[i][0] = 0.5f;
    }
    for (const uint64_t p : {1, 2, 3, 8}) {
      for (int round = 0; round < 5; ++round) EXPECT_EQ(batch_error(batch, p), c.error) << c.what << " p " << p;
      TakingSink sink;
      EXPECT_EQ(batch_error(batch, p, &sink), c.error) << c.what << " p " << p << " with a sink";
      EXPECT_TRUE(sink.faults.empty()) << sink.faults.front();
      // Only queries that passed reach the sink, refused ones never do.
      for (const size_t r : c.refused) EXPECT_EQ(sink.seen.count(r), 0u) << c.what << " p " << p;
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
