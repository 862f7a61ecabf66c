// property_lookup and text_search_source.
#include "cognitive/ranking.hpp"
#include "index/text/text.hpp"
#include "query/eval/zql_tree_util.hpp"
#include "query/run/property_lookup.hpp"
#include "query/run/text_search_source.hpp"
#include "run_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

// The parameter says whether a hash index on "n" exists. Both variants must give the same rows for
// each case, so only the number of payload lookups may differ between them.
struct PropertyLookupTest : ::testing::TestWithParam<bool> {
  MemTable<float> store{1};
  void SetUp() override {
    // Each payload tests one edge of strict matching. Nodes 1, 2 and 4 hold the integer 30, the
    // float 30.0 and the string "30" under the same name. Node 3 has a key spelled "a.b", while
    // node 4 nests "b" inside "a". Nodes 5 and 6 are not objects, so they have no field to match.
    put_nodes(store, {{1, Json{{"n", 30}}},
                      {2, Json{{"n", 30.0}}},
                      {3, Json{{"n", Json::array({1, 2})}, {"a.b", 1}}},
                      {4, Json{{"a", {{"b", 1}}}, {"n", "30"}}},
                      {5, Json::array({30})},
                      {6, "30"},
                      {7, Json{{"n", Json::array({1, 2})}}}});
    // The index is built from the store's nodes, so this must come after put_nodes.
    if (GetParam()) store.property_indexes().build_hash_index("n", store.node_source());
  }
};

TEST_P(PropertyLookupTest, TypeStrictTopLevelEquality) {
  struct Case {
    const char* field;
    Json value;
    std::vector<NodeId> ids;
  };
  const std::vector<Case> cases = {
      {"n", 30, {1}},
      {"n", 30.0, {2}},
      {"n", "30", {4}},
      {"n", Json::array({1, 2}), {3, 7}},  // no index key: always a scan
      {"n", 31, {}},
      {"a.b", 1, {3}},  // a dotted name is one top-level key
  };
  for (const Case& c : cases) {
    PipelineContext ctx(store);
    // The lookup counter belongs to the store and keeps growing across cases, so each case
    // measures a difference.
    const uint64_t before = lookups(store);
    // The stage gets an input row for node 6 with a similarity. It acts as a source: node 6 is in
    // no expected list, and the checks below find no similarity or origin on the rows it returns.
    const NodeSet rows = run_one(PropertyLookupStage(c.field, c.value), ctx, {sim_row(6, 1.0f)});
    EXPECT_EQ(ids_of(rows), c.ids) << c.field << " = " << c.value.dump();
    for (const CandidateRow& r : rows) {
      EXPECT_EQ(r.extras().property_score, (Score{1.0f, ScoreGrade::High}));
      ASSERT_TRUE(r.extras().matched_property.has_value());
      EXPECT_EQ(r.extras().matched_property->field, c.field);
      EXPECT_TRUE(json_strict_equal(r.extras().matched_property->value, c.value));
      EXPECT_FALSE(r.similarity.has_value());
      EXPECT_TRUE(r.origin_ids.empty());
    }
    // The index can answer only for "n" with a value that is not an array, and then no payload is
    // read, even for 31, which matches nothing. Otherwise each of the seven nodes is read once:
    // "a.b" has no index, and the array value has no key.
    const bool index_answers = GetParam() && std::string(c.field) == "n" && !c.value.is_array();
    EXPECT_EQ(lookups(store) - before, index_answers ? 0u : 7u);
  }
}

TEST_P(PropertyLookupTest, AnUnboundedLookupBudgetStillScans) {
  PipelineContext ctx(store);
  // An array value forces the scan even in the HashIndex variant, so both variants exercise the
  // budget. The largest possible limit must behave as a plain large number and still let the scan
  // reach nodes 3 and 7.
  ctx.max_payload_lookups = UINT64_MAX;
  EXPECT_EQ(ids_of(run_one(PropertyLookupStage("n", Json::array({1, 2})), ctx)), (std::vector<NodeId>{3, 7}));
  ctx.max_payload_lookups = 0;  // a run already past its budget reads nothing more
  // The first run already charged this same context, so the check compares against the meter's
  // present value and not against zero.
  const uint64_t before = ctx.payload_meter.lookups();
  (void)run_one(PropertyLookupStage("n", Json::array({1, 2})), ctx);
  EXPECT_EQ(ctx.payload_meter.lookups() - before, 0u);
}

INSTANTIATE_TEST_SUITE_P(IndexOrScan, PropertyLookupTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HashIndex" : "Scan"; });

// Nodes 1 to 4 carry text and nodes 4 and 5 carry keywords, so the two kinds of match overlap on
// no node for the queries used below. Node 6 is stored but never indexed.
struct TextSearchTest : ::testing::Test {
  MemTable<float> store{1};
  void SetUp() override {
    for (NodeId id = 1; id <= 6; ++id) store.insert_node(id, std::vector<float>{1.0f}, Json::object());
    store.index_text(1, "red apple pie");
    store.index_text(2, "green apple");
    store.index_text(3, "red red wine");
    store.index_text(4, "blue sky");
    store.index_keyword(4, "apple");
    store.index_keyword(5, "apple");
    store.index_keyword(5, "wine");
    store.rebuild_text_index();
  }
  NodeSet run(TextSearchConfig c) {
    PipelineContext ctx(store);
    return run_one(TextSearchSourceStage(std::move(c)), ctx);
  }
  // Calling value() on the optional makes the helper throw if a returned row lacks a text score,
  // so each test using it checks that too.
  std::map<NodeId, float> scores(TextSearchConfig c) {
    std::map<NodeId, float> out;
    for (const CandidateRow& r : run(std::move(c))) out[r.node_id] = r.text_score.value().value;
    return out;
  }
};

// Joins n words with a plain space before odd positions and U+3000 before even ones. With 257
// words that is 128 of each, so a counter that knew only ASCII spaces would see 129 words and miss
// the limit tested below.
std::string words(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i == 0 ? "" : (i % 2 ? " " : "\u3000")) + std::string("w");
  return s;
}

TEST_F(TextSearchTest, BudgetAndParameterChecksInOrder) {
  const std::string budget = kInvalidInput + kTextBudgetMessage;
  const std::string params = kInvalidInput + kTextParameterMessage;
  struct Case {
    TextSearchConfig config;
    std::string error;  // empty: accepted
  };
  // The pairs sit around the limits: 256 words pass and 257 fail, 4096 bytes pass, and k passes at
  // 100000 and fails at 100001 or 0. For the fourth value both 0 and 1 are allowed, while 1.5 and
  // NaN are not. A weight of -0.0 counts as zero and passes.
  const std::vector<Case> cases = {
      {{words(256), 5}, ""},
      {{words(257), 5}, budget},
      {{std::string(4096, 'a'), 5}, ""},
      {{std::string(5000, 'a'), 5}, budget},
      {{"", 5}, ""},
      {{"apple", 0}, budget},
      {{"apple", 100000}, ""},
      {{"apple", 100001}, budget},
      {{"apple", 0, 0.0f}, budget},  // the size budget comes first
      {{"apple", 5, 0.0f}, params},
      {{"apple", 5, 1.2f, 1.0f}, ""},
      {{"apple", 5, 1.2f, 0.0f}, ""},
      {{"apple", 5, 1.2f, 1.5f}, params},
      {{"apple", 5, 1.2f, NAN}, params},
      {{"apple", 5, 1.2f, 0.75f, -0.0f}, ""},
      {{"apple", 5, 1.2f, 0.75f, -1.0f, true, false}, params},  // BM25 only: still checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.query_text.size());
    EXPECT_EQ(message_of([&] { run(c.config); }, ""), c.error);
  }
  // The node count is part of the budget as well: 100001 nodes are refused even for a one-word
  // query with k of 1.
  MemTable<float> big(1);
  for (NodeId id = 1; id <= 100001; ++id) big.insert_node(id, std::vector<float>{1.0f}, Json::object());
  PipelineContext ctx(big);
  EXPECT_EQ(message_of([&] { run_one(TextSearchSourceStage({"x", 1}), ctx); }), budget);
}

TEST_F(TextSearchTest, KindsScoreAndCutThenDropDeletedIds) {
  const std::map<NodeId, float> bm25 = scores({"apple red", 10, 1.2f, 0.75f, 1.0f, true, false});
  EXPECT_EQ(bm25.size(), 3u);  // 1, 2, 3
  // With weight 2, node 4 matches one keyword and scores 2, and node 5 matches both and scores 4.
  // No text score is mixed in.
  const std::map<NodeId, float> ac = scores({"apple wine", 10, 1.2f, 0.75f, 2.0f, false, true});
  EXPECT_EQ(ac, (std::map<NodeId, float>{{4, 2.0f}, {5, 4.0f}}));
  const std::map<NodeId, float> hybrid = scores({"apple red", 10, 1.2f, 0.75f, 0.5f, true, true});
  // Nodes 1, 2 and 3 match by text and nodes 4 and 5 by the keyword "apple". Node 1 has no
  // keyword, so its score must equal the BM25 one exactly, and node 4 gets one hit times 0.5.
  EXPECT_EQ(hybrid.size(), 5u);
  EXPECT_EQ(hybrid.at(1), bm25.at(1));
  EXPECT_EQ(hybrid.at(4), 0.5f);

  // Rows leave in id order; the cut is by score, ties by id.
  const NodeSet top2 = run({"apple red", 2, 1.2f, 0.75f, 1.0f, true, false});
  ASSERT_EQ(top2.size(), 2u);
  EXPECT_LT(top2[0].node_id, top2[1].node_id);
  // A weight of 0 still leaves nodes 4 and 5 as matches with score 0, so the cut to one row has to
  // fall back on the id.
  const NodeSet ties = run({"apple wine", 1, 1.2f, 0.75f, 0.0f, false, true});
  EXPECT_EQ(ids_of(ties), std::vector<NodeId>{4});  // both score 0: the smaller id

  // An id the index lists but the store does not hold takes its place in
  // the cut and is then dropped.
  for (int i = 0; i < 3; ++i) store.index_keyword(99, "wine");
  // Id 99 now has three hits against two for node 5, so it wins the single place and leaves the
  // result empty. With k of 2 node 5 takes the second place. Two hits would only tie, and the
  // smaller id 5 would win.
  EXPECT_TRUE(run({"apple wine", 1, 1.2f, 0.75f, 1.0f, false, true}).empty());
  EXPECT_EQ(ids_of(run({"apple wine", 2, 1.2f, 0.75f, 1.0f, false, true})), std::vector<NodeId>{5});
  EXPECT_TRUE(run({"", 3}).empty());
}

// The stage against the rule written out over the index's map forms: every
// node's score from 0, plus its BM25 score, plus its keyword hits x weight;
// the k best by score (total order) then id; ids the store lost dropped
// after the cut; rows in id order. Compared bit for bit over a random corpus.
TEST(TextSearchReferenceTest, MatchesTheScoreMapRuleOnARandomCorpus) {
  const std::vector<std::string> vocabulary = {"red", "fox", "hen", "river", "stone", "cloud", "apple", "night",
                                               "wind", "seed", "lamp", "iron", "salt", "wolf"};
  std::mt19937_64 rng(71);
  MemTable<float> store(1);
  for (NodeId id = 1; id <= 3000; ++id) {
    store.insert_node(id, std::vector<float>{1.0f}, Json::object());
    std::string text;
    // Texts have one to eight words from a small vocabulary, so repeated words and equal scores
    // are common.
    for (uint64_t w = 0, n = 1 + rng() % 8; w < n; ++w) text += (w ? " " : "") + vocabulary[rng() % vocabulary.size()];
    if (rng() % 4 != 0) store.index_text(id, text);
    if (rng() % 5 == 0) store.index_keyword(id, vocabulary[rng() % vocabulary.size()]);
  }
  store.rebuild_text_index();
  // These 31 nodes (5, 102, up to 2915) leave the store after the index was rebuilt, which is why
  // the reference below checks contains_node on what the index returns.
  for (NodeId id = 5; id <= 3000; id += 97) store.delete_node(id);
  const TextIndex& index = store.text_index();

  for (int q = 0; q < 60; ++q) {
    std::string text;
    for (uint64_t w = 0, n = 1 + rng() % 3; w < n; ++w) text += (w ? " " : "") + vocabulary[rng() % vocabulary.size()];
    const uint64_t kind = rng() % 3;  // BM25, keywords, both
    // The random values stay inside the accepted ranges: k from 1 to 400, k1 from 0.5 to 2.4, b
    // from 0 to 1 and the weight from 0 to 1.5. A query that failed validation would throw instead
    // of being compared.
    TextSearchConfig config{text, 1 + rng() % 400, 0.5f + static_cast<float>(rng() % 20) / 10.0f,
                            static_cast<float>(rng() % 11) / 10.0f, static_cast<float>(rng() % 4) / 2.0f,
                            kind != 1, kind != 0};
    std::map<NodeId, float> sums;
    if (config.use_bm25) {
      for (const auto& [id, s] : index.search_bm25(text, config.k1, config.b)) sums[id] += s;
    }
    if (config.use_keywords) {
      // A keyword hit creates an entry even when the weight is 0, so such a node can still fill a
      // place in the cut with score 0.
      for (const auto& [id, hits] : index.match_keywords(text)) sums[id] += hits * config.ac_weight;
    }
    std::vector<std::pair<NodeId, float>> ranked(sums.begin(), sums.end());
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return ranks_before(a.first, a.second, b.first, b.second); });
    // The cut comes before the contains_node test, so the expected result may hold fewer than k
    // rows even when more live nodes matched.
    if (ranked.size() > config.k) ranked.resize(config.k);
    NodeSet expected;
    for (const auto& [id, score] : ranked) {
      if (store.contains_node(id)) expected.push_back(candidate_row_from_text_score(id, score));
    }
    std::sort(expected.begin(), expected.end(),
              [](const CandidateRow& a, const CandidateRow& b) { return a.node_id < b.node_id; });

    PipelineContext ctx(store);
    const NodeSet got = run_one(TextSearchSourceStage(config), ctx);
    ASSERT_EQ(dump_rows(got), dump_rows(expected)) << text << " kind " << kind << " k " << config.k;
  }
}

TEST(TextWordsTest, UnicodeWhiteSpaceSeparatesWords) {
  EXPECT_EQ(count_text_words(""), 0u);
  EXPECT_EQ(count_text_words("  a  b\tc\n"), 3u);
  // The no-break space, the ideographic space and the line separator each end a word, which gives
  // four words.
  EXPECT_EQ(count_text_words("a\u00A0b\u3000c\u2028d"), 4u);
  // Bytes that are not valid UTF-8 count as word characters, so the two together make one word and
  // not zero.
  EXPECT_EQ(count_text_words("\xff\xfe"), 1u);
}

}  // namespace
}  // namespace zorvanedb::zql
