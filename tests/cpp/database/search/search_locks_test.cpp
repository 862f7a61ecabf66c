// Hooks and locks: hook lifetime across a running search, refusals and
// answers from inside a hook, nested searches and the serialisation of
// fatigue searches. Every test runs under a watchdog: a deadlock aborts.
#include "database/hook_depth.hpp"
#include "database/search/pipeline.hpp"

#include "pipeline_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace zorvanedb {
namespace {

using test::error_of;
using test::ids_of;
using test::ScriptedHook;
using test::Watchdog;

class SearchLocksTest : public test::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    db_ = open_db<float>(2);
    db_->insert_with_id(1, std::vector<float>{1, 0}, test::payload(Json{{"k", 1}}));
    db_->insert_with_id(2, std::vector<float>{0, 1}, test::payload(Json{{"k", 2}}));
    options_.top_k = 2;
  }
  std::vector<SearchHit> search(const SearchConfig& o) { return db_->run_search(std::nullopt, query_, o); }

  std::unique_ptr<Database<float>> db_;
  SearchConfig options_;
  const std::vector<float> query_{1, 0};
};

class DyingHook : public ScriptedHook {
 public:
  explicit DyingHook(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
  ~DyingHook() override { destroyed_->store(true); }

 private:
  std::atomic<bool>* destroyed_;
};

TEST_F(SearchLocksTest, HookReplacedAndClearedDuringASearchLivesUntilItReturns) {
  Watchdog watchdog(60);
  std::atomic<bool> destroyed{false};
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hook = std::make_shared<DyingHook>(&destroyed);
  hook->post_search = [&](std::vector<SearchHit>& hits, HookContext&) {
    inside.set_value();
    released.wait();
    hits.push_back({77, 0.0f, Json()});  // the old hook still runs
  };
  db_->install_hook(hook);
  hook.reset();
  std::future<std::vector<SearchHit>> running = std::async(std::launch::async, [&] { return search(options_); });
  inside.get_future().wait();
  std::thread replacer([&] {
    db_->install_hook(std::make_shared<ScriptedHook>());
    db_->clear_hook();
  });
  replacer.join();  // installing never waits for the search
  EXPECT_FALSE(destroyed.load());
  release.set_value();
  EXPECT_EQ(ids_of(running.get()), (std::vector<NodeId>{1, 2, 77}));
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(ids_of(search(options_)), (std::vector<NodeId>{1, 2}));  // the NoopHook now
}

TEST_F(SearchLocksTest, InsideAHookWritesAndFatigueAreRefusedAndReadsAnswered) {
  Watchdog watchdog(60);
  std::vector<std::pair<std::string, DatabaseError>> refusals;
  std::optional<NodeSnapshot<float>> read_while_writer_waits;
  std::vector<SearchHit> nested;
  std::thread writer;
  auto hook = std::make_shared<ScriptedHook>();
  hook->post_search = [&](std::vector<SearchHit>&, HookContext&) {
    if (current_hook_depth() > 1) return;  // the nested search runs this hook too
    refusals.emplace_back("insert", error_of([&] { db_->insert(query_, test::payload(Json::object())); }));
    refusals.emplace_back("clear_search_state", error_of([&] { db_->clear_search_state(); }));
    SearchConfig fatigue = options_;
    fatigue.enable_refractory_fatigue = true;
    refusals.emplace_back("fatigue search", error_of([&] { search(fatigue); }));
    // A writer on another thread queues for the write lock behind this
    // search; reads on this thread still get the read lock.
    writer = std::thread([&] { db_->insert_with_id(9, std::vector<float>{1, 1}, test::payload(Json::object())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    read_while_writer_waits = db_->get_node(2);
    EXPECT_TRUE(db_->contains_node(1));
    // A nested search of the same database needs no refresh and runs.
    nested = search(options_);
  };
  db_->install_hook(hook);
  EXPECT_EQ(ids_of(search(options_)), (std::vector<NodeId>{1, 2}));
  writer.join();
  for (const auto& [name, e] : refusals) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << name;
    EXPECT_EQ(e.inner_message(), kHookReentryMessage) << name;
  }
  ASSERT_TRUE(read_while_writer_waits.has_value());
  EXPECT_EQ(read_while_writer_waits->vector, (std::vector<float>{0, 1}));
  EXPECT_EQ(ids_of(nested), (std::vector<NodeId>{1, 2}));
  EXPECT_TRUE(db_->contains_node(9));  // the writer completed after the search
  EXPECT_EQ(current_hook_depth(), 0u);
}

TEST_F(SearchLocksTest, NestedSearchThatNeedsARefreshIsRefused) {
  Watchdog watchdog(60);
  auto other = open_db<float>(2, "other");
  other->insert_with_id(5, std::vector<float>{1, 0}, test::payload(Json::object()));
  other->update_vector(5, std::vector<float>{0.5f, 0.5f});  // its sign signatures are now stale
  ASSERT_FALSE(other->store()->table->sign_signatures_fresh());
  DatabaseError nested = DatabaseError::other("not run");
  auto hook = std::make_shared<ScriptedHook>();
  hook->post_search = [&](std::vector<SearchHit>&, HookContext&) {
    nested = error_of([&] { other->run_search(std::nullopt, query_, options_); });
  };
  db_->install_hook(hook);
  search(options_);
  EXPECT_EQ(nested.inner_message(), kHookReentryMessage);
  // Outside a hook the same search refreshes and runs.
  EXPECT_EQ(ids_of(other->run_search(std::nullopt, query_, options_)), (std::vector<NodeId>{5}));
}

TEST_F(SearchLocksTest, FatigueSearchesOfOneDatabaseNeverOverlap) {
  Watchdog watchdog(120);
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  auto hook = std::make_shared<ScriptedHook>();
  hook->post_recall = [&](std::vector<SearchHit>&, HookContext&) {
    const int now = ++active;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --active;
  };
  db_->install_hook(hook);
  SearchConfig fatigue = options_;
  fatigue.enable_refractory_fatigue = true;
  fatigue.expand_depth = 1;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) search(fatigue);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(db_->store()->table->refractory_state().size(), 0u);
  db_->clear_search_state();
  EXPECT_EQ(db_->store()->table->refractory_state().size(), 0u);

  // Without the option two searches run side by side: each waits inside its
  // hook for the other (a serialised pair would trip the watchdog).
  std::latch both_inside(2);
  auto meeting = std::make_shared<ScriptedHook>();
  meeting->post_recall = [&](std::vector<SearchHit>&, HookContext&) { both_inside.arrive_and_wait(); };
  db_->install_hook(meeting);
  std::thread first([&] { search(options_); });
  search(options_);
  first.join();
}

TEST_F(SearchLocksTest, FatigueRefusalsOfReadOnlyAndClosedHandles) {
  SearchConfig fatigue = options_;
  fatigue.enable_refractory_fatigue = true;
  db_->close();
  EXPECT_EQ(error_of([&] { search(fatigue); }).kind(), ErrorKind::DatabaseClosed);
  auto reader = open_db<float>(2, "db", AccessMode::ReadOnly);
  const DatabaseError e = error_of([&] { reader->run_search(std::nullopt, query_, fatigue); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(e.inner_message(), kFatigueReadOnly);
  EXPECT_EQ(ids_of(reader->run_search(std::nullopt, query_, options_)), (std::vector<NodeId>{1, 2}));
  reader->close();
  EXPECT_EQ(error_of([&] { reader->run_search(std::nullopt, query_, fatigue); }).inner_message(), kFatigueReadOnly);
}

}  // namespace
}  // namespace zorvanedb
