/*
 * Checks the matcher and TextIndex against small models written here, a brute-force matcher and a
 * float BM25 formula, and against hand-worked cases. Tests that query an index first add texts and
 * keywords, then call rebuild_keyword_automaton, because the automaton and the statistics are
 * fixed there while id lists and postings are read live. Scores are compared bit for bit where two
 * routes must agree, as between the dense and the map forms or between two processes. The random
 * inputs use fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "index/text/text.hpp"
#include "index/text/text_matcher.hpp"

namespace zorvanedb {
namespace {

using Ids = std::vector<NodeId>;

// ---- matcher -----------------------------------------------------------------

std::vector<std::string> matches(const std::vector<std::string>& patterns, std::string_view text) {
  std::optional<KeywordMatcher> m = KeywordMatcher::build(patterns);
  EXPECT_TRUE(m.has_value());
  std::vector<std::string> out;
  m->for_each_match(text, [&](uint32_t p) { out.push_back(patterns[p]); });
  return out;
}

// Leftmost-longest, non-overlapping, by brute force.
std::vector<std::string> naive_matches(const std::vector<std::string>& patterns, std::string_view text) {
  // From i the first start with a match wins, and there the longest pattern. The next search
  // begins after its end: a, ab, abc on "abcab" gives abc at 0 and ab at 3. Patterns must not be
  // empty, or i would not advance.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    bool found = false;
    for (size_t start = i; start < text.size() && !found; ++start) {
      const std::string* best = nullptr;
      for (const std::string& p : patterns) {
        // substr is cut short at the end of the text, so a pattern that runs past it compares
        // unequal.
        if (text.substr(start, p.size()) == p && (!best || p.size() > best->size())) best = &p;
      }
      if (best) {
        out.push_back(*best);
        i = start + best->size();
        found = true;
      }
    }
    if (!found) break;
  }
  return out;
}

TEST(KeywordMatcher, LeftmostLongestNonOverlapping) {
  struct Case {
    std::vector<std::string> patterns;
    const char* text;
    std::vector<std::string> expected;
  };
  // In "abcd", bc ends first but abcd starts earlier and wins; with bcd and abc, abc uses up
  // letters that bcd would need. In "ushers", she takes the h and e, which leaves "rs" and rules
  // out he and hers. Five letters a hold aa twice, with one left over.
  const std::vector<Case> cases = {
      {{"new york", "york"}, "new york", {"new york"}},
      {{"abcd", "bc"}, "abcd", {"abcd"}},
      {{"bcd", "abc"}, "abcd", {"abc"}},
      {{"a", "ab", "abc"}, "abcab", {"abc", "ab"}},
      {{"aa"}, "aaaaa", {"aa", "aa"}},
      {{"he", "she", "his", "hers"}, "ushers", {"she"}},
      {{"cat"}, "concatenate", {"cat"}},
      {{"x"}, "", {}},
      {{"abc"}, "ababab", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.patterns, c.text), c.expected) << c.text;
}

TEST(KeywordMatcher, AgreesWithBruteForce) {
  std::mt19937 rng(7);
  // Three letters and short words make overlaps and shared prefixes frequent. The length is at
  // least 1, which naive_matches needs of its patterns.
  auto word = [&](size_t max_len) {
    std::string s(1 + rng() % max_len, 'a');
    for (char& ch : s) ch = static_cast<char>('a' + rng() % 3);
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> patterns;
    const size_t n = 1 + rng() % 6;
    while (patterns.size() < n) {
      std::string p = word(5);
      if (std::find(patterns.begin(), patterns.end(), p) == patterns.end()) patterns.push_back(p);
    }
    const std::string text = word(30);
    std::string all;
    for (const auto& p : patterns) all += p + "/";
    ASSERT_EQ(matches(patterns, text), naive_matches(patterns, text)) << text << " patterns " << all;
  }
}

// One empty pattern refuses the whole list, even beside a valid one, so an index has to leave the
// empty keyword out before it builds.
TEST(KeywordMatcher, RefusesEmptyPattern) { EXPECT_FALSE(KeywordMatcher::build({"a", ""}).has_value()); }

// ---- index, keywords ---------------------------------------------------------

TEST(TextIndex, KeywordMatchingCases) {
  TextIndex index;
  index.index_keyword(7, "Tea");
  EXPECT_TRUE(index.match_keywords("I like TEA and tea").empty());  // before the rebuild
  index.rebuild_keyword_automaton();
  TextScoreMap r = index.match_keywords("I like TEA and tea");
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r[7], 2.0f);

  // The same keyword twice for one node counts twice per occurrence; ids
  // added to a known keyword count before the next rebuild.
  index.index_keyword(7, "TEA");
  index.index_keyword(8, "tea");
  EXPECT_EQ(*index.keyword_ids("tea"), (Ids{7, 7, 8}));
  r = index.match_keywords("tea");
  EXPECT_EQ(r[7], 2.0f);
  EXPECT_EQ(r[8], 1.0f);

  // Matches do not overlap and the longest at the leftmost position wins.
  index.index_keyword(1, "New York");
  index.index_keyword(2, "york");
  index.rebuild_keyword_automaton();
  r = index.match_keywords("new york");
  // Node 1's longer keyword uses up the text, so node 2 gets no entry for york, not even a zero.
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r[1], 1.0f);
}

TEST(TextIndex, EmptyKeywordIsKeptButMatchesNothing) {
  TextIndex index;
  index.index_keyword(3, "");
  index.index_keyword(4, "cat");
  index.rebuild_keyword_automaton();
  ASSERT_NE(index.keyword_ids(""), nullptr);
  EXPECT_EQ(*index.keyword_ids(""), Ids{3});
  EXPECT_EQ(index.patterns(), std::vector<std::string>{"cat"});
  const TextScoreMap r = index.match_keywords("concatenate, or anything");
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.at(4), 1.0f);
  EXPECT_TRUE(index.match_keywords("").empty());

  // Only the empty keyword: the rebuild still succeeds and nothing matches.
  TextIndex only_empty;
  only_empty.index_keyword(3, "");
  only_empty.rebuild_keyword_automaton();
  EXPECT_TRUE(only_empty.match_keywords("abc").empty());
}

TEST(TextIndex, PatternsLongestFirst) {
  TextIndex index;
  // All keywords go to one node, as only their order matters here: by length, then by bytes among
  // equals, so aa stands before dd.
  for (const char* k : {"b", "ccc", "aa", "a", "dd"}) index.index_keyword(1, k);
  index.rebuild_keyword_automaton();
  EXPECT_EQ(index.patterns(), (std::vector<std::string>{"ccc", "aa", "dd", "a", "b"}));
}

// ---- index, documents --------------------------------------------------------

TEST(TextIndex, ReindexReplacesTheDocument) {
  TextIndex index;
  index.index_text(5, "red apple");
  index.index_text(5, "green apple");
  EXPECT_EQ(index.term_frequency("red", 5), std::nullopt);
  EXPECT_EQ(index.term_frequency("green", 5), 1u);
  EXPECT_EQ(index.term_frequency("apple", 5), 1u);
  EXPECT_EQ(index.doc_length(5), 2u);
  EXPECT_EQ(index.term_count(), 2u);  // "red" went with its last posting

  // A text without terms changes nothing, not even the length.
  index.index_text(5, " ,;! ");
  index.index_text(6, "");
  EXPECT_EQ(index.doc_length(5), 2u);
  EXPECT_EQ(index.doc_length(6), std::nullopt);
  EXPECT_EQ(index.doc_length_count(), 1u);
}

TEST(TextIndex, RemovedNodeLeavesEverythingAndComesBackEmpty) {
  TextIndex index;
  index.index_text(5, "apple pie");
  index.index_text(6, "apple");
  index.index_keyword(5, "fruit");
  index.index_keyword(6, "fruit");
  // Lower-cased, this is a second fruit entry for node 5, so the removal has to drop both copies
  // to leave just node 6.
  index.index_keyword(5, "Fruit");
  index.index_keyword(5, "solo");
  index.rebuild_keyword_automaton();
  index.remove_node(5);
  EXPECT_EQ(*index.keyword_ids("fruit"), Ids{6});
  EXPECT_EQ(index.keyword_ids("solo"), nullptr);
  EXPECT_EQ(index.term_frequency("pie", 5), std::nullopt);
  EXPECT_EQ(index.term_count(), 1u);
  EXPECT_EQ(index.doc_length(5), std::nullopt);
  // No rebuild follows the removal, so the automaton may still find both words; the removed node
  // must be kept out when scores are added.
  EXPECT_FALSE(index.match_keywords("fruit solo").contains(5));
  EXPECT_FALSE(index.search_bm25("apple pie", 1.2f, 0.75f).contains(5));
  EXPECT_TRUE(index.search_bm25("apple", 1.2f, 0.75f).contains(6));

  // A re-created id starts with no text.
  index.index_keyword(5, "other");
  EXPECT_EQ(index.doc_length(5), std::nullopt);
  EXPECT_EQ(index.term_frequency("apple", 5), std::nullopt);

  index.remove_node(6);
  index.remove_node(5);
  index.remove_node(99);
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.doc_length_count(), 0u);
}

TEST(TextIndex, RetainDropsIdsNotLive) {
  TextIndex index;
  for (NodeId id = 1; id <= 6; ++id) {
    index.index_text(id, "word" + std::to_string(id) + " common");
    index.index_keyword(id, "k");
  }
  // Ids 1, 3 and 5 go with their own words, while common and k survive through the even ids.
  index.retain([](NodeId id) { return id % 2 == 0; });
  EXPECT_EQ(*index.keyword_ids("k"), (Ids{2, 4, 6}));
  EXPECT_EQ(index.term_count(), 4u);  // word2, word4, word6, common
  EXPECT_EQ(index.doc_length_count(), 3u);
}

// ---- BM25 --------------------------------------------------------------------

// The reference: one node at a time, terms in the query's first-occurrence
// order, every quantity a float.
float reference_bm25(const std::vector<std::vector<std::string>>& docs, size_t node,
                     const std::vector<std::string>& query, float k1, float b) {
  float total_len = 0.0f;
  for (const auto& d : docs) total_len += static_cast<float>(d.size());
  const float big_n = static_cast<float>(docs.size());
  const float avg = total_len / big_n;
  float score = 0.0f;
  std::vector<std::string> seen;
  for (const std::string& t : query) {
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    float n = 0.0f;
    for (const auto& d : docs) n += std::find(d.begin(), d.end(), t) != d.end() ? 1.0f : 0.0f;
    const float tf = static_cast<float>(std::count(docs[node].begin(), docs[node].end(), t));
    // A term missing from this document adds nothing, and one found in no document has no postings
    // in an index either.
    if (n == 0.0f || tf == 0.0f) continue;
    const float idf = std::log(((big_n - n) + 0.5f) / (n + 0.5f) + 1.0f);
    const float len = static_cast<float>(docs[node].size());
    // Grouped as in OracleTextIndex::search_bm25, since the result is compared with EXPECT_EQ and
    // another order of operations could round differently.
    score += ((k1 + 1.0f) * tf) / ((len * b / avg + (1.0f - b)) * k1 + tf) * idf;
  }
  return score;
}

TEST(TextIndex, Bm25MatchesFloatReferenceForThreeDocuments) {
  const std::vector<std::vector<std::string>> docs = {
      {"the", "quick", "brown", "fox"},
      {"the", "lazy", "dog", "the", "end"},
      {"quick", "quick", "dog"},
  };
  TextIndex index;
  for (size_t i = 0; i < docs.size(); ++i) {
    std::string text;
    for (const auto& t : docs[i]) text += t + " ";
    index.index_text(i + 1, text);
  }
  EXPECT_TRUE(index.search_bm25("quick", 1.2f, 0.75f).empty());  // before any rebuild
  index.rebuild_keyword_automaton();
  EXPECT_EQ(index.doc_count(), 3u);
  EXPECT_EQ(index.avg_doc_length(), 4.0f);
  // The terms expected from the query string below, lower-cased. The second quick and the word
  // absent check that repeats and unknown words add nothing.
  const std::vector<std::string> query = {"quick", "dog", "the", "quick", "absent"};
  const TextScoreMap r = index.search_bm25("Quick DOG the quick absent", 1.2f, 0.75f);
  EXPECT_EQ(r.size(), 3u);
  for (size_t i = 0; i < docs.size(); ++i) {
    const float expected = reference_bm25(docs, i, query, 1.2f, 0.75f);
    EXPECT_EQ(r.at(i + 1), expected) << "doc " << i + 1;
    // Independently, in double precision: the same value to float accuracy.
    EXPECT_NEAR(r.at(i + 1), expected, 1e-5);
  }
  // Node 3: idf(quick) = ln(1.5/2.5 + 1), tf 2, len 3; idf(dog) same, tf 1.
  const double idf = std::log(1.5 / 2.5 + 1.0);
  // The length factor is 0.5625 + 0.25 = 0.8125, and times k1 it gives 0.975. With idf about
  // 0.470, quick adds 4.4 / 2.975 of it and dog 2.2 / 1.975, about 1.219 in all.
  const double norm = 3 * 0.75 / 4.0 + 0.25;
  const double node3 = 2.2 * 2 / (norm * 1.2 + 2) * idf + 2.2 * 1 / (norm * 1.2 + 1) * idf;
  EXPECT_NEAR(r.at(3), node3, 1e-5);

  // A repeated query term counts once.
  const TextScoreMap once = index.search_bm25("apple quick", 1.2f, 0.75f);
  const TextScoreMap twice = index.search_bm25("quick quick apple", 1.2f, 0.75f);
  ASSERT_EQ(once.size(), twice.size());
  // memcmp compares the bits, which is stricter than == in that 0.0 and -0.0 differ. The unknown
  // word apple changes neither the score nor the order of the sum.
  for (const auto& [id, score] : once) EXPECT_EQ(std::memcmp(&score, &twice.at(id), sizeof(float)), 0);
  // "dog dog" scores exactly like "dog".
  const TextScoreMap dog = index.search_bm25("dog", 1.2f, 0.75f);
  const TextScoreMap dog_dog = index.search_bm25("dog dog", 1.2f, 0.75f);
  ASSERT_EQ(dog.size(), 2u);
  ASSERT_EQ(dog_dog.size(), dog.size());
  for (const auto& [id, score] : dog) EXPECT_EQ(std::memcmp(&score, &dog_dog.at(id), sizeof(float)), 0) << id;
  EXPECT_TRUE(index.search_bm25("", 1.2f, 0.75f).empty());
  EXPECT_TRUE(index.search_bm25("absent", 1.2f, 0.75f).empty());
}

TEST(TextIndex, StaleStatisticsStayFinite) {
  TextIndex index;
  index.index_text(1, "apple");
  index.rebuild_keyword_automaton();
  for (NodeId id = 2; id <= 6; ++id) index.index_text(id, "apple apple banana");
  const TextScoreMap r = index.search_bm25("apple banana", 1.2f, 0.75f);  // n = 6 > N = 1
  EXPECT_EQ(r.size(), 6u);
  // The argument of the logarithm reduces to (N + 1) / (n + 0.5), here 2 / 6.5 for apple and 2 /
  // 5.5 for banana, so it stays positive and the score finite.
  for (const auto& [id, score] : r) EXPECT_TRUE(std::isfinite(score)) << id;
  EXPECT_LT(r.at(1), 0.0f);  // idf = ln((1 + 1) / (6 + 0.5)) is negative
}

// The dense forms give exactly the maps' matches and scores, in ascending
// ordinals, when one TextScores serves queries of different sizes (most
// documents, a few, none) and two indexes of different sizes in turn.
TEST(TextIndex, DenseScoresAgreeWithTheMapsAcrossReuse) {
  TextIndex big;
  std::mt19937 rng(5);
  // Every text holds w0, and five ids (60, 120, 180, 240, 300) also hold rare, which gives one
  // query that hits nearly everything and one that hits little.
  for (NodeId id = 1; id <= 300; ++id) {
    std::string text = "w0 ";
    for (int k = 0; k < 20; ++k) text += "w" + std::to_string(rng() % 40) + " ";
    if (id % 60 == 0) text += "rare";
    big.index_text(id, text);
    if (id % 7 == 0) big.index_keyword(id, id % 2 ? "w1" : "w2 w3");
  }
  for (NodeId id = 10; id <= 40; ++id) big.remove_node(id);  // frees ordinals
  big.index_text(900, "rare w0 w1");                         // reuses one
  // Node 901 has a keyword but no text, so BM25 must not return it.
  big.index_keyword(901, "rare");
  big.rebuild_keyword_automaton();
  TextIndex small;
  small.index_text(4, "quick dog");
  small.index_text(5, "rare fox");
  small.index_keyword(5, "rare");
  small.rebuild_keyword_automaton();

  struct Case {
    const TextIndex* index;
    const char* query;
  };
  // The order moves between large, small and empty results and between the two indexes, so that
  // scores left over from the query before would show.
  const Case cases[] = {{&big, "w0 w1 w2 w3"}, {&big, "rare w5"}, {&big, "rare"}, {&big, "absent"},
                        {&small, "rare dog"},  {&big, ""},        {&big, "w0"},   {&small, "fox"}};
  TextScores bm25;
  TextScores keywords;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.query);
    const auto check = [&](const TextScores& dense, const TextScoreMap& want) {
      // Equal sizes, strictly ascending ordinals and a map entry for each one together prove that
      // both forms hold the same documents.
      ASSERT_EQ(dense.size(), want.size());
      for (size_t i = 0; i < dense.matched().size(); ++i) {
        const uint32_t ordinal = dense.matched()[i];
        if (i > 0) {
          EXPECT_LT(dense.matched()[i - 1], ordinal);
        }
        EXPECT_TRUE(dense.contains(ordinal));
        const auto it = want.find(tc.index->doc_id(ordinal));
        ASSERT_NE(it, want.end()) << ordinal;
        const float got = dense.score(ordinal);
        EXPECT_EQ(std::memcmp(&got, &it->second, sizeof(float)), 0) << it->first;
      }
    };
    tc.index->score_bm25(tc.query, 1.2f, 0.75f, bm25);
    check(bm25, tc.index->search_bm25(tc.query, 1.2f, 0.75f));
    tc.index->score_keywords(tc.query, keywords);
    check(keywords, tc.index->match_keywords(tc.query));
  }
  // The table reached most of the index and only a few of its documents.
  big.score_bm25("w0", 1.2f, 0.75f, bm25);
  // The 300 texts less the 31 removed ids 10 to 40, plus node 900.
  EXPECT_EQ(bm25.size(), 270u);
  big.score_bm25("rare", 1.2f, 0.75f, bm25);
  // The five multiples of 60, none of them removed, plus node 900.
  EXPECT_EQ(bm25.size(), 6u);
}

// Scores of a fixed corpus as raw bits, one line per node, ascending id.
std::string score_dump() {
  TextIndex index;
  // By the standard, mt19937 yields the same sequence for a seed everywhere, and % avoids a
  // library distribution, whose results may vary. Parent and child thus index the same texts.
  std::mt19937 rng(11);
  for (NodeId id = 1; id <= 300; ++id) {
    std::string text;
    for (int k = 0; k < 30; ++k) text += "w" + std::to_string(rng() % 40) + " ";
    index.index_text(id, text);
  }
  index.rebuild_keyword_automaton();
  const TextScoreMap r = index.search_bm25("w1 w7 w3 w1 w22 w39 w0", 1.2f, 0.75f);
  std::vector<std::pair<NodeId, float>> sorted(r.begin(), r.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& [id, score] : sorted) {
    uint32_t bits;
    // Copying the bits into an integer prints each float exactly, without decimal rounding.
    std::memcpy(&bits, &score, 4);
    out += std::to_string(id) + " " + std::to_string(bits) + "\n";
  }
  return out;
}

TEST(TextIndex, ScoreDumpForChildProcess) {
  // Acts as a helper: the dump is written only when the parent test names a file through this
  // variable, and an ordinary run skips it.
  const char* out = std::getenv("ZORVANEDB_TEXT_SCORE_DUMP");
  if (out == nullptr) GTEST_SKIP() << "run by ScoresAreBitIdenticalAcrossProcesses";
  std::ofstream(out) << score_dump();
}

TEST(TextIndex, ScoresAreBitIdenticalAcrossProcesses) {
  const std::string file = "/tmp/zorvanedb-score-dump-" + std::to_string(::getpid());
  // The child runs this same binary. The path names our own pid, as /proc/self would mean
  // whichever process resolves it, such as the shell.
  const std::string cmd = "ZORVANEDB_TEXT_SCORE_DUMP=" + file +
                          " /proc/" + std::to_string(::getpid()) +
                          "/exe --gtest_filter=TextIndex.ScoreDumpForChildProcess > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(file);
  const std::string child((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(file.c_str());
  // A child that wrote nothing, for example by skipping its test, can still exit with 0, so an
  // empty dump is caught here.
  EXPECT_FALSE(child.empty());
  EXPECT_EQ(child, score_dump());
}

TEST(TextIndex, MemoryEstimateGrowsWithText) {
  TextIndex index;
  const uint64_t empty = index.estimated_memory_bytes();
  index.index_text(1, "alpha beta gamma delta");
  const uint64_t one = index.estimated_memory_bytes();
  EXPECT_GT(one, empty);
  index.index_keyword(1, "a fairly long keyword to count");
  EXPECT_GT(index.estimated_memory_bytes(), one);
}

}  // namespace
}  // namespace zorvanedb

namespace zorvanedb {
namespace {

// The memory estimate is kept between calls; every kind of change must make
// it current again. Two indexes go through the same changes; only one is
// asked for its estimate before each change, so a stale kept value shows as
// a difference from the twin, which computes afresh.
TEST(TextIndex, MemoryEstimateFollowsEveryChange) {
  using Step = std::function<void(TextIndex&)>;
  // The order matters: remove_node(2) needs the text from the second step, and retain drops node
  // 3, which the keyword step created.
  const std::vector<std::pair<const char*, Step>> steps = {
      {"index_text", [](TextIndex& t) { t.index_text(1, "alpha beta gamma delta"); }},
      {"index_text again", [](TextIndex& t) { t.index_text(2, "beta epsilon zeta eta theta iota"); }},
      {"index_keyword", [](TextIndex& t) { t.index_keyword(3, "a rather long keyword text"); }},
      {"rebuild_keyword_automaton", [](TextIndex& t) { t.rebuild_keyword_automaton(); }},
      {"replace a text", [](TextIndex& t) { t.index_text(1, "kappa"); }},
      {"remove_node", [](TextIndex& t) { t.remove_node(2); }},
      {"retain", [](TextIndex& t) { t.retain([](NodeId id) { return id != 3; }); }},
  };
  TextIndex asked, fresh;
  uint64_t previous = asked.estimated_memory_bytes();
  bool changed_once = false;
  for (const auto& [name, step] : steps) {
    // Both indexes take every step, so their contents stay equal and their estimates must too.
    step(asked);
    step(fresh);
    const uint64_t now = asked.estimated_memory_bytes();
    EXPECT_EQ(now, fresh.estimated_memory_bytes()) << name;
    changed_once |= now != previous;
    previous = asked.estimated_memory_bytes();  // a second read keeps the value
    EXPECT_EQ(previous, now) << name;
  }
  // An estimate that never moved would pass every equality above, so at least one step must change
  // it.
  EXPECT_TRUE(changed_once);
  // A copy estimates its own contents.
  TextIndex copy = asked;
  // Only the original changes after the copy, so equal estimates would suggest that one still
  // answers for the other.
  asked.index_text(9, "lambda mu nu xi omicron pi rho");
  EXPECT_NE(asked.estimated_memory_bytes(), copy.estimated_memory_bytes());
}

}  // namespace
}  // namespace zorvanedb
