// The batched and prefetching payload reads (get_many, borrowed or not, get
// and peek with an id to fetch ahead, count_hits, cached_entries) against
// the plain reads they stand for: one get() or peek() per id on a twin
// store.
#include "storage/memtable/payload_store.hpp"

#include "common/mmap.hpp"

#include "storage/memtable/payload_meter.hpp"
#include "storage/memtable/payload_stats_test_util.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zorvanedb {
namespace {

constexpr NodeId kStored = 30;  // ids 1..kStored have payloads (but kRemoved)
constexpr NodeId kRemoved = 17;
constexpr NodeId kLastProbed = 36;  // ids above kStored never had one

std::string payload_text(NodeId id) {
  // Four sizes, so small budgets and entry limits take some values and not
  // others, and a miss's insertion evicts entries a batch reads later.
  static const size_t lengths[] = {0, 5, 40, 200};
  return "{\"k\":\"" + std::string(lengths[id % 4], static_cast<char>('a' + id % 26)) + "\",\"id\":" +
         std::to_string(id) + "}";
}

void fill(PayloadStore& store, uint64_t budget, uint64_t limit) {
  store.set_cache_limits(budget, limit);
  for (NodeId id = 1; id <= kStored; ++id) store.put_bytes(id, payload_text(id));
  store.remove(kRemoved);
}

struct Twin {
  PayloadStore ours, ref;
  PayloadMeter our_meter, ref_meter;
};

void expect_same_values(const PayloadRef& a, const PayloadRef& b, const std::string& what) {
  ASSERT_EQ(a == nullptr, b == nullptr) << what;
  if (a) {
    EXPECT_EQ(*a, *b) << what;
  }
}

void expect_same_state(Twin& t, const std::string& what) {
  const PayloadStoreStats x = t.ours.stats();
  const PayloadStoreStats y = t.ref.stats();
  test::expect_same_cache_counts(x, y, what);
  EXPECT_EQ(t.ours.cached_entries(), x.cached_entries) << what;
  EXPECT_EQ(t.ref.cached_entries(), y.cached_entries) << what;
  EXPECT_EQ(t.our_meter.lookups(), t.ref_meter.lookups()) << what;
  EXPECT_EQ(t.our_meter.parsed_bytes(), t.ref_meter.parsed_bytes()) << what;
  EXPECT_EQ(t.ours.cache_recency_order(), t.ref.cache_recency_order()) << what;
}

// One batch peek of `ids` on t.ours against one plain peek per id on t.ref:
// the same values or texts, then the same counters, meters and recency.
void expect_peek_each_equals_plain_peeks(Twin& t, std::span<const NodeId> ids, const std::string& what) {
  std::vector<std::optional<PayloadBorrowedPeek>> got(ids.size());
  PayloadCache::Borrow borrow;
  {
    PayloadMeterScope scope(&t.our_meter);
    t.ours.peek_each_borrowed(ids, got, borrow);
  }
  PayloadMeterScope scope(&t.ref_meter);
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string at = what + " index " + std::to_string(i) + " id " + std::to_string(ids[i]);
    const std::optional<PayloadPeek> want = t.ref.peek(ids[i]);
    ASSERT_EQ(got[i].has_value(), want.has_value()) << at;
    if (!want) continue;
    ASSERT_EQ(got[i]->value == nullptr, want->value == nullptr) << at;
    if (want->value) {
      EXPECT_EQ(*got[i]->value, *want->value) << at;
    } else {
      EXPECT_EQ(got[i]->text, want->text) << at;
    }
  }
  borrow.end();
  expect_same_state(t, what);
}

// Random runs of batched, fetch-ahead and plain reads at several budgets and
// entry limits: ids repeat, have no payload (never stored, or removed), and
// are evicted part way through a batch by the insertion of an earlier miss.
// After every step the values, all counters, the meters, the evictions and
// the recency order equal those of the plain reads.
TEST(PayloadBatchReadTest, EqualsOnePlainReadPerId) {
  const uint64_t small = json_value_heap_bytes(Json::parse(payload_text(4)));
  const struct {
    uint64_t budget, limit;
  } limits[] = {
      {kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit},
      {0, kDefaultPayloadCacheEntryLimit},
      {small, kDefaultPayloadCacheEntryLimit},  // one small value at a time
      {3 * small + 100, kDefaultPayloadCacheEntryLimit},
      {2000, kDefaultPayloadCacheEntryLimit},
      {kDefaultPayloadCacheBudget, 31},  // nothing fits an entry
      {1500, small + 60},                // large values refused, small ones evict
  };
  for (const auto& lim : limits) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      Twin t;
      fill(t.ours, lim.budget, lim.limit);
      fill(t.ref, lim.budget, lim.limit);
      std::mt19937_64 rng(seed);
      auto any_id = [&] { return static_cast<NodeId>(1 + rng() % kLastProbed); };
      for (int step = 0; step < 150; ++step) {
        const std::string what = "budget " + std::to_string(lim.budget) + " limit " + std::to_string(lim.limit) +
                                 " seed " + std::to_string(seed) + " step " + std::to_string(step);
        const unsigned op = rng() % 4;
        if (op == 0 || op == 1) {
          std::vector<NodeId> ids(rng() % 40);
          // A run of one id, then others: repeats next to each other and apart.
          for (NodeId& id : ids) id = rng() % 5 == 0 && &id != ids.data() ? *(&id - 1) : any_id();
          if (op == 0) {
            std::vector<PayloadRef> got(ids.size());
            {
              PayloadMeterScope scope(&t.our_meter);
              t.ours.get_many(ids, got);
            }
            PayloadMeterScope scope(&t.ref_meter);
            for (size_t i = 0; i < ids.size(); ++i) {
              expect_same_values(got[i], t.ref.get(ids[i]), what + " index " + std::to_string(i));
            }
          } else {
            // Borrowed: every value still the twin's after the whole batch
            // (a miss's insertion may have evicted what an earlier id
            // borrowed); a share kept of each miss that read a value.
            std::vector<const Json*> got(ids.size());
            PayloadCache::Borrow borrow;
            std::vector<PayloadRef> kept;
            {
              PayloadMeterScope scope(&t.our_meter);
              t.ours.get_many_borrowed(ids, got, borrow, kept);
            }
            size_t misses_read = 0;
            {
              PayloadMeterScope scope(&t.ref_meter);
              for (size_t i = 0; i < ids.size(); ++i) {
                const uint64_t misses = t.ref.stats().misses;
                const PayloadRef want = t.ref.get(ids[i]);
                const std::string at = what + " borrowed index " + std::to_string(i);
                ASSERT_EQ(got[i] == nullptr, want == nullptr) << at;
                if (want) {
                  EXPECT_EQ(*got[i], *want) << at;
                }
                misses_read += want && t.ref.stats().misses > misses ? 1 : 0;
              }
            }
            EXPECT_EQ(kept.size(), misses_read) << what;
            kept.clear();
            borrow.end();
          }
        } else if (op == 2) {
          const NodeId id = any_id();
          const NodeId ahead = any_id();
          PayloadRef got;
          {
            PayloadMeterScope scope(&t.our_meter);
            got = t.ours.get(id, ahead);
          }
          PayloadMeterScope scope(&t.ref_meter);
          expect_same_values(got, t.ref.get(id), what);
        } else {
          const NodeId id = any_id();
          const NodeId ahead = any_id();
          std::optional<PayloadPeek> got;
          {
            PayloadMeterScope scope(&t.our_meter);
            got = t.ours.peek(id, ahead);
          }
          PayloadMeterScope scope(&t.ref_meter);
          const std::optional<PayloadPeek> want = t.ref.peek(id);
          ASSERT_EQ(got.has_value(), want.has_value()) << what;
          if (got) {
            expect_same_values(got->value, want->value, what);
            EXPECT_EQ(got->text, want->text) << what;
          }
        }
        expect_same_state(t, what);
        if (HasFailure()) return;
      }
    }
  }
}

// Borrowed reads against the shared reads they stand for: peek_borrowed
// and get_borrowed on one store, peek and get on its twin, several reads
// under one borrow (the misses among them inserting and evicting what
// earlier reads borrowed). Every value read, after the whole borrow too, is
// the twin's, and the counters, meters, evictions and recency are the same.
TEST(PayloadBatchReadTest, BorrowedReadsEqualSharedReads) {
  const uint64_t small = json_value_heap_bytes(Json::parse(payload_text(4)));
  for (const uint64_t budget : {kDefaultPayloadCacheBudget, uint64_t{0}, small, 3 * small + 100, uint64_t{2000}}) {
    for (uint32_t seed : {4u, 5u}) {
      Twin t;
      fill(t.ours, budget, kDefaultPayloadCacheEntryLimit);
      fill(t.ref, budget, kDefaultPayloadCacheEntryLimit);
      std::mt19937_64 rng(seed);
      auto any_id = [&] { return static_cast<NodeId>(1 + rng() % kLastProbed); };
      for (int step = 0; step < 120; ++step) {
        const std::string what = "budget " + std::to_string(budget) + " seed " + std::to_string(seed) + " step " +
                                 std::to_string(step);
        PayloadCache::Borrow borrow;
        std::vector<PayloadRef> keeps(1 + rng() % 6);
        std::vector<const Json*> got;
        std::vector<PayloadRef> want;
        for (PayloadRef& keep : keeps) {
          const NodeId id = any_id();
          const NodeId ahead = rng() % 2 ? any_id() : 0;
          if (rng() % 2) {
            {
              PayloadMeterScope scope(&t.our_meter);
              got.push_back(t.ours.get_borrowed(id, borrow, keep, ahead));
            }
            PayloadMeterScope scope(&t.ref_meter);
            want.push_back(t.ref.get(id));
            continue;
          }
          std::optional<PayloadBorrowedPeek> mine;
          {
            PayloadMeterScope scope(&t.our_meter);
            mine = t.ours.peek_borrowed(id, borrow, ahead);
          }
          PayloadMeterScope scope(&t.ref_meter);
          const std::optional<PayloadPeek> theirs = t.ref.peek(id);
          ASSERT_EQ(mine.has_value(), theirs.has_value()) << what;
          got.push_back(mine ? mine->value : nullptr);
          want.push_back(theirs ? theirs->value : nullptr);
          if (mine) {
            EXPECT_EQ(mine->text, theirs->text) << what;
          }
        }
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i] == nullptr, want[i] == nullptr) << what << " read " << i;
          if (got[i]) {
            EXPECT_EQ(*got[i], *want[i]) << what << " read " << i;
          }
        }
        borrow.end();
        expect_same_state(t, what);
        if (HasFailure()) return;
      }
    }
  }
}

// peek_run against one peek() per id, as the scan of a MATCH start uses it:
// runs of up to 200 ids (longer than the lookups the cache does at one time)
// of hits with repeats, and misses of every kind (not cached, removed, never
// stored) at any position, the caller going on after each miss as a scan
// does. Each run stops just after its first miss; what it read, the miss's
// text and every counter, meter and the recency order equal the plain
// peeks'.
TEST(PayloadBatchReadTest, PeekRunEqualsOnePlainPeekPerId) {
  const uint64_t small = json_value_heap_bytes(Json::parse(payload_text(4)));
  const uint64_t budgets[] = {kDefaultPayloadCacheBudget, 0, 3 * small + 100, 2000};
  for (uint64_t budget : budgets) {
    for (uint32_t seed : {5u, 6u}) {
      Twin t;
      fill(t.ours, budget, kDefaultPayloadCacheEntryLimit);
      fill(t.ref, budget, kDefaultPayloadCacheEntryLimit);
      std::mt19937_64 rng(seed);
      for (int step = 0; step < 60; ++step) {
        const std::string what =
            "budget " + std::to_string(budget) + " seed " + std::to_string(seed) + " step " + std::to_string(step);
        // Mostly cached ids (read once through get() so they are), with a
        // miss of some kind now and then.
        std::vector<NodeId> ids(1 + rng() % 200);
        for (NodeId& id : ids) {
          const unsigned kind = rng() % 16;
          id = kind == 0 ? kRemoved : kind == 1 ? kStored + 1 + rng() % (kLastProbed - kStored) : 1 + rng() % 8;
        }
        for (NodeId id = 1; id <= 8; ++id) {
          t.ours.get(id);
          t.ref.get(id);
        }
        std::vector<PayloadRef> got(ids.size());
        for (size_t done = 0; done < ids.size();) {
          std::optional<PayloadPeek> missed;
          size_t n = 0;
          {
            PayloadMeterScope scope(&t.our_meter);
            n = t.ours.peek_run(std::span<const NodeId>(ids).subspan(done), got.data() + done, missed);
          }
          ASSERT_GE(n, 1u) << what;
          ASSERT_LE(done + n, ids.size()) << what;
          PayloadMeterScope scope(&t.ref_meter);
          for (size_t i = done; i < done + n; ++i) {
            const std::string at = what + " index " + std::to_string(i);
            const std::optional<PayloadPeek> want = t.ref.peek(ids[i]);
            if (want && want->value) {
              ASSERT_NE(got[i], nullptr) << at;
              EXPECT_EQ(*got[i], *want->value) << at;
              continue;
            }
            // The first miss ends the run.
            ASSERT_EQ(i, done + n - 1) << at;
            EXPECT_EQ(got[i], nullptr) << at;
            ASSERT_EQ(missed.has_value(), want.has_value()) << at;
            if (missed) {
              EXPECT_EQ(missed->value, nullptr) << at;
              EXPECT_EQ(missed->text, want->text) << at;
            }
          }
          if (!got[done + n - 1]) {
            EXPECT_TRUE(missed || !t.ours.contains(ids[done + n - 1])) << what;
          } else {
            EXPECT_FALSE(missed.has_value()) << what;
            EXPECT_EQ(done + n, ids.size()) << what << ": a run of hits stops only at the end";
          }
          done += n;
        }
        expect_same_state(t, what);
        if (HasFailure()) return;
      }
    }
  }
}

// peek_run_borrowed against peek_run on a twin store, read the way the scan
// of a MATCH start reads: a borrow per run, each hit's value used after
// the run's miss was read through get() (which inserts, and at small
// budgets evicts values the run borrowed), and a share taken of some hits
// by share_borrowed. Every value, the miss, the counters, the meters and
// the recency order equal the shared run's; a share is the borrowed value
// itself or, once the cache dropped it, an equal copy.
TEST(PayloadBatchReadTest, BorrowedPeekRunEqualsPeekRun) {
  const uint64_t small = json_value_heap_bytes(Json::parse(payload_text(4)));
  const uint64_t budgets[] = {kDefaultPayloadCacheBudget, 0, small, 3 * small + 100, 2000};
  for (uint64_t budget : budgets) {
    for (uint32_t seed : {7u, 8u}) {
      Twin t;
      fill(t.ours, budget, kDefaultPayloadCacheEntryLimit);
      fill(t.ref, budget, kDefaultPayloadCacheEntryLimit);
      std::mt19937_64 rng(seed);
      for (int step = 0; step < 60; ++step) {
        const std::string what =
            "budget " + std::to_string(budget) + " seed " + std::to_string(seed) + " step " + std::to_string(step);
        std::vector<NodeId> ids(1 + rng() % 150);
        for (NodeId& id : ids) {
          const unsigned kind = rng() % 12;
          id = kind == 0 ? kRemoved : kind == 1 ? kStored + 1 + rng() % (kLastProbed - kStored) : 1 + rng() % 10;
        }
        for (NodeId id = 1; id <= 10; id += 1 + rng() % 2) {
          t.ours.get(id);
          t.ref.get(id);
        }
        for (size_t done = 0; done < ids.size();) {
          const std::span<const NodeId> rest = std::span<const NodeId>(ids).subspan(done);
          std::vector<const Json*> got(rest.size(), nullptr);
          std::vector<PayloadRef> want(rest.size());
          std::optional<PayloadPeek> missed, want_missed;
          PayloadCache::Borrow borrow;
          size_t n = 0;
          {
            PayloadMeterScope scope(&t.our_meter);
            n = t.ours.peek_run_borrowed(rest, got.data(), borrow, missed);
          }
          {
            PayloadMeterScope scope(&t.ref_meter);
            ASSERT_EQ(t.ref.peek_run(rest, want.data(), want_missed), n) << what;
          }
          ASSERT_EQ(missed.has_value(), want_missed.has_value()) << what;
          if (missed) {
            EXPECT_EQ(missed->text, want_missed->text) << what;
          }
          // The miss read whole, as a passing node is: parsed and cached
          // while the borrow is open.
          if (want[n - 1] == nullptr) {
            PayloadRef a;
            {
              PayloadMeterScope scope(&t.our_meter);
              a = t.ours.get(rest[n - 1]);
            }
            PayloadMeterScope scope(&t.ref_meter);
            expect_same_values(a, t.ref.get(rest[n - 1]), what + " miss");
          }
          for (size_t i = 0; i < n; ++i) {
            const std::string at = what + " index " + std::to_string(done + i);
            ASSERT_EQ(got[i] == nullptr, want[i] == nullptr) << at;
            if (!got[i]) continue;
            EXPECT_EQ(*got[i], *want[i]) << at;
            if (i % 3 == 0) {
              const PayloadRef share = t.ours.share_borrowed(rest[i], got[i]);
              ASSERT_NE(share, nullptr) << at;
              EXPECT_EQ(*share, *want[i]) << at;
            }
          }
          borrow.end();
          expect_same_state(t, what);
          if (HasFailure()) return;
          done += n;
        }
      }
    }
  }
}

// A borrowed run while dropped values wait to be freed, and a share of a
// borrowed value the cache has dropped since: the run keeps shares instead
// of opening its borrow (so the waiting values are freed when the open
// borrow ends, not later), and the share is an equal copy that outlives
// the borrow.
TEST(PayloadBatchReadTest, BorrowedRunWhileValuesWaitAndSharesOfDroppedValues) {
  PayloadCache cache;
  auto value = [](int i) { return std::make_shared<const Json>(Json{{"v", i}}); };
  const uint64_t size = json_value_heap_bytes(*value(0));
  for (NodeId id = 1; id <= 4; ++id) cache.insert(id, value(static_cast<int>(id)), size, 100 * size);

  PayloadCache::Borrow first;
  const Json* one = cache.lookup_borrowed(1, first);
  ASSERT_NE(one, nullptr);
  ASSERT_TRUE(first.open());
  cache.erase(2);  // dropped while `first` is open: it waits
  EXPECT_EQ(cache.retired_values(), 1u);

  PayloadCache::Borrow second;
  const std::vector<NodeId> ids = {3, 4, 1};
  std::vector<const Json*> got(ids.size());
  ASSERT_EQ(cache.lookup_run_borrowed(ids, got.data(), second), ids.size());
  EXPECT_FALSE(second.open());
  cache.erase(3);  // no borrow but `first` open: waits for it alone
  first.end();
  EXPECT_EQ(cache.retired_values(), 0u);
  // The run's values are still those it read: its shares keep them.
  EXPECT_EQ(*got[0], Json({{"v", 3}}));
  EXPECT_EQ(*got[1], Json({{"v", 4}}));
  EXPECT_EQ(got[2], one);

  // A share of a value still cached is that value; of a dropped one, a copy.
  const PayloadRef kept = cache.share_borrowed(4, got[1]);
  EXPECT_EQ(kept.get(), got[1]);
  const PayloadRef copied = cache.share_borrowed(3, got[0]);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied.get(), got[0]);
  EXPECT_EQ(*copied, Json({{"v", 3}}));
  second.end();
  EXPECT_EQ(*copied, Json({{"v", 3}}));
  const PayloadCache::Counters c = cache.snapshot();
  EXPECT_EQ(c.lookups, 4u);
  EXPECT_EQ(c.hits, 4u);
  EXPECT_EQ(cache.recency_order(), (std::vector<NodeId>{4, 1}));
}

// share_each_borrowed gives what share_borrowed gives one id at a time:
// the cached value itself where the entry still holds it, an equal copy of
// a value dropped since, null for a null borrow; it counts nothing and
// moves no recency. The batch is longer than the lookups fetched ahead.
TEST(PayloadBatchReadTest, ShareEachBorrowedIsShareBorrowedPerId) {
  PayloadCache cache;
  auto value = [](int i) { return std::make_shared<const Json>(Json{{"v", i}}); };
  const uint64_t size = json_value_heap_bytes(*value(0));
  constexpr NodeId kIds = 40;
  for (NodeId id = 1; id <= kIds; ++id) cache.insert(id, value(static_cast<int>(id)), size, 100 * size);
  std::vector<NodeId> ids;
  for (NodeId id = kIds; id >= 1; --id) ids.push_back(id);
  PayloadCache::Borrow borrow;
  std::vector<const Json*> got(ids.size());
  ASSERT_EQ(cache.lookup_run_borrowed(ids, got.data(), borrow), ids.size());
  ASSERT_TRUE(borrow.open());
  // Dropped while borrowed (replaced, erased), and a null borrow.
  cache.insert(7, value(700), size, 100 * size);
  cache.erase(20);
  got[5] = nullptr;
  const PayloadCache::Counters before = cache.snapshot();
  const std::vector<NodeId> recency = cache.recency_order();

  std::vector<PayloadRef> batch(ids.size());
  cache.share_each_borrowed(ids, got, batch.data());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const PayloadRef one = cache.share_borrowed(ids[i], got[i]);
    if (got[i] == nullptr) {
      EXPECT_EQ(batch[i], nullptr);
      EXPECT_EQ(one, nullptr);
      continue;
    }
    ASSERT_NE(batch[i], nullptr);
    EXPECT_EQ(*batch[i], Json({{"v", static_cast<int>(ids[i])}}));
    const bool dropped = ids[i] == 7 || ids[i] == 20;
    EXPECT_EQ(batch[i].get() == got[i], !dropped);
    EXPECT_EQ(one.get() == got[i], !dropped);
  }
  const PayloadCache::Counters after = cache.snapshot();
  EXPECT_EQ(after.lookups, before.lookups);
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(after.misses, before.misses);
  EXPECT_EQ(cache.recency_order(), recency);
}

// A long batch of hits: later evictions follow the same recency order as
// one get() per id gives.
TEST(PayloadBatchReadTest, BatchesLongerThanTheHitLog) {
  Twin t;
  fill(t.ours, kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
  fill(t.ref, kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
  std::vector<NodeId> ids;
  for (size_t i = 0; i < 3 * 4096 + 7; ++i) ids.push_back(1 + (i * 7) % kStored);
  std::vector<PayloadRef> got(ids.size());
  t.ours.get_many(ids, got);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(expect_same_values(got[i], t.ref.get(ids[i]), "index " + std::to_string(i)));
  }
  expect_same_state(t, "long batch");
  // Shrinking the budget evicts in recency order: the same ids go.
  t.ours.set_cache_limits(1000, kDefaultPayloadCacheEntryLimit);
  t.ref.set_cache_limits(1000, kDefaultPayloadCacheEntryLimit);
  expect_same_state(t, "after eviction");
  EXPECT_GT(t.ref.stats().evictions, 0u);
}

TEST(PayloadBatchReadTest, EmptyBatchCountsNothing) {
  PayloadStore store;
  fill(store, kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
  store.get_many({}, {});
  EXPECT_EQ(store.stats().lookups, 0u);
}

// count_hits(n) counts what n get() hits count (lookups, hits, the meters),
// nothing else, and leaves the recency order alone.
TEST(PayloadBatchReadTest, CountHitsCountsWithoutTouching) {
  Twin t;
  fill(t.ours, kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
  fill(t.ref, kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
  for (PayloadStore* s : {&t.ours, &t.ref}) {
    for (NodeId id : {3, 1, 2}) s->get(id);
  }
  const std::vector<NodeId> order = t.ours.cache_recency_order();
  {
    PayloadMeterScope scope(&t.our_meter);
    t.ours.count_hits(5);
    t.ours.count_hits(0);
  }
  {
    PayloadMeterScope scope(&t.ref_meter);
    for (int i = 0; i < 5; ++i) t.ref.get(2);  // the newest entry: its hits move nothing
  }
  expect_same_state(t, "count_hits");
  EXPECT_EQ(t.ours.cache_recency_order(), order);
  EXPECT_EQ(t.our_meter.lookups(), 5u);
  // The oldest entry stays oldest: no probe, no move.
  t.ours.count_hits(1);
  EXPECT_EQ(t.ours.cache_recency_order(), order);
}

// cached_entries() follows every change of the cache: fills, replacement,
// removal, eviction by a lower budget, a budget of 0 and a new sidecar.
TEST(PayloadBatchReadTest, CachedEntriesFollowsEveryChange) {
  PayloadStore store;
  auto check = [&](const char* what) { EXPECT_EQ(store.cached_entries(), store.stats().cached_entries) << what; };
  check("empty");
  fill(store, kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
  check("filled");
  for (NodeId id = 1; id <= kLastProbed; ++id) store.get(id);
  check("all read");
  EXPECT_EQ(store.cached_entries(), store.size());
  store.put_json(5, Json{{"k", "new"}});
  check("replaced");
  store.put_bytes(6, R"({"k":"text"})");
  check("replaced by text");
  EXPECT_EQ(store.cached_entries(), store.size() - 1);
  store.remove(7);
  check("removed");
  store.put_json(100, Json{{"k", "fresh"}});
  check("inserted");
  store.set_cache_limits(500, kDefaultPayloadCacheEntryLimit);
  check("evicted");
  EXPECT_LT(store.cached_entries(), store.size());
  store.set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
  check("budget 0");
  EXPECT_EQ(store.cached_entries(), 0u);
}

// Readers on several threads batching, fetching ahead and reading plainly
// over a cache that keeps evicting: every value is right, the counters add
// up to the reads made, and the entry count agrees with the walk.
TEST(PayloadBatchReadTest, ConcurrentReadersKeepTotals) {
  PayloadStore store;
  fill(store, 1200, kDefaultPayloadCacheEntryLimit);
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<uint64_t> reads{0};
  std::atomic<int> wrong{0};
  PayloadMeter meter;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PayloadMeterScope scope(&meter);
      std::mt19937_64 rng(static_cast<uint64_t>(t) + 11);
      auto check = [&](NodeId id, const PayloadRef& v) {
        const bool has = id <= kStored && id != kRemoved;
        if (has != (v != nullptr) || (v && *v != Json::parse(payload_text(id)))) ++wrong;
      };
      for (int r = 0; r < kRounds; ++r) {
        std::vector<NodeId> ids(1 + rng() % 24);
        for (NodeId& id : ids) id = 1 + rng() % kLastProbed;
        std::vector<PayloadRef> got(ids.size());
        store.get_many(ids, got);
        for (size_t i = 0; i < ids.size(); ++i) check(ids[i], got[i]);
        const NodeId id = 1 + rng() % kLastProbed;
        check(id, store.get(id, 1 + rng() % kLastProbed));
        const std::optional<PayloadPeek> peek = store.peek(id, 1 + rng() % kLastProbed);
        if (peek.has_value() != (id <= kStored && id != kRemoved)) ++wrong;
        store.count_hits(2);
        reads += ids.size() + 4;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  const PayloadStoreStats s = store.stats();
  EXPECT_EQ(s.lookups, reads.load());
  EXPECT_EQ(meter.lookups(), reads.load());
  EXPECT_EQ(s.hits + s.misses, s.lookups);
  EXPECT_LE(s.cached_bytes, 1200u);
  EXPECT_EQ(store.cached_entries(), s.cached_entries);
  EXPECT_EQ(store.cache_recency_order().size(), s.cached_entries);
}


// peek_each_borrowed against one peek() per id on a twin store, as a count
// the index proves reads its candidates: batches of up to 300 ids (longer
// than the chunk the cache probes at one time) of hits, repeats and misses
// of every kind (not cached, removed, never stored) at any position, some
// hits' values evicted between batches by reads through get(). Every
// value and text handed out, every counter, both meters and the recency
// order equal the plain peeks'.
TEST(PayloadBatchReadTest, PeekEachEqualsOnePlainPeekPerId) {
  const uint64_t small = json_value_heap_bytes(Json::parse(payload_text(4)));
  const uint64_t budgets[] = {kDefaultPayloadCacheBudget, 0, small, 3 * small + 100, 2000};
  for (uint64_t budget : budgets) {
    for (uint32_t seed : {11u, 12u}) {
      Twin t;
      fill(t.ours, budget, kDefaultPayloadCacheEntryLimit);
      fill(t.ref, budget, kDefaultPayloadCacheEntryLimit);
      std::mt19937_64 rng(seed);
      for (int step = 0; step < 40; ++step) {
        const std::string what =
            "budget " + std::to_string(budget) + " seed " + std::to_string(seed) + " step " + std::to_string(step);
        std::vector<NodeId> ids(rng() % 300);
        for (NodeId& id : ids) {
          const unsigned kind = rng() % 10;
          id = kind == 0 ? kRemoved : kind == 1 ? kStored + 1 + rng() % (kLastProbed - kStored) : 1 + rng() % kStored;
        }
        // Some values cached (an empty cache is probed not at all).
        if (step % 3 != 0) {
          for (NodeId id = 1 + rng() % 4; id <= kStored; id += 1 + rng() % 5) {
            t.ours.get(id);
            t.ref.get(id);
          }
        }
        expect_peek_each_equals_plain_peeks(t, ids, what);
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb

namespace zorvanedb {
namespace {

// peek_each_borrowed against one peek() per id on a twin store while the
// cache's members change every way they can between batches: values
// replaced in place (put_json of a cached node), texts rewritten (put_bytes,
// which drops the cached value), nodes removed and stored again, values
// offered for ids with and without a payload, the budget cut and raised
// (evictions), reads that fill the cache. Over owned texts and over texts
// of an attached sidecar, whose attach starts a new cache. Every value and
// text handed out, every counter, both meters and the recency order equal
// the plain peeks'.
TEST(PayloadBatchReadTest, PeekEachFollowsTheCacheThroughWritesAndEvictions) {
  const uint64_t small = json_value_heap_bytes(Json::parse(payload_text(4)));
  std::string file;
  std::vector<PayloadRange> ranges;
  for (NodeId id = 1; id <= kStored; ++id) {
    const std::string text = payload_text(id + 1);
    ranges.push_back({id, file.size(), file.size() + text.size()});
    file += text;
  }
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("peek_each_sidecar_" + std::to_string(::getpid()) + ".pld"))
                               .string();
  {
    std::ofstream out(path, std::ios::binary);
    out << file;
  }
  for (const bool mapped : {false, true}) {
    for (const uint64_t budget : {kDefaultPayloadCacheBudget, 4 * small + 200, uint64_t{2000}}) {
      Twin t;
      for (PayloadStore* s : {&t.ours, &t.ref}) {
        fill(*s, budget, kDefaultPayloadCacheEntryLimit);
        s->get(5);  // cached before the attach, gone after it
        if (mapped) s->attach_sidecar(std::make_shared<const MappedFile>(MappedFile::open_read(path)), ranges);
      }
      std::mt19937_64 rng(budget + (mapped ? 1 : 0));
      for (int step = 0; step < 60; ++step) {
        const std::string what = std::string(mapped ? "mapped" : "owned") + " budget " + std::to_string(budget) +
                                 " step " + std::to_string(step);
        // One change to both stores, drawn once.
        const unsigned change = rng() % 7;
        const NodeId target = 1 + rng() % kLastProbed;
        const uint64_t new_budget = rng() % 2 == 0 ? small + rng() % 1500 : budget;
        const std::string filler(rng() % 3 * 40, 'z');
        for (PayloadStore* s : {&t.ours, &t.ref}) {
          switch (change) {
            case 0:
              s->put_json(target, Json{{"k", filler}, {"step", step}});
              break;
            case 1:
              s->put_bytes(target, payload_text(target + static_cast<NodeId>(step)));
              break;
            case 2:
              s->remove(target);
              break;
            case 3:
              s->cache_insert(target, std::make_shared<const Json>(Json{{"offered", step}}));
              break;
            case 4:
              s->set_cache_limits(new_budget, kDefaultPayloadCacheEntryLimit);
              break;
            default:
              for (NodeId id = 1 + step % 3; id <= kLastProbed; id += 2 + step % 4) s->get(id);
              break;
          }
        }
        std::vector<NodeId> ids(1 + rng() % 300);
        for (NodeId& id : ids) id = 1 + rng() % kLastProbed;
        expect_peek_each_equals_plain_peeks(t, ids, what);
        if (HasFailure()) {
          std::filesystem::remove(path);
          return;
        }
      }
    }
  }
  std::filesystem::remove(path);
}

// A value offered for an id without a payload is not cached: a node
// stored under that id later reads its own text, not the value offered.
TEST(PayloadBatchReadTest, ValueOfferedForAnIdWithoutPayloadIsNotCached) {
  PayloadStore store;
  store.cache_insert(7, std::make_shared<const Json>(Json{{"offered", true}}));
  EXPECT_EQ(store.cached_entries(), 0u);
  store.put_bytes(7, R"({"stored":1})");
  std::vector<NodeId> ids = {7};
  std::vector<std::optional<PayloadBorrowedPeek>> got(1);
  PayloadCache::Borrow borrow;
  store.peek_each_borrowed(ids, got, borrow);
  ASSERT_TRUE(got[0].has_value());
  EXPECT_EQ(got[0]->value, nullptr);
  EXPECT_EQ(got[0]->text, R"({"stored":1})");
  EXPECT_EQ(*store.get(7), Json::parse(R"({"stored":1})"));
}

}  // namespace
}  // namespace zorvanedb
