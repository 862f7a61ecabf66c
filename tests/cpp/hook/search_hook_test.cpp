// Hook points, the hook context, the store write lock inside hooks, the
// installed hook's lifetime and the clearing of the fatigue state.
#include "hook/search_hook.hpp"

#include "database/hook_depth.hpp"
#include "database_test_util.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zorvanedb {
namespace {

using test::error_of;

// Records the calling thread's hook depth at every point; throws from
// on_post_search when asked to.
class DepthProbe final : public SearchHook {
 public:
  // One entry per call of a hook point, in call order.
  std::vector<uint64_t> depths;
  bool throw_at_post_search = false;

  void on_pre_search(std::vector<float>&, SearchConfig&, HookContext&) override { note(); }
  std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float>, const SearchConfig&,
                                                         HookContext&) override {
    note();
    // Returns one hit so the test can see that the wrapper passes the hook's list through; re-rank
    // returns no list to cover the other outcome.
    return std::vector<SearchHit>{{7, 0.5f, Json()}};
  }
  void on_post_recall(std::vector<SearchHit>&, HookContext&) override { note(); }
  void on_pre_graph_expand(std::vector<SearchHit>&, HookContext&) override { note(); }
  std::optional<std::vector<SearchHit>> on_rerank(std::span<const SearchHit>, HookContext&) override {
    note();
    return std::nullopt;
  }
  void on_post_search(std::vector<SearchHit>&, HookContext&) override {
    note();
    // Thrown after the depth is noted, so the point is still recorded when it fails.
    if (throw_at_post_search) throw std::runtime_error("escaped");
  }

 private:
  void note() { depths.push_back(current_hook_depth()); }
};

// The run_hook wrappers raise the depth around each call. Starting from 0, the six points each see
// 1, and afterwards the thread is back at 0. A depth left raised would make later writes on this
// thread be refused as if they came from inside a hook.
TEST(SearchHook, EveryPointRunsUnderARaisedDepthThatIsLoweredOnEveryExit) {
  DepthProbe probe;
  HookContext ctx;
  SearchConfig options;
  std::vector<float> query{1.0f};
  std::vector<SearchHit> hits;
  ASSERT_EQ(current_hook_depth(), 0u);
  run_hook_pre_search(probe, query, options, ctx);
  EXPECT_EQ(run_hook_custom_recall(probe, query, options, ctx)->size(), 1u);
  run_hook_post_recall(probe, hits, ctx);
  run_hook_pre_graph_expand(probe, hits, ctx);
  EXPECT_FALSE(run_hook_rerank(probe, hits, ctx).has_value());
  run_hook_post_search(probe, hits, ctx);
  EXPECT_EQ(probe.depths, std::vector<uint64_t>(6, 1));
  EXPECT_EQ(current_hook_depth(), 0u);

  probe.throw_at_post_search = true;
  // The exception passes through the wrapper unchanged, and the depth must still be lowered while
  // the stack unwinds.
  EXPECT_THROW(run_hook_post_search(probe, hits, ctx), std::runtime_error);
  EXPECT_EQ(current_hook_depth(), 0u);

  // Nested points (a search started from inside a hook) count up.
  HookDepthRaiser outer;
  run_hook_pre_search(probe, query, options, ctx);
  // The outer raiser brings the depth to 1 and the wrapper to 2. A counter is needed here, because
  // with a simple flag the inner exit would clear the mark while the outer hook is still running.
  EXPECT_EQ(probe.depths.back(), 2u);
}

// Checks both kinds of result: arguments passed by reference keep their values, and the points
// that may supply a list return none. The context must also stay empty, with no timings, counts,
// observations or error.
TEST(SearchHook, NoopHookLeavesEverythingAsItIs) {
  NoopHook hook;
  HookContext ctx;
  SearchConfig options;
  options.top_k = 3;
  std::vector<float> query{0.25f, -1.0f};
  std::vector<SearchHit> hits{{4, 0.5f, Json("p")}};
  run_hook_pre_search(hook, query, options, ctx);
  EXPECT_EQ(query, (std::vector<float>{0.25f, -1.0f}));
  EXPECT_EQ(options.top_k, 3u);
  EXPECT_FALSE(run_hook_custom_recall(hook, query, options, ctx).has_value());
  run_hook_post_recall(hook, hits, ctx);
  EXPECT_FALSE(run_hook_rerank(hook, hits, ctx).has_value());
  run_hook_post_search(hook, hits, ctx);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 4u);
  EXPECT_TRUE(ctx.timings.empty() && ctx.counts.empty() && ctx.observations.empty());
  EXPECT_FALSE(ctx.hook_error.has_value());
  EXPECT_FALSE(ctx.aborted);
  EXPECT_TRUE(ctx.custom_data.is_null());
}

// The checkpoint is where a recorded error turns into an exception. With nothing pending it does
// nothing. Otherwise it throws the text behind a fixed prefix and clears it, so the same error is
// reported once and a second checkpoint passes.
TEST(HookContext, CheckpointTakesThePendingErrorOut) {
  HookContext ctx;
  EXPECT_NO_THROW(ctx.checkpoint());
  ctx.hook_error = "first";
  ctx.hook_error = "boom";  // a later text replaces the earlier one
  const DatabaseError e = error_of([&] { ctx.checkpoint(); });
  ASSERT_EQ(e.kind(), ErrorKind::HookExecution);
  EXPECT_EQ(e.message(), "Hook 执行失败 (Hook execution error): boom");
  EXPECT_FALSE(ctx.hook_error.has_value());
  EXPECT_NO_THROW(ctx.checkpoint());
}

// Repeated names are appended, not merged or overwritten. A duration is split into whole seconds
// and a remainder: 2,500,000,123 ns becomes 2 s and 500,000,123 ns. The -5 ns entry is kept but
// counts as 0, as the unsigned fields could not hold it.
TEST(HookContext, RecordsKeepOrderAndRepeatsAndClampNegativeDurations) {
  HookContext ctx;
  ctx.record_timing("a", std::chrono::nanoseconds(2'500'000'123));
  ctx.record_timing("a", std::chrono::nanoseconds(-5));
  ctx.record_count("n", 1);
  ctx.record_count("n", 2);
  ASSERT_EQ(ctx.timings.size(), 2u);
  EXPECT_EQ(ctx.timings[0].seconds, 2u);
  EXPECT_EQ(ctx.timings[0].nanos, 500'000'123u);
  EXPECT_EQ(ctx.timings[0].total_nanos(), 2'500'000'123u);
  EXPECT_EQ(ctx.timings[1].total_nanos(), 0u);
  ASSERT_EQ(ctx.counts.size(), 2u);
  EXPECT_EQ(ctx.counts[1].value, 2u);
}

class HookDatabaseTest : public test::DatabaseTest {};

// Every path that takes the store write lock refuses on a thread inside a
// hook, before it waits for the lock (which the search holds for reading).
TEST_F(HookDatabaseTest, WritesAreRefusedInsideAHookAndReadsAnswered) {
  // Inserted before the raiser below exists, since this write would be refused as well once the
  // thread counts as inside a hook.
  const NodeId id = db_->insert(test::kVec, test::payload(Json::object()));
  // Held for the rest of the test. A write that tried to take the lock before checking the depth
  // would wait on this same thread's read lock, so the test would hang instead of failing an
  // expectation.
  ReadGuard search_lock = read_lock_recover(db_->store()->lock);  // as a running search holds it
  HookDepthRaiser inside_hook;
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"insert", [&] { db_->insert(test::kVec, test::payload(Json::object())); }},
      {"update_vector", [&] { db_->update_vector(id, test::kVec); }},
      {"update_payload", [&] { db_->update_payload(id, test::payload(Json::object())); }},
      {"link", [&] { db_->link(id, id, "self", 1.0f); }},
      {"delete", [&] { db_->delete_node(id); }},
      {"set_auto_build_quiver", [&] { db_->set_auto_build_quiver(false); }},
      {"repair_graph_indexes", [&] { db_->repair_graph_indexes(); }},
      {"create_index", [&] { db_->create_index("f"); }},
      {"flush", [&] { db_->flush_through_gate(); }},
      {"close", [&] { db_->close(); }},
      {"clear_search_state", [&] { db_->clear_search_state(); }},
  };
  for (const auto& [name, write] : writes) {
    const DatabaseError e = error_of(write);
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << name;
    // The exact text separates this refusal from other invalid input, such as linking a node to
    // itself.
    EXPECT_EQ(e.inner_message(), kHookReentryMessage) << name;
  }
  // These reads run with the depth still raised and the read lock held. They also show that the
  // refused insert and delete had no effect: the node is there and the count is still 1.
  EXPECT_TRUE(db_->contains_node(id));
  EXPECT_EQ(db_->node_count(), 1u);
}

TEST_F(HookDatabaseTest, ClearSearchStateEmptiesTheFatigueState) {
  // Marks two nodes directly in the table, so the state is known to be non-empty without running a
  // search.
  db_->store()->table->refractory_state().mark(std::vector<NodeId>{3, 4});
  db_->clear_search_state();
  EXPECT_EQ(db_->store()->table->refractory_state().size(), 0u);
  db_->close();
  db_->clear_search_state();  // passes no gate
}

// Reports its destruction through a flag owned by the test, so the flag has to outlive every
// reference to the hook.
class LifetimeHook final : public NoopHook {
 public:
  explicit LifetimeHook(bool* destroyed) : destroyed_(destroyed) {}
  ~LifetimeHook() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

// The database and a running search share ownership of the hook, so replacing it must not destroy
// it under a search that still uses its copy. It starts with a NoopHook installed, so there is a
// hook to call even before one is set.
TEST_F(HookDatabaseTest, AReplacedHookLivesWhileAReferenceHoldsIt) {
  EXPECT_NE(dynamic_cast<NoopHook*>(db_->search_hook().get()), nullptr);
  bool destroyed = false;
  // The temporary pointer is handed straight over, so the test itself keeps no reference that
  // would delay the destruction it is checking.
  db_->install_hook(std::make_shared<LifetimeHook>(&destroyed));
  std::shared_ptr<SearchHook> held = db_->search_hook();  // as a search copies it
  db_->clear_hook();
  EXPECT_FALSE(destroyed);
  // New lookups already get another hook while the old one lives on through held.
  EXPECT_NE(db_->search_hook().get(), held.get());
  // Drops the last reference, and the destructor runs at once within this call.
  held.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace zorvanedb
