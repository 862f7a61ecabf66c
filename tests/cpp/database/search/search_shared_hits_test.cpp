// run_search_shared against run_search, the entry that copies every payload
// (kept as the reference): two databases built by the same writes, one
// searched through each entry, must give the same hits (ids, scores to the
// bit, order, payloads) and leave the same payload cache counters, over
// filters decided by an index (exactly or not), by a signature or by the
// payloads alone, top_k below, at and above the match count, min_score
// cuts, exact ties, deleted nodes, a cache too small for the payloads, an
// installed vector index, graph expansion and a hook that does something.
#include "filter/payload_filter.hpp"
#include "filter/shared_filter_test_util.hpp"
#include "pipeline_test_util.hpp"
#include "vector_index_test_util.hpp"
#include "storage/memtable/payload_stats_test_util.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>

namespace zorvanedb {
namespace {

constexpr uint64_t kDim = 3;
constexpr size_t kNodes = 420;

using test::filter_of;

// Vectors from 37 directions only, so that many nodes tie exactly; node i's
// payload spreads it over groups of 10 ("b"), 7 ("g") and 3 ("s"), with a
// number, an array and a string beside; a few payloads are not objects.
std::vector<float> vector_at(size_t i) {
  std::mt19937 rng(static_cast<uint32_t>(i % 37));
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = u(rng);
  return v;
}

Json payload_at(size_t i) {
  if (i % 41 == 5) return Json::array({1, "b"});
  return Json{{"b", static_cast<int64_t>(i % 10)},
              {"g", static_cast<int64_t>(i % 7)},
              {"s", i % 3 == 0 ? "x" : "y"},
              {"n", static_cast<int64_t>(i)},
              {"t", Json::array({"t" + std::to_string(i % 5), i % 2 == 0})},
              {"name", std::string(i % 13, 'a') + "é"}};
}

struct Case {
  Json filter;
  uint64_t expand_depth;
  float min_score;
};

class SearchSharedHits : public test::PipelineTest {
 protected:
  std::unique_ptr<Database<float>> open_filled(const std::string& name, uint64_t cache_bytes) {
    OpenOptions o;
    o.dim = kDim;
    o.sync_mode = SyncMode::Off;
    o.payload_cache_bytes = cache_bytes;
    auto db = Database<float>::open(path(name), o);
    std::vector<NodeId> ids;
    for (size_t i = 0; i < kNodes; ++i) {
      ids.push_back(db->insert(std::span<const float>(vector_at(i)), PayloadArg{payload_at(i), false}));
    }
    for (size_t i = 0; i + 1 < ids.size(); i += 9) db->link(ids[i], ids[i + 1], "next", 0.5f);
    for (size_t i = 4; i < ids.size(); i += 17) db->delete_node(ids[i]);
    // Slots freed above are taken again.
    for (size_t i = kNodes; i < kNodes + 10; ++i) {
      db->insert(std::span<const float>(vector_at(i)), PayloadArg{payload_at(i), false});
    }
    db->create_bitmap_index("b");
    db->create_index("g");
    return db;
  }

  // The same vector index on both databases (a build need not give the
  // same graph twice, and the walk's candidates decide which payloads the
  // filter reads).
  static void install_same_vector_index(Database<float>& ref, Database<float>& shared) {
    test::install_quiver_index(ref);
    std::optional<QuiverIndex> index =
        test::with_store(ref, [](const MemTable<float>& t) { return t.quiver_index(); });
    auto guard = write_lock_recover(shared.store()->lock);
    shared.store()->table->quiver_index_mut() = std::move(index);
  }

  static PayloadStoreStats stats_of(Database<float>& db) {
    return test::with_store(db, [](const MemTable<float>& t) { return t.payloads().stats(); });
  }

  // With a cache too small for the payloads, which ones it keeps depends on
  // the order of the reads, and filter tests read in the fused map's hash
  // order, which differs between two maps: there the reads are compared by
  // their number only (the reference differs from itself on a second
  // database beyond that).
  void expect_same_stats(Database<float>& want, Database<float>& got, const std::string& what) {
    const PayloadStoreStats a = stats_of(want), b = stats_of(got);
    if (!cache_holds_all_) {
      EXPECT_EQ(a.lookups, b.lookups) << what;
      return;
    }
    test::expect_same_cache_counts(a, b, what);
    EXPECT_EQ(a.shared_entries, b.shared_entries) << what;
  }

  // One search through each entry; returns the number of hits.
  size_t compare(Database<float>& ref, Database<float>& shared, const SearchConfig& c, const std::string& what) {
    const std::vector<float> q{1.0f, 0.25f, -0.5f};
    const std::vector<SearchHit> want = ref.run_search(std::nullopt, q, c);
    {
      const std::vector<SharedHit> got = shared.run_search_shared(std::nullopt, q, c);
      EXPECT_EQ(want.size(), got.size()) << what;
      for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
        EXPECT_EQ(want[i].id, got[i].id) << what << " hit " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(want[i].score), std::bit_cast<uint32_t>(got[i].score))
            << what << " hit " << i;
        EXPECT_NE(got[i].payload, nullptr) << what << " hit " << i;
        if (got[i].payload != nullptr) {
          EXPECT_EQ(want[i].payload, *got[i].payload) << what << " hit " << i;
        }
      }
    }
    expect_same_stats(ref, shared, what);
    return want.size();
  }

  bool cache_holds_all_ = true;

  void run_cases(Database<float>& ref, Database<float>& shared, const std::string& state) {
    const std::vector<Case> cases = {
        {nullptr, 0, -1.0f},
        {Json{{"b", 3}}, 0, -1.0f},                        // exact admission (bitmap)
        {Json{{"b", 3}}, 0, 0.3f},                         // ... with a score cut
        {Json{{"g", 2}, {"b", 4}}, 0, -1.0f},              // two indexes
        {Json{{"g", 2}, {"n", {{"$gt", 150}}}}, 0, -1.0f}, // inexact admission
        {Json{{"n", {{"$lte", 200}}}}, 0, -1.0f},          // no index
        {Json{{"s", "x"}}, 0, 0.0f},                       // signature, payloads decide
        {Json{{"b", 99}}, 0, -1.0f},                       // admits nothing
        {Json{{"s", "y"}}, 1, -1.0f},                      // expansion: the full route
        {nullptr, 2, 0.5f},
    };
    for (const Case& k : cases) {
      for (const bool brute : {true, false}) {
        SearchConfig c;
        c.expand_depth = k.expand_depth;
        c.min_score = k.min_score;
        c.force_brute_force = brute;
        if (!k.filter.is_null()) c.payload_filter = filter_of(k.filter);
        const std::string base = state + " " + k.filter.dump() + " depth " + std::to_string(k.expand_depth) +
                                 " min " + std::to_string(k.min_score) + (brute ? " brute" : "");
        c.top_k = 100000;
        const size_t matches = compare(ref, shared, c, base + " all");
        for (const uint64_t top_k : {uint64_t{1}, uint64_t{5}, uint64_t{matches > 0 ? matches - 1 : 0},
                                     uint64_t{matches}, uint64_t{matches + 7}}) {
          if (top_k == 0) continue;
          c.top_k = top_k;
          compare(ref, shared, c, base + " top_k " + std::to_string(top_k));
          c.recall_k = top_k + 3;
          compare(ref, shared, c, base + " top_k " + std::to_string(top_k) + " recall_k");
          c.recall_k = 0;
        }
      }
    }
  }
};

TEST_F(SearchSharedHits, SharedEntryEqualsCopyingEntry) {
  // A cache that holds every payload, and one that holds a few dozen (hits,
  // misses and evictions all move).
  for (const uint64_t cache_bytes : {uint64_t{64} << 20, uint64_t{12} << 10}) {
    cache_holds_all_ = cache_bytes > (uint64_t{1} << 20);
    const std::string size = cache_holds_all_ ? "large cache" : "small cache";
    auto ref = open_filled("ref" + std::to_string(cache_bytes), cache_bytes);
    auto shared = open_filled("shared" + std::to_string(cache_bytes), cache_bytes);
    run_cases(*ref, *shared, size + ", indexes");
    install_same_vector_index(*ref, *shared);
    run_cases(*ref, *shared, size + ", indexes, vector index");
    for (Database<float>* db : {ref.get(), shared.get()}) {
      db->drop_bitmap_index("b");
      db->drop_index("g");
    }
    run_cases(*ref, *shared, size + ", vector index");
  }
}

// A hook that does something sends every search down the full route; its
// final list is then shared as the hook left it.
TEST_F(SearchSharedHits, HookedSearchesEqualCopyingEntry) {
  auto ref = open_filled("ref", uint64_t{64} << 20);
  auto shared = open_filled("shared", uint64_t{64} << 20);
  for (Database<float>* db : {ref.get(), shared.get()}) {
    auto hook = std::make_shared<test::ScriptedHook>();
    hook->post_search = [](std::vector<SearchHit>& hits, HookContext&) {
      if (!hits.empty()) hits.front().payload["edited"] = true;
      if (hits.size() > 2) std::swap(hits[1], hits[2]);
    };
    db->install_hook(hook);
  }
  run_cases(*ref, *shared, "hooked");
}

// Both entries refuse a query of the wrong length with the same error.
TEST_F(SearchSharedHits, SameErrors) {
  auto db = open_filled("db", uint64_t{64} << 20);
  const std::vector<float> wrong{1.0f, 0.0f};
  std::string want, got;
  try {
    (void)db->run_search(std::nullopt, wrong, SearchConfig{});
  } catch (const DatabaseError& e) {
    want = e.what();
  }
  try {
    (void)db->run_search_shared(std::nullopt, wrong, SearchConfig{});
  } catch (const DatabaseError& e) {
    got = e.what();
  }
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(want, got);
}

}  // namespace
}  // namespace zorvanedb
