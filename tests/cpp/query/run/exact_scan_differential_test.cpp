// The exact vector search stage against two references over stores with
// freed and reused slots, duplicate and zero vectors, with and without the
// pool's kept norms, serial and split over threads (on a query pool, and on
// the calling thread's own arena when the stage's thread count is its size):
// - the stage's first form (every slot through vector_at_slot, scored by the
//   plain cosine, no norms), kept here as the oracle: ids and score bits;
// - the database's exact scan (search_exact_scan, ranked): the same ids and
//   score bits for finite queries, and a SEARCH VECTOR statement gives those
//   nodes in that order with their payloads;
// and NaN scores against a full top-k, k 0 and the read budget.
#include "cognitive/ranking.hpp"
#include "common/half.hpp"
#include "common/mmap.hpp"
#include "common/statement_vector.hpp"
#include "database/search/exact_search.hpp"
#include "index/vector/exact_similarity.hpp"
#include "index/vector/exact_slot_scan.hpp"
#include "query/exec/zql_query.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/run/exact_vector_search.hpp"
#include "run_test_util.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

using Hit = std::pair<NodeId, uint32_t>;  // id, score bits

// The stage's first form: every slot with a live node, plain scores, the k
// best by the ranking order.
template <typename T>
std::vector<Hit> oracle(const MemTable<T>& store, std::span<const T> query, uint64_t k) {
  ExactScorer<T> score_of(query);
  TopKHeap heap;
  for (uint64_t slot = 0; slot < store.slot_count(); ++slot) {
    const auto found = store.vector_at_slot(slot);
    if (found) heap.push(found->first, score_of(found->second), k);
  }
  std::vector<Hit> out;
  for (const TopKHeap::Entry& e : std::move(heap).into_sorted()) out.emplace_back(e.id, std::bit_cast<uint32_t>(e.score));
  return out;
}

template <typename T>
std::vector<Hit> database_scan(const MemTable<T>& store, std::span<const T> query, uint64_t k) {
  std::vector<TopKHeap::Entry> hits = search_exact_scan(store, query, k, store.slot_count());
  std::sort(hits.begin(), hits.end(),
            [](const TopKHeap::Entry& a, const TopKHeap::Entry& b) { return ranks_before(a.id, a.score, b.id, b.score); });
  std::vector<Hit> out;
  for (const TopKHeap::Entry& e : hits) out.emplace_back(e.id, std::bit_cast<uint32_t>(e.score));
  return out;
}

// The thread counts a stage is run with: serial; 4, on a query pool unless
// the calling thread's arena happens to have 4 threads; and the calling
// thread's arena's own count, which the stage splits over in that arena.
std::vector<uint64_t> thread_counts() {
  return {1, 4, static_cast<uint64_t>(oneapi::tbb::this_task_arena::max_concurrency())};
}

template <typename T>
std::vector<Hit> stage_hits(const MemTable<T>& store, const std::vector<T>& query, uint64_t k, uint64_t threads) {
  PipelineContext ctx(store);
  ctx.max_vector_read_bytes = UINT64_MAX;
  ctx.parallel_threshold = threads > 1 ? 1 : UINT64_MAX;
  ctx.threads = threads;
  const ExactVectorSearchStage<T> stage(query, k);
  PayloadMeterScope scope(&ctx.payload_meter);
  const NodeSet rows = stage.execute({}, ctx);
  std::vector<Hit> out;
  for (const CandidateRow& r : rows) {
    out.emplace_back(r.node_id, std::bit_cast<uint32_t>(r.similarity.value().value));
  }
  return out;
}

// Values on a coarse grid, so that equal vectors and equal scores (ties
// broken by id) occur.
template <typename T>
std::vector<T> random_vector(std::mt19937_64& rng, size_t dim) {
  std::vector<double> v(dim);
  if constexpr (std::is_same_v<T, uint64_t>) {
    for (double& x : v) x = static_cast<double>(rng() % 16);
  } else {
    for (double& x : v) x = static_cast<double>(static_cast<int>(rng() % 9) - 4) / 4.0;
  }
  return statement_vector_as<T>(v);
}

// About 1,600 slots: inserts, deletes (their slots reused by later inserts),
// vector updates, a zero vector, and free slots left at the end.
template <typename T>
void fill(MemTable<T>& store, std::mt19937_64& rng) {
  const size_t dim = store.dim();
  std::vector<NodeId> live;
  NodeId next = 1;
  auto remove_at = [&](size_t at) {
    store.delete_node(live[at]);
    live[at] = live.back();
    live.pop_back();
  };
  for (int step = 0; step < 4000; ++step) {
    const uint64_t what = rng() % 10;
    if (what < 6 || live.size() < 10) {
      store.insert_node(next, random_vector<T>(rng, dim), Json{{"n", next}});
      live.push_back(next++);
    } else if (what < 8) {
      remove_at(rng() % live.size());
    } else {
      store.update_vector(live[rng() % live.size()], random_vector<T>(rng, dim));
    }
  }
  store.update_vector(live.front(), std::vector<T>(dim, T{}));
  for (int i = 0; i < 40; ++i) remove_at(1 + rng() % (live.size() - 1));  // free slots at the end
}

template <typename T>
class ExactScanDifferential : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(ExactScanDifferential, ElementTypes);

TYPED_TEST(ExactScanDifferential, StageEqualsTheFirstFormAndTheDatabaseScan) {
  using T = TypeParam;
  std::mt19937_64 rng(7);
  MemTable<T> store(std::is_same_v<T, uint64_t> ? 3 : 24);
  fill(store, rng);
  ASSERT_GT(store.slot_count(), 1000u);
  ASSERT_LT(store.node_count(), store.slot_count());  // some slots free
  for (const bool norms : {false, true}) {
    if (norms) {
      if constexpr (std::is_same_v<T, uint64_t>) continue;  // no norms for bit vectors
      store.vec_pool().compute_norms();
      ASSERT_TRUE(store.vec_pool().norms_valid());
    }
    for (int q = 0; q < 12; ++q) {
      const std::vector<T> query = random_vector<T>(rng, store.dim());
      for (const uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{100}, store.slot_count() + 5}) {
        const std::vector<Hit> expected = oracle<T>(store, query, k);
        ASSERT_EQ(expected.size(), std::min<uint64_t>(k, store.node_count()));
        for (const uint64_t threads : thread_counts()) {
          EXPECT_EQ(stage_hits(store, query, k, threads), expected) << norms << " " << q << " " << k << " " << threads;
        }
        EXPECT_EQ(database_scan<T>(store, query, k), expected) << norms << " " << q << " " << k;
      }
    }
  }
}

// Stores whose slots lie in a mapped base and in the delta (the scan scores
// each region's rows straight from memory), over dimensions on both sides
// of the kernels' lane widths and rows long enough to be left to the
// processor's prefetching, with the norms kept through later inserts,
// deletes, updates and a zero vector in both regions. A base file two rows
// short leaves the last base slots without vectors: that region takes the
// slot-by-slot path and skips them. Every scan gives the first form's ids
// and score bits, for queries on the vectors' grid (equal scores, broken by
// id; a zero query ties every node) and off it.
class ExactScanRegions : public ::zorvanedb::test::TempDirTest {};

TEST_F(ExactScanRegions, EveryDimensionAndRegionGivesTheFirstFormsHits) {
  const uint64_t base_slots = 300;
  for (const size_t dim : {1u, 7u, 8u, 9u, 16u, 17u, 33u, 128u, 513u, 768u}) {
    for (const bool short_base : {false, true}) {
      std::mt19937_64 rng(dim * 2 + (short_base ? 1 : 0));
      const uint64_t mapped = short_base ? base_slots - 2 : base_slots;
      std::string bytes;
      for (uint64_t s = 0; s < mapped; ++s) {
        const std::vector<float> v = random_vector<float>(rng, dim);
        bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
      }
      MemTable<float> store(dim);
      const std::string file = write_file("v" + std::to_string(dim) + "_" + std::to_string(short_base), bytes);
      store.vec_pool().install_base(MappedFile::open_copy_on_write(file), base_slots);
      std::vector<NodeId> live;  // nodes with a vector
      for (NodeId id = 1; id <= base_slots; ++id) {
        store.append_loaded_node(id, "null");
        if (id <= mapped) live.push_back(id);
      }
      store.set_next_id(base_slots + 1);
      NodeId next = base_slots + 1;
      auto change = [&](int steps) {
        for (int step = 0; step < steps; ++step) {
          const uint64_t what = rng() % 10;
          if (what < 5) {
            store.insert_node(next, random_vector<float>(rng, dim), Json::object());
            live.push_back(next++);
          } else if (what < 7) {
            const size_t at = rng() % live.size();
            store.delete_node(live[at]);
            live[at] = live.back();
            live.pop_back();
          } else {
            store.update_vector(live[rng() % live.size()], random_vector<float>(rng, dim));
          }
        }
      };
      change(200);
      store.vec_pool().compute_norms();
      change(400);  // the kept norms follow every write
      store.update_vector(live.front(), std::vector<float>(dim, 0.0f));
      ASSERT_TRUE(store.vec_pool().norms_valid());
      ASSERT_GT(store.slot_count(), base_slots);
      for (int q = 0; q < 6; ++q) {
        std::vector<float> query = random_vector<float>(rng, dim);
        if (q == 0) std::fill(query.begin(), query.end(), 0.0f);
        // Off the grid: inexact products, so the summation order shows.
        if (q >= 3) {
          for (float& x : query) x += static_cast<float>(rng() % 1000) * 1e-4f;
        }
        for (const uint64_t k : {uint64_t{1}, uint64_t{10}, store.node_count() + 3}) {
          const std::vector<Hit> expected = oracle<float>(store, query, k);
          ASSERT_EQ(expected.size(), std::min<uint64_t>(k, live.size()));
          const std::string where = "dim " + std::to_string(dim) + (short_base ? " short" : "") + " q " +
                                    std::to_string(q) + " k " + std::to_string(k);
          EXPECT_EQ(database_scan<float>(store, query, k), expected) << where;
          for (const uint64_t threads : thread_counts()) {
            EXPECT_EQ(stage_hits(store, query, k, threads), expected) << where << " threads " << threads;
          }
        }
      }
    }
  }
}

// Squares of huge elements overflow: nodes score NaN against such a query
// (at least the two huge ones), which the stage
// keeps in its total-order place (the database's scan skips it).
TEST(ExactScanDifferentialNaN, NonFiniteScoresKeepTheirPlaceWithNorms) {
  std::mt19937_64 rng(3);
  MemTable<float> store(8);
  fill(store, rng);
  const std::vector<float> huge(8, 3e38f);
  store.insert_node(100000, huge, Json::object());
  store.insert_node(100001, huge, Json::object());
  const uint64_t k = store.node_count();
  for (const bool norms : {false, true}) {
    if (norms) store.vec_pool().compute_norms();
    const std::vector<Hit> expected = oracle<float>(store, huge, k);
    ASSERT_EQ(expected.size(), k);
    const size_t nan_hits = std::count_if(expected.begin(), expected.end(),
                                          [](const Hit& h) { return std::isnan(std::bit_cast<float>(h.second)); });
    EXPECT_GE(nan_hits, 2u);
    for (const uint64_t threads : thread_counts()) EXPECT_EQ(stage_hits(store, huge, k, threads), expected) << norms;
    EXPECT_EQ(database_scan<float>(store, huge, k).size(), k - nan_hits) << norms;
  }
}

// NaN scores against a full top-k, where the scan drops slots below the
// worst kept score. Inserts refuse NaN elements, but a mapped vector file
// is taken as it is: two base rows holding a NaN score a NaN that ranks
// above every number (met after the heap is full, they must still enter).
// A huge query scores many nodes a NaN that ranks below every number, and
// a NaN query scores every node NaN: for a large k the worst kept score,
// the bar, is itself NaN, and every slot must still be offered (the ties
// go by id, and ids do not follow slots once slots are reused). With and
// without norms, serial and split.
class ExactScanNaNBar : public ::zorvanedb::test::TempDirTest {};

TEST_F(ExactScanNaNBar, NaNScoresAgainstAFullTopK) {
  const size_t dim = 8;
  const uint64_t base_slots = 300;
  const std::vector<uint64_t> poisoned_slots = {250, 299};
  std::mt19937_64 rng(5);
  std::string bytes;
  for (uint64_t s = 0; s < base_slots; ++s) {
    std::vector<float> v = random_vector<float>(rng, dim);
    if (std::count(poisoned_slots.begin(), poisoned_slots.end(), s) != 0) {
      v[3] = std::numeric_limits<float>::quiet_NaN();
    }
    bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  }
  MemTable<float> store(dim);
  store.vec_pool().install_base(MappedFile::open_copy_on_write(write_file("nan_base", bytes)), base_slots);
  for (NodeId id = 1; id <= base_slots; ++id) store.append_loaded_node(id, "null");
  store.set_next_id(base_slots + 1);
  // Free base slots, taken again by later nodes.
  for (NodeId id = 1; id <= 120; id += 3) store.delete_node(id);
  for (NodeId id = base_slots + 1; id <= base_slots + 200; ++id) {
    store.insert_node(id, random_vector<float>(rng, dim), Json::object());
  }
  ASSERT_LT(store.slot_count(), base_slots + 200);  // freed slots were taken again
  const std::vector<float> plain = random_vector<float>(rng, dim);
  const std::vector<float> huge(dim, 3e38f);
  const std::vector<float> nan_query(dim, std::numeric_limits<float>::quiet_NaN());
  const auto is_nan = [](const Hit& h) { return std::isnan(std::bit_cast<float>(h.second)); };
  for (const bool norms : {false, true}) {
    if (norms) store.vec_pool().compute_norms();
    // The poisoned nodes lead a plain query's hits.
    const std::vector<Hit> top = oracle<float>(store, plain, 2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_TRUE(is_nan(top[0]) && is_nan(top[1])) << norms;
    EXPECT_EQ(top[0].first, 251u);
    // Low-ranking NaNs fill the end of the huge query's hits.
    ASSERT_TRUE(is_nan(oracle<float>(store, huge, store.node_count()).back())) << norms;
    const std::vector<std::pair<const char*, const std::vector<float>*>> queries = {
        {"plain", &plain}, {"huge", &huge}, {"nan", &nan_query}};
    for (const auto& [name, query] : queries) {
      for (const uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{10}, store.node_count() - 5, store.node_count()}) {
        const std::vector<Hit> expected = oracle<float>(store, *query, k);
        ASSERT_EQ(expected.size(), k);
        for (const uint64_t threads : thread_counts()) {
          EXPECT_EQ(stage_hits(store, *query, k, threads), expected)
              << norms << " " << name << " " << k << " " << threads;
        }
      }
    }
  }
}

// The stage's heap form, kept here: the slot walk of scan_live_slots with a
// bar that lets NaN through, every passing slot offered to one TopKHeap
// (the test against the worst kept entry made first), over the whole range
// on one thread.
std::vector<Hit> heap_form(const MemTable<float>& store, std::span<const float> query, uint64_t k) {
  ExactScorer<float> score_of = exact_scorer_of(store, query);
  TopKHeap heap;
  const auto bar = [&] {
    return heap.size() >= k ? heap.entries().front().score : -std::numeric_limits<float>::infinity();
  };
  scan_live_slots(store, score_of, 0, store.slot_count(), NaNPassingBar<decltype(bar)>{bar},
                  [&](NodeId id, float score) {
                    if (heap.size() >= k) {
                      const TopKHeap::Entry& worst = heap.entries().front();
                      if (!ranks_before(id, score, worst.id, worst.score)) return;
                    }
                    heap.push(id, score, k);
                  });
  std::vector<Hit> out;
  for (const TopKHeap::Entry& e : std::move(heap).into_sorted()) out.emplace_back(e.id, std::bit_cast<uint32_t>(e.score));
  return out;
}

// The stage against its heap form over random stores: a mapped base whose
// rows hold NaN elements here and there (a NaN score of either sign) and
// huge elements (whose squares overflow), many equal vectors (equal scores,
// ties broken by id), freed slots taken again by later nodes; for queries
// on and off the grid, huge, NaN and zero; for every k from 1 across the
// small top-k's limit to past the node count; serial and split; with and
// without the kept norms. Ids and score bits are the same.
class ExactScanHeapForm : public ::zorvanedb::test::TempDirTest {};

TEST_F(ExactScanHeapForm, StageKeepsTheHeapFormsHitsWithTiesAndNaN) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    const size_t dim = 4 + seed * 5;
    const uint64_t base_slots = 1200 + seed * 300;
    std::string bytes;
    for (uint64_t s = 0; s < base_slots; ++s) {
      std::vector<float> v = random_vector<float>(rng, dim);
      const uint64_t what = rng() % 40;
      if (what == 0) v[rng() % dim] = std::numeric_limits<float>::quiet_NaN();
      if (what == 1) v[rng() % dim] = -std::numeric_limits<float>::quiet_NaN();
      if (what == 2) std::fill(v.begin(), v.end(), 3e38f);
      bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    }
    MemTable<float> store(dim);
    store.vec_pool().install_base(
        MappedFile::open_copy_on_write(write_file("heap_form_" + std::to_string(seed), bytes)), base_slots);
    for (NodeId id = 1; id <= base_slots; ++id) store.append_loaded_node(id, "null");
    store.set_next_id(base_slots + 1);
    for (NodeId id = 1; id <= base_slots; id += 2 + rng() % 5) store.delete_node(id);
    for (NodeId id = base_slots + 1; id <= base_slots + 400; ++id) {
      store.insert_node(id, random_vector<float>(rng, dim), Json::object());
    }
    ASSERT_LT(store.slot_count(), base_slots + 400);  // freed slots were taken again
    const uint64_t n = store.node_count();
    std::vector<std::vector<float>> queries;
    for (int q = 0; q < 4; ++q) {
      std::vector<float> query = random_vector<float>(rng, dim);
      if (q >= 2) {
        for (float& x : query) x += static_cast<float>(rng() % 1000) * 1e-4f;
      }
      queries.push_back(query);
    }
    queries.emplace_back(dim, 3e38f);
    queries.emplace_back(dim, std::numeric_limits<float>::quiet_NaN());
    queries.emplace_back(dim, 0.0f);
    for (const bool norms : {false, true}) {
      if (norms) store.vec_pool().compute_norms();
      for (size_t q = 0; q < queries.size(); ++q) {
        const std::vector<Hit> all = heap_form(store, queries[q], n);
        ASSERT_EQ(all.size(), n);
        if (q == 0) {
          EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                                  [](const Hit& h) { return std::isnan(std::bit_cast<float>(h.second)); }))
              << "the store holds NaN scores";
        }
        for (const uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{10}, uint64_t{63}, uint64_t{64}, uint64_t{65},
                                 uint64_t{100}, n - 1, n, n + 5}) {
          const std::vector<Hit> expected = heap_form(store, queries[q], k);
          ASSERT_EQ(expected, std::vector<Hit>(all.begin(), all.begin() + std::min(k, n))) << k;
          for (const uint64_t threads : thread_counts()) {
            EXPECT_EQ(stage_hits(store, queries[q], k, threads), expected)
                << "seed " << seed << " norms " << norms << " q " << q << " k " << k << " threads " << threads;
          }
        }
      }
    }
  }
}

// k 0 and budgets: every live node is charged whatever k; a budget one byte
// short fails before any hit with the total charged, one that fits gives
// the hits.
template <typename T>
class ExactScanBudget : public ::testing::Test {};
TYPED_TEST_SUITE(ExactScanBudget, ElementTypes);

TYPED_TEST(ExactScanBudget, ChargesEveryLiveNodeForEveryK) {
  using T = TypeParam;
  std::mt19937_64 rng(13);
  MemTable<T> store(std::is_same_v<T, uint64_t> ? 2 : 12);
  fill(store, rng);
  const std::vector<T> query = random_vector<T>(rng, store.dim());
  const uint64_t need = store.node_count() * store.dim() * ElementTraits<T>::width;
  for (const uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{10}, store.slot_count() + 1}) {
    const ExactVectorSearchStage<T> stage(query, k);
    for (const uint64_t budget : {need - 1, need}) {
      PipelineContext ctx(store);
      ctx.max_vector_read_bytes = budget;
      ctx.parallel_threshold = 1;
      ctx.threads = 4;
      std::vector<Hit> hits;
      const std::string outcome = message_of(
          [&] {
            for (const CandidateRow& r : run_one(stage, ctx)) {
              hits.emplace_back(r.node_id, std::bit_cast<uint32_t>(r.similarity.value().value));
            }
          },
          "ok");
      EXPECT_EQ(ctx.vector_read_bytes, need) << k;
      if (budget < need) {
        EXPECT_EQ(outcome, kQueryError + fmt::format("管线向量读取 {} 字节超过预算 {} (Pipeline vector reads {} bytes "
                                                     "exceed budget {})",
                                                     need, budget, need, budget))
            << k;
        EXPECT_TRUE(hits.empty());
      } else {
        EXPECT_EQ(outcome, "ok") << k;
        EXPECT_EQ(hits, oracle<T>(store, query, k)) << k;
      }
    }
  }
}

// The statement: rows are the database scan's nodes in rank order, each
// with its own payload; on a store below the parallel threshold (a serial
// scan) and on one above it (the scan split over every processor, on the
// calling thread's arena).
TEST(ExactScanDifferentialStatement, SearchVectorRowsAreTheDatabaseScansHits) {
  std::mt19937_64 rng(11);
  MemTable<float> small(16);
  fill(small, rng);
  MemTable<float> large(16);
  for (NodeId id = 1; id <= kPipelineParallelThreshold + 1500; ++id) {
    large.insert_node(id, random_vector<float>(rng, 16), Json{{"n", id}});
  }
  for (NodeId id = 3; id <= large.slot_count(); id += 7) large.delete_node(id);
  ASSERT_GE(large.node_count(), kPipelineParallelThreshold);
  for (MemTable<float>* store : {&small, &large}) {
    store->vec_pool().compute_norms();
    for (int q = 0; q < 8; ++q) {
      std::vector<double> values(16);
      for (double& x : values) x = static_cast<double>(static_cast<int>(rng() % 9) - 4) / 4.0;
      // Off the grid too: inexact products, so a different summation would show.
      if (q >= 4) {
        for (double& x : values) x += static_cast<double>(rng() % 1000) * 1e-4;
      }
      std::string text = "SEARCH VECTOR [";
      for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + fmt::format("{}", values[i]);
      text += "] TOP 25 RETURN *";
      ParseResult<QueryStatement> parsed = parse_zql(text);
      ASSERT_TRUE(parsed) << parsed.error;
      const std::vector<QueryRow> rows = execute_zql_query(*parsed.value, *store, QueryContext{});
      const std::vector<float> query = statement_vector_as<float>(values);
      const std::vector<Hit> expected = database_scan<float>(*store, query, 25);
      ASSERT_EQ(rows.size(), expected.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 1u);
        const NodeView* node = rows[i].node(rows[i].entries().front().first);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->id, expected[i].first) << store->node_count() << " " << q << " row " << i;
        EXPECT_EQ(json_dump(node->payload_json()), json_dump(Json{{"n", node->id}}));
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
