// The plain search on the exact route (plain_exact.hpp) against the recorded
// road, which runs the whole recall, fusion and collection, and against a
// straightforward model of the route written from its contract: every live
// slot scored, the K best by (score, slot) kept, ranked by (score, id) and
// walked. Stores with exact ties, zero vectors, deleted nodes, reused slots
// (a newer id in an older slot), kept norms or not, a mapped base with a
// delta after it, f32 / f16 / u64 and dimensions that are not multiples of 8.
#include "database/search/plain_exact.hpp"

#include "cognitive/ranking.hpp"
#include "common/half.hpp"
#include "index/vector/exact_similarity.hpp"
#include "index/vector/vector_recall.hpp"
#include "pipeline_test_util.hpp"
#include "vector_index_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace zorvanedb {
namespace {

class PlainExactTest : public test::PipelineTest {};

struct ConfigCase {
  uint64_t top_k, recall_k, rerank_k;
  float min_score;
};

// top_k above the store, recall and rerank sizes below top_k, recall sizes
// equal to top_k or just above it (the scan then keeps one slot past them),
// a min_score that cuts and one that admits nothing.
constexpr ConfigCase kConfigs[] = {
    {10, 0, 0, -1.0f}, {1, 0, 0, -1.0f},   {5, 3, 0, 0.0f},  {10, 40, 2, -1.0f}, {7, 0, 0, 0.25f},
    {1000, 0, 0, -1.0f}, {3, 9, 0, -3.0f}, {4, 0, 0, 2.0f},  {10, 10, 0, -1.0f}, {4, 6, 0, -1.0f},
};

// The element vectors of one store: Gaussian values with every fifth vector
// a copy of an earlier one (exact ties), every eleventh zero, every
// thirteenth the negation of an earlier one.
template <typename T>
std::vector<std::vector<T>> make_vectors(size_t n, uint64_t dim, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<T>> out;
  if constexpr (std::is_same_v<T, uint64_t>) {
    // Few distinct bits per word: many equal Hamming scores.
    std::uniform_int_distribution<uint64_t> word(0, 15);
    for (size_t i = 0; i < n; ++i) {
      std::vector<T> v(dim);
      for (T& x : v) x = word(rng);
      out.push_back(std::move(v));
    }
  } else {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (size_t i = 0; i < n; ++i) {
      std::vector<float> f(dim);
      for (float& x : f) x = normal(rng);
      if (i % 11 == 10) std::fill(f.begin(), f.end(), 0.0f);
      std::vector<T> v;
      if constexpr (std::is_same_v<T, F16>) {
        for (float x : f) v.push_back(F16{float_to_half(x)});
      } else {
        v = f;
      }
      if (i % 5 == 4) v = out[i - 3];
      if (i % 13 == 12) {
        if constexpr (std::is_same_v<T, F16>) {
          for (F16& x : v) x = F16{static_cast<uint16_t>(x.bits ^ 0x8000u)};
        } else {
          for (float& x : v) x = -x;
        }
      }
      out.push_back(std::move(v));
    }
  }
  return out;
}

// The route's answer from its contract (see plain_exact.hpp and
// vector_recall.hpp), with scores from exact_similarity over the stored
// elements (f16 widened).
template <typename T>
std::vector<SearchHit> model_answer(Database<T>& db, std::span<const T> query, const SearchConfig& c) {
  return test::with_store(db, [&](const MemTable<T>& table) {
    struct Scored {
      float score;
      uint64_t slot;
      NodeId id;
    };
    std::vector<Scored> all;
    const std::span<const NodeId> slot_ids = table.slot_to_id();
    for (uint64_t slot = 0; slot < slot_ids.size(); ++slot) {
      const NodeId id = slot_ids[slot];
      if (id == 0) continue;
      const std::span<const T> v = *table.vector_of(id);
      float score;
      if constexpr (std::is_same_v<T, F16>) {
        std::vector<float> a, b;
        widen_to_f32(query, a);
        widen_to_f32(v, b);
        score = exact_similarity(std::span<const float>(a), std::span<const float>(b));
      } else {
        score = exact_similarity(query, v);
      }
      if (score >= c.min_score) all.push_back({score, slot, id});
    }
    std::stable_sort(all.begin(), all.end(), [](const Scored& a, const Scored& b) {
      return a.score > b.score || (a.score == b.score && a.slot < b.slot);
    });
    VectorRecallOptions r;
    r.top_k = c.top_k;
    r.recall_k = c.recall_k;
    all.resize(std::min<size_t>(all.size(), vector_recall_size(r)));
    std::vector<SearchHit> ranked;
    for (const Scored& s : all) ranked.push_back({s.id, s.score, Json()});
    sort_by_rank(ranked);
    const uint64_t limit = std::min(effective_recall_size(c), effective_rerank_size(c));
    std::vector<SearchHit> out;
    for (size_t i = 0; i < ranked.size() && i < limit && out.size() < c.top_k; ++i) {
      out.push_back({ranked[i].id, ranked[i].score, *table.payloads().get(ranked[i].id)});
    }
    return out;
  });
}

template <typename T>
void expect_same_answers(Database<T>& db, const std::vector<std::vector<T>>& queries, bool brute,
                         const std::string& what) {
  for (const ConfigCase& cc : kConfigs) {
    for (size_t q = 0; q < queries.size(); ++q) {
      SCOPED_TRACE(what + " top_k " + std::to_string(cc.top_k) + " recall_k " + std::to_string(cc.recall_k) +
                   " rerank_k " + std::to_string(cc.rerank_k) + " min_score " + std::to_string(cc.min_score) +
                   " query " + std::to_string(q));
      SearchConfig c;
      c.top_k = cc.top_k;
      c.recall_k = cc.recall_k;
      c.rerank_k = cc.rerank_k;
      c.min_score = cc.min_score;
      c.expand_depth = 0;
      c.force_brute_force = brute;
      const std::span<const T> query(queries[q]);
      const std::vector<SearchHit> plain = db.run_search(std::nullopt, query, c);
      const SearchResults recorded = db.run_search_with_context(std::nullopt, query, c, true).results;
      const std::vector<SearchHit> model = model_answer(db, query, c);
      if (cc.min_score <= -1.0f) {
        ASSERT_FALSE(model.empty());
      }
      ASSERT_EQ(test::bits_of(plain), test::bits_of(recorded.hits));
      ASSERT_EQ(test::bits_of(plain), test::bits_of(model));
      for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].payload, model[i].payload);
        EXPECT_EQ(plain[i].payload, recorded.hits[i].payload);
      }
      EXPECT_EQ(test::bits_of(plain), test::bits_of(recorded.semantic_hits));
    }
  }
}

// Inserts `vectors` with payloads {"i": first + i}, vector i under id
// 10 x (n - i) + tag (ids fall as slots rise, so slot order and id order
// are opposite among equal scores), deletes every seventh node and inserts
// five more copies of early vectors, which reuse the freed slots.
template <typename T>
void fill(Database<T>& db, const std::vector<std::vector<T>>& vectors, int first, NodeId tag) {
  std::vector<NodeId> ids;
  for (size_t i = 0; i < vectors.size(); ++i) {
    const NodeId id = 10 * static_cast<NodeId>(vectors.size() - i) + tag;
    db.insert_with_id(id, vectors[i], test::payload(Json{{"i", first + static_cast<int>(i)}}));
    ids.push_back(id);
  }
  for (size_t i = 0; i < ids.size(); i += 7) db.delete_node(ids[i]);
  for (size_t i = 0; i < 5; ++i) db.insert(vectors[i], test::payload(Json{{"again", static_cast<int>(i)}}));
}

TEST_F(PlainExactTest, F32MatchesTheRecordedRoadAndTheModel) {
  for (const uint64_t dim : {5u, 13u, 64u}) {
    auto db = open_db<float>(dim, "f32_" + std::to_string(dim));
    const auto vectors = make_vectors<float>(300, dim, static_cast<uint32_t>(dim));
    fill(*db, vectors, 0, 0);
    std::vector<std::vector<float>> queries = {vectors[3], vectors[4], vectors[10], vectors[77]};
    queries.push_back(make_vectors<float>(1, dim, 99)[0]);
    expect_same_answers(*db, queries, false, "dim " + std::to_string(dim));
    test::keep_vector_norms(*db);
    expect_same_answers(*db, queries, false, "norms dim " + std::to_string(dim));
    // An installed index: only the forced exact route is plain-exact.
    test::install_quiver_index(*db);
    expect_same_answers(*db, queries, true, "forced dim " + std::to_string(dim));
  }
}

TEST_F(PlainExactTest, F16AndU64MatchTheRecordedRoadAndTheModel) {
  {
    auto db = open_db<F16>(13, "f16");
    const auto vectors = make_vectors<F16>(250, 13, 3);
    fill(*db, vectors, 0, 0);
    expect_same_answers<F16>(*db, {vectors[3], vectors[21], vectors[40]}, false, "f16");
    test::keep_vector_norms(*db);
    expect_same_answers<F16>(*db, {vectors[3], vectors[21]}, false, "f16 norms");
  }
  {
    auto db = open_db<uint64_t>(3, "u64");
    const auto vectors = make_vectors<uint64_t>(250, 3, 4);
    fill(*db, vectors, 0, 0);
    expect_same_answers<uint64_t>(*db, {vectors[3], vectors[8], {~uint64_t{0}, 0, 5}}, false, "u64");
  }
}

// Every vector the same: every score ties, the route's K slots are the
// first K by slot (the largest ids) while the scan's few are the smallest
// ids, so the few never decide the answer alone and the full route runs.
TEST_F(PlainExactTest, AllScoresEqual) {
  auto db = open_db<float>(6);
  const std::vector<std::vector<float>> same(120, std::vector<float>{1, 2, 3, 4, 5, 6});
  fill(*db, same, 0, 0);
  expect_same_answers<float>(*db, {same[0], {-1, 0, 0, 0, 0, 0}}, false, "ties");
}

// A search whose recall size is its top_k walks every one of its K slots;
// without a tie at the K-th score the plain route answers it alone (the
// full route is not run again), with the recorded road's hits.
TEST_F(PlainExactTest, RecallSizeOfTopKAnsweredByTheScanAlone) {
  auto db = open_db<float>(16);
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> vectors(200, std::vector<float>(16));
  for (auto& v : vectors) {
    for (float& x : v) x = normal(rng);
    db->insert(v, test::payload(Json{{"n", 1}}));
  }
  for (const uint64_t top_k : {1u, 10u}) {
    SCOPED_TRACE("top_k " + std::to_string(top_k));
    SearchConfig c;
    c.top_k = top_k;
    c.recall_k = top_k;
    c.min_score = -1.0f;
    c.expand_depth = 0;
    const std::span<const float> query(vectors[17]);
    VectorRecallOptions r;
    r.top_k = c.top_k;
    r.recall_k = c.recall_k;
    const std::optional<std::vector<SearchHit>> fast = test::with_store(*db, [&](const MemTable<float>& table) {
      return plain_exact_hits<float>(table, c, query, vector_recall_size(r));
    });
    ASSERT_TRUE(fast.has_value());
    const SearchResults recorded = db->run_search_with_context(std::nullopt, query, c, true).results;
    ASSERT_EQ(fast->size(), top_k);
    EXPECT_EQ(test::bits_of(*fast), test::bits_of(recorded.hits));
  }
}

// A reopened store maps its saved vectors; the slots written after the
// reopen (and the deletions) live beside them.
TEST_F(PlainExactTest, MappedBaseWithLaterWrites) {
  const auto vectors = make_vectors<float>(400, 24, 8);
  {
    auto db = open_db<float>(24);
    fill(*db, std::vector<std::vector<float>>(vectors.begin(), vectors.begin() + 300), 0, 0);
    db->flush();
  }
  auto db = open_db<float>(24);
  ASSERT_GT(test::with_store(*db, [](const MemTable<float>& t) { return t.vec_pool().base_count(); }), 0u);
  fill(*db, std::vector<std::vector<float>>(vectors.begin() + 300, vectors.end()), 300, 5);
  expect_same_answers<float>(*db, {vectors[3], vectors[310], vectors[399]}, false, "mapped");
  expect_same_answers<float>(*db, {vectors[3]}, true, "mapped forced");
}

}  // namespace
}  // namespace zorvanedb
