#include "storage/memtable/payload_store.hpp"

#include "payload_cache_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace zorvanedb {
namespace {

// The cache as it was when every operation took one mutex: a map and a
// recency list changed at once by every hit. The reference the concurrent
// cache is held to.
class StrictLru {
 public:
  PayloadRef lookup(NodeId id) {
    ++lookups;
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      ++misses;
      return nullptr;
    }
    ++hits;
    lru_.splice(lru_.end(), lru_, it->second.lru);
    return it->second.value;
  }
  void insert(NodeId id, PayloadRef value, uint64_t size, uint64_t budget, bool within_room) {
    if (within_room && !(size <= budget && cached_bytes <= budget - size)) return;
    auto [it, inserted] = entries_.try_emplace(id);
    Entry& e = it->second;
    if (inserted) {
      e.lru = lru_.insert(lru_.end(), id);
    } else {
      cached_bytes -= e.size;
      lru_.splice(lru_.end(), lru_, e.lru);
    }
    e.value = std::move(value);
    e.size = size;
    cached_bytes += size;
    evict_to(budget);
  }
  void erase(NodeId id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    cached_bytes -= it->second.size;
    lru_.erase(it->second.lru);
    entries_.erase(it);
  }
  void evict_to(uint64_t budget) {
    while (cached_bytes > budget && !lru_.empty()) {
      erase(lru_.front());
      ++evictions;
    }
  }
  void reset() {
    entries_.clear();
    lru_.clear();
    cached_bytes = hits = misses = lookups = evictions = 0;
  }
  std::vector<NodeId> order() const { return {lru_.begin(), lru_.end()}; }
  bool holds(NodeId id) const { return entries_.count(id) != 0; }
  size_t size() const { return entries_.size(); }

  uint64_t cached_bytes = 0, hits = 0, misses = 0, lookups = 0, evictions = 0;

 private:
  struct Entry {
    PayloadRef value;
    uint64_t size = 0;
    std::list<NodeId>::iterator lru;
  };
  std::map<NodeId, Entry> entries_;
  std::list<NodeId> lru_;
};

void expect_same(PayloadCache& cache, const StrictLru& ref, size_t step) {
  ASSERT_EQ(cache.recency_order(), ref.order()) << "step " << step;
  const PayloadCache::Counters c = cache.snapshot();
  EXPECT_EQ(c.cached_bytes, ref.cached_bytes) << "step " << step;
  EXPECT_EQ(c.entries, ref.size()) << "step " << step;
  EXPECT_EQ(c.hits, ref.hits) << "step " << step;
  EXPECT_EQ(c.misses, ref.misses) << "step " << step;
  EXPECT_EQ(c.lookups, ref.lookups) << "step " << step;
  EXPECT_EQ(c.evictions, ref.evictions) << "step " << step;
}

// Random operation sequences on one thread, long enough that many hits come
// between eviction points: after every operation the order, the counters and
// the values handed out equal the reference's.
TEST(PayloadCacheTest, SameEvictionOrderAndCountersAsStrictLru) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    PayloadCache cache;
    StrictLru ref;
    const uint64_t budget = 40 + seed * 17;
    std::vector<PayloadRef> values;
    for (int i = 0; i < 64; ++i) values.push_back(std::make_shared<const Json>(i));
    const size_t steps = 3 * 4096;
    for (size_t step = 0; step < steps; ++step) {
      const NodeId id = 1 + rng() % 48;
      const unsigned op = rng() % 100;
      if (op < 70) {
        const PayloadRef got = cache.lookup(id);
        const PayloadRef want = ref.lookup(id);
        ASSERT_EQ(got, want) << "step " << step;
      } else if (op < 92) {
        const uint64_t size = 1 + rng() % 12;
        const bool within_room = rng() % 4 == 0;
        const PayloadRef v = values[rng() % values.size()];
        cache.insert(id, v, size, budget, within_room);
        ref.insert(id, v, size, budget, within_room);
      } else if (op < 97) {
        cache.erase(id);
        ref.erase(id);
      } else {
        const uint64_t to = budget / 2 + rng() % budget;
        cache.evict_to(to);
        ref.evict_to(to);
      }
      // Every 97th step and each eviction point: many hits in between.
      if (step % 97 == 0 || op >= 70) expect_same(cache, ref, step);
      if (HasFatalFailure()) return;
    }
    expect_same(cache, ref, steps);
  }
}

// A hit that happens before another hit on a different thread (here through
// an atomic hand-over) ranks older, whatever slots the threads use.
TEST(PayloadCacheTest, HitsOrderedAcrossThreadsByHappensBefore) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  const uint64_t budget = 1u << 20;
  std::atomic<int> baton{0};
  std::vector<std::thread> threads;
  std::vector<NodeId> want;
  for (NodeId id = 1; id <= kThreads * kRounds; ++id) want.push_back(id);
  // Inserted, then hit in reverse on this thread: only the chain's hits,
  // applied in their order, restore ascending order.
  PayloadCache reversed;
  for (NodeId id = 1; id <= kThreads * kRounds; ++id) {
    reversed.insert(id, std::make_shared<const Json>(id), 1, budget);
  }
  for (NodeId id = kThreads * kRounds; id >= 1; --id) ASSERT_NE(reversed.lookup(id), nullptr);
  // Thread t hits ids t+1, t+1+kThreads, ... in turn: the baton passes the
  // turn to the next thread, so the hits form one chain.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const int turn = r * kThreads + t;
        while (baton.load(std::memory_order_acquire) != turn) std::this_thread::yield();
        EXPECT_NE(reversed.lookup(static_cast<NodeId>(turn + 1)), nullptr);
        baton.store(turn + 1, std::memory_order_release);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(reversed.recency_order(), want);
}

// The shortest run that may hold every slot lock (lookup_run_with).
constexpr size_t kSoleRun = 64;

// Long runs passed from thread to thread (each holds every slot lock while
// no other reader holds one) rank their hits in the order of the chain,
// also while a bystander thread keeps hitting other ids, which makes some
// runs find a slot lock taken and stamp atomically.
TEST(PayloadCacheTest, LongRunsOrderedAcrossThreadsByHappensBefore) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  constexpr NodeId kRun = kSoleRun + 36;
  constexpr NodeId kChain = kThreads * kRounds * kRun;
  constexpr NodeId kOthers = 64;
  const uint64_t budget = 1u << 24;
  PayloadCache cache;
  // The bystander's ids come first and are hit before the chain starts.
  for (NodeId id = 1; id <= kOthers + kChain; ++id) cache.insert(id, std::make_shared<const Json>(id), 1, budget);
  for (NodeId id = kOthers + kChain; id >= 1; --id) ASSERT_NE(cache.lookup(id), nullptr);
  std::vector<NodeId> want;
  for (NodeId id = kOthers + 1; id <= kOthers + kChain; ++id) want.push_back(id);
  std::atomic<int> baton{0};
  std::atomic<bool> stop{false};
  std::thread bystander([&] {
    std::mt19937_64 rng(3);
    while (!stop.load(std::memory_order_relaxed)) {
      const NodeId id = 1 + rng() % kOthers;
      EXPECT_NE(cache.lookup(id), nullptr);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<NodeId> ids(kRun);
      std::vector<PayloadRef> out(kRun);
      for (int r = 0; r < kRounds; ++r) {
        const int turn = r * kThreads + t;
        while (baton.load(std::memory_order_acquire) != turn) std::this_thread::yield();
        for (NodeId i = 0; i < kRun; ++i) ids[i] = kOthers + 1 + static_cast<NodeId>(turn) * kRun + i;
        EXPECT_EQ(cache.lookup_run(ids, out.data()), ids.size());
        for (NodeId i = 0; i < kRun; ++i) EXPECT_EQ(out[i]->get<uint64_t>(), ids[i]);
        baton.store(turn + 1, std::memory_order_release);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  stop = true;
  bystander.join();
  std::vector<NodeId> order = cache.recency_order();
  // The bystander's ids interleave anywhere: the chain's own order is what
  // the hand-over fixes.
  order.erase(std::remove_if(order.begin(), order.end(), [](NodeId id) { return id <= kOthers; }), order.end());
  EXPECT_EQ(order, want);
}

// Readers hammering hits while a writer inserts and evicts: no hit is lost
// from the counters, every value handed out is the one stored for its id,
// and the cache ends within its budget.
TEST(PayloadCacheTest, ConcurrentHitsAndEvictionsKeepCountersAndValues) {
  PayloadCache cache;
  constexpr uint64_t kBudget = 64;
  constexpr NodeId kIds = 128;
  for (NodeId id = 1; id <= kIds; ++id) cache.insert(id, std::make_shared<const Json>(id), 1, kBudget);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seen_hits{0}, seen_lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      uint64_t hits = 0, lookups = 0;
      std::vector<NodeId> run;
      std::vector<PayloadRef> out;
      while (!stop.load(std::memory_order_relaxed)) {
        // Half the readers also make long runs, which hold every slot lock
        // when they find the others free.
        if (t % 2 == 1 && rng() % 8 == 0) {
          run.resize(kSoleRun + rng() % 64);
          for (NodeId& id : run) id = 1 + rng() % kIds;
          out.assign(run.size(), nullptr);
          const size_t n = cache.lookup_run(run, out.data());
          lookups += n;
          for (size_t i = 0; i < n; ++i) {
            if (out[i]) {
              ++hits;
              EXPECT_EQ(out[i]->get<uint64_t>(), run[i]);
            }
          }
          continue;
        }
        const NodeId id = 1 + rng() % kIds;
        const PayloadRef v = cache.lookup(id);
        ++lookups;
        if (v) {
          ++hits;
          EXPECT_EQ(v->get<uint64_t>(), id);
        }
      }
      seen_hits += hits;
      seen_lookups += lookups;
    });
  }
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    const NodeId id = 1 + rng() % kIds;
    cache.insert(id, std::make_shared<const Json>(id), 1 + rng() % 3, kBudget);
  }
  stop = true;
  for (std::thread& th : readers) th.join();
  const PayloadCache::Counters c = cache.snapshot();
  EXPECT_EQ(c.hits, seen_hits.load());
  EXPECT_EQ(c.lookups, seen_lookups.load());
  EXPECT_EQ(c.misses, c.lookups - c.hits);
  EXPECT_LE(c.cached_bytes, kBudget);
  EXPECT_EQ(cache.recency_order().size(), c.entries);
}


// Every read form (lookup, with a fetch ahead, borrowed, runs) and every
// change (insert, replace, room-only insert, erase, shrink, reset) in random
// order against the reference, with budgets from a few entries (evictions
// all the time, hit entries queued again before they go) to all of them
// (erased entries' queue records pile up and are compacted). After every
// step the values, the recency order and every counter are the reference's.
TEST(PayloadCacheTest, EveryReadFormMatchesStrictLruAtAnyBudget) {
  const struct {
    const char* name;
    NodeId ids;
    uint64_t budget;
  } cases[] = {
      {"one entry", 8, 12},
      {"tiny", 64, 30},
      {"mid", 300, 600},
      {"everything", 2000, uint64_t{1} << 40},
  };
  for (const auto& c : cases) {
    for (uint32_t seed : {7u, 8u}) {
      const std::string where = std::string(c.name) + " seed " + std::to_string(seed);
      std::mt19937_64 rng(seed);
      PayloadCache cache;
      StrictLru ref;
      auto any_id = [&] { return static_cast<NodeId>(1 + rng() % c.ids); };
      // Stretches of steps run inside a write run of the thread (now and
      // then with an inner run opened too), which must change nothing.
      std::optional<PayloadCache::WriteRun> run;
      std::optional<PayloadCache::WriteRun> inner;
      for (size_t step = 0; step < 6000; ++step) {
        if (rng() % 50 == 0) {
          if (run) {
            inner.reset();
            run.reset();
          } else {
            run.emplace(cache);
            if (rng() % 3 == 0) inner.emplace(cache);
          }
        }
        const unsigned op = rng() % 100;
        const NodeId id = any_id();
        if (op < 25) {
          ASSERT_EQ(cache.lookup(id), ref.lookup(id)) << where << " step " << step;
        } else if (op < 35) {
          ASSERT_EQ(cache.lookup(id, any_id()), ref.lookup(id)) << where << " step " << step;
        } else if (op < 50) {
          PayloadCache::Borrow borrow;
          const Json* got = cache.lookup_borrowed(id, borrow, rng() % 2 ? any_id() : 0);
          const PayloadRef want = ref.lookup(id);
          ASSERT_EQ(got, want.get()) << where << " step " << step;
          EXPECT_EQ(borrow.open(), want != nullptr) << where << " step " << step;
        } else if (op < 60) {
          // Some runs are long enough to hold every slot lock and stamp
          // without atomic exchanges.
          std::vector<NodeId> ids(rng() % 4 == 0 ? kSoleRun + rng() % 200 : 1 + rng() % 20);
          for (NodeId& x : ids) x = rng() % 3 == 0 ? id : any_id();
          // The shared, the borrowed and the every-id run forms.
          const unsigned form = rng() % 3;
          PayloadCache::Borrow borrow;
          std::vector<PayloadRef> out(ids.size());
          std::vector<const Json*> borrowed(ids.size());
          size_t n = ids.size();
          size_t hits = 0;
          if (form == 0) {
            n = cache.lookup_run(ids, out.data());
          } else if (form == 1) {
            n = cache.lookup_run_borrowed(ids, borrowed.data(), borrow);
          } else {
            hits = cache.lookup_each_borrowed(ids, borrowed.data(), borrow);
          }
          ASSERT_GE(n, 1u) << where;
          for (size_t i = 0; form != 0 && i < n; ++i) {
            out[i] = borrowed[i] != nullptr ? cache.share_borrowed(ids[i], borrowed[i]) : nullptr;
          }
          size_t want_hits = 0;
          for (size_t i = 0; i < n; ++i) {
            const PayloadRef want = ref.lookup(ids[i]);
            want_hits += want != nullptr ? 1 : 0;
            ASSERT_EQ(out[i], want) << where << " step " << step << " form " << form << " index " << i;
            // A run ends at its first miss, or with the ids; the every-id
            // form looks up all of them.
            if (form != 2 && i + 1 < n) {
              ASSERT_NE(want, nullptr) << where << " step " << step << " index " << i;
            }
          }
          if (form == 2) {
            ASSERT_EQ(hits, want_hits) << where << " step " << step;
          }
          if (n < ids.size()) {
            ASSERT_EQ(out[n - 1], nullptr) << where << " step " << step;
          }
        } else if (op < 64) {
          // A sweep of distinct ids, its ranges taken in a random order:
          // one run of them all when every id hits, else nothing at all.
          std::vector<NodeId> ids;
          const size_t want = rng() % 4 == 0 ? 100 + rng() % 200 : 1 + rng() % 20;
          for (size_t k = 0; k < want; ++k) {
            const NodeId x = any_id();
            if (std::find(ids.begin(), ids.end(), x) == ids.end()) ids.push_back(x);
          }
          const bool every_hit = std::all_of(ids.begin(), ids.end(), [&](NodeId x) { return ref.holds(x); });
          PayloadCache::Borrow borrow;
          std::vector<const Json*> out(ids.size());
          bool finished = false;
          {
            PayloadCache::Sweep sweep(cache, borrow, ids);
            std::vector<std::pair<size_t, size_t>> ranges;
            for (size_t at = 0; at < ids.size(); at += 1 + rng() % 90) {
              ranges.emplace_back(at, std::min(ids.size(), at + 1 + rng() % 90));
              ranges.back().second = std::max(ranges.back().second, at + 1);
            }
            for (size_t k = 0; k + 1 < ranges.size(); ++k) ranges[k].second = ranges[k + 1].first;
            std::shuffle(ranges.begin(), ranges.end(), rng);
            if (sweep.held()) {
              for (const auto& [b, e] : ranges) sweep.take(b, e, out.data() + b, nullptr);
            }
            finished = sweep.finish();
          }
          // Within a write run the sweep holds nothing.
          ASSERT_EQ(finished, every_hit && !run) << where << " step " << step;
          EXPECT_EQ(borrow.open(), finished) << where << " step " << step;
          for (size_t i = 0; finished && i < ids.size(); ++i) {
            ASSERT_EQ(out[i], ref.lookup(ids[i]).get()) << where << " step " << step << " index " << i;
          }
        } else if (op < 85) {
          const uint64_t size = 1 + rng() % 12;
          const bool within_room = rng() % 4 == 0;
          const PayloadRef v = std::make_shared<const Json>(step);
          cache.insert(id, v, size, c.budget, within_room);
          ref.insert(id, v, size, c.budget, within_room);
        } else if (op < 95) {
          cache.erase(id);
          ref.erase(id);
        } else if (op < 99) {
          const uint64_t to = rng() % 2 ? rng() % 64 : c.budget;
          cache.evict_to(to);
          ref.evict_to(to);
        } else {
          cache.reset();
          ref.reset();
        }
        expect_same(cache, ref, step);
        if (HasFatalFailure() || HasFailure()) {
          ADD_FAILURE() << where;
          return;
        }
      }
    }
  }
}

// A sweep's ranges taken by several threads at once give the recency and
// counters of one run over every id on one thread; a sweep that meets a
// miss puts every stamp back, so that the next lookups rank as if it never
// ran; and a sweep does not wait for a slot lock another thread holds.
TEST(PayloadCacheTest, SweepOverThreadsIsOneRunOrNothing) {
  constexpr NodeId kIds = 20000;
  auto fill = [&](PayloadCache& cache) {
    for (NodeId id = 1; id <= kIds; ++id) cache.insert(id, std::make_shared<const Json>(id), 1, 1 << 20);
    // A recency that differs from insert order.
    for (NodeId id = kIds; id > 3; id -= 3) cache.lookup(id);
  };
  std::vector<NodeId> ids;
  for (NodeId id = 2; id <= kIds; id += 2) ids.push_back(id);
  auto split = [&](PayloadCache::Sweep& sweep, std::vector<const Json*>& out) {
    std::vector<std::thread> threads;
    constexpr size_t kPieces = 4;
    for (size_t t = 0; t < kPieces; ++t) {
      threads.emplace_back([&, t] {
        const size_t b = ids.size() * t / kPieces;
        const size_t e = ids.size() * (t + 1) / kPieces;
        sweep.take(b, e, out.data() + b, nullptr);
      });
    }
    for (std::thread& th : threads) th.join();
  };
  {
    PayloadCache ours;
    PayloadCache theirs;
    fill(ours);
    fill(theirs);
    PayloadCache::Borrow borrow;
    std::vector<const Json*> out(ids.size());
    {
      PayloadCache::Sweep sweep(ours, borrow, ids);
      ASSERT_TRUE(sweep.held());
      split(sweep, out);
      ASSERT_TRUE(sweep.finish());
    }
    PayloadCache::Borrow their_borrow;
    std::vector<const Json*> want(ids.size());
    ASSERT_EQ(theirs.lookup_run_borrowed(ids, want.data(), their_borrow), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(*out[i], Json(ids[i])) << i;
      ASSERT_EQ(*out[i], *want[i]) << i;
    }
    EXPECT_TRUE(borrow.open());
    // Later lookups rank after the sweep's hits on both.
    ours.lookup(2);
    theirs.lookup(2);
    EXPECT_EQ(ours.recency_order(), theirs.recency_order());
    const PayloadCache::Counters a = ours.snapshot();
    const PayloadCache::Counters b = theirs.snapshot();
    EXPECT_EQ(a.lookups, b.lookups);
    EXPECT_EQ(a.hits, b.hits);
    EXPECT_EQ(a.misses, b.misses);
  }
  {
    // One id of the last piece missing: nothing is left of the sweep.
    PayloadCache ours;
    PayloadCache theirs;
    fill(ours);
    fill(theirs);
    ours.erase(ids[ids.size() - 10]);
    theirs.erase(ids[ids.size() - 10]);
    PayloadCache::Borrow borrow;
    std::vector<const Json*> out(ids.size());
    {
      PayloadCache::Sweep sweep(ours, borrow, ids);
      ASSERT_TRUE(sweep.held());
      split(sweep, out);
      EXPECT_FALSE(sweep.finish());
    }
    EXPECT_FALSE(borrow.open());
    for (PayloadCache* c : {&ours, &theirs}) {
      c->lookup(4);
      c->insert(kIds + 1, std::make_shared<const Json>(0), 1, 1 << 20);
    }
    EXPECT_EQ(ours.recency_order(), theirs.recency_order());
    EXPECT_EQ(ours.snapshot().lookups, theirs.snapshot().lookups);
    EXPECT_EQ(ours.snapshot().hits, theirs.snapshot().hits);
  }
  {
    // Another thread holds its slot lock: the sweep holds nothing and
    // returns at once.
    PayloadCache cache;
    fill(cache);
    const std::vector<NodeId> before = cache.recency_order();
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread other([&] {
      PayloadCache::Hold hold = cache.hold();
      holding = true;
      while (!release.load()) std::this_thread::yield();
    });
    while (!holding.load()) std::this_thread::yield();
    PayloadCache::Borrow borrow;
    {
      PayloadCache::Sweep sweep(cache, borrow, ids);
      EXPECT_FALSE(sweep.held());
      EXPECT_FALSE(sweep.finish());
    }
    release = true;
    other.join();
    EXPECT_FALSE(borrow.open());
    EXPECT_EQ(cache.recency_order(), before);
    EXPECT_EQ(cache.snapshot().lookups, (kIds - 2) / 3);
  }
}

// A write run keeps other threads' calls out until it ends: a lookup of
// another thread made during the run waits for it, so its hit ranks after
// everything the run did, and its count joins the run's.
TEST(PayloadCacheTest, WriteRunKeepsOtherThreadsWaitingUntilItEnds) {
  PayloadCache cache;
  for (NodeId id = 1; id <= 3; ++id) cache.insert(id, std::make_shared<const Json>(id), 1, 100);
  std::atomic<bool> looked{false};
  std::thread other;
  {
    PayloadCache::WriteRun run(cache);
    other = std::thread([&] {
      EXPECT_NE(cache.lookup(1), nullptr);
      looked = true;
    });
    // The run's own calls go on while the other thread waits.
    ASSERT_NE(cache.lookup(2), nullptr);
    cache.insert(4, std::make_shared<const Json>(4), 1, 100);
    cache.erase(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(looked.load());
    EXPECT_EQ(cache.recency_order(), (std::vector<NodeId>{1, 2, 4}));
  }
  other.join();
  EXPECT_TRUE(looked.load());
  EXPECT_EQ(cache.recency_order(), (std::vector<NodeId>{2, 4, 1}));
  const PayloadCache::Counters c = cache.snapshot();
  EXPECT_EQ(c.lookups, 2u);
  EXPECT_EQ(c.hits, 2u);
  EXPECT_EQ(c.entries, 3u);
}

// A borrowed value outlives every way the cache can drop it while the
// borrow is open, and is freed once the borrow ends; a value no borrow
// holds is freed at once.
TEST(PayloadCacheTest, BorrowedValueLivesUntilTheBorrowEnds) {
  const struct {
    const char* name;
    std::function<void(PayloadCache&)> drop;
  } drops[] = {
      {"erase", [](PayloadCache& c) { c.erase(1); }},
      {"shrink", [](PayloadCache& c) { c.evict_to(0); }},
      {"replace", [](PayloadCache& c) { c.insert(1, std::make_shared<const Json>("new"), 4, 100); }},
      {"evicted by inserts", [](PayloadCache& c) {
         for (NodeId id = 2; id < 40; ++id) c.insert(id, std::make_shared<const Json>(id), 4, 100);
       }},
      {"reset", [](PayloadCache& c) { c.reset(); }},
  };
  for (const auto& d : drops) {
    PayloadCache cache;
    auto value = std::make_shared<const Json>(std::string(100, 'v'));
    const std::weak_ptr<const Json> watch = value;
    cache.insert(1, std::move(value), 4, 100);
    {
      PayloadCache::Borrow borrow;
      const Json* got = cache.lookup_borrowed(1, borrow);
      ASSERT_NE(got, nullptr) << d.name;
      d.drop(cache);
      EXPECT_FALSE(watch.expired()) << d.name;
      // The borrowed value, and whatever else went meanwhile.
      EXPECT_GE(cache.retired_values(), 1u) << d.name;
      EXPECT_EQ(*got, Json(std::string(100, 'v'))) << d.name;
    }
    EXPECT_TRUE(watch.expired()) << d.name;
    EXPECT_EQ(cache.retired_values(), 0u) << d.name;

    // Without a borrow the same drop frees the value then and there.
    PayloadCache plain;
    auto again = std::make_shared<const Json>(1);
    const std::weak_ptr<const Json> watch_again = again;
    plain.insert(1, std::move(again), 4, 100);
    {
      PayloadCache::Borrow unused;
      EXPECT_EQ(plain.lookup_borrowed(99, unused), nullptr) << d.name;
      EXPECT_FALSE(unused.open()) << d.name;  // a miss opens nothing
    }
    d.drop(plain);
    EXPECT_TRUE(watch_again.expired()) << d.name;
    EXPECT_EQ(plain.retired_values(), 0u) << d.name;
  }
}

// While a dropped value waits for an open borrow, later borrowed lookups
// take shares instead of opening borrows of their own, so the waiting value
// is freed as soon as the borrows already open end, not when readers
// happen to pause together; the value handed out that way still outlives
// its own drop until its borrow ends.
TEST(PayloadCacheTest, DroppedValuesWaitOnlyForBorrowsAlreadyOpen) {
  PayloadCache cache;
  for (NodeId id = 1; id <= 3; ++id) cache.insert(id, std::make_shared<const Json>(std::string(50, 'a' + id)), 4, 100);
  PayloadCache::Borrow first;
  ASSERT_NE(cache.lookup_borrowed(1, first), nullptr);
  ASSERT_TRUE(first.open());
  cache.erase(2);
  ASSERT_EQ(cache.retired_values(), 1u);

  PayloadCache::Borrow later;
  const Json* got = cache.lookup_borrowed(3, later);
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(later.open());
  first.end();
  EXPECT_EQ(cache.retired_values(), 0u);

  auto watch = std::weak_ptr<const Json>(cache.lookup(3));
  cache.erase(3);
  EXPECT_EQ(cache.retired_values(), 0u);  // no borrow is open
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(*got, Json(std::string(50, 'a' + 3)));
  later.end();
  EXPECT_TRUE(watch.expired());

  // With nothing waiting, a borrowed lookup opens its borrow again.
  cache.insert(4, std::make_shared<const Json>(4), 4, 100);
  PayloadCache::Borrow again;
  ASSERT_NE(cache.lookup_borrowed(4, again), nullptr);
  EXPECT_TRUE(again.open());
}

// Readers borrowing several values at a time and reading them after other
// threads may have dropped them, while a writer inserts, replaces, erases
// and resets: every value read is whole and the one stored for its id, the
// cache ends within its budget, and nothing stays retired at the end.
TEST(PayloadCacheTest, ConcurrentBorrowsSurviveDropsByOtherThreads) {
  PayloadCache cache;
  constexpr uint64_t kBudget = 48;
  constexpr NodeId kIds = 96;
  auto value_of = [](NodeId id) { return std::make_shared<const Json>(std::string(64 + id % 7, 'a' + id % 26)); };
  for (NodeId id = 1; id <= kIds; ++id) cache.insert(id, value_of(id), 1, kBudget);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> borrowed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(t + 100);
      while (!stop.load(std::memory_order_relaxed)) {
        PayloadCache::Borrow borrow;
        std::vector<std::pair<NodeId, const Json*>> held;
        for (int k = 0; k < 4; ++k) {
          const NodeId id = 1 + rng() % kIds;
          if (const Json* v = cache.lookup_borrowed(id, borrow)) held.emplace_back(id, v);
        }
        std::this_thread::yield();  // let the writer drop some of them
        for (const auto& [id, v] : held) EXPECT_EQ(*v, *value_of(id));
        borrowed += held.size();
      }
    });
  }
  test::churn_payload_cache(cache, 5, kIds, kBudget, value_of);
  stop = true;
  for (std::thread& th : readers) th.join();
  EXPECT_GT(borrowed.load(), 0u);
  const PayloadCache::Counters c = cache.snapshot();
  EXPECT_EQ(c.misses, c.lookups - c.hits);
  EXPECT_LE(c.cached_bytes, kBudget);
  EXPECT_EQ(cache.recency_order().size(), c.entries);
  EXPECT_EQ(cache.retired_values(), 0u);
}

}  // namespace
}  // namespace zorvanedb
