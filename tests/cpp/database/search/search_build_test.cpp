// The search-time index build: when it builds, the memory limit, and what
// happens when searches and writers meet it between snapshot and install.
#include "database/search/pipeline_build.hpp"

#include "common/half.hpp"
#include "database/search/pipeline.hpp"
#include "pipeline_test_util.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace zorvanedb {
namespace {

// Runs search_time_build directly on hand-made stores, then once through a whole database search.
// The direct build tests hand it a store, a claims object and a memory limit (0 sets none), and
// judge the outcome by whether the table holds an index once the call returns. An optional last
// argument is a callback that runs while the build is under way, before the install; two tests use
// it to slip in a second search or a writer. Node counts sit at or just below the threshold, so
// one condition at a time decides.
class BuildSearchTest : public test::PipelineTest {};

using test::error_of;
using test::Watchdog;

// A seeded vector of +-1 values (u64: distinct words) for node i.
template <typename T>
std::vector<T> vector_for(uint64_t dim, uint64_t i) {
  // Seeding with i alone makes each vector repeatable, so a test can query with a stored node's
  // exact vector. A u64 element takes a second draw and ignores the sign drawn first.
  std::mt19937_64 rng(i);
  std::vector<T> v(dim);
  for (uint64_t d = 0; d < dim; ++d) {
    const float x = (rng() & 1) ? 1.0f : -1.0f;
    if constexpr (std::is_same_v<T, uint64_t>) {
      v[d] = rng();
    } else if constexpr (std::is_same_v<T, F16>) {
      v[d] = F16{float_to_half(x)};
    } else {
      v[d] = x;
    }
  }
  return v;
}

// A store of n nodes with ids 1..n behind its lock, as a database holds it.
template <typename T>
std::shared_ptr<LockedStore<T>> store_of(uint64_t dim, uint64_t n) {
  auto table = std::make_unique<MemTable<T>>(dim);
  for (uint64_t i = 1; i <= n; ++i) table->insert_node(i, vector_for<T>(dim, i), Json::object());
  return std::make_shared<LockedStore<T>>(std::move(table));
}

template <typename T>
bool has_index(LockedStore<T>& store) {
  // Takes the read lock, so a caller must not hold the write lock. Calling this from the build's
  // callback works only because the build holds no store lock there.
  ReadGuard lock = read_lock_recover(store.lock);
  return store.table->quiver_index().has_value();
}

TEST(SearchBuild, ThresholdsAndPeakEstimate) {
  // About 8 million elements either way: 5209 x 1536 = 8,001,024 and 2605 x 3072 = 8,002,560. At
  // 768 that total would need over 10400 nodes, but the threshold stops at 10000, as it does for
  // dimension 0.
  EXPECT_EQ(search_build_min_nodes(1536), 5209u);
  EXPECT_EQ(search_build_min_nodes(768), 10000u);
  EXPECT_EQ(search_build_min_nodes(3072), 2605u);
  EXPECT_EQ(search_build_min_nodes(0), 10000u);
  // 1000 + 16 x 24 x 5209 + 520 x 5209 + 45 x 5209 + 64 x 652
  EXPECT_EQ(search_build_peak_bytes(1000, 1536, 5209), 4986069u);
  // The sum saturates instead of wrapping; a wrapped total would look small and pass the memory
  // limit.
  EXPECT_EQ(search_build_peak_bytes(UINT64_MAX - 5, 1536, 5209), UINT64_MAX);
}

TEST(SearchBuild, BuildsFromTheThresholdOnAtDim1536) {
  auto claims = std::make_shared<QuiverBuildClaims>();
  auto store = store_of<float>(1536, 5208);
  search_time_build(*store, claims, 0);
  EXPECT_FALSE(has_index(*store));
  store->table->insert_node(5209, vector_for<float>(1536, 5209), Json::object());
  search_time_build(*store, claims, 0);
  ASSERT_TRUE(has_index(*store));
  EXPECT_EQ(store->table->quiver_index()->size(), 5209u);
}

TEST(SearchBuild, NeverBuildsAboveDim3072OnU64OrWithTheSwitchOff) {
  auto claims = std::make_shared<QuiverBuildClaims>();
  auto wide = store_of<float>(3073, search_build_min_nodes(3073));
  search_time_build(*wide, claims, 0);
  EXPECT_FALSE(has_index(*wide));
  auto words = store_of<uint64_t>(8, 10000);
  search_time_build(*words, claims, 0);
  EXPECT_FALSE(has_index(*words));
  auto off = store_of<F16>(768, 10000);
  // Node count and dimension stay the same across both calls on this store, so the switch alone
  // explains the refusal.
  off->table->set_auto_build_quiver(false);
  search_time_build(*off, claims, 0);
  EXPECT_FALSE(has_index(*off));
  off->table->set_auto_build_quiver(true);  // the f16 store builds once allowed
  search_time_build(*off, claims, 0);
  EXPECT_TRUE(has_index(*off));
}

TEST(SearchBuild, PeakAboveTheMemoryLimitFailsTheSearch) {
  auto claims = std::make_shared<QuiverBuildClaims>();
  auto store = store_of<float>(1536, 5209);
  const uint64_t peak = search_build_peak_bytes(store->table->estimated_memory_bytes(), 1536, 5209);
  // One byte below the peak. The message prints whole MiB rounded down, so both figures usually
  // read the same.
  const uint64_t limit = peak - 1;
  const DatabaseError e = error_of([&] { search_time_build(*store, claims, limit); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(e.inner_message(), fmt::format("QuIVer 自动构建预计峰值 {}MB 超过内存上限 {}MB", peak / 1048576,
                                           limit / 1048576));
  EXPECT_FALSE(has_index(*store));
  // Reuses the same claims object, so this also shows that the failed attempt left no claim behind
  // to block a later build.
  search_time_build(*store, claims, peak);  // equal to the limit passes
  EXPECT_TRUE(has_index(*store));
}

TEST(SearchBuild, TwoSearchesWithOneKeyBuildOnce) {
  Watchdog watchdog(120);
  auto claims = std::make_shared<QuiverBuildClaims>();
  auto store = store_of<float>(1536, 5209);
  // Starts true so the test fails if the callback never runs.
  bool second_built = true;
  search_time_build(*store, claims, 0, [&] {
    // A second search of the same state meets the held claim and goes on
    // without building.
    search_time_build(*store, claims, 0);
    second_built = has_index(*store);
  });
  EXPECT_FALSE(second_built);
  EXPECT_TRUE(has_index(*store));
}

TEST(SearchBuild, WritesBetweenSnapshotAndInstall) {
  Watchdog watchdog(300);
  struct Case {
    const char* name;
    std::function<void(MemTable<float>&)> write;
    bool installed;
  };
  // Writes that change the set of vectors make the snapshot stale and the built index is dropped;
  // payload and edge changes leave the vectors alone, so it is installed.
  const std::vector<Case> cases = {
      {"insert", [](MemTable<float>& t) { t.insert_node(90000, vector_for<float>(1536, 7), Json::object()); }, false},
      {"vector update", [](MemTable<float>& t) { t.update_vector(3, vector_for<float>(1536, 8)); }, false},
      {"payload update", [](MemTable<float>& t) { t.update_payload(3, Json{{"x", 1}}); }, true},
      {"link", [](MemTable<float>& t) { t.add_edge(3, 4, "rel", 1.0f, Json()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = std::make_shared<QuiverBuildClaims>();
    auto store = store_of<float>(1536, 5209);
    search_time_build(*store, claims, 0, [&] {
      // The writer runs to completion on another thread while the build
      // holds no store lock.
      std::thread writer([&] {
        WriteGuard lock = write_lock_recover(store->lock);
        c.write(*store->table);
      });
      // Joining here guarantees the write lands before the install decision.
      writer.join();
    });
    EXPECT_EQ(has_index(*store), c.installed);
  }
}

TEST_F(BuildSearchTest, SearchBuildsThroughRunSearchAndRecallsThroughTheIndex) {
  auto db = open_db<float>(1536);
  std::vector<std::vector<float>> vectors;
  std::vector<PayloadArg> payloads;
  for (uint64_t i = 1; i <= 5209; ++i) {
    vectors.push_back(vector_for<float>(1536, i));
    payloads.push_back(test::payload(Json::object()));
  }
  db->insert_batch(std::move(vectors), std::move(payloads));
  SearchConfig options;
  options.top_k = 1;
  // With a limit below the peak the search fails before building.
  db->set_memory_limit(1 << 20);
  // The build's own share at this size is 4,985,069 bytes (the estimate above less its base of
  // 1000), so a 1 MiB limit fails whatever the store occupies.
  const DatabaseError e = error_of([&] { db->run_search(std::nullopt, vector_for<float>(1536, 1), options); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  EXPECT_NE(e.inner_message().find("超过内存上限 1MB"), std::string::npos) << e.inner_message();
  EXPECT_FALSE(db->store()->table->quiver_index().has_value());

  db->set_memory_limit(0);
  const SearchWithContext out = db->run_search_with_context(std::nullopt, vector_for<float>(1536, 42), options);
  EXPECT_TRUE(db->store()->table->quiver_index().has_value());
  ASSERT_EQ(out.results.hits.size(), 1u);
  // The query repeats the vector made for i = 42, whose cosine with itself is 1536 / 1536 = 1.
  EXPECT_FLOAT_EQ(out.results.hits[0].score, 1.0f);
  // The flag catches a missing record, which the check inside the loop would pass over.
  bool route_recorded = false;
  for (const HookRecord& r : out.context.observations) {
    if (r.name == "vector_route_quiver") {
      EXPECT_EQ(r.value, 1u);
      route_recorded = true;
    }
  }
  EXPECT_TRUE(route_recorded);
}

}  // namespace
}  // namespace zorvanedb
