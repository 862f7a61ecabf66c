#include "index/vector/quiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/vector/bq_distance.hpp"
#include "index/vector/quiver_thread_search.hpp"
#include "index/search_hit.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

// A hand-built dim-64 index: node i's code has sign word signs[i] and no
// strong bits, so bq_distance to a strong-free query is 192 + 2 * Hamming.
QuiverIndex hand_built(const std::vector<uint64_t>& signs, const std::vector<std::vector<uint32_t>>& rows,
                       uint64_t dim = 64) {
  QuiverIndex index(dim, QuiverBuildParams{});
  const uint64_t n = signs.size();
  const uint64_t w = bq_words_per_code(dim);
  std::vector<uint64_t> sign(n * w, 0), strong(n * w, 0);
  for (uint64_t i = 0; i < n; ++i) sign[i * w] = signs[i];
  index.codes = Bq2Store::from_planes(std::move(sign), std::move(strong), w);
  index.node_count = n;
  index.layer0.assign(n * index.layer0_stride, kQuiverEmptySlot);
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t* row = index.layer0.data() + i * index.layer0_stride;
    row[0] = 0;
    if (i < rows.size()) {
      row[0] = static_cast<uint32_t>(rows[i].size());
      for (size_t k = 0; k < rows[i].size(); ++k) row[1 + k] = rows[i][k];
    }
  }
  index.node_max_layer.assign(n, 0);
  index.tombstones.assign(n, 0);
  for (uint64_t i = 0; i < n; ++i) {
    index.external_ids.push_back(i + 1);
    index.slot_indices.push_back(i);
    index.id_to_index[i + 1] = static_cast<uint32_t>(i);
  }
  return index;
}

// A sign word with h low bits set: Hamming h from the zero query.
uint64_t h(int bits) { return bits == 0 ? 0 : (~uint64_t{0} >> (64 - bits)); }

BqQueryCode zero_query() { return BqQueryCode{}; }

std::vector<uint32_t> indices(const std::vector<QuiverCandidate>& v) {
  std::vector<uint32_t> out;
  for (const auto& c : v) out.push_back(c.index);
  return out;
}

TEST(QuiverIndex, ConstructorValues) {
  const QuiverIndex big(3072, QuiverBuildParams{});
  EXPECT_EQ(big.codes.words_per_code(), 48u);
  const QuiverIndex one(1, QuiverBuildParams{});
  EXPECT_EQ(one.codes.words_per_code(), 1u);
  EXPECT_EQ(one.m, 16u);
  EXPECT_EQ(one.m0, 32u);
  EXPECT_EQ(one.layer0_stride, 65u);
  EXPECT_EQ(one.ef_construction, 128u);
  EXPECT_EQ(std::bit_cast<uint32_t>(one.alpha), 0x3F99999Au);
  EXPECT_EQ(one.level_multiplier, 0.36067376022224085);
  EXPECT_TRUE(one.layer0.empty());
  EXPECT_EQ(one.size(), 0u);
  EXPECT_EQ(one.max_level, 0u);
  EXPECT_EQ(one.entry_point, 0u);
}

TEST(QuiverIndex, ConstructorRefusals) {
  EXPECT_DEATH(QuiverIndex(3073, QuiverBuildParams{}), "QuIVer 维度超过安全上限");
  EXPECT_DEATH(QuiverIndex(64, QuiverBuildParams{1, 128, 1.2f}), "M must be at least 2");
  EXPECT_DEATH(QuiverIndex(64, QuiverBuildParams{0, 128, 1.2f}), "M must be at least 2");
}

TEST(QuiverIndex, MemoryStats) {
  const QuiverIndex empty(128, QuiverBuildParams{});
  const QuiverMemoryStats e = empty.memory_stats();
  EXPECT_EQ(e.node_count, 0u);
  EXPECT_EQ(e.heap_bytes, 0u);
  EXPECT_EQ(e.mean_layer0_degree, 0.0);

  // One node at level 1 with an empty upper list.
  QuiverIndex one = hand_built({5}, {{}}, 128);
  one.node_max_layer[0] = 1;
  one.upper_layers.assign(1, std::vector<std::vector<uint32_t>>(1));
  one.max_level = 1;
  EXPECT_EQ(one.memory_stats().heap_bytes, 8u * 2 * 2 + 4u * 65 + 24);

  QuiverIndex three = hand_built({1, 2, 3}, {{1, 2}, {0}, {}});
  three.upper_layers.assign(1, std::vector<std::vector<uint32_t>>{{1}, {0}, {}});
  three.max_level = 1;
  three.tombstones[2] = 1;
  three.dirty_count = 4;
  const QuiverMemoryStats s = three.memory_stats();
  EXPECT_EQ(s.node_count, 3u);
  EXPECT_EQ(s.max_level, 1u);
  EXPECT_EQ(s.heap_bytes, 8u * 6 + 4u * 3 * 65 + (24 + 4) + (24 + 4) + 24);
  EXPECT_EQ(s.tombstone_count, 1u);
  EXPECT_EQ(s.dirty_count, 4u);
  EXPECT_DOUBLE_EQ(s.mean_layer0_degree, 1.0);
}

TEST(QuiverSearch, Layer0EdgeCases) {
  struct Case {
    const char* name;
    std::vector<uint64_t> signs;
    std::vector<std::vector<uint32_t>> rows;
    uint64_t ef;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      // A chain walked with ef 1 ends at its best node.
      {"ef1", {h(5), h(3), h(1)}, {{1}, {2}, {}}, 1, {2}},
      {"lonely entry", {h(4), h(0)}, {{}, {0}}, 10, {0}},
      // Node 1 ties the worst result but is still expanded and leads to 3;
      // node 2 ties the full heap's worst and is not added.
      {"equal candidate expanded", {h(1), h(3), h(3), h(0)}, {{1, 2}, {3}, {}, {}}, 2, {3, 0}},
      // Had node 2 been added, its expansion would have found node 3.
      {"equal neighbour not added", {h(1), h(3), h(3), h(0)}, {{1, 2}, {}, {3}, {}}, 2, {0, 1}},
      // Widths above n act as n, 0 as 1.
      {"huge ef", {h(2), h(1), h(3)}, {{1, 2}, {0}, {0}}, std::numeric_limits<uint64_t>::max(), {1, 0, 2}},
      {"ef 0", {h(2), h(1), h(3)}, {{1, 2}, {0}, {0}}, 0, {1}},
      // Equal distances come back in ascending index.
      {"ties", {h(2), h(1), h(1), h(1)}, {{3, 2, 1}, {}, {}, {}}, 4, {1, 2, 3, 0}},
  };
  for (const auto& c : cases) {
    const QuiverIndex index = hand_built(c.signs, c.rows);
    std::vector<uint64_t> visited(1, ~uint64_t{0});
    const auto out = index.beam_search_layer0(zero_query(), 0, c.ef, visited);
    EXPECT_EQ(indices(out), c.expected) << c.name;
    for (const auto& r : out) {
      EXPECT_EQ(r.distance, static_cast<float>(bq_distance(index.codes, r.index, zero_query(), 64))) << c.name;
    }
  }
}

TEST(QuiverSearch, Layer0At384MatchesTheGeneralSearchAndCleansItsScratch) {
  if (!bq_popcnt_available()) GTEST_SKIP() << "no POPCNT";
  std::vector<uint64_t> signs;
  std::vector<std::vector<uint32_t>> rows;
  for (uint32_t i = 0; i < 200; ++i) {
    signs.push_back(0x9e3779b97f4a7c15ull * (i + 1));
    rows.push_back({(i + 1) % 200, (i + 7) % 200, (i * 13 + 5) % 200});
  }
  const QuiverIndex index = hand_built(signs, rows, 384);
  QuiverSearchScratch scratch;
  std::vector<uint64_t> visited(4);
  for (uint64_t ef : {1u, 5u, 40u, 500u}) {
    BqQueryCode q;
    q.sign[0] = 0x0123456789abcdefull * ef;
    const auto a = index.beam_search_layer0_384(q, 0, ef, scratch);
    const auto b = index.beam_search_layer0(q, 0, ef, visited);
    EXPECT_EQ(a, b) << ef;
    for (const uint64_t w : scratch.visited) EXPECT_EQ(w, 0u);
    EXPECT_TRUE(scratch.touched.empty());
  }
}

// The layer-0 search as documented, written plainly: ordered sets for the two
// heaps (both order by distance, then index), a fresh visited array, the
// portable Hamming kernel for the walk and the portable weighted kernel for
// the rescoring. `seen` receives every node the walk marked, ascending.
std::vector<QuiverCandidate> reference_layer0(const QuiverIndex& index, const BqQueryCode& q, uint32_t entry,
                                              uint64_t ef, std::vector<uint32_t>* seen_out = nullptr) {
  const uint64_t n = index.size();
  const size_t width = static_cast<size_t>(ef == 0 ? 1 : std::min<uint64_t>(ef, n));
  const uint64_t words = index.codes.words_per_code();
  auto hamming = [&](uint32_t i) {
    return static_cast<float>(
        bq_hamming_portable(index.codes.sign(i), index.codes.strong(i), q.sign.data(), q.strong.data(), words));
  };
  std::vector<bool> seen(n);
  std::set<std::pair<float, uint32_t>> candidates, results;
  seen[entry] = true;
  candidates.insert({hamming(entry), entry});
  results.insert({hamming(entry), entry});
  while (!candidates.empty()) {
    const auto c = *candidates.begin();
    candidates.erase(candidates.begin());
    if (results.size() >= width && c.first > results.rbegin()->first) break;
    for (const uint32_t x : index.layer0_neighbors(c.second)) {
      if (x >= n || seen[x]) continue;
      seen[x] = true;
      const float d = hamming(x);
      if (results.size() >= width && !(d < results.rbegin()->first)) continue;
      candidates.insert({d, x});
      results.insert({d, x});
      if (results.size() > width) results.erase(std::prev(results.end()));
    }
  }
  if (seen_out != nullptr) {
    seen_out->clear();
    for (uint32_t i = 0; i < n; ++i) {
      if (seen[i]) seen_out->push_back(i);
    }
  }
  std::vector<QuiverCandidate> out;
  for (const auto& r : results) {
    out.push_back({static_cast<float>(bq_distance_portable(index.codes.sign(r.second), index.codes.strong(r.second),
                                                           q.sign.data(), q.strong.data(), index.dim)),
                   r.second});
  }
  std::sort(out.begin(), out.end(), [](const QuiverCandidate& a, const QuiverCandidate& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
  });
  return out;
}

// What the unranked walk (quiver_walk_layer0_set, quiver_search_candidate_set)
// must return for a ranked result list: the same indices, each with its
// two-plane Hamming distance to the query; compared in index order, since
// the unranked form promises no order.
std::vector<QuiverCandidate> as_walk_set(const QuiverIndex& index, const BqQueryCode& q,
                                         std::vector<QuiverCandidate> ranked) {
  const uint64_t words = index.codes.words_per_code();
  for (QuiverCandidate& c : ranked) {
    c.distance = static_cast<float>(bq_hamming_portable(index.codes.sign(c.index), index.codes.strong(c.index),
                                                        q.sign.data(), q.strong.data(), words));
  }
  std::sort(ranked.begin(), ranked.end(), [](const QuiverCandidate& a, const QuiverCandidate& b) { return a.index < b.index; });
  return ranked;
}
std::vector<QuiverCandidate> by_index(std::vector<QuiverCandidate> set) {
  std::sort(set.begin(), set.end(), [](const QuiverCandidate& a, const QuiverCandidate& b) { return a.index < b.index; });
  return set;
}

// A graph built over `vectors` (dim floats each), ids 1..n in slots 0..n-1.
QuiverIndex index_over(uint64_t dim, const std::vector<float>& vectors) {
  const uint64_t n = vectors.size() / dim;
  std::vector<uint64_t> ids, slots;
  for (uint64_t i = 0; i < n; ++i) {
    ids.push_back(i + 1);
    slots.push_back(i);
  }
  QuiverIndex index(dim, QuiverBuildParams{});
  index.build_from_vectors(vectors, ids, slots);
  return index;
}

// A built graph over seeded Gaussian vectors (ids 1..n, slots 0..n-1).
QuiverIndex built_index(uint64_t dim, uint64_t n, std::vector<std::vector<float>>& queries) {
  std::mt19937_64 rng(dim * 31 + n);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> vectors(static_cast<size_t>(dim * n));
  for (float& x : vectors) x = normal(rng);
  queries.assign(12, std::vector<float>(static_cast<size_t>(dim)));
  for (auto& q : queries) {
    for (float& x : q) x = normal(rng);
  }
  return index_over(dim, vectors);
}

// Every form of the layer-0 search (fixed-width kernels, the dim-384 kernel
// with its scratch, the general kernel for long codes) walks, rescores and
// orders exactly as the plain reference does on a real graph.
TEST(QuiverSearch, Layer0MatchesThePlainReferenceOnABuiltGraph) {
  for (const uint64_t dim : {64u, 128u, 150u, 384u, 640u}) {
    std::vector<std::vector<float>> queries;
    const QuiverIndex index = built_index(dim, 1200, queries);
    std::vector<uint64_t> visited((index.size() + 63) / 64);
    QuiverSearchScratch scratch;
    for (const auto& qv : queries) {
      const BqQueryCode q = encode_bq_query(std::span<const float>(qv));
      const uint32_t start = index.greedy_descent(q, index.entry_point, index.max_level, 1);
      for (const uint64_t ef : {1u, 10u, 80u, 1200u}) {
        const auto expected = reference_layer0(index, q, start, ef);
        ASSERT_EQ(index.beam_search_layer0(q, start, ef, visited), expected) << dim << "/" << ef;
        if (use_bq_distance_384(dim)) {
          ASSERT_EQ(index.beam_search_layer0_384(q, start, ef, scratch), expected) << dim << "/" << ef;
        }
      }
      // The whole thread search is the descent, then this search.
      ASSERT_EQ(quiver_search_candidates(index, q, 80), reference_layer0(index, q, start, 80)) << dim;
      ASSERT_EQ(by_index(quiver_search_candidate_set(index, q, 80)), as_walk_set(index, q, reference_layer0(index, q, start, 80)))
          << dim;
    }
  }
}

// The walk visits exactly the nodes the plain reference visits and returns
// its results, over random graphs whose rows repeat entries and name nodes
// past the end, from random entries, at widths from 1 to past n, with one
// scratch reused throughout (so a walk also starts from what the last one
// left behind). Rows of the default M hold up to 64 entries; an M of 40
// gives rows of up to 160, longer than the walk's batched row test takes.
// Every walk asks for the next candidate's codes ahead and marks the next
// row from the list it made then, at every code size here (one line at
// dimensions 16 to 128, two at 384 and 512, three and more at 768, 770 and
// 1000, whose codes straddle lines): that must change nothing it visits or
// returns.
TEST(QuiverSearch, WalkVisitsAndReturnsWhatThePlainReferenceDoes) {
  std::mt19937_64 rng(7);
  QuiverSearchScratch scratch;
  const std::pair<uint64_t, uint64_t> shapes[] = {{16, 16},  {64, 16},   {100, 16}, {128, 16}, {384, 16},
                                                  {512, 16}, {768, 16},  {770, 16}, {1000, 16}, {128, 40},
                                                  {768, 40}};
  for (const auto& [dim, m] : shapes) {
    const uint64_t n = 300 + rng() % 500;
    const uint64_t w = bq_words_per_code(dim);
    QuiverBuildParams params;
    params.m = m;
    QuiverIndex index(dim, params);
    std::vector<uint64_t> sign(n * w), strong(n * w);
    // Few distinct codes, so that equal distances are common.
    for (uint64_t i = 0; i < n * w; ++i) {
      sign[i] = rng() & rng() & 0xF0F0F0F0F0F0F0F0ull;
      strong[i] = rng() & rng() & rng();
    }
    if (dim % 64 != 0) {
      for (uint64_t i = 0; i < n; ++i) {
        sign[i * w + w - 1] &= (uint64_t{1} << (dim % 64)) - 1;
        strong[i * w + w - 1] &= (uint64_t{1} << (dim % 64)) - 1;
      }
    }
    index.codes = Bq2Store::from_planes(std::move(sign), std::move(strong), w);
    index.node_count = n;
    index.layer0.assign(n * index.layer0_stride, kQuiverEmptySlot);
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t* row = index.layer0.data() + i * index.layer0_stride;
      const uint64_t degree = rng() % (index.layer0_stride);
      row[0] = static_cast<uint32_t>(degree);
      for (uint64_t k = 1; k <= degree; ++k) {
        const uint64_t r = rng() % 100;
        row[k] = r < 3 ? static_cast<uint32_t>(n + r) : r < 8 && k > 1 ? row[k - 1] : static_cast<uint32_t>(rng() % n);
      }
    }
    for (int trial = 0; trial < 6; ++trial) {
      BqQueryCode q;
      for (uint64_t k = 0; k < w; ++k) {
        q.sign[k] = rng() & 0xF0F0F0F0F0F0F0F0ull;
        q.strong[k] = rng() & rng();
      }
      if (dim % 64 != 0) {
        q.sign[w - 1] &= (uint64_t{1} << (dim % 64)) - 1;
        q.strong[w - 1] &= (uint64_t{1} << (dim % 64)) - 1;
      }
      const uint32_t entry = static_cast<uint32_t>(rng() % n);
      for (const uint64_t ef : {uint64_t{1}, uint64_t{7}, uint64_t{64}, n / 2, n + 5}) {
        std::vector<uint32_t> expected_seen, seen;
        const auto expected = reference_layer0(index, q, entry, ef, &expected_seen);
        ASSERT_EQ(index.walk_layer0(q, entry, ef, scratch, &seen), expected) << dim << "/" << ef;
        ASSERT_EQ(seen, expected_seen) << dim << "/" << ef;
        ASSERT_EQ(by_index(quiver_walk_layer0_set(index, q, entry, ef, scratch)), as_walk_set(index, q, expected))
            << dim << "/" << ef;
      }
    }
    for (const uint64_t word : scratch.visited) ASSERT_EQ(word, 0u);
    ASSERT_TRUE(scratch.touched.empty());
  }
}

// Clustered data gives the walk long runs of equal code distances near the
// query; at the system's widths (8 x the recall size) the walk must still
// visit and return exactly what the plain reference does.
TEST(QuiverSearch, WalkMatchesThePlainReferenceOnClusteredGraphsAtWideBeams) {
  QuiverSearchScratch scratch;
  for (const uint64_t dim : {16u, 128u}) {
    std::mt19937_64 rng(dim + 5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const uint64_t n = 5000, centres = 20;
    std::vector<float> centre(static_cast<size_t>(centres * dim));
    for (float& x : centre) x = normal(rng);
    auto near_centre = [&](std::vector<float>& out) {
      const uint64_t c = rng() % centres;
      for (uint64_t j = 0; j < dim; ++j) out.push_back(centre[c * dim + j] + 0.3f * normal(rng));
    };
    std::vector<float> vectors;
    for (uint64_t i = 0; i < n; ++i) near_centre(vectors);
    QuiverIndex index = index_over(dim, vectors);
    for (int trial = 0; trial < 10; ++trial) {
      std::vector<float> qv;
      near_centre(qv);
      const BqQueryCode q = encode_bq_query(std::span<const float>(qv));
      const uint32_t start = index.greedy_descent(q, index.entry_point, index.max_level, 1);
      for (const uint64_t ef : {80u, 640u, 2048u}) {
        std::vector<uint32_t> expected_seen, seen;
        const auto expected = reference_layer0(index, q, start, ef, &expected_seen);
        ASSERT_EQ(index.walk_layer0(q, start, ef, scratch, &seen), expected) << dim << "/" << ef;
        ASSERT_EQ(seen, expected_seen) << dim << "/" << ef;
        ASSERT_EQ(by_index(quiver_walk_layer0_set(index, q, start, ef, scratch)), as_walk_set(index, q, expected))
            << dim << "/" << ef;
      }
    }
  }
}

// An index after upkeep: built, then some nodes deleted, some ids given
// their vector again (new internal nodes with codes equal to old ones, so
// exact ties at every distance) and a few new vectors inserted. The walk
// passes through deleted nodes as the reference does, and at widths where
// the results are ordered by byte passes (64 and more) and below it returns
// and visits exactly what the reference does, for long codes (whose kernels
// count four words at a time) and codes of a partial last word.
TEST(QuiverSearch, WalkMatchesThePlainReferenceAfterDeletesAndRepeatedVectors) {
  QuiverSearchScratch scratch;
  for (const uint64_t dim : {100u, 128u, 768u}) {
    std::vector<std::vector<float>> queries;
    QuiverIndex index = built_index(dim, 900, queries);
    std::mt19937_64 rng(dim);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (uint64_t id = 1; id <= 900; id += 7) index.mark_deleted(id);
    for (uint64_t id = 3; id <= 900; id += 11) {
      std::vector<float> again(static_cast<size_t>(dim));
      const uint32_t i = *index.index_of(id);
      // The built vectors are not kept: ties come from the codes, so the
      // repeated vector is one whose code equals node i's (its signs and
      // strengths read back as +-1 and +-2).
      for (uint64_t j = 0; j < dim; ++j) {
        const bool negative = ((index.codes.sign(i)[j / 64] >> (j % 64)) & 1) == 0;
        const bool strong = ((index.codes.strong(i)[j / 64] >> (j % 64)) & 1) != 0;
        again[j] = (negative ? -1.0f : 1.0f) * (strong ? 2.0f : 1.0f);
      }
      index.insert(again, id, 900 + id, seed);
    }
    for (uint64_t id = 901; id <= 960; ++id) {
      std::vector<float> v(static_cast<size_t>(dim));
      for (float& x : v) x = normal(rng);
      index.insert(v, id, 2000 + id, seed);
    }
    uint64_t ties = 0;
    for (const auto& qv : queries) {
      const BqQueryCode q = encode_bq_query(std::span<const float>(qv));
      const uint32_t start = index.greedy_descent(q, index.entry_point, index.max_level, 1);
      for (const uint64_t ef : {5u, 63u, 64u, 300u, 2000u}) {
        std::vector<uint32_t> expected_seen, seen;
        const auto expected = reference_layer0(index, q, start, ef, &expected_seen);
        ASSERT_EQ(index.walk_layer0(q, start, ef, scratch, &seen), expected) << dim << "/" << ef;
        ASSERT_EQ(seen, expected_seen) << dim << "/" << ef;
        ASSERT_EQ(by_index(quiver_walk_layer0_set(index, q, start, ef, scratch)), as_walk_set(index, q, expected))
            << dim << "/" << ef;
        for (size_t j = 1; j < expected.size(); ++j) ties += expected[j].distance == expected[j - 1].distance;
      }
    }
    // The fixture does what it is for: equal distances among the results.
    EXPECT_GT(ties, 0u) << dim;
  }
}

// An index with zero vectors and repeated vectors among its nodes, some of
// them deleted and given their vector again, saved and opened again: on the
// reopened index the walk visits and returns exactly what the plain
// reference does, and what it returned on the index before the save. The
// dimensions give codes of one cache line or less (100, 256) and codes that
// cross lines (192: 48 bytes; 384; 1000), some with a partial last word.
class QuiverReopenedWalk : public test::TempDirTest {};

TEST_F(QuiverReopenedWalk, MatchesThePlainReferenceAndTheIndexBeforeTheSave) {
  QuiverSearchScratch scratch;
  for (const uint64_t dim : {100u, 192u, 256u, 384u, 1000u}) {
    std::mt19937_64 rng(dim * 7 + 1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const uint64_t n = 700;
    std::vector<float> vectors(static_cast<size_t>(n * dim));
    for (float& x : vectors) x = normal(rng);
    for (uint64_t i = 0; i < n; ++i) {
      float* v = vectors.data() + i * dim;
      if (i % 23 == 0) std::fill(v, v + dim, 0.0f);                       // zero vectors
      if (i % 17 == 5) std::copy(v - 5 * dim, v - 4 * dim, v);             // repeats of node i - 5
    }
    QuiverIndex index = index_over(dim, vectors);
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (uint64_t id = 2; id <= n; id += 9) index.mark_deleted(id);
    for (uint64_t id = 2; id <= n; id += 27) {
      // A new node in the slot a deleted one left, with that node's vector
      // (a code equal to a deleted node's) or the zero vector.
      std::vector<float> again(vectors.begin() + static_cast<ptrdiff_t>((id - 1) * dim),
                               vectors.begin() + static_cast<ptrdiff_t>(id * dim));
      if (id % 2 == 0) std::fill(again.begin(), again.end(), 0.0f);
      index.insert(again, n + id, id - 1, seed);
    }
    const std::string file = path("walk-" + std::to_string(dim) + ".quiver");
    ASSERT_FALSE(index.save(file));
    const QuiverIndex reopened = QuiverIndex::load(file);
    ASSERT_EQ(reopened.size(), index.size());

    std::vector<std::vector<float>> queries(6, std::vector<float>(static_cast<size_t>(dim), 0.0f));
    for (size_t k = 1; k < queries.size(); ++k) {
      for (float& x : queries[k]) x = normal(rng);
    }
    // A query equal to a stored vector, so that the nearest codes tie.
    std::copy(vectors.begin() + static_cast<ptrdiff_t>(10 * dim), vectors.begin() + static_cast<ptrdiff_t>(11 * dim),
              queries[1].begin());
    for (const auto& qv : queries) {
      const BqQueryCode q = encode_bq_query(std::span<const float>(qv));
      const uint32_t start = reopened.greedy_descent(q, reopened.entry_point, reopened.max_level, 1);
      ASSERT_EQ(start, index.greedy_descent(q, index.entry_point, index.max_level, 1)) << dim;
      for (const uint64_t ef : {1u, 40u, 64u, 640u}) {
        std::vector<uint32_t> expected_seen, seen, before_seen;
        const auto expected = reference_layer0(reopened, q, start, ef, &expected_seen);
        ASSERT_EQ(reopened.walk_layer0(q, start, ef, scratch, &seen), expected) << dim << "/" << ef;
        ASSERT_EQ(seen, expected_seen) << dim << "/" << ef;
        ASSERT_EQ(index.walk_layer0(q, start, ef, scratch, &before_seen), expected) << dim << "/" << ef;
        ASSERT_EQ(before_seen, expected_seen) << dim << "/" << ef;
        const auto expected_set = as_walk_set(reopened, q, expected);
        ASSERT_EQ(by_index(quiver_walk_layer0_set(reopened, q, start, ef, scratch)), expected_set) << dim << "/" << ef;
        ASSERT_EQ(by_index(quiver_walk_layer0_set(index, q, start, ef, scratch)), expected_set) << dim << "/" << ef;
      }
      ASSERT_EQ(quiver_search_candidates(reopened, q, 80), quiver_search_candidates(index, q, 80)) << dim;
      ASSERT_EQ(by_index(quiver_search_candidate_set(reopened, q, 80)),
                as_walk_set(reopened, q, quiver_search_candidates(index, q, 80)))
          << dim;
    }
  }
}

// The bucket queue pops exactly what a min-heap of distance << 32 | index
// keys pops, through interleaved pushes (below, at and above the smallest
// distance) and pops, and again after a reset reuses its buckets.
TEST(QuiverBucketQueue, PopsInMinHeapOrder) {
  std::mt19937_64 rng(11);
  QuiverBucketQueue queue;
  for (const uint32_t max_distance : {0u, 63u, 64u, 300u}) {
    queue.reset(max_distance);
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> heap;
    uint32_t next_index = 0;
    for (int step = 0; step < 20000; ++step) {
      if (heap.empty() || rng() % 5 < 3) {
        const uint32_t d = static_cast<uint32_t>(rng() % (max_distance + 1));
        // Fresh indices in a scrambled order, as a walk meets nodes.
        const uint32_t i = (next_index++ * 2654435761u) % 1000003u;
        queue.push(d, i);
        heap.push((uint64_t{d} << 32) | i);
      } else {
        ASSERT_FALSE(queue.empty());
        ASSERT_EQ(queue.top(), heap.top()) << max_distance << "@" << step;
        queue.pop();
        heap.pop();
      }
      ASSERT_EQ(queue.empty(), heap.empty());
    }
    queue.clear();
    ASSERT_TRUE(queue.empty());
  }
}

// The result count tracks the largest distance a bounded max-heap of keys
// would hold, dropping the worst past the width.
TEST(QuiverResultCount, TracksTheWorstOfABoundedHeap) {
  std::mt19937_64 rng(3);
  QuiverResultCount held;
  for (const size_t width : {size_t{1}, size_t{5}, size_t{200}}) {
    held.reset(128);
    std::priority_queue<uint64_t> heap;
    for (uint32_t i = 0; i < 5000; ++i) {
      const uint32_t d = static_cast<uint32_t>(rng() % 129);
      if (heap.size() >= width && !(d < (heap.top() >> 32))) continue;
      heap.push((uint64_t{d} << 32) | i);
      held.add(d);
      if (heap.size() > width) {
        heap.pop();
        held.drop_worst();
      }
      ASSERT_EQ(held.size(), heap.size());
      ASSERT_EQ(held.worst(), heap.top() >> 32) << width << "@" << i;
    }
    held.clear();
    ASSERT_EQ(held.size(), 0u);
  }
}

TEST(QuiverSearch, UpperLayerAndDescent) {
  QuiverIndex index = hand_built({h(6), h(4), h(2), h(0), h(5)}, {{1}, {2}, {3}, {}, {}});
  std::vector<uint64_t> visited(1);
  // Max level 0: nothing above layer 0.
  EXPECT_EQ(index.greedy_descent(zero_query(), 0, 0, 1), 0u);
  EXPECT_EQ(index.greedy_descent(zero_query(), 4, 3, 1), 4u);
  EXPECT_TRUE(index.search_upper_layer(zero_query(), 1, 0, 4, visited).empty());

  // Level 1: 0 -> {4, 1}; 1 -> {2}. Level 2: 0 -> {4}.
  index.upper_layers.assign(2, std::vector<std::vector<uint32_t>>(5));
  index.upper_layers[0][0] = {4, 1};
  index.upper_layers[0][1] = {2};
  index.upper_layers[1][0] = {4};
  index.max_level = 2;
  // Level 2 moves 0 -> 4 (closer), level 1 has no list for 4.
  EXPECT_EQ(index.greedy_descent(zero_query(), 0, 2, 1), 4u);
  // From 0 on level 1 only: 1 is the closest of {4, 1}, then 2.
  EXPECT_EQ(index.greedy_descent(zero_query(), 0, 1, 1), 2u);
  // bottom = 2 stops above level 1.
  EXPECT_EQ(index.greedy_descent(zero_query(), 0, 2, 2), 4u);

  EXPECT_TRUE(index.search_upper_layer(zero_query(), 0, 0, 4, visited).empty());
  EXPECT_TRUE(index.search_upper_layer(zero_query(), 3, 0, 4, visited).empty());
  EXPECT_EQ(indices(index.search_upper_layer(zero_query(), 1, 0, 4, visited)), (std::vector<uint32_t>{2, 1, 4, 0}));
  EXPECT_EQ(indices(index.search_upper_layer(zero_query(), 1, 0, 2, visited)), (std::vector<uint32_t>{2, 1}));
}

TEST(QuiverSearch, ThreadSearchRunsDescentThenLayer0) {
  QuiverIndex index = hand_built({h(6), h(4), h(2), h(0), h(5)}, {{1, 4}, {2}, {3}, {}, {}});
  EXPECT_EQ(indices(quiver_search_candidates(index, zero_query(), 2)), (std::vector<uint32_t>{3, 2}));
  const QuiverIndex empty(64, QuiverBuildParams{});
  EXPECT_TRUE(quiver_search_candidates(empty, zero_query(), 10).empty());
}

std::vector<uint64_t> ids_1_to(uint64_t n) {
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= n; ++id) ids.push_back(id);
  return ids;
}

TEST(QuiverSpread, Ratio) {
  // 400 nodes; the even ones share one code, the odd ones alternate widely.
  std::vector<uint64_t> signs;
  for (uint32_t i = 0; i < 400; ++i) signs.push_back(i % 2 == 0 ? 0 : (i % 4 == 1 ? ~uint64_t{0} : 0x5555555555555555ull));
  QuiverIndex index = hand_built(signs, {});

  std::vector<uint64_t> absent{1000, 2000};
  EXPECT_FALSE(index.filter_spread_ratio(absent).has_value());
  index.tombstones[4] = 1;
  std::vector<uint64_t> tombstoned{5};  // id 5 is internal 4
  EXPECT_FALSE(index.filter_spread_ratio(tombstoned).has_value());
  std::vector<uint64_t> single{7, 7, 9999};
  EXPECT_FALSE(index.filter_spread_ratio(single).has_value());

  std::vector<uint64_t> many;
  for (uint64_t id = 1; id <= 300; ++id) many.push_back(id == 5 ? 301 : id);  // 300 distinct live ids
  const auto r = index.filter_spread_ratio(many);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second, 256u);
  EXPECT_GE(r->first, 0.25);
  EXPECT_LE(r->first, 4.0);

  const auto sample = index.live_sample(many);
  ASSERT_EQ(sample.size(), 256u);
  EXPECT_EQ(sample.front(), 0u);
  EXPECT_EQ(sample.back(), 300u);
  EXPECT_EQ(sample[1], 1u);  // floor(1 * 299 / 255)

  // Internal evens share one strong-free code (D = 3 * 64 between them), a
  // tighter spread than the index as a whole.
  std::vector<uint64_t> evens;
  for (uint64_t id = 1; id <= 400; id += 2) evens.push_back(id);
  const auto all_sample = index.live_sample(ids_1_to(400));
  const double b = *index.mean_consecutive_distance(all_sample);
  const auto tight = index.filter_spread_ratio(evens);
  ASSERT_TRUE(tight.has_value());
  EXPECT_EQ(tight->first, std::clamp(192.0 / b, 0.25, 4.0));
  EXPECT_LT(tight->first, 1.0);
  EXPECT_EQ(tight->second, 199u);  // one tombstoned

  // All codes equal with every strong bit set: distances are 0, b is 0 and
  // the ratio is 1.0.
  QuiverIndex same = hand_built(std::vector<uint64_t>(50, 0xff), {});
  same.codes = Bq2Store::from_planes(std::vector<uint64_t>(50, 0xff), std::vector<uint64_t>(50, ~uint64_t{0}), 1);
  std::vector<uint64_t> two{3, 9};
  const auto eq = same.filter_spread_ratio(two);
  ASSERT_TRUE(eq.has_value());
  EXPECT_EQ(eq->first, 1.0);
  EXPECT_EQ(eq->second, 2u);

  const std::vector<uint32_t> pair{0, 1};
  EXPECT_EQ(*index.mean_consecutive_distance(pair), static_cast<double>(bq_distance(index.codes, 0, 1, 64)));
  EXPECT_FALSE(index.mean_consecutive_distance(std::vector<uint32_t>{3}).has_value());
}

TEST(SearchHits, SortIsStableAndCuts) {
  auto make = [](std::vector<std::pair<uint64_t, float>> v) {
    std::vector<SearchHit> hits;
    for (auto [id, score] : v) hits.push_back({id, score, Json(nullptr)});
    return hits;
  };
  auto ids = [](const std::vector<SearchHit>& hits) {
    std::vector<uint64_t> out;
    for (const auto& hit : hits) out.push_back(hit.id);
    return out;
  };
  auto small = make({{1, 0.5f}, {2, 0.9f}, {3, 0.5f}, {4, 0.9f}, {5, 0.1f}});
  sort_hits_by_score(small, 10);
  EXPECT_EQ(ids(small), (std::vector<uint64_t>{2, 4, 1, 3, 5}));
  sort_hits_by_score(small, 2);
  EXPECT_EQ(ids(small), (std::vector<uint64_t>{2, 4}));

  // Above the insertion-sort size: still stable.
  std::vector<std::pair<uint64_t, float>> v;
  for (uint64_t i = 0; i < 100; ++i) v.push_back({i, static_cast<float>(i % 3)});
  auto big = make(v);
  sort_hits_by_score(big, 40);
  ASSERT_EQ(big.size(), 40u);
  for (size_t k = 1; k < big.size(); ++k) {
    ASSERT_TRUE(big[k - 1].score > big[k].score || (big[k - 1].score == big[k].score && big[k - 1].id < big[k].id));
  }
  EXPECT_EQ(big.front().id, 2u);
}

}  // namespace
}  // namespace zorvanedb
