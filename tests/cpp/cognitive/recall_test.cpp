// Text recall, rank fusion, candidate collection and the admission tests,
// on a real store.
#include "cognitive/recall.hpp"

#include "cognitive/ranking.hpp"
#include "database/search/filter_admission.hpp"
#include "filter/payload_filter.hpp"
#include "filter/shared_filter_test_util.hpp"
#include "filter/stored_filter.hpp"
#include "index/text/text.hpp"
#include "index/vector/quiver.hpp"
#include "index/vector/vector_recall.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <span>

namespace zorvanedb {
namespace {

using Scores = std::vector<std::pair<NodeId, float>>;

const NodeIdHashKey kKeys[] = {{0, 0}, {7, 9}, {0x9E3779B97F4A7C15ull, 1}, {~0ull, ~0ull}};

template <class Hit>
Scores scores_of(const std::vector<Hit>& hits) {
  Scores out;
  for (const Hit& h : hits) out.emplace_back(h.id, h.score);
  return out;
}

Scores sorted_map(const FusedMap& m) {
  Scores out(m.begin(), m.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `body` under every hash key; each run must give bit-identical scores.
template <class F>
Scores same_under_every_key(F&& body) {
  std::vector<Scores> runs;
  for (const NodeIdHashKey& key : kKeys) {
    ScopedNodeIdHashKey scoped(key);
    runs.push_back(body());
  }
  for (const Scores& r : runs) {
    EXPECT_EQ(r.size(), runs[0].size());
    for (size_t i = 0; i < r.size() && i < runs[0].size(); ++i) {
      EXPECT_EQ(r[i].first, runs[0][i].first);
      EXPECT_EQ(std::bit_cast<uint32_t>(r[i].second), std::bit_cast<uint32_t>(runs[0][i].second));
    }
  }
  return runs[0];
}

using test::filter_of;

// The same hits in the same order, score bits and payloads alike.
void expect_same_hits(const std::vector<SearchHit>& got, const std::vector<SearchHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score)) << i;
    EXPECT_EQ(got[i].payload, want[i].payload) << i;
  }
}

// The same payload reads between two pairs of stats: every counter moved
// alike and the caches hold the same.
void expect_same_reads(const PayloadStoreStats& a0, const PayloadStoreStats& a1, const PayloadStoreStats& b0,
                       const PayloadStoreStats& b1) {
  EXPECT_EQ(a1.lookups - a0.lookups, b1.lookups - b0.lookups);
  EXPECT_EQ(a1.hits - a0.hits, b1.hits - b0.hits);
  EXPECT_EQ(a1.misses - a0.misses, b1.misses - b0.misses);
  EXPECT_EQ(a1.parsed_bytes - a0.parsed_bytes, b1.parsed_bytes - b0.parsed_bytes);
  EXPECT_EQ(a1.evictions - a0.evictions, b1.evictions - b0.evictions);
  EXPECT_EQ(a1.cached_entries, b1.cached_entries);
  EXPECT_EQ(a1.cached_bytes, b1.cached_bytes);
}

TEST(FuseRecallTest, FusionValues) {
  const std::vector<RecallHit> vec = {{10, 0.83f}, {11, 0.80f}, {12, 0.5f}};
  const std::vector<RecallHit> text = {{11, 5.0f}, {20, 4.0f}};
  const float r0 = 60.0f / 61.0f;
  const float r1 = 60.0f / 62.0f;
  const float r2 = 60.0f / 63.0f;
  struct Case {
    const char* name;
    std::vector<RecallHit> vec, text;
    float boost;
    Scores want;  // ascending id
  };
  const Case cases[] = {
      {"no text: cosine passes through", vec, {}, 1.5f, {{10, 0.83f}, {11, 0.80f}, {12, 0.5f}}},
      {"repeated vector id keeps the later score", {{10, 0.9f}, {10, 0.2f}}, {}, 1.0f, {{10, 0.2f}}},
      {"both lists", vec, text, 1.0f, {{10, r0}, {11, r1 + r0}, {12, r2}, {20, r1}}},
      {"rank 0 in both", {{5, 0.1f}}, {{5, 9.0f}}, 1.0f, {{5, r0 + r0}}},
      {"boost 1.5", vec, text, 1.5f, {{10, r0}, {11, r1 + 90.0f / 61.0f}, {12, r2}, {20, 90.0f / 62.0f}}},
      {"boost 0", vec, text, 0.0f, {{10, r0}, {11, r1}, {12, r2}, {20, 0.0f}}},
      {"negative boost", vec, text, -3.0f, {{10, r0}, {11, r1}, {12, r2}, {20, 0.0f}}},
      {"text only", {}, text, 2.0f, {{11, 120.0f / 61.0f}, {20, 120.0f / 62.0f}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    same_under_every_key([&] {
      FusedMap fused;
      fused[999] = 1.0f;  // replaced, not merged
      fuse_recall_rrf(fused, tc.vec, tc.text, tc.boost);
      const Scores got = sorted_map(fused);
      EXPECT_EQ(got.size(), tc.want.size());
      for (size_t i = 0; i < got.size() && i < tc.want.size(); ++i) {
        EXPECT_EQ(got[i].first, tc.want[i].first);
        EXPECT_FLOAT_EQ(got[i].second, tc.want[i].second);
      }
      return got;
    });
  }
}

class RecallStoreTest : public ::testing::Test {
 protected:
  MemTable<float> s{2};
  void SetUp() override {
    for (NodeId id = 1; id <= 100; ++id) {
      s.insert_node(id, std::vector<float>{1.0f, 0.0f},
                    Json{{"group", id % 2 == 0 ? "even" : "odd"}, {"n", static_cast<int64_t>(id)}});
    }
  }
};

TEST_F(RecallStoreTest, CollectCutsRanksAndFilters) {
  FusedMap fused;
  for (NodeId id = 1; id <= 100; ++id) fused[id] = 1.0f - static_cast<float>(id % 50) / 100.0f;
  fused[500] = 5.0f;  // not in the node table
  const auto ids_of = [](const std::vector<SearchHit>& hits) {
    std::vector<NodeId> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  };
  struct Case {
    const char* name;
    uint64_t top_k, recall_k, rerank_k;
    float min_score;
    Json filter;  // null = none
    std::vector<NodeId> first;  // expected leading ids
    size_t count;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"defaults of top_k 5: min(64, 32)", 5, 0, 0, 0.0f, nullptr, {50, 100, 1, 51, 2}, 32},
      {"recall_k 10 with top_k 20: R 20", 20, 10, 0, 0.0f, nullptr, {50, 100, 1}, 20},
      {"min_score keeps equal scores", 5, 100, 100, 0.9f, nullptr, {50, 100, 1, 51}, 22},
      {"NaN min_score keeps nothing", 5, 100, 100, nan, nullptr, {}, 0},
      {"filter", 5, 100, 100, 0.0f, Json{{"group", "odd"}}, {1, 51, 3, 53}, 50},
      {"filter matching nothing", 5, 0, 0, 0.0f, Json{{"group", "none"}}, {}, 0},
      {"huge sizes", std::numeric_limits<uint64_t>::max(), 0, 0, 0.0f, nullptr, {50, 100}, 100},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SearchConfig c;
    c.top_k = tc.top_k;
    c.recall_k = tc.recall_k;
    c.rerank_k = tc.rerank_k;
    c.min_score = tc.min_score;
    if (!tc.filter.is_null()) c.payload_filter = filter_of(tc.filter);
    const Scores got = same_under_every_key([&] {
      std::vector<SearchHit> out;
      collect_recall_candidates(s, c, fused, out);
      for (const SearchHit& h : out) EXPECT_EQ(h.payload["n"], static_cast<int64_t>(h.id));
      EXPECT_EQ(out.size(), tc.count);
      const std::vector<NodeId> ids = ids_of(out);
      const size_t lead = std::min(ids.size(), tc.first.size());
      EXPECT_EQ(std::vector<NodeId>(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(lead)), tc.first);
      return scores_of(out);
    });
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const auto& a, const auto& b) {
      return ranks_before(a.first, a.second, b.first, b.second);
    }));
  }
}

// Collection with a filter, then the final filter pass over the hits, from
// a cold cache: the cache's counters move exactly as when every test read
// the parsed value (get, then the filter on the value), so each payload is
// looked up, missed and parsed once, and a returned hit is cached for the
// pass after it.
TEST_F(RecallStoreTest, CollectCountsEachPayloadReadOnce) {
  MemTable<float> ref{2};
  for (NodeId id = 1; id <= 100; ++id) {
    ref.insert_node(id, std::vector<float>{1.0f, 0.0f},
                    Json{{"group", id % 2 == 0 ? "even" : "odd"}, {"n", static_cast<int64_t>(id)}});
  }
  FusedMap fused;
  for (NodeId id = 1; id <= 100; ++id) fused[id] = static_cast<float>(id % 17) / 17.0f;
  fused[500] = 1.0f;  // not in the node table
  const auto cold = [](MemTable<float>& t) {
    t.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
    t.payloads().set_cache_limits(kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
  };
  struct Case {
    Json filter;
    uint64_t top_k;
    float min_score;
  };
  const Case cases[] = {
      {Json{{"n", {{"$gte", 30}}}}, 5, 0.0f},      // tested over the text
      {Json{{"n", {{"$gte", 30}}}}, 100, 0.0f},    // every match returned
      {Json{{"group", "odd"}}, 5, 0.2f},           // an equality, fewer candidates
      {Json{{"group", "none"}}, 5, 0.0f},          // nothing passes
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.filter.dump() + " top_k " + std::to_string(tc.top_k));
    SearchConfig c;
    c.top_k = tc.top_k;
    c.min_score = tc.min_score;
    c.payload_filter = filter_of(tc.filter);
    cold(s);
    cold(ref);
    const PayloadStoreStats s0 = s.payloads().stats(), r0 = ref.payloads().stats();

    std::vector<SearchHit> got;
    collect_recall_candidates(s, c, fused, got);
    for (const SearchHit& h : got) EXPECT_TRUE(node_passes_filter(s, c.payload_filter.get(), h.id));

    // The value road: every candidate read with get() and tested on its
    // value; the hits kept, ranked and cut; the final pass reads them again.
    std::vector<std::pair<NodeId, float>> kept;
    for (const auto& [id, score] : fused) {
      if (!(score >= c.min_score)) continue;
      const PayloadRef p = ref.payloads().get(id);
      if (p && c.payload_filter->matches(*p)) kept.emplace_back(id, score);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return ranks_before(a.first, a.second, b.first, b.second); });
    kept.resize(std::min<size_t>(kept.size(), std::min(effective_recall_size(c), effective_rerank_size(c))));
    for (const auto& [id, score] : kept) {
      const PayloadRef p = ref.payloads().get(id);
      ASSERT_TRUE(p && c.payload_filter->matches(*p));
    }

    const PayloadStoreStats s1 = s.payloads().stats(), r1 = ref.payloads().stats();
    EXPECT_EQ(s1.lookups - s0.lookups, r1.lookups - r0.lookups);
    EXPECT_EQ(s1.hits - s0.hits, r1.hits - r0.hits);
    EXPECT_EQ(s1.misses - s0.misses, r1.misses - r0.misses);
    EXPECT_EQ(s1.parsed_bytes - s0.parsed_bytes, r1.parsed_bytes - r0.parsed_bytes);

    ASSERT_EQ(got.size(), kept.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, kept[i].first);
      EXPECT_EQ(got[i].score, kept[i].second);
      EXPECT_EQ(got[i].payload, *ref.payloads().get(got[i].id));
    }
  }
}

TEST_F(RecallStoreTest, CollectOrdersSignedZeroAndDropsDeleted) {
  FusedMap fused;
  fused[3] = -0.0f;
  fused[2] = 0.0f;
  fused[7] = 0.0f;
  fused[9] = 0.25f;
  s.delete_node(9);
  SearchConfig c;
  c.min_score = -1.0f;
  std::vector<SearchHit> out;
  collect_recall_candidates(s, c, fused, out);
  EXPECT_EQ(scores_of(out), (Scores{{2, 0.0f}, {7, 0.0f}, {3, -0.0f}}));
  EXPECT_TRUE(std::signbit(out[2].score));
  // With min_score 0, -0.0 passes too (it equals 0).
  c.min_score = 0.0f;
  out.clear();
  collect_recall_candidates(s, c, fused, out);
  EXPECT_EQ(out.size(), 3u);
}

// The ranked road against the map road over the same ranked lists: hits,
// score bits, payloads, every cache counter and the cache's recency order
// agree, over deleted and
// unknown ids, signed zeros, NaN, ties broken by id, cuts by R, rerank_k,
// top_k and max_hits, and a cache small enough to evict.
TEST_F(RecallStoreTest, RankedCollectionMatchesTheMapRoad) {
  MemTable<float> ref{2};
  for (NodeId id = 1; id <= 100; ++id) {
    ref.insert_node(id, std::vector<float>{1.0f, 0.0f},
                    Json{{"group", id % 2 == 0 ? "even" : "odd"}, {"n", static_cast<int64_t>(id)}});
  }
  for (NodeId gone : {4u, 17u, 40u, 41u}) {
    s.delete_node(gone);
    ref.delete_node(gone);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937_64 rng(11);
  struct Config {
    uint64_t top_k, recall_k, rerank_k, max_hits;
    float min_score;
    uint64_t cache_budget;
  };
  const Config configs[] = {
      {10, 0, 0, 10, -1.0f, kDefaultPayloadCacheBudget},  // the plain search's call
      {3, 0, 0, UINT64_MAX, 0.0f, kDefaultPayloadCacheBudget},
      {5, 12, 0, 5, 0.25f, kDefaultPayloadCacheBudget},
      {5, 12, 7, 4, -1.0f, 200},  // R cut by rerank_k, a cache that evicts
      {50, 90, 0, 50, -1.0f, 0},
      {2, 0, 0, 0, -1.0f, kDefaultPayloadCacheBudget},
      {1, 1, 0, 1, nan, kDefaultPayloadCacheBudget},
  };
  for (int round = 0; round < 24; ++round) {
    // A ranked list of distinct ids, with repeated scores, both zeros and NaN.
    std::vector<RecallHit> ranked;
    std::vector<NodeId> pool;
    for (NodeId id = 1; id <= 100; ++id) pool.push_back(id);
    pool.push_back(500);
    pool.push_back(777);
    std::shuffle(pool.begin(), pool.end(), rng);
    const size_t n = 1 + rng() % pool.size();
    const float values[] = {0.9f, 0.5f, 0.5f, 0.0f, -0.0f, -0.5f, nan, 0.75f};
    for (size_t i = 0; i < n; ++i) ranked.push_back({pool[i], values[rng() % 8] + (round % 3 == 0 ? 0.0f : 0.001f * (rng() % 5))});
    sort_by_rank(ranked);
    ASSERT_TRUE(ranked_and_distinct(ranked));
    FusedMap fused;
    fuse_recall_rrf(fused, ranked, {}, 1.0f);
    for (const Config& tc : configs) {
      SCOPED_TRACE("round " + std::to_string(round) + " top_k " + std::to_string(tc.top_k) + " max_hits " +
                   std::to_string(tc.max_hits));
      SearchConfig c;
      c.top_k = tc.top_k;
      c.recall_k = tc.recall_k;
      c.rerank_k = tc.rerank_k;
      c.min_score = tc.min_score;
      for (MemTable<float>* t : {&s, &ref}) {
        t->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
        t->payloads().set_cache_limits(tc.cache_budget, kDefaultPayloadCacheEntryLimit);
      }
      const PayloadStoreStats s0 = s.payloads().stats(), r0 = ref.payloads().stats();
      std::vector<SearchHit> got, want;
      collect_ranked_candidates(s, c, ranked, got, tc.max_hits);
      collect_recall_candidates(ref, c, fused, want, tc.max_hits);
      const PayloadStoreStats s1 = s.payloads().stats(), r1 = ref.payloads().stats();
      expect_same_hits(got, want);
      expect_same_reads(s0, s1, r0, r1);
      EXPECT_EQ(s.payloads().cache_recency_order(), ref.payloads().cache_recency_order());
    }
  }
}

TEST(RankedRecallTest, RankedAndDistinct) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<RecallHit> hits;
    bool want;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"one", {{5, nan}}, true},
      {"descending scores", {{9, 0.9f}, {2, 0.5f}, {7, -0.5f}}, true},
      {"equal scores by ascending id", {{2, 0.5f}, {7, 0.5f}}, true},
      {"equal scores by descending id", {{7, 0.5f}, {2, 0.5f}}, false},
      {"ascending scores", {{2, 0.1f}, {7, 0.5f}}, false},
      {"+0 before -0", {{7, 0.0f}, {2, -0.0f}}, true},
      {"-0 before +0", {{2, -0.0f}, {7, 0.0f}}, false},
      {"NaN (positive) before a number", {{7, nan}, {2, 1.0f}}, true},
      {"a number before NaN", {{2, 1.0f}, {7, nan}}, false},
      {"the same pair twice", {{2, 0.5f}, {2, 0.5f}}, false},
      {"an id repeated further down", {{2, 0.9f}, {3, 0.5f}, {2, 0.1f}}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ranked_and_distinct(tc.hits), tc.want);
  }
}

TEST_F(RecallStoreTest, NodeAdmission) {
  const auto odd = filter_of(Json{{"group", "odd"}});
  s.delete_node(5);
  struct Case {
    NodeId id;
    bool with_filter;
    bool want;
  };
  const Case cases[] = {
      {0, false, false}, {0, true, false},  {1, false, true},  {1, true, true},
      {2, false, true},  {2, true, false},  {5, false, false}, {5, true, false},
      {1000, false, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(node_passes_filter(s, tc.with_filter ? odd.get() : nullptr, tc.id), tc.want)
        << tc.id << " " << tc.with_filter;
  }
}

TEST_F(RecallStoreTest, SlotAdmissionRejectsBySignatureFirst) {
  const auto even = filter_of(Json{{"group", "even"}});
  const uint64_t bits = even->signature();
  ASSERT_NE(bits, 0u);
  s.delete_node(4);  // slot 3 becomes empty
  struct Case {
    const char* name;
    uint64_t slot;
    uint64_t required;
    bool with_filter;
    std::pair<bool, NodeId> want;
    bool reads_payload;
  };
  const Case cases[] = {
      {"past the end", 1000, bits, true, {false, 0}, false},
      {"empty slot", 3, bits, true, {false, 0}, false},
      {"signature lacks a bit", 0, bits, true, {false, 1}, false},
      {"signature has the bits", 1, bits, true, {true, 2}, true},
      {"no required bits: payload decides", 0, 0, true, {false, 1}, true},
      {"no filter", 0, 0, false, {true, 1}, false},
      {"no filter but required bits", 0, bits, false, {false, 1}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint64_t before = s.payloads().stats().lookups;
    EXPECT_EQ(slot_passes_filter(s, tc.with_filter ? even.get() : nullptr, tc.required, tc.slot), tc.want);
    EXPECT_EQ(s.payloads().stats().lookups != before, tc.reads_payload);
  }
}

TEST(TextRecallTest, SumsKeywordAndBm25Scores) {
  TextIndex index;
  index.index_keyword(1, "apple");
  index.index_keyword(1, "pear");
  index.index_keyword(2, "pear");
  index.index_text(1, "apple pear orchard");
  index.index_text(3, "apple");
  index.index_text(4, "nothing relevant here");
  index.rebuild_keyword_automaton();
  const std::string query = "apple pear";
  const TextScoreMap bm25 = index.search_bm25(query, 1.2f, 0.75f);
  ASSERT_TRUE(bm25.contains(1) && bm25.contains(3));
  SearchConfig c;
  c.enable_text_hybrid_search = true;
  const Scores got = same_under_every_key([&] {
    std::vector<RecallHit> out;
    text_recall(index, c, query, out);
    return scores_of(out);
  });
  // Node 1: two keyword matches plus its BM25 score; node 2: one keyword;
  // node 3: BM25 only.
  std::vector<RecallHit> want = {{1, 2.0f + bm25.at(1)}, {2, 1.0f}, {3, bm25.at(3)}};
  sort_by_rank(want);
  EXPECT_EQ(got, scores_of(want));

  std::vector<RecallHit> untouched;
  text_recall(index, c, std::nullopt, untouched);
  EXPECT_TRUE(untouched.empty());
  c.enable_text_hybrid_search = false;
  text_recall(index, c, query, untouched);
  EXPECT_TRUE(untouched.empty());
}

TEST_F(RecallStoreTest, TextRecallOverTheStoreIndex) {
  s.index_text(3, "plum tart");
  s.index_keyword(7, "plum");
  s.rebuild_text_index();
  SearchConfig c;
  c.enable_text_hybrid_search = true;
  std::vector<RecallHit> from_store;
  text_recall(s, c, "plum", from_store);
  std::vector<RecallHit> from_index;
  text_recall(s.text_index(), c, "plum", from_index);
  EXPECT_EQ(from_store, from_index);
  std::vector<NodeId> ids;
  for (const RecallHit& h : from_store) ids.push_back(h.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<NodeId>{3, 7}));
}

TEST(TextRecallTest, CutToRecallSize) {
  TextIndex index;
  for (NodeId id = 1; id <= 100; ++id) index.index_keyword(id, "kiwi");
  index.rebuild_keyword_automaton();
  struct Case {
    uint64_t top_k, recall_k;
    size_t want;
  };
  for (const Case tc : {Case{5, 0, 64}, Case{20, 10, 20}, Case{20, 0, 100}, Case{1, 3, 3}}) {
    SearchConfig c;
    c.enable_text_hybrid_search = true;
    c.top_k = tc.top_k;
    c.recall_k = tc.recall_k;
    const Scores got = same_under_every_key([&] {
      std::vector<RecallHit> out;
      text_recall(index, c, "kiwi", out);
      return scores_of(out);
    });
    ASSERT_EQ(got.size(), tc.want);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first, i + 1);  // equal scores: smaller ids
  }
}

// Many BM25 matches, some with keyword scores too, cut to R: text_recall
// keeps exactly the R best of the per-node sums (0 + keywords + BM25), also
// when `out` already holds hits it must rank among.
TEST(TextRecallTest, KeepsTheBestSumsOfManyMatches) {
  TextIndex index;
  for (NodeId id = 1; id <= 200; ++id) {
    std::string text = "fig";
    for (NodeId k = 0; k < id % 9; ++k) text += id % 2 ? " fig" : " crumb";
    if (id % 5 == 0) text += " tart";
    index.index_text(id, text);
    if (id % 11 == 0) index.index_keyword(id, "tart");
  }
  index.index_keyword(500, "fig");  // keywords only
  index.rebuild_keyword_automaton();
  const std::string query = "fig tart";
  // The sums the way a map accumulates them.
  std::vector<RecallHit> all;
  {
    HashMap<NodeId, float, NodeIdHash> sum;
    for (const auto& [id, score] : index.match_keywords(query)) sum[id] += score;
    for (const auto& [id, score] : index.search_bm25(query, 1.2f, 0.75f)) sum[id] += score;
    for (const auto& [id, score] : sum) all.push_back({id, score});
  }
  ASSERT_EQ(all.size(), 201u);
  struct Case {
    uint64_t top_k, recall_k;
    std::vector<RecallHit> before;
  };
  const Case cases[] = {{5, 0, {}},
                        {1, 7, {}},
                        {1, 1000, {}},
                        {1, 7, {{33, 1e9f}, {9999, -1.0f}}},
                        {1, 3, {{7, std::numeric_limits<float>::infinity()}, {8, 1e9f}, {9, 1e9f}}}};
  for (const Case& tc : cases) {
    SearchConfig c;
    c.enable_text_hybrid_search = true;
    c.top_k = tc.top_k;
    c.recall_k = tc.recall_k;
    std::vector<RecallHit> want = tc.before;
    want.insert(want.end(), all.begin(), all.end());
    sort_by_rank(want);
    want.resize(std::min<size_t>(want.size(), effective_recall_size(c)));
    const Scores got = same_under_every_key([&] {
      std::vector<RecallHit> out = tc.before;
      text_recall(index, c, query, out);
      return scores_of(out);
    });
    ASSERT_EQ(got.size(), want.size()) << tc.recall_k;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].id) << i;
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i].second), std::bit_cast<uint32_t>(want[i].score)) << i;
    }
  }
}


// The twin stores of the known-verdict test: the same nodes, written in the
// same order, so that the same reads leave them with the same cache.
void fill_twin(MemTable<float>& t) {
  std::mt19937_64 rng(31);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const char* statuses[] = {"active", "idle", "gone", "active", "idle"};
  std::vector<float> previous;
  for (NodeId id = 1; id <= 1500; ++id) {
    std::vector<float> v(4);
    for (float& x : v) x = normal(rng);
    if (id % 9 == 0) v = previous;  // exact ties
    previous = v;
    t.insert_node(id, v,
                  Json{{"status", statuses[id % 5]},
                       {"tenant", static_cast<int64_t>(id % 100)},
                       {"bucket", static_cast<int64_t>(id % 10)},
                       {"pad", std::string(static_cast<size_t>(id % 13) * 7, 'x')}});
  }
  for (NodeId id = 31; id <= 1500; id += 31) t.delete_node(id);
  t.property_indexes().build_bitmap_index("bucket", t.node_source());
}

void install_twin_index(MemTable<float>& t) {
  std::vector<float> vectors, buffer;
  std::vector<uint64_t> ids, slots;
  for (uint64_t s = 0; s < t.slot_count(); ++s) {
    if (!t.read_slot_f32(s, buffer)) continue;
    ids.push_back(t.slot_to_id()[s]);
    slots.push_back(s);
    vectors.insert(vectors.end(), buffer.begin(), buffer.end());
  }
  QuiverIndex index(t.dim(), QuiverBuildParams{});
  index.build_from_vectors(vectors, ids, slots);
  t.quiver_index_mut() = std::move(index);
}

// The filters and cache states of the twin-store differential tests: filters
// with and without signature bits, exact and inexact index admissions; a
// warm cache (every payload cached), a cold one, one holding every third
// payload and one too small for most values.
struct TwinFilter {
  const char* name;
  Json filter;
};
const TwinFilter kTwinFilters[] = {
    {"signature equality", Json{{"status", "active"}}},
    {"no signature bits", Json{{"tenant", {{"$lte", 30}}}}},
    {"signature, 1 %", Json{{"tenant", 7}}},
    {"exact admission", Json{{"bucket", 3}}},
    {"inexact admission", Json{{"bucket", 4}, {"tenant", {{"$gte", 50}}}}},
    {"or", Json{{"$or", Json::array({Json{{"status", "gone"}}, Json{{"tenant", {{"$lt", 5}}}}})}}},
    {"none pass", Json{{"status", "missing"}}},  // last: kTwinFiltersThatPass leaves it out
};
const std::span<const TwinFilter> kTwinFiltersThatPass = std::span(kTwinFilters).first(std::size(kTwinFilters) - 1);
enum class TwinCache { Warm, Cold, EveryThird, TooSmall };
const std::pair<const char*, TwinCache> kTwinCaches[] = {
    {"warm", TwinCache::Warm}, {"cold", TwinCache::Cold}, {"every third", TwinCache::EveryThird},
    {"too small", TwinCache::TooSmall}};

// The filtered vector recall of `query` on both twin stores (it reads
// payloads too, so both run it alike), its hits equal, appended to `fused`
// as the search fuses its vector list; `rrf` false adds them with the
// shadow query's weight instead.
void twin_recall_into(MemTable<float>& a, MemTable<float>& b, const VectorRecallOptions& recall,
                      std::span<const float> query, FusedMap& fused, bool rrf = true) {
  Scores hits, twin_hits;
  vector_recall(a, recall, std::optional<std::span<const float>>(query), hits);
  vector_recall(b, recall, std::optional<std::span<const float>>(query), twin_hits);
  ASSERT_EQ(hits, twin_hits);
  if (!rrf) {
    for (size_t r = 0; r < hits.size(); ++r) fused[hits[r].first] += 30.0f / (static_cast<float>(r) + 61.0f);
    return;
  }
  std::vector<RecallHit> vector_hits;
  for (const auto& [id, score] : hits) vector_hits.push_back({id, score});
  fuse_recall_rrf(fused, vector_hits, {}, 1.0f);
}

// A fused map filled by the filtered vector recall alone (a second, shadow
// query of the same filter adding to it) collects the same with its
// verdicts known as with every entry tested: the same map, collected on two
// twin stores, gives the same hits, score bits and payloads, every cache
// counter and the cache's recency order alike. Filters with and without
// signature bits, exact and inexact index admissions; the exact scan's
// ranked and full passes and the vector index route; a warm, cold and too
// small cache.
TEST(KnownVerdictTest, CollectsAsTestedEntries) {
  MemTable<float> tested{4}, known{4};
  fill_twin(tested);
  fill_twin(known);
  struct Shape {
    const char* name;
    uint64_t top_k;
    bool brute;
    bool shadow;
  };
  const Shape shapes[] = {
      {"every match", 3000, true, false}, {"top 50", 50, true, false},        {"top 5", 5, true, false},
      {"index, every match", 3000, false, false}, {"index, top 20", 20, false, false}, {"shadow", 40, true, true},
  };
  struct Cache {
    const char* name;
    uint64_t budget;
    bool cold;
  };
  const Cache caches[] = {{"warm", kDefaultPayloadCacheBudget, false},
                          {"cold", kDefaultPayloadCacheBudget, true},
                          {"too small", 4096, false}};
  const std::vector<float> query = {0.3f, -1.0f, 0.5f, 0.2f};
  const std::vector<float> shadow_query = {-0.7f, 0.1f, 0.4f, 1.0f};
  uint64_t lookups_seen = 0;
  for (const bool indexed : {false, true}) {
    if (indexed) {
      install_twin_index(tested);
      install_twin_index(known);
    }
    for (const Cache& cache : caches) {
      for (MemTable<float>* t : {&tested, &known}) {
        t->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
        t->payloads().set_cache_limits(cache.budget, kDefaultPayloadCacheEntryLimit);
      }
      for (const TwinFilter& f : kTwinFiltersThatPass) {
        for (const Shape& shape : shapes) {
          SCOPED_TRACE(std::string(f.name) + ", " + shape.name + ", " + cache.name + " cache" +
                       (indexed ? ", vector index" : ""));
          if (cache.cold) {
            for (MemTable<float>* t : {&tested, &known}) {
              t->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
              t->payloads().set_cache_limits(cache.budget, kDefaultPayloadCacheEntryLimit);
            }
          }
          SearchConfig c;
          c.top_k = shape.top_k;
          c.min_score = -1.0f;
          c.payload_filter = with_index_admission(tested, filter_of(f.filter));
          VectorRecallOptions recall;
          recall.top_k = c.top_k;
          recall.min_score = c.min_score;
          recall.payload_filter = c.payload_filter.get();
          recall.force_brute_force = shape.brute;
          FusedMap fused;
          ASSERT_NO_FATAL_FAILURE(twin_recall_into(tested, known, recall, query, fused));
          if (shape.shadow) {
            ASSERT_NO_FATAL_FAILURE(twin_recall_into(tested, known, recall, shadow_query, fused, false));
          }
          ASSERT_FALSE(fused.empty());
          ASSERT_EQ(tested.payloads().cache_recency_order(), known.payloads().cache_recency_order());
          // Both collection roads: hits copied (all, and cut by max_hits) and
          // hits sharing the cached values.
          for (const uint64_t max_hits : {UINT64_MAX, uint64_t{7}}) {
            for (const bool shared : {false, true}) {
              const PayloadStoreStats t0 = tested.payloads().stats(), k0 = known.payloads().stats();
              std::vector<SearchHit> want, got;
              if (shared) {
                std::vector<SharedHit> want_shared, got_shared;
                collect_recall_candidates(tested, c, fused, want_shared, max_hits, FusedVerdict::Untested);
                collect_recall_candidates(known, c, fused, got_shared, max_hits, FusedVerdict::Passed);
                for (const SharedHit& h : want_shared) want.push_back({h.id, h.score, *h.payload});
                for (const SharedHit& h : got_shared) got.push_back({h.id, h.score, *h.payload});
              } else {
                collect_recall_candidates(tested, c, fused, want, max_hits, FusedVerdict::Untested);
                collect_recall_candidates(known, c, fused, got, max_hits, FusedVerdict::Passed);
              }
              const PayloadStoreStats t1 = tested.payloads().stats(), k1 = known.payloads().stats();
              ASSERT_FALSE(want.empty());
              expect_same_hits(got, want);
              expect_same_reads(k0, k1, t0, t1);
              EXPECT_EQ(known.payloads().cache_recency_order(), tested.payloads().cache_recency_order());
              lookups_seen += t1.lookups - t0.lookups;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(lookups_seen, 0u);  // the payload reads compared are there
}

void set_twin_cache(MemTable<float>& t, TwinCache cache) {
  t.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
  t.payloads().set_cache_limits(cache == TwinCache::TooSmall ? 4096 : kDefaultPayloadCacheBudget,
                                kDefaultPayloadCacheEntryLimit);
  if (cache == TwinCache::Cold) return;
  for (NodeId id = 1; id <= 1500; ++id) {
    if (cache != TwinCache::EveryThird || id % 3 == 0) t.payloads().get(id);
  }
}

// The filtered exact scan's ranking against a one-by-one reference on a
// twin store: every live slot scored by the unfiltered scan, taken best
// first (equal scores by slot); those the scan keeps for the ranking (its
// signature word passes, an exact admission admits it) tested by
// slot_passes_filter in that order, in batches of 2k (at least 256), then
// twice as many each round, until k pass. The same hits and score bits,
// every cache counter and the recency order alike: the same payload reads
// in the same order, whether the ranking tests every slot or stops at the
// k-th hit. (A ranking that gives up for the full pass is left out: that
// pass is not one by one.)
TEST(RankedAdmissionTest, MatchesOneByOneTestsInRankOrder) {
  MemTable<float> scanned{4}, reference{4};
  fill_twin(scanned);
  fill_twin(reference);
  const std::vector<float> query = {0.3f, -1.0f, 0.5f, 0.2f};
  uint64_t lookups_seen = 0;
  size_t compared = 0, stopped_early = 0, tested_all = 0;
  for (const auto& [cache_name, cache] : kTwinCaches) {
    for (const TwinFilter& f : kTwinFilters) {
      // Recall sizes 24000 and 1520, beyond the 1452 live slots, and 160
      // and 64; a floor that leaves some scored slots out.
      for (const uint64_t top_k : {uint64_t{3000}, uint64_t{190}, uint64_t{20}, uint64_t{5}}) {
        for (const float min_score : {-1.0f, 0.25f}) {
          SCOPED_TRACE(std::string(f.name) + ", " + cache_name + " cache, top_k " + std::to_string(top_k) +
                       ", min_score " + std::to_string(min_score));
          set_twin_cache(scanned, cache);
          set_twin_cache(reference, cache);
          const std::shared_ptr<const PayloadFilter> filter = with_index_admission(scanned, filter_of(f.filter));
          const uint64_t signature = filter->signature();
          VectorRecallOptions recall;
          recall.top_k = top_k;
          recall.min_score = min_score;
          recall.payload_filter = filter.get();
          recall.force_brute_force = true;
          const uint64_t k = vector_recall_size(recall);

          // The reference ranking reads no payload.
          VectorRecallOptions every = recall;
          every.payload_filter = nullptr;
          every.top_k = uint64_t{1} << 40;
          const PayloadStoreStats before_ranking = reference.payloads().stats();
          Scores ranked;
          vector_recall(reference, every, std::optional<std::span<const float>>(query), ranked);
          ASSERT_EQ(reference.payloads().stats().lookups, before_ranking.lookups);
          std::vector<std::pair<uint64_t, float>> kept;  // (slot, score) the ranking tests
          std::vector<NodeId> kept_ids;
          for (const auto& [id, score] : ranked) {
            const std::optional<uint64_t> slot = reference.slot_of(id);
            ASSERT_TRUE(slot);
            const std::span<const uint64_t> words = reference.fast_tags();
            if (*slot < words.size() && (signature & ~words[*slot]) != 0) continue;
            if (filter->admission != nullptr && filter->admission->exact &&
                !*admission_verdict(*filter, reference.payloads(), id)) {
              continue;
            }
            kept.emplace_back(*slot, score);
            kept_ids.push_back(id);
          }

          const PayloadStoreStats s0 = scanned.payloads().stats(), r0 = reference.payloads().stats();
          Scores got;
          vector_recall(scanned, recall, std::optional<std::span<const float>>(query), got);
          Scores want;
          bool gives_up = false;
          uint64_t batch = std::max<uint64_t>(2 * k, 256);
          for (size_t done = 0; done < kept.size() && want.size() < k; batch *= 2) {
            const size_t end = static_cast<size_t>(std::min<uint64_t>(kept.size(), done + batch));
            for (size_t j = done; j < end && want.size() < k; ++j) {
              if (slot_passes_filter(reference, filter.get(), signature, kept[j].first).first) {
                want.emplace_back(kept_ids[j], kept[j].second);
              }
            }
            if (want.size() < k && end < kept.size() && end * k / std::max<size_t>(want.size(), 1) > 16384) {
              gives_up = true;
              break;
            }
            done = end;
          }
          if (gives_up) continue;
          const PayloadStoreStats s1 = scanned.payloads().stats(), r1 = reference.payloads().stats();
          ASSERT_EQ(got.size(), want.size());
          for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, want[i].first) << i;
            EXPECT_EQ(std::bit_cast<uint32_t>(got[i].second), std::bit_cast<uint32_t>(want[i].second)) << i;
          }
          expect_same_reads(s0, s1, r0, r1);
          EXPECT_EQ(scanned.payloads().cache_recency_order(), reference.payloads().cache_recency_order());
          lookups_seen += s1.lookups - s0.lookups;
          ++compared;
          if (want.size() == k) ++stopped_early;
          if (k >= kept.size()) ++tested_all;
        }
      }
    }
  }
  // Both kinds of ranking were compared, with payload reads.
  EXPECT_GT(lookups_seen, 0u);
  EXPECT_GT(stopped_early, 0u);
  EXPECT_GT(tested_all, 0u);
  EXPECT_GT(compared, 0u);
}

// Collection parses the texts the filter read ahead of offering the values
// to the cache: against the one-by-one road on a twin store (the entries
// that pass, ranked, each payload taken from the test's read, or parsed
// from its text by get_peeked, or read by get, in rank order until
// max_hits are out), the same hits, score bits and payloads, every cache
// counter and the recency order alike. Known and tested verdicts; hits
// copied and shared.
TEST(CollectParsedAheadTest, MatchesOneByOneCollection) {
  MemTable<float> collected{4}, reference{4};
  fill_twin(collected);
  fill_twin(reference);
  const std::vector<float> query = {0.3f, -1.0f, 0.5f, 0.2f};
  uint64_t parsed_seen = 0;
  for (const auto& [cache_name, cache] : kTwinCaches) {
    for (const TwinFilter& f : kTwinFilters) {
      for (const FusedVerdict verdict : {FusedVerdict::Untested, FusedVerdict::Passed}) {
        for (const uint64_t max_hits : {UINT64_MAX, uint64_t{7}, uint64_t{300}}) {
          for (const bool shared : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + ", " + cache_name + " cache, max_hits " + std::to_string(max_hits) +
                         (verdict == FusedVerdict::Passed ? ", known verdict" : ", tested") +
                         (shared ? ", shared" : ", copied"));
            set_twin_cache(collected, cache);
            set_twin_cache(reference, cache);
            SearchConfig c;
            c.top_k = 3000;
            c.min_score = -1.0f;
            c.payload_filter = with_index_admission(collected, filter_of(f.filter));
            VectorRecallOptions recall;
            recall.top_k = c.top_k;
            recall.min_score = c.min_score;
            recall.payload_filter = c.payload_filter.get();
            recall.force_brute_force = true;
            FusedMap fused;
            ASSERT_NO_FATAL_FAILURE(twin_recall_into(collected, reference, recall, query, fused));
            ASSERT_EQ(collected.payloads().cache_recency_order(), reference.payloads().cache_recency_order());

            const PayloadStoreStats c0 = collected.payloads().stats(), r0 = reference.payloads().stats();
            std::vector<SearchHit> got;
            if (shared) {
              std::vector<SharedHit> got_shared;
              collect_recall_candidates(collected, c, fused, got_shared, max_hits, verdict);
              for (const SharedHit& h : got_shared) got.push_back({h.id, h.score, *h.payload});
            } else {
              collect_recall_candidates(collected, c, fused, got, max_hits, verdict);
            }
            // The one-by-one road.
            std::vector<FilterRecallHits::Passed> kept;
            FilterRecallHits passing(fused, c, reference, verdict);
            while (std::optional<FilterRecallHits::Passed> p = passing.next()) kept.push_back(std::move(*p));
            std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
              return ranks_before(a.hit.id, a.hit.score, b.hit.id, b.hit.score);
            });
            const uint64_t limit = std::min({effective_recall_size(c), effective_rerank_size(c),
                                             static_cast<uint64_t>(kept.size())});
            std::vector<SearchHit> want;
            for (size_t i = 0; i < limit && want.size() < max_hits; ++i) {
              const FilterRecallHits::Passed& p = kept[i];
              PayloadRef payload = p.payload                 ? p.payload
                                   : p.text.data() != nullptr ? reference.payloads().get_peeked(p.hit.id, p.text)
                                                              : reference.payloads().get(p.hit.id);
              if (payload == nullptr) continue;
              want.push_back({p.hit.id, p.hit.score, *payload});
            }
            const PayloadStoreStats c1 = collected.payloads().stats(), r1 = reference.payloads().stats();
            expect_same_hits(got, want);
            expect_same_reads(c0, c1, r0, r1);
            EXPECT_EQ(collected.payloads().cache_recency_order(), reference.payloads().cache_recency_order());
            parsed_seen += c1.misses - c0.misses;
          }
        }
      }
    }
  }
  EXPECT_GT(parsed_seen, 0u);  // values were parsed from texts and offered
}

}  // namespace
}  // namespace zorvanedb
