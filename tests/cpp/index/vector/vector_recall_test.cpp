#include "index/vector/vector_recall.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "cognitive/ranking.hpp"
#include "common/half.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "filter/payload_filter.hpp"
#include "index/vector/bq_distance.hpp"
#include "index/vector/cosine.hpp"
#include "index/vector/quiver_thread_search.hpp"
#include "index/vector/vector_switches.hpp"
#include "vector_index_test_util.hpp"

namespace zorvanedb {
namespace {

using test::install_quiver_index;
using test::open_database;
using test::random_vectors;
using test::with_store;
using Pairs = std::vector<std::pair<NodeId, float>>;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

PayloadFilter parse_filter(const char* text) {
  auto parsed = PayloadFilter::parse(Json::parse(text));
  EXPECT_TRUE(parsed) << parsed.error;
  return std::move(*parsed.value);
}

template <typename T>
Pairs recall(Database<T>& db, const VectorRecallOptions& options, std::span<const T> query) {
  Pairs out;
  with_store(db, [&](const MemTable<T>& store) { vector_recall(store, options, std::optional(query), out); });
  return out;
}

// The exact scan by hand: every live node that passes `filter`, scored by
// cosine, kept at min_score, ordered by score descending and slot, cut to k.
Pairs expected_scan(Database<float>& db, std::span<const float> query, uint64_t k, float min_score,
                    const PayloadFilter* filter) {
  struct Row {
    float score;
    uint64_t slot;
    NodeId id;
  };
  std::vector<Row> rows;
  for (const NodeId id : db.all_node_ids()) {
    const auto node = db.get_node(id);
    if (filter != nullptr && !filter->matches(*node->payload)) continue;
    const float score = cosine_similarity(query, node->vector);
    if (!(score >= min_score)) continue;
    const uint64_t slot = with_store(db, [&](const MemTable<float>& s) { return *s.slot_of(id); });
    rows.push_back({score, slot, id});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.score > b.score || (a.score == b.score && a.slot < b.slot);
  });
  Pairs out;
  for (const Row& r : rows) {
    if (out.size() == k) break;
    out.emplace_back(r.id, r.score);
  }
  return out;
}

std::vector<NodeId> ids_of(const Pairs& pairs) {
  std::vector<NodeId> out;
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

// Every pair is a live node with its exact cosine score, ordered by rank.
void expect_exact_and_ranked(Database<float>& db, std::span<const float> query, const Pairs& hits) {
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto node = db.get_node(hits[i].first);
    ASSERT_TRUE(node.has_value()) << hits[i].first;
    EXPECT_EQ(std::bit_cast<uint32_t>(hits[i].second), std::bit_cast<uint32_t>(cosine_similarity(query, node->vector)));
    if (i > 0) {
      EXPECT_TRUE(ranks_before(hits[i - 1].first, hits[i - 1].second, hits[i].first, hits[i].second)) << i;
    }
  }
}

std::vector<log::CapturedEvent> fallback_events() {
  std::vector<log::CapturedEvent> out;
  for (auto& e : log::take_captured_for_tests()) {
    if (e.message == kRecallFallbackMessage) out.push_back(std::move(e));
  }
  return out;
}

std::string field(const log::CapturedEvent& e, const std::string& name) {
  for (const auto& [k, v] : e.fields) {
    if (k == name) return v;
  }
  return "<missing>";
}

TEST(VectorRecallSizes, RecallSizeWidthAndCandidateCap) {
  struct Case {
    uint64_t top_k, recall_k, n, k, ef, cap;
  };
  const Case cases[] = {
      {5, 0, 1000, 64, 512, 512},         // recall_k 0: max(64, 8 x top_k)
      {20, 10, 1000, 20, 160, 160},       // recall_k raised to top_k
      {100, 0, 10000, 800, 6400, 6400},   // 8 x top_k above 64
      {5, 0, 100, 64, 100, 100},          // width and cap never exceed the index
      {uint64_t{1} << 62, 0, 1000, kMax, 1000, 1000},  // products saturate
      {1, uint64_t{1} << 62, 7, uint64_t{1} << 62, 7, 7},
      {kMax, kMax, 3, kMax, 3, 3},
  };
  for (const Case& c : cases) {
    VectorRecallOptions o;
    o.top_k = c.top_k;
    o.recall_k = c.recall_k;
    const uint64_t k = vector_recall_size(o);
    EXPECT_EQ(k, c.k) << c.top_k << "/" << c.recall_k;
    EXPECT_EQ(vector_recall_width(k, c.n), c.ef) << c.top_k << "/" << c.recall_k;
    EXPECT_EQ(vector_recall_candidate_cap(k, c.n), c.cap) << c.top_k << "/" << c.recall_k;
  }
}

// 600 random nodes of dimension 16, payload {"g": i % 3, "i": i}, indexed.
class VectorRecallTest : public test::TempDirTest {
 protected:
  static constexpr uint64_t kDim = 16, kNodes = 600;

  void SetUp() override {
    TempDirTest::SetUp();
    db_ = open_database<float>(path("db"), kDim);
    vectors_ = random_vectors(kNodes, kDim, 7);
    for (uint64_t i = 0; i < kNodes; ++i) {
      db_->insert(vectors_[i], test_payload(Json{{"g", i % 3}, {"i", i}}));
    }
    install_quiver_index(*db_);
  }

  static PayloadArg test_payload(Json v) { return PayloadArg{std::move(v), false}; }

  std::unique_ptr<Database<float>> db_;
  std::vector<std::vector<float>> vectors_;
};

TEST_F(VectorRecallTest, ReturnsTheEffectiveRecallSizeWithExactScores) {
  const std::vector<float> query = random_vectors(1, kDim, 99)[0];
  struct Case {
    uint64_t top_k, recall_k;
    size_t expected;
  };
  for (const Case c : {Case{5, 0, 64}, Case{20, 10, 20}, Case{1, 3, 3}}) {
    VectorRecallOptions o;
    o.top_k = c.top_k;
    o.recall_k = c.recall_k;
    o.min_score = -1.0f;
    const Pairs hits = recall(*db_, o, std::span<const float>(query));
    ASSERT_EQ(hits.size(), c.expected) << c.top_k << "/" << c.recall_k;
    expect_exact_and_ranked(*db_, query, hits);
    if (c.expected == 64) {
      // Width 512 over 600 entries: the search sees nearly every node.
      const Pairs exact = expected_scan(*db_, query, c.expected, -1.0f, nullptr);
      const auto got = ids_of(hits);
      size_t found = 0;
      for (const NodeId id : ids_of(exact)) found += std::count(got.begin(), got.end(), id);
      EXPECT_GE(static_cast<double>(found), 0.9 * static_cast<double>(c.expected));
    }
  }
}

TEST_F(VectorRecallTest, HugeTopKReturnsAtMostEveryNodeAndNeverAborts) {
  const std::vector<float> query = random_vectors(1, kDim, 5)[0];
  const PayloadFilter group0 = parse_filter(R"({"g": 0})");
  struct Case {
    bool force;
    const PayloadFilter* filter;
    size_t expected;
  };
  for (const Case c : {Case{false, nullptr, kNodes}, Case{true, nullptr, kNodes}, Case{false, &group0, kNodes / 3}}) {
    VectorRecallOptions o;
    o.top_k = uint64_t{1} << 62;
    o.min_score = -2.0f;
    o.force_brute_force = c.force;
    o.payload_filter = c.filter;
    const Pairs hits = recall(*db_, o, std::span<const float>(query));
    EXPECT_EQ(hits.size(), c.expected) << "force " << c.force;
    std::set<NodeId> distinct;
    for (const auto& h : hits) distinct.insert(h.first);
    EXPECT_EQ(distinct.size(), hits.size());
  }
}

TEST_F(VectorRecallTest, ForcedScanAndIndexlessStoreGiveTheExactScan) {
  const std::vector<float> query = random_vectors(1, kDim, 11)[0];
  const PayloadFilter group1 = parse_filter(R"({"g": 1})");
  for (const PayloadFilter* filter : {static_cast<const PayloadFilter*>(nullptr), &group1}) {
    VectorRecallOptions o;
    o.top_k = 10;
    o.payload_filter = filter;
    const Pairs expected = expected_scan(*db_, query, 80, 0.0f, filter);
    ASSERT_FALSE(expected.empty());
    o.force_brute_force = true;
    EXPECT_EQ(recall(*db_, o, std::span<const float>(query)), expected);
    Pairs single_thread;
    tbb::task_arena one(1);
    one.execute([&] { single_thread = recall(*db_, o, std::span<const float>(query)); });
    EXPECT_EQ(single_thread, expected);
    // Inside a task whose group is being cancelled the scan still covers
    // every slot.
    Pairs in_cancelled_task;
    tbb::task_group group;
    group.run([&] {
      group.cancel();
      in_cancelled_task = recall(*db_, o, std::span<const float>(query));
    });
    group.wait();
    EXPECT_EQ(in_cancelled_task, expected);
    // A stale index must not matter to the forced scan: its entries point
    // nowhere useful once every entry is tombstoned.
    {
      auto guard = write_lock_recover(db_->store()->lock);
      auto& index = *db_->store()->table->quiver_index_mut();
      std::fill(index.tombstones.begin(), index.tombstones.end(), uint8_t{1});
    }
    EXPECT_EQ(recall(*db_, o, std::span<const float>(query)), expected);
    o.force_brute_force = false;
    {
      auto guard = write_lock_recover(db_->store()->lock);
      db_->store()->table->quiver_index_mut().reset();
    }
    EXPECT_EQ(recall(*db_, o, std::span<const float>(query)), expected);
    install_quiver_index(*db_);
  }
}

TEST_F(VectorRecallTest, NoQueryAppendsNothingAndExistingPairsStay) {
  VectorRecallOptions o;
  Pairs out{{42, 1.0f}};
  with_store(*db_, [&](const MemTable<float>& store) { vector_recall<float>(store, o, std::nullopt, out); });
  EXPECT_EQ(out, (Pairs{{42, 1.0f}}));
  const std::vector<float> query = vectors_[3];
  with_store(*db_, [&](const MemTable<float>& store) {
    vector_recall(store, o, std::optional(std::span<const float>(query)), out);
  });
  ASSERT_GT(out.size(), 1u);
  EXPECT_EQ(out[0], (std::pair<NodeId, float>{42, 1.0f}));
  EXPECT_EQ(out[1].first, 4u);  // the node holding the query itself
}

TEST_F(VectorRecallTest, WithoutAFilterAShortResultStands) {
  log::install_capture_for_tests("zorvanedb::database::pipeline=debug");
  (void)log::take_captured_for_tests();
  VectorRecallOptions o;
  o.top_k = 10;
  o.min_score = 0.97f;
  const std::vector<float> query = vectors_[10];
  const Pairs hits = recall(*db_, o, std::span<const float>(query));
  ASSERT_FALSE(hits.empty());
  EXPECT_LT(hits.size(), 10u);
  for (const auto& h : hits) EXPECT_GE(h.second, 0.97f);
  EXPECT_EQ(hits[0].first, 11u);
  EXPECT_TRUE(fallback_events().empty());
}

TEST_F(VectorRecallTest, EmptyIndexGivesNothingWithoutAFilterAndTheScanWithOne) {
  {
    auto guard = write_lock_recover(db_->store()->lock);
    db_->store()->table->quiver_index_mut().emplace(kDim, QuiverBuildParams{});
  }
  log::install_capture_for_tests("zorvanedb::database::pipeline=debug");
  (void)log::take_captured_for_tests();
  const std::vector<float> query = vectors_[0];
  VectorRecallOptions o;
  o.top_k = 4;
  EXPECT_TRUE(recall(*db_, o, std::span<const float>(query)).empty());
  EXPECT_TRUE(fallback_events().empty());

  const PayloadFilter group2 = parse_filter(R"({"g": 2})");
  o.payload_filter = &group2;
  EXPECT_EQ(recall(*db_, o, std::span<const float>(query)), expected_scan(*db_, query, 64, 0.0f, &group2));
  const auto events = fallback_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "zorvanedb::database::pipeline");
  EXPECT_EQ(field(events[0], "returned"), "0");
  EXPECT_EQ(field(events[0], "requested"), "64");  // K
}

TEST_F(VectorRecallTest, DeletedReusedAndTombstonedEntriesAreNeverReturned) {
  // Node 1 is deleted and its slot taken by a new node with the same vector;
  // the index still has an entry for node 1 at that slot.
  db_->delete_node(1);
  const NodeId reused = db_->insert(vectors_[0], test_payload(Json{{"g", 0}, {"i", 1000}}));
  ASSERT_EQ(with_store(*db_, [&](const MemTable<float>& s) { return *s.slot_of(reused); }), 0u);
  // Node 6's entry is tombstoned, as a replaced vector's old entry is.
  {
    auto guard = write_lock_recover(db_->store()->lock);
    auto& index = *db_->store()->table->quiver_index_mut();
    index.tombstones[*index.index_of(6)] = 1;
  }
  VectorRecallOptions o;
  o.top_k = 5;
  for (const uint64_t row : {uint64_t{0}, uint64_t{5}}) {
    const std::vector<float> query = vectors_[row];
    const auto via_index = ids_of(recall(*db_, o, std::span<const float>(query)));
    EXPECT_EQ(std::count(via_index.begin(), via_index.end(), 1u), 0);
    EXPECT_EQ(std::count(via_index.begin(), via_index.end(), 6u), 0);
    o.force_brute_force = true;
    const auto scanned = ids_of(recall(*db_, o, std::span<const float>(query)));
    o.force_brute_force = false;
    ASSERT_FALSE(scanned.empty());
    EXPECT_EQ(scanned[0], row == 0 ? reused : 6u);
    EXPECT_EQ(std::count(scanned.begin(), scanned.end(), 1u), 0);
  }
}

// One row of the recall tables below: the options it runs with.
struct RecallCase {
  uint64_t top_k, recall_k;
  float min_score;
  const PayloadFilter* filter;
  VectorRecallOptions options(bool force_brute_force = false) const {
    VectorRecallOptions o;
    o.top_k = top_k;
    o.recall_k = recall_k;
    o.min_score = min_score;
    o.payload_filter = filter;
    o.force_brute_force = force_brute_force;
    return o;
  }
};

// The QuIVer route by hand, under the store read lock: the graph's
// candidates (the same thread search, of width 8K), the first C of them
// re-scored by exact cosine of a copy of their stored vectors (tombstoned,
// stale and filtered entries skipped), ordered by score then internal index,
// cut to K, kept at min_score and the filter, then ranked by score and id.
// `score` is the exact cosine the route uses for the store's dimension.
using ExactScore = float (*)(std::span<const float>, std::span<const float>);
Pairs expected_quiver_route(Database<float>& db, std::span<const float> query, const VectorRecallOptions& o,
                            ExactScore score = &cosine_similarity) {
  return with_store(db, [&](const MemTable<float>& s) {
    const QuiverIndex& index = *s.quiver_index();
    const uint64_t k = vector_recall_size(o);
    const auto candidates =
        quiver_search_candidates(index, encode_bq_query(query), vector_recall_width(k, index.size()));
    const uint64_t cap = vector_recall_candidate_cap(k, index.size());
    auto admitted = [&](NodeId id) {
      if (!s.contains_node(id)) return false;
      return o.payload_filter == nullptr || o.payload_filter->matches(*s.payloads().get(id));
    };
    std::vector<std::pair<float, uint32_t>> scored;
    for (size_t j = 0; j < candidates.size() && j < cap; ++j) {
      const uint32_t i = candidates[j].index;
      const NodeId id = index.external_ids[i];
      if (index.tombstones[i] != 0 || s.slot_to_id()[index.slot_indices[i]] != id || !admitted(id)) continue;
      const std::vector<float> copy(s.vector_of(id)->begin(), s.vector_of(id)->end());
      scored.push_back({score(query, copy), i});
    }
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    Pairs out;
    for (size_t j = 0; j < scored.size() && j < k; ++j) {
      const NodeId id = index.external_ids[scored[j].second];
      if (scored[j].first >= o.min_score && admitted(id)) out.emplace_back(id, scored[j].first);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return ranks_before(a.first, a.second, b.first, b.second);
    });
    return out;
  });
}

// Over every case and query, without and then with kept norms: the route's
// hits and the bits of their scores are the plain re-rank's.
// `min_expected(case, options, query index)` is the fewest hits the plain
// route must give, so that two empty lists cannot pass for a comparison;
// `also(case, query index, hits)` adds a test's own checks.
template <class MinExpected, class Also>
void expect_route_is_plain_rerank(Database<float>& db, std::span<const RecallCase> cases,
                                  const std::vector<std::vector<float>>& queries, ExactScore score,
                                  MinExpected&& min_expected, Also&& also) {
  for (const bool norms : {false, true}) {
    if (norms) test::keep_vector_norms(db);
    for (const RecallCase& c : cases) {
      const VectorRecallOptions o = c.options();
      for (size_t q = 0; q < queries.size(); ++q) {
        const std::span<const float> query(queries[q]);
        const Pairs expected = expected_quiver_route(db, query, o, score);
        ASSERT_GE(expected.size(), min_expected(c, o, q)) << "query " << q;
        const Pairs got = recall(db, o, query);
        ASSERT_EQ(got.size(), expected.size()) << c.top_k << "/" << c.recall_k << " query " << q;
        for (size_t j = 0; j < got.size(); ++j) {
          EXPECT_EQ(got[j].first, expected[j].first) << c.top_k << "/" << c.recall_k << " query " << q << " hit " << j;
          EXPECT_EQ(std::bit_cast<uint32_t>(got[j].second), std::bit_cast<uint32_t>(expected[j].second))
              << "query " << q << " hit " << j;
        }
        also(c, q, got);
      }
    }
  }
}

// A filtered route short of K falls back to the scan, which these tests do
// not compare: the plain route must give K there, and a hit elsewhere.
uint64_t route_minimum(const RecallCase& c, const VectorRecallOptions& o, size_t) {
  return c.filter != nullptr ? vector_recall_size(o) : 1u;
}

// The re-rank reads the candidates' vectors in place and prefetches ahead:
// its hits and scores are bit for bit those of the plain route, with and
// without a filter, with deleted, reused and tombstoned entries in the graph.
TEST_F(VectorRecallTest, QuiverRouteMatchesThePlainReRank) {
  db_->delete_node(1);
  db_->insert(vectors_[0], test_payload(Json{{"g", 1}, {"i", 1000}}));  // takes node 1's slot
  db_->delete_node(40);
  {
    auto guard = write_lock_recover(db_->store()->lock);
    auto& index = *db_->store()->table->quiver_index_mut();
    index.tombstones[*index.index_of(6)] = 1;
  }
  const PayloadFilter g1 = parse_filter(R"({"g": 1})");
  // The filtered cases keep C = 8K below the ~200 nodes g1 admits, so that
  // the walk is taken (a filter admitting fewer goes straight to the scan).
  const RecallCase cases[] = {{10, 10, -1.0f, nullptr}, {5, 0, -1.0f, nullptr}, {5, 40, 0.2f, nullptr},
                              {5, 20, -1.0f, &g1}, {3, 24, 0.0f, &g1}};
  const std::vector<std::vector<float>> extra = random_vectors(4, kDim, 123);
  std::vector<std::vector<float>> queries = {vectors_[0], vectors_[5], vectors_[39]};
  queries.insert(queries.end(), extra.begin(), extra.end());
  // Summing each candidate's norm, then from the pool's kept norms.
  expect_route_is_plain_rerank(*db_, cases, queries, &cosine_similarity, route_minimum,
                               [](const RecallCase&, size_t, const Pairs&) {});
}

// Entries whose slot no longer holds their node and that carry no
// tombstone (an index behind its store). Without a filter the route asks
// whether a slot holds its node only of the first K in rank order, and
// ranks again without the dead entries when one is among them: hits and
// scores must be bit for bit those of the plain re-rank both ways, at a
// dead entry's own vector (its slot, reused with the same vector, ranks it
// first) and elsewhere (dead entries scored but outranked), for several
// widths, with and without kept norms, and with a filter (checked on the
// spot, as before).
TEST_F(VectorRecallTest, EntriesWhoseSlotLostItsNodeMatchThePlainReRank) {
  const std::vector<std::vector<float>> fresh = random_vectors(2, kDim, 99);
  // Node 1's slot goes to a node with node 1's own vector, nodes 2's and
  // 3's to new vectors; node 50's is left free.
  db_->delete_node(1);
  const NodeId same = db_->insert(vectors_[0], test_payload(Json{{"g", 1}, {"i", 1001}}));
  db_->delete_node(2);
  db_->insert(fresh[0], test_payload(Json{{"g", 1}, {"i", 1002}}));
  db_->delete_node(3);
  db_->insert(fresh[1], test_payload(Json{{"g", 1}, {"i", 1003}}));
  db_->delete_node(50);
  {
    auto guard = write_lock_recover(db_->store()->lock);
    auto& index = *db_->store()->table->quiver_index_mut();
    for (const NodeId id : {NodeId{1}, NodeId{2}, NodeId{3}, NodeId{50}}) index.tombstones[*index.index_of(id)] = 0;
  }
  const PayloadFilter g1 = parse_filter(R"({"g": 1})");
  const RecallCase cases[] = {{10, 10, -1.0f, nullptr}, {5, 0, -1.0f, nullptr}, {1, 1, -1.0f, nullptr},
                              {5, 40, 0.2f, nullptr}, {5, 20, -1.0f, &g1}};
  const std::vector<std::vector<float>> extra = random_vectors(4, kDim, 321);
  std::vector<std::vector<float>> queries = {vectors_[0], vectors_[1], vectors_[2], vectors_[49], fresh[0]};
  queries.insert(queries.end(), extra.begin(), extra.end());
  expect_route_is_plain_rerank(*db_, cases, queries, &cosine_similarity, route_minimum,
                               [&](const RecallCase& c, size_t q, const Pairs& got) {
    if (q == 0 && c.filter == nullptr) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].first, same);  // the live node, never the dead entry of equal score
    }
  });
}

// The route at dimension 384, where the candidates are scored by the 384
// kernel in one batched call: hits and scores bit for bit those of the plain
// re-rank, on a store with a deleted node, a reused slot, a tombstoned
// entry, duplicate vectors (equal scores, ordered by index) and a zero
// vector (score 0), with and without a filter and with kept norms.
class VectorRecallWide : public test::TempDirTest {};

TEST_F(VectorRecallWide, QuiverRouteAt384MatchesThePlainReRank) {
  constexpr uint64_t kWide = 384, kNodes = 400;
  auto db = open_database<float>(path("db"), kWide);
  std::vector<std::vector<float>> vectors = random_vectors(kNodes, kWide, 384);
  for (uint64_t i = 0; i < 12; ++i) vectors[200 + i] = vectors[100];  // duplicates
  std::fill(vectors[300].begin(), vectors[300].end(), 0.0f);
  for (uint64_t i = 0; i < kNodes; ++i) {
    db->insert(vectors[i], PayloadArg{Json{{"g", i % 2}}, false});
  }
  install_quiver_index(*db);
  db->delete_node(3);
  db->insert(vectors[4], PayloadArg{Json{{"g", 1}}, false});  // takes node 3's slot
  db->delete_node(50);
  {
    auto guard = write_lock_recover(db->store()->lock);
    auto& index = *db->store()->table->quiver_index_mut();
    index.tombstones[*index.index_of(7)] = 1;
  }
  const bool kernel384 = use_bq_distance_384(kWide) && avx2_cosine_available();
  const ExactScore score = kernel384 ? +[](std::span<const float> q, std::span<const float> v) {
    return cosine_384_with_norm(q.data(), v.data(), squared_norm_384(q.data()));
  } : &cosine_similarity;
  const PayloadFilter g1 = parse_filter(R"({"g": 1})");
  const RecallCase cases[] = {{10, 10, -1.0f, nullptr}, {10, 0, -1.0f, nullptr}, {5, 24, 0.1f, nullptr},
                              {5, 10, -1.0f, &g1}};
  constexpr size_t kZeroQuery = 3;
  std::vector<std::vector<float>> queries = {vectors[100], vectors[4], vectors[7], vectors[300]};
  const auto extra = random_vectors(3, kWide, 77);
  queries.insert(queries.end(), extra.begin(), extra.end());
  // The zero query scores 0 everywhere, below a positive floor.
  auto minimum = [&](const RecallCase& c, const VectorRecallOptions& o, size_t q) -> uint64_t {
    return q == kZeroQuery && c.min_score > 0.0f && c.filter == nullptr ? 0u : route_minimum(c, o, q);
  };
  expect_route_is_plain_rerank(*db, cases, queries, score, minimum, [](const RecallCase&, size_t, const Pairs&) {});
}

TEST_F(VectorRecallTest, SeveralThreadsRecallWhileAnotherCommits) {
  const PayloadFilter group0 = parse_filter(R"({"g": 0})");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> recalls{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const auto queries = random_vectors(8, kDim, 100 + static_cast<uint32_t>(t));
      uint64_t round = 0;
      while (!stop.load()) {
        VectorRecallOptions o;
        o.top_k = 5;
        o.payload_filter = (round % 3 == 1) ? &group0 : nullptr;
        o.force_brute_force = round % 3 == 2;
        const auto& q = queries[round % queries.size()];
        const Pairs hits = recall(*db_, o, std::span<const float>(q));
        for (size_t i = 1; i < hits.size(); ++i) {
          EXPECT_TRUE(ranks_before(hits[i - 1].first, hits[i - 1].second, hits[i].first, hits[i].second));
        }
        ++round;
        recalls.fetch_add(1);
        // The store lock lets readers in while a writer waits: pause so
        // that the committing thread gets its turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  const auto fresh = random_vectors(200, kDim, 3);
  for (size_t b = 0; b < 10; ++b) {
    std::vector<std::vector<float>> batch(fresh.begin() + static_cast<ptrdiff_t>(b * 20),
                                          fresh.begin() + static_cast<ptrdiff_t>(b * 20 + 20));
    std::vector<PayloadArg> payloads;
    for (size_t i = 0; i < batch.size(); ++i) payloads.push_back(test_payload(Json{{"g", i % 3}}));
    const auto ids = db_->insert_batch(std::move(batch), std::move(payloads));
    const std::vector<NodeId> doomed{static_cast<NodeId>(b * 7 + 2), ids[0]};
    db_->delete_many_atomic(doomed);
    if (b == 5) install_quiver_index(*db_);
  }
  while (recalls.load() < 40) std::this_thread::yield();
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(db_->node_count(), kNodes + 200 - 20);
}

// A fresh temporary directory per test.
class VectorRecallDb : public test::TempDirTest {};

// Queries along e1: 1,500 nodes around it, 3 of them tagged and exactly on
// it (the query's own code), and 4 tagged nodes pointing the other way. The
// sampled slots hold no tagged node: by estimate the walk's candidates
// would hold none, so the exact scan answers at once.
TEST_F(VectorRecallDb, AFilterEstimatedTooSelectiveTakesTheExactScanAtOnce) {
  {
    constexpr uint64_t dim = 8;
    auto db = open_database<float>(path("db"), dim);
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (int i = 0; i < 1500; ++i) {
      const bool tagged = i % 500 == 7;
      std::vector<float> v(dim);
      for (float& x : v) x = tagged ? 0.0f : noise(rng);
      v[0] += 1.0f;
      db->insert(v, PayloadArg{Json{{"tag", tagged ? "x" : "y"}}, false});
    }
    for (int i = 0; i < 4; ++i) {
      std::vector<float> v(dim, 0.5f + 0.1f * static_cast<float>(i));
      v[0] = -1.0f;
      db->insert(v, PayloadArg{Json{{"tag", "x"}}, false});
    }
    install_quiver_index(*db);
    const PayloadFilter tagged = parse_filter(R"({"tag": "x"})");
    std::vector<float> query(dim, 0.0f);
    query[0] = 1.0f;

    log::install_capture_for_tests("zorvanedb::database::pipeline=debug");
    (void)log::take_captured_for_tests();
    VectorRecallOptions o;
    o.top_k = 5;
    o.min_score = -1.5f;
    o.payload_filter = &tagged;
    const Pairs hits = recall(*db, o, std::span<const float>(query));
    const auto events = fallback_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(field(events[0], "estimated"), "0");
    EXPECT_EQ(field(events[0], "candidates"), "512");  // C = 8 x K, K = 64
    // The exact scan's seven tagged nodes, best first, cut to K = 64.
    EXPECT_EQ(hits, expected_scan(*db, query, 64, -1.5f, &tagged));
    EXPECT_EQ(hits.size(), 7u);
  }
}

// Half the nodes, all tagged, lie around -q; the other half around the
// query q (every element positive, so the two halves' codes differ in
// nearly every bit). By estimate half the walk's candidates pass, but the
// walk only meets untagged nodes: short of K, it falls back to the exact
// scan. The untagged nodes it does find in plenty.
TEST_F(VectorRecallDb, FilteredHitsShortOfKTakeTheExactScan) {
  {
    constexpr uint64_t dim = 32;
    auto db = open_database<float>(path("db"), dim);
    std::mt19937 rng(6);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    for (int i = 0; i < 2000; ++i) {
      const bool tagged = i % 2 == 0;
      std::vector<float> v(dim);
      for (float& x : v) x = (tagged ? -1.0f : 1.0f) + noise(rng);
      db->insert(v, PayloadArg{Json{{"tag", tagged ? "x" : "y"}}, false});
    }
    install_quiver_index(*db);
    const PayloadFilter tagged = parse_filter(R"({"tag": "x"})");
    const PayloadFilter untagged = parse_filter(R"({"tag": "y"})");
    const std::vector<float> query(dim, 1.0f);

    log::install_capture_for_tests("zorvanedb::database::pipeline=debug");
    (void)log::take_captured_for_tests();
    VectorRecallOptions o;
    o.top_k = 5;
    o.recall_k = 20;
    o.min_score = -1.5f;
    o.payload_filter = &tagged;
    const Pairs hits = recall(*db, o, std::span<const float>(query));
    const auto events = fallback_events();
    ASSERT_EQ(events.size(), 1u);
    const uint64_t returned = std::stoull(field(events[0], "returned"));
    EXPECT_LT(returned, 20u);
    EXPECT_EQ(field(events[0], "requested"), "20");
    EXPECT_EQ(hits, expected_scan(*db, query, 20, -1.5f, &tagged));

    o.payload_filter = &untagged;
    const Pairs near = recall(*db, o, std::span<const float>(query));
    EXPECT_TRUE(fallback_events().empty());
    EXPECT_EQ(near.size(), 20u);
    EXPECT_EQ(near, expected_quiver_route(*db, std::span<const float>(query), o));
  }
}

// Recall@10 of filtered recalls against the exact filtered answer, from the
// default width (recall_k 0: K = 80) up to recall_k 640, at several shares
// of admitted nodes: at least 0.95, and never lower at a larger recall_k.
TEST_F(VectorRecallDb, FilteredRecallNeverFallsAsTheWidthGrows) {
  constexpr uint64_t dim = 24, n = 6000;
  auto db = open_database<float>(path("db"), dim);
  std::mt19937 rng(8);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(40, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = g(rng);
  }
  std::uniform_int_distribution<int> pick(0, 39), share(0, 999);
  auto point = [&] {
    std::vector<float> v = centres[static_cast<size_t>(pick(rng))];
    for (float& x : v) x += 0.4f * g(rng);
    return v;
  };
  for (uint64_t i = 0; i < n; ++i) db->insert(point(), PayloadArg{Json{{"r", share(rng)}}, false});
  install_quiver_index(*db);
  test::keep_vector_norms(*db);
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 25; ++q) queries.push_back(point());
  for (const int below : {500, 200, 100, 10}) {
    const std::string text = R"({"r": {"$lt": )" + std::to_string(below) + "}}";
    const PayloadFilter filter = parse_filter(text.c_str());
    double previous = 0.0;
    for (const uint64_t recall_k : {0u, 128u, 256u, 640u}) {
      uint64_t found = 0, wanted = 0;
      for (const auto& q : queries) {
        VectorRecallOptions o;
        o.top_k = 10;
        o.recall_k = recall_k;
        o.min_score = -2.0f;
        o.payload_filter = &filter;
        const std::span<const float> query(q);
        Pairs truth = expected_scan(*db, query, 10, -2.0f, &filter);
        Pairs got = recall(*db, o, query);
        got.resize(std::min<size_t>(got.size(), 10));
        for (const auto& t : truth) found += std::count(got.begin(), got.end(), t);
        wanted += truth.size();
      }
      const double r = static_cast<double>(found) / static_cast<double>(wanted);
      EXPECT_GE(r, previous) << "r < " << below << ", recall_k " << recall_k;
      EXPECT_GE(r, 0.95) << "r < " << below << ", recall_k " << recall_k;
      previous = r;
    }
  }
}

TEST_F(VectorRecallDb, ScanKeepsSlotOrderQuiverRouteOrdersById) {
  {
    auto db = open_database<float>(path("db"), 4);
    const std::vector<float> same{1, 2, 3, 4};
    for (const NodeId id : {50u, 10u, 30u}) db->insert_with_id(id, same, PayloadArg{Json::object(), false});
    const auto others = random_vectors(40, 4, 8);
    for (const auto& v : others) db->insert(v, PayloadArg{Json::object(), false});
    install_quiver_index(*db);
    VectorRecallOptions o;
    o.top_k = 3;
    o.recall_k = 3;
    EXPECT_EQ(ids_of(recall(*db, o, std::span<const float>(same))), (std::vector<NodeId>{10, 30, 50}));
    o.force_brute_force = true;
    EXPECT_EQ(ids_of(recall(*db, o, std::span<const float>(same))), (std::vector<NodeId>{50, 10, 30}));
  }
}

// The filtered scan ranks first and reads payloads afterwards, best first,
// until K pass, or (when the first reads show that would take too many)
// tests every slot in the pieces: either way, over many pieces, it must give
// exactly the first K admitted slots, for selective, signature-backed and
// empty filters, with a score floor and with deleted nodes whose slots are
// free. 20,000 nodes: an empty filter takes the full pass.
TEST_F(VectorRecallDb, FilteredScanEqualsThePlainScanOverManyPieces) {
  constexpr uint64_t kDim = 8, kNodes = 20000;
  auto db = open_database<float>(path("db"), kDim);
  const auto vectors = random_vectors(kNodes, kDim, 5);
  for (uint64_t i = 0; i < kNodes; ++i) {
    db->insert_with_id(i + 1, vectors[i], PayloadArg{Json{{"g", i % 4}, {"i", i}}, false});
  }
  for (NodeId id : {3u, 8u, 4001u, 19999u}) db->delete_node(id);
  const PayloadFilter rare = parse_filter(R"({"i": {"$lt": 9}})");
  const PayloadFilter tenth = parse_filter(R"({"i": {"$gte": 18000}})");
  const PayloadFilter group = parse_filter(R"({"g": 2})");
  const PayloadFilter none = parse_filter(R"({"i": {"$lt": 0}})");
  const RecallCase cases[] = {{5, 0, -1.0f, &rare},  {3, 3, -1.0f, &rare}, {10, 40, 0.2f, &tenth},
                              {5, 0, -1.0f, &group}, {1, 7, 0.6f, &group}, {5, 0, -1.0f, &none}};
  const auto queries = random_vectors(3, kDim, 77);
  for (const bool norms : {false, true}) {
    if (norms) test::keep_vector_norms(*db);
    for (const RecallCase& c : cases) {
      const VectorRecallOptions o = c.options(true);
      for (const auto& q : queries) {
        const std::span<const float> query(q);
        const Pairs expected = expected_scan(*db, query, vector_recall_size(o), c.min_score, c.filter);
        EXPECT_EQ(recall(*db, o, query), expected) << c.top_k << "/" << c.recall_k;
        Pairs single_thread;
        tbb::task_arena one(1);
        one.execute([&] { single_thread = recall(*db, o, query); });
        EXPECT_EQ(single_thread, expected);
      }
    }
  }
}

TEST_F(VectorRecallDb, ManyEqualScanScoresKeepSlotOrderAcrossPieces) {
  auto db = open_database<float>(path("db"), 4);
  const std::vector<float> same{1, 1, 0, 0};
  // 12,000 equal vectors under ids that run against slot order: several
  // pieces of the scan (at least 2,048 slots each) on the pool.
  for (NodeId id = 12000; id >= 1; --id) db->insert_with_id(id, same, PayloadArg{Json::object(), false});
  VectorRecallOptions o;
  o.top_k = 100;
  o.recall_k = 100;
  o.force_brute_force = true;
  std::vector<NodeId> first_slots;
  for (NodeId id = 12000; id > 11900; --id) first_slots.push_back(id);
  EXPECT_EQ(ids_of(recall(*db, o, std::span<const float>(same))), first_slots);
  tbb::task_arena one(1);
  one.execute([&] { EXPECT_EQ(ids_of(recall(*db, o, std::span<const float>(same))), first_slots); });
}

// The scan keeps its best K in a list it cuts back now and then: scores that
// rise along the slots make nearly every slot enter and force a cut every
// few slots, and runs of equal vectors put ties at the cut bounds. Whatever
// the width, the floor, the pieces or the kept norms, the hits must be the
// exact scan by hand.
TEST_F(VectorRecallDb, RisingScanScoresWithTiesGiveTheExactScan) {
  constexpr uint64_t kNodes = 6000;
  auto db = open_database<float>(path("db"), 2);
  for (uint64_t i = 0; i < kNodes; ++i) {
    // Three nodes per angle; the angle to the query falls with the slot.
    const double angle = 1.5 * static_cast<double>(kNodes - i / 3 * 3) / kNodes;
    const std::vector<float> v{static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    db->insert_with_id((i * 7919) % kNodes + 1, v, PayloadArg{Json::object(), false});
  }
  for (NodeId id : {5u, 77u, 5999u}) db->delete_node(id);
  const std::vector<float> query{1.0f, 0.0f};
  const RecallCase cases[] = {{1, 1, -1.0f, nullptr},    {1, 0, -1.0f, nullptr},  {10, 10, -1.0f, nullptr},
                              {10, 97, 0.5f, nullptr},   {100, 300, -1.0f, nullptr}, {5, 2500, -1.0f, nullptr},
                              {10, 0, 0.9999f, nullptr}, {3, 3, 2.0f, nullptr}};
  for (const bool norms : {false, true}) {
    if (norms) test::keep_vector_norms(*db);
    for (const RecallCase& c : cases) {
      const VectorRecallOptions o = c.options(true);
      const Pairs expected = expected_scan(*db, query, vector_recall_size(o), c.min_score, nullptr);
      EXPECT_EQ(recall(*db, o, std::span<const float>(query)), expected) << c.top_k << "/" << c.recall_k;
      Pairs single_thread;
      tbb::task_arena one(1);
      one.execute([&] { single_thread = recall(*db, o, std::span<const float>(query)); });
      EXPECT_EQ(single_thread, expected) << c.top_k << "/" << c.recall_k << " one thread";
    }
  }
}

// Pairs equal bit for bit: ids, and scores by their bits (-0 is not 0).
void expect_same_bits(const Pairs& got, const Pairs& expected, const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (size_t j = 0; j < got.size(); ++j) {
    EXPECT_EQ(got[j].first, expected[j].first) << what << " @" << j;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[j].second), std::bit_cast<uint32_t>(expected[j].second)) << what << " @" << j;
  }
}

// The scan of a store without an index scores its slab's rows several at a
// time straight from memory. Over random stores of several widths (below,
// at and past the kernels' 8 lanes, none a multiple of 64 but one), with
// deleted nodes whose slots stay free, repeated vectors (equal scores, kept
// in slot order), zero vectors (score 0) and a zero query, summing norms or
// reading the kept ones, at every recall size and score floor, its hits are
// the exact scan by hand, scores bit for bit.
TEST_F(VectorRecallDb, SlabScanOfASmallStoreIsTheExactScanBitForBit) {
  const RecallCase cases[] = {{1, 1, -1.0f, nullptr},   {10, 0, -1.0f, nullptr},  {10, 10, -2.0f, nullptr},
                              {10, 256, -1.0f, nullptr}, {5, 40, 0.3f, nullptr},   {50, 900, -1.0f, nullptr},
                              {10, 0, 0.0f, nullptr},    {3, 3, 2.0f, nullptr}};
  for (const uint64_t dim : {1u, 7u, 8u, 64u, 100u}) {
    auto db = open_database<float>(path("db" + std::to_string(dim)), dim);
    const auto vectors = random_vectors(700, dim, static_cast<uint32_t>(dim) + 40);
    for (uint64_t i = 0; i < vectors.size(); ++i) {
      // Every 9th node repeats an earlier vector, every 50th is zero.
      std::vector<float> v = i % 9 == 8 ? vectors[i / 2] : vectors[i];
      if (i % 50 == 49) std::fill(v.begin(), v.end(), 0.0f);
      db->insert_with_id((i * 389) % 700 + 1, v, PayloadArg{Json::object(), false});
    }
    for (const NodeId id : {1u, 2u, 300u, 699u, 700u}) db->delete_node(id);
    std::vector<std::vector<float>> queries = random_vectors(3, dim, 9);
    queries.push_back(vectors[17]);
    queries.push_back(std::vector<float>(dim, 0.0f));
    for (const bool norms : {false, true}) {
      if (norms) test::keep_vector_norms(*db);
      for (const RecallCase& c : cases) {
        const VectorRecallOptions o = c.options();
        for (size_t q = 0; q < queries.size(); ++q) {
          const std::span<const float> query(queries[q]);
          expect_same_bits(recall(*db, o, query), expected_scan(*db, query, vector_recall_size(o), c.min_score, nullptr),
                           "dim " + std::to_string(dim) + " k " + std::to_string(c.recall_k) + " floor " +
                               std::to_string(c.min_score) + " query " + std::to_string(q) + " norms " +
                               std::to_string(norms));
        }
      }
    }
  }
}

// A slab whose last slot is cut short: the whole rows before it are scored
// from memory, the short one on the general path over its common length.
TEST_F(VectorRecallDb, SlabScanScoresAShortLastSlotOverItsCommonLength) {
  constexpr uint64_t kDim = 12;
  auto db = open_database<float>(path("db"), kDim);
  const auto vectors = random_vectors(40, kDim, 4);
  for (const auto& v : vectors) db->insert(v, PayloadArg{Json::object(), false});
  test::keep_vector_norms(*db);
  const std::vector<float> query = random_vectors(1, kDim, 5)[0];
  VectorRecallOptions o;
  o.top_k = 40;
  o.recall_k = 40;
  o.min_score = -2.0f;
  for (const uint64_t cut : {1u, 5u, 11u}) {
    const std::vector<SearchHit> hits = with_store(*db, [&](const MemTable<float>& s) {
      const std::span<const float> slab = s.vec_pool().delta();
      return exact_scan_parallel(s, o, std::span<const float>(query), slab.first(slab.size() - cut), kDim);
    });
    ASSERT_EQ(hits.size(), 40u) << cut;
    std::set<NodeId> seen;
    for (size_t j = 0; j < hits.size(); ++j) {
      std::span<const float> stored(vectors[hits[j].id - 1]);
      if (hits[j].id == 40) stored = stored.first(kDim - cut);
      EXPECT_EQ(std::bit_cast<uint32_t>(hits[j].score), std::bit_cast<uint32_t>(cosine_similarity(query, stored)))
          << cut << " id " << hits[j].id;
      if (j > 0) {
        EXPECT_GE(hits[j - 1].score, hits[j].score) << cut;
      }
      seen.insert(hits[j].id);
    }
    EXPECT_EQ(seen.size(), 40u) << cut;
  }
}

TEST_F(VectorRecallDb, U64AlwaysScoresByHammingEvenWithAnIndex) {
  {
    auto db = open_database<uint64_t>(path("db"), 2);
    const std::vector<uint64_t> q{0x0123456789abcdefull, 0xfedcba9876543210ull};
    const std::vector<uint64_t> inverse{~q[0], ~q[1]};
    const std::vector<uint64_t> one_bit{q[0] ^ 1u, q[1]};
    const NodeId a = db->insert(q, PayloadArg{Json::object(), false});
    const NodeId b = db->insert(inverse, PayloadArg{Json::object(), false});
    const NodeId c = db->insert(one_bit, PayloadArg{Json::object(), false});
    install_quiver_index(*db);  // such an index is never used for u64
    const Pairs expected{{a, 128.0f}, {c, 127.0f}, {b, 0.0f}};
    VectorRecallOptions o;
    o.top_k = 3;
    EXPECT_EQ(recall(*db, o, std::span<const uint64_t>(q)), expected);
    o.force_brute_force = true;
    EXPECT_EQ(recall(*db, o, std::span<const uint64_t>(q)), expected);
  }
}

TEST_F(VectorRecallDb, F16RecallScoresTheWidenedVectors) {
  {
    auto db = open_database<F16>(path("db"), 8);
    std::vector<std::vector<F16>> stored;
    std::vector<float> wide;
    for (const auto& v : random_vectors(200, 8, 21)) {
      std::vector<F16> h(v.size());
      for (size_t i = 0; i < v.size(); ++i) h[i] = F16{float_to_half(v[i])};
      db->insert(h, PayloadArg{Json::object(), false});
      stored.push_back(std::move(h));
    }
    install_quiver_index(*db);
    const std::span<const F16> query(stored[17]);
    std::vector<float> wq;
    widen_to_f32(query, wq);
    for (const int round : {0, 1, 2, 3}) {
      const bool force = round % 2 == 1;
      if (round == 2) test::keep_vector_norms(*db);
      VectorRecallOptions o;
      o.top_k = 5;
      o.recall_k = 5;
      o.force_brute_force = force;
      const Pairs hits = recall(*db, o, query);
      ASSERT_EQ(hits.size(), 5u);
      EXPECT_EQ(hits[0].first, 18u);
      for (const auto& [id, score] : hits) {
        widen_to_f32(std::span<const F16>(stored[id - 1]), wide);
        EXPECT_EQ(score, cosine_similarity(wq, wide)) << "force " << force << " id " << id;
      }
    }
  }
}

// ---- the dimension-384 route, in fresh child processes (the switch is read once)

class VectorRecall384 : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!avx2_cosine_available() || !cpu_features().popcnt) GTEST_SKIP() << "no AVX2/FMA/POPCNT";
  }
};

// Recalls 20 hits on a 384-wide store and reports which kernel the scores
// come from: "kernel384" when they equal cosine_384_with_norm, "general"
// when they equal cosine_similarity.
[[noreturn]] void recall_384_and_report() {
  char tmpl[] = "/tmp/zorvanedb-recall-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::_Exit(3);
  const std::string dir = tmpl;
  const char* verdict = "neither";
  {
    auto db = open_database<float>(dir + "/db", 384);
    const auto vectors = random_vectors(300, 384, 384);
    for (const auto& v : vectors) db->insert(v, PayloadArg{Json::object(), false});
    install_quiver_index(*db);
    test::keep_vector_norms(*db);  // the 384 kernels keep their own sums
    const auto query = random_vectors(1, 384, 1)[0];
    VectorRecallOptions o;
    o.top_k = 20;
    o.recall_k = 20;
    o.min_score = -1.0f;
    const Pairs hits = recall(*db, o, std::span<const float>(query));
    bool all384 = hits.size() == 20, all_general = hits.size() == 20, any_differ = false;
    const float qn = squared_norm_384(query.data());
    for (const auto& [id, score] : hits) {
      const auto& v = vectors[id - 1];
      const float k384 = cosine_384_with_norm(query.data(), v.data(), qn);
      const float general = cosine_similarity(query, v);
      any_differ |= k384 != general;
      all384 &= score == k384;
      all_general &= score == general;
    }
    if (!any_differ) verdict = "indistinct";
    else if (all384) verdict = "kernel384";
    else if (all_general) verdict = "general";
  }
  std::filesystem::remove_all(dir);
  std::fprintf(stderr, "%s\n", verdict);
  std::fflush(stderr);
  std::_Exit(0);
}

TEST_F(VectorRecall384, UsesThe384KernelsUnlessSwitchedOff) {
  EXPECT_EXIT(
      {
        ::unsetenv(kDisable384KernelEnv);
        ASSERT_TRUE(use_bq_distance_384(384));
        recall_384_and_report();
      },
      ::testing::ExitedWithCode(0), "kernel384");
  EXPECT_EXIT(
      {
        ::setenv(kDisable384KernelEnv, "1", 1);
        ASSERT_FALSE(use_bq_distance_384(384));
        recall_384_and_report();
      },
      ::testing::ExitedWithCode(0), "general");
}

}  // namespace
}  // namespace zorvanedb
