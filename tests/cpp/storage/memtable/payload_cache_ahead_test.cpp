// A borrowed lookup that also takes the fetches of later ids a stage on
// (PayloadCache::Ahead) is the plain borrowed lookup to every observer:
// held against a second cache driven through lookup_borrowed(id, borrow)
// with the same operations, the values, counters, meters and recency order
// (hence the eviction order) agree after every step, whatever ids the
// stages name.
#include "storage/memtable/payload_meter.hpp"
#include "storage/memtable/payload_store.hpp"

#include "payload_cache_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zorvanedb {
namespace {

// Values of every kind: the stages read objects, and must pass over the rest.
PayloadRef value_of(uint64_t n) {
  switch (n % 5) {
    case 0: return std::make_shared<const Json>(Json::parse(R"({"a":1,"b":"x","c":[1,2],"d":{"e":null}})"));
    case 1: return std::make_shared<const Json>(Json::object());
    case 2: return std::make_shared<const Json>(std::string(40 + n % 9, 's'));
    case 3: return std::make_shared<const Json>(Json::array({n, -1.5, nullptr}));
    default: return std::make_shared<const Json>(n);
  }
}

void expect_same(PayloadCache& ours, PayloadCache& ref, const std::string& what) {
  ASSERT_EQ(ours.recency_order(), ref.recency_order()) << what;
  const PayloadCache::Counters a = ours.snapshot();
  const PayloadCache::Counters b = ref.snapshot();
  EXPECT_EQ(a.cached_bytes, b.cached_bytes) << what;
  EXPECT_EQ(a.entries, b.entries) << what;
  EXPECT_EQ(a.hits, b.hits) << what;
  EXPECT_EQ(a.misses, b.misses) << what;
  EXPECT_EQ(a.lookups, b.lookups) << what;
  EXPECT_EQ(a.evictions, b.evictions) << what;
  EXPECT_EQ(a.parsed_bytes, b.parsed_bytes) << what;
}

TEST(PayloadCacheAheadTest, StagedLookupMatchesThePlainBorrowedLookup) {
  const struct {
    const char* name;
    NodeId ids;
    uint64_t budget;
  } cases[] = {{"one entry", 6, 12}, {"tiny", 64, 30}, {"mid", 300, 600}, {"everything", 2000, uint64_t{1} << 40}};
  for (const auto& c : cases) {
    for (uint32_t seed : {31u, 32u}) {
      const std::string where = std::string(c.name) + " seed " + std::to_string(seed);
      std::mt19937_64 rng(seed);
      PayloadCache ours;
      PayloadCache ref;
      // Stage ids: held or not, the looked-up id itself, past every id, none.
      auto stage_id = [&](NodeId id) -> NodeId {
        switch (rng() % 5) {
          case 0: return 0;
          case 1: return id;
          case 2: return c.ids + 1 + rng() % 4;
          default: return static_cast<NodeId>(1 + rng() % c.ids);
        }
      };
      PayloadMeter our_meter, ref_meter;
      for (size_t step = 0; step < 6000; ++step) {
        const unsigned op = rng() % 100;
        const NodeId id = static_cast<NodeId>(1 + rng() % c.ids);
        if (op < 55) {
          const PayloadCache::Ahead ahead{stage_id(id), stage_id(id), stage_id(id), stage_id(id)};
          // Borrows left open now and then: the staged road must open them
          // exactly as the plain one does.
          PayloadCache::Borrow our_borrow, ref_borrow;
          const Json* got = nullptr;
          const Json* want = nullptr;
          {
            PayloadMeterScope scope(&our_meter);
            got = ours.lookup_borrowed(id, our_borrow, ahead);
          }
          {
            PayloadMeterScope scope(&ref_meter);
            want = ref.lookup_borrowed(id, ref_borrow);
          }
          ASSERT_EQ(got == nullptr, want == nullptr) << where << " step " << step;
          if (got != nullptr) {
            ASSERT_EQ(*got, *want) << where << " step " << step;
          }
          EXPECT_EQ(our_borrow.open(), ref_borrow.open()) << where << " step " << step;
        } else if (op < 85) {
          const uint64_t size = 1 + rng() % 12;
          const bool within_room = rng() % 4 == 0;
          const uint64_t n = rng();
          ours.insert(id, value_of(n), size, c.budget, within_room);
          ref.insert(id, value_of(n), size, c.budget, within_room);
        } else if (op < 95) {
          ours.erase(id);
          ref.erase(id);
        } else if (op < 99) {
          const uint64_t to = rng() % 2 ? rng() % 64 : c.budget;
          ours.evict_to(to);
          ref.evict_to(to);
        } else {
          ours.reset();
          ref.reset();
        }
        expect_same(ours, ref, where + " step " + std::to_string(step));
        ASSERT_EQ(our_meter.lookups(), ref_meter.lookups()) << where << " step " << step;
        if (HasFailure()) return;
      }
      EXPECT_EQ(ours.retired_values(), 0u) << where;
    }
  }
}

// Staged lookups on several threads while another drops and inserts
// entries: the stages read only what the slot lock keeps alive (a sanitizer
// build sees any read of a dropped value), and each hit is the value stored.
TEST(PayloadCacheAheadTest, StagesReadOnlyLiveEntriesWhileOthersDropThem) {
  PayloadCache cache;
  constexpr uint64_t kBudget = 48;
  constexpr NodeId kIds = 96;
  // The value of an id is the same whenever it is inserted.
  auto stored = [](NodeId id) { return value_of(id); };
  for (NodeId id = 1; id <= kIds; ++id) cache.insert(id, stored(id), 1, kBudget);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> hits{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(t + 200);
      while (!stop.load(std::memory_order_relaxed)) {
        const NodeId id = 1 + rng() % kIds;
        const PayloadCache::Ahead ahead{1 + rng() % kIds, 1 + rng() % kIds, 1 + rng() % kIds, 1 + rng() % kIds};
        PayloadCache::Borrow borrow;
        if (const Json* v = cache.lookup_borrowed(id, borrow, ahead)) {
          EXPECT_EQ(*v, *stored(id));
          ++hits;
        }
      }
    });
  }
  test::churn_payload_cache(cache, 9, kIds, kBudget, stored);
  stop = true;
  for (std::thread& th : readers) th.join();
  EXPECT_GT(hits.load(), 0u);
  const PayloadCache::Counters c = cache.snapshot();
  EXPECT_EQ(c.misses, c.lookups - c.hits);
  EXPECT_EQ(cache.retired_values(), 0u);
}

}  // namespace
}  // namespace zorvanedb
