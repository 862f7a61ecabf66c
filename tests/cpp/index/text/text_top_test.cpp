// score_bm25_top against score_bm25: for every query, cut and parameter
// set, the documents it keeps carry score_bm25's scores to the bit, and
// ranking them gives the same first k (ids and score bits) as ranking all
// of score_bm25's, ties at the cut included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cognitive/ranking.hpp"
#include "index/text/text.hpp"

namespace zorvanedb {
namespace {

struct Hit {
  NodeId id;
  float score;
};

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<Hit> ranked(const TextIndex& index, const TextScores& scores) {
  std::vector<Hit> hits;
  for (size_t i = 0; i < scores.size(); ++i) hits.push_back({index.doc_id(scores.matched()[i]), scores.scores()[i]});
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return ranks_before(a.id, a.score, b.id, b.score); });
  return hits;
}

// Checks one query; returns how many documents the cut left out.
size_t expect_same_top(const TextIndex& index, const std::string& query, float k1, float b, uint64_t k) {
  const std::string what = "'" + query + "' k1 " + std::to_string(k1) + " b " + std::to_string(b) + " k " +
                           std::to_string(k);
  TextScores all;
  TextScores top;
  index.score_bm25(query, k1, b, all);
  index.score_bm25_top(query, k1, b, k, top);
  EXPECT_TRUE(std::is_sorted(top.matched().begin(), top.matched().end())) << what;
  for (size_t i = 0; i < top.size(); ++i) {
    const uint32_t o = top.matched()[i];
    EXPECT_TRUE(all.contains(o)) << what;
    EXPECT_TRUE(same_bits(all.score(o), top.scores()[i])) << what << " ordinal " << o;
  }
  const std::vector<Hit> want = ranked(index, all);
  const std::vector<Hit> got = ranked(index, top);
  const size_t cut = k == 0 ? want.size() : std::min<size_t>(k, want.size());
  EXPECT_GE(got.size(), cut) << what;
  for (size_t r = 0; r < cut && r < got.size(); ++r) {
    EXPECT_EQ(got[r].id, want[r].id) << what << " rank " << r;
    EXPECT_TRUE(same_bits(got[r].score, want[r].score)) << what << " rank " << r;
  }
  return all.size() - top.size();
}

// Zipf-drawn words over a vocabulary of `vocab`, 5 to 120 words a document;
// every 50th document repeats an earlier one, so equal scores meet at cuts.
std::vector<std::string> corpus(size_t docs, size_t vocab, uint32_t seed) {
  std::vector<double> cdf(vocab);
  double total = 0;
  for (size_t i = 0; i < vocab; ++i) cdf[i] = total += 1.0 / std::pow(static_cast<double>(i + 1), 1.1);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, total);
  std::vector<std::string> out;
  for (size_t d = 0; d < docs; ++d) {
    if (d % 50 == 49) {
      out.push_back(out[rng() % out.size()]);
      continue;
    }
    const size_t len = 5 + rng() % 116;
    std::string text;
    for (size_t w = 0; w < len; ++w) {
      text += "w" + std::to_string(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()) + " ";
    }
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> queries(size_t count, size_t vocab, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out = {"w0", "w0 w1 w2 w3 w4 w5", "w1 w1 w0", "w0 neverindexed"};
  while (out.size() < count) {
    std::string q;
    const size_t n = 1 + rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      // Mostly common words, some from anywhere in the vocabulary.
      const size_t rank = rng() % 3 == 0 ? rng() % vocab : (rng() % 30) * (rng() % 30) / 30;
      q += "w" + std::to_string(rank) + " ";
    }
    out.push_back(std::move(q));
  }
  return out;
}

struct Params {
  float k1;
  float b;
};
// The kept norms' parameters, others, and ones the bounds do not cover
// (b 1, k1 0 and a negative k1): those give the whole.
const Params kParams[] = {{1.2f, 0.75f}, {0.9f, 0.4f}, {2.0f, 0.0f}, {1.2f, 1.0f}, {0.0f, 0.5f}, {-0.5f, 0.75f}};

void expect_same_tops(const TextIndex& index, const std::vector<std::string>& qs, bool expect_cuts) {
  size_t left_out = 0;
  for (size_t i = 0; i < qs.size(); ++i) {
    for (const uint64_t k : {uint64_t{1}, uint64_t{3}, uint64_t{10}, uint64_t{64}, uint64_t{0}, UINT64_MAX}) {
      left_out += expect_same_top(index, qs[i], 1.2f, 0.75f, k);
    }
    if (i % 3 == 0) {
      for (const Params& p : kParams) expect_same_top(index, qs[i], p.k1, p.b, 10);
    }
  }
  // The pruned walk ran and skipped documents.
  if (expect_cuts) {
    EXPECT_GT(left_out, 0u);
  }
}

TEST(TextTop, KeepsTheBestOfEveryQuery) {
  const std::vector<std::string> docs = corpus(4000, 3000, 11);
  std::vector<NodeId> ids;
  for (size_t i = 0; i < docs.size(); ++i) ids.push_back(1 + (i * 7919) % 100003);  // out of ordinal order
  TextIndex index;
  for (size_t i = 0; i < docs.size(); ++i) index.index_text(ids[i], docs[i]);
  index.rebuild_keyword_automaton();
  const std::vector<std::string> qs = queries(100, 3000, 5);
  expect_same_tops(index, qs, true);

  // Replacements and removals after the rebuild: dead ordinals sit in the
  // lists and the statistics are stale (idf may turn negative: the whole).
  std::mt19937 rng(3);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (rng() % 4 == 0) index.remove_node(ids[i]);
    if (rng() % 5 == 0) index.index_text(ids[i], docs[rng() % docs.size()]);
  }
  for (size_t i = 0; i < 2000; ++i) index.index_text(200000 + i, "w0 w1 w0 w2");
  expect_same_tops(index, qs, true);
  index.rebuild_keyword_automaton();
  expect_same_tops(index, qs, true);
}

// Every document alike: all scores tie, so the k best are the k lowest ids,
// wherever they sit in the lists.
TEST(TextTop, TiesAtTheCutKeepTheLowestIds) {
  TextIndex index;
  for (NodeId id = 5000; id > 0; --id) index.index_text(id * 3, id % 2 ? "apple pie" : "pie apple");
  index.index_text(1, "cherry");
  index.rebuild_keyword_automaton();
  for (const uint64_t k : {uint64_t{1}, uint64_t{7}, uint64_t{100}}) {
    TextScores top;
    index.score_bm25_top("apple pie", 1.2f, 0.75f, k, top);
    const std::vector<Hit> got = ranked(index, top);
    ASSERT_GE(got.size(), k);
    for (size_t r = 0; r < k; ++r) EXPECT_EQ(got[r].id, 3 * (r + 1)) << "k " << k;
    expect_same_top(index, "apple pie", 1.2f, 0.75f, k);
  }
}

}  // namespace
}  // namespace zorvanedb
