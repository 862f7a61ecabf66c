// Searches through Database<T>::run_search / run_search_with_context on
// small stores with hand-computed results: the driver's edge cases, its
// records, the advanced stages, element types and determinism.
#include "database/search/pipeline.hpp"

#include "cognitive/recall.hpp"
#include "common/half.hpp"
#include "database/search/admitted_recall.hpp"
#include "database/search/filter_admission.hpp"
#include "database/search/pipeline_query.hpp"
#include "database/search/pipeline_stages.hpp"
#include "database/store_lock.hpp"
#include "filter/shared_filter_test_util.hpp"
#include "index/vector/vector_recall.hpp"
#include "common/id_hash.hpp"
#include "filter/payload_filter.hpp"
#include "pipeline_test_util.hpp"
#include "vector_index_test_util.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace zorvanedb {
namespace {

// Tests on this fixture open their own store, since dimension, element type and contents differ
// from one to the next. DriverTest below shares one prepared store instead.
class SearchTest : public test::PipelineTest {};

using test::error_of;
using test::ids_of;
using test::names_of;
using test::ScriptedHook;

// Both values are finite-check probes: the NaN goes in through the caller's query, the infinity
// through a hook that edits the query.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using test::filter_of;

// Four nodes of dim 2 and one edge:
//   1 (1, 0) {"k":"a"}, 2 (0.6, 0.8) {"k":"b"}, 3 (0, 1) {"k":"a"},
//   4 (-1, 0) {"k":"b"}; 1 -> 4 "rel" 1.0.
// The query (1, 0) scores them 1, 0.6, 0 and -1 (below min_score 0).
class DriverTest : public test::PipelineTest {
 protected:
  // The ids are chosen here rather than handed out by the store, so the expected lists can name
  // them.
  void SetUp() override {
    PipelineTest::SetUp();
    db_ = open_db<float>(2);
    db_->insert_with_id(1, std::vector<float>{1, 0}, test::payload(Json{{"k", "a"}}));
    db_->insert_with_id(2, std::vector<float>{0.6f, 0.8f}, test::payload(Json{{"k", "b"}}));
    db_->insert_with_id(3, std::vector<float>{0, 1}, test::payload(Json{{"k", "a"}}));
    db_->insert_with_id(4, std::vector<float>{-1, 0}, test::payload(Json{{"k", "b"}}));
    // The edge ends at node 4, which vector recall drops for its score of -1. If node 4 turns up
    // in a result, graph expansion must have brought it there.
    db_->link(1, 4, "rel", 1.0f);
  }
  std::unique_ptr<Database<float>> db_;
};

// One row of the EdgeCases table. The rows are positional, so the order of the fields is part of
// the format. Fields left off at the end take the defaults below, but an explicit {} in the
// options place makes an empty std::function, not the default lambda, and the loop has to check
// for that.
struct DriverCase {
  const char* name;
  // Sets callbacks on a fresh hook before it is installed. Leaving the hook untouched gives a
  // search in which no stage is altered.
  std::function<void(ScriptedHook&)> hook;
  std::function<void(SearchConfig&)> options = [](SearchConfig&) {};
  std::vector<float> query = {1, 0};
  // Either an error text (the full display text) ...
  std::optional<std::string> error = std::nullopt;
  // ... or the three lists.
  std::vector<NodeId> hits = {};
  // The semantic list holds the recalled nodes before expansion and reranking, so it can differ
  // from the hits: with expand_depth 1 the hits are 1 and 4, the semantic list 1 and 2, and the
  // graph list 4.
  std::vector<NodeId> semantic = {};
  std::vector<NodeId> graph = {};
  // The hook points in the order they were entered. An empty list means that the search was
  // refused before the first one, as for a caller's query of the wrong length.
  std::vector<std::string> calls = {};
};

TEST_F(DriverTest, EdgeCases) {
  // A bad query made by a hook has its own text, distinct from the one for a bad query passed in
  // by the caller, so the message tells which side spoiled it.
  const std::string hook_query_text = std::string("非法向量 (Invalid vector): ") + kHookQueryNotFinite;
  // The order of a complete run. The hook records a point even when no callback is set for it,
  // which is why the plain search expects all six.
  const std::vector<std::string> all = {"pre_search", "custom_recall", "post_recall",
                                        "pre_graph_expand", "rerank", "post_search"};
  // Each row runs with top_k 2 unless its hook or options change that. The plain search keeps
  // nodes 1 and 2 with scores 1 and 0.6; node 3 passes min_score with exactly 0 but falls to the
  // cut.
  const std::vector<DriverCase> cases = {
      {"plain search", [](ScriptedHook&) {}, {}, {1, 0}, {}, {1, 2}, {1, 2}, {}, all},
      {"query one value short", [](ScriptedHook&) {}, {}, {1},
       "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1"},
      {"query with NaN", [](ScriptedHook&) {}, {}, {kNaN, 0},
       std::string("非法向量 (Invalid vector): ") + kQueryNotFinite},
      {"abort",
       [](ScriptedHook& h) {
         // An abort without an error is a normal return: three empty lists, no exception, and no
         // hook point after the first.
         h.pre_search = [](std::vector<float>&, SearchConfig&, HookContext& c) { c.aborted = true; };
       },
       {}, {1, 0}, {}, {}, {}, {}, {"pre_search"}},
      {"abort with an error",
       [](ScriptedHook& h) {
         // With a hook error set as well, the abort no longer counts as a quiet end and the search
         // fails with that text.
         h.pre_search = [](std::vector<float>&, SearchConfig&, HookContext& c) {
           c.aborted = true;
           c.hook_error = "pre failed";
         };
       },
       {}, {1, 0}, "Hook 执行失败 (Hook execution error): pre failed", {}, {}, {}, {"pre_search"}},
      {"hook shortens the query",
       [](ScriptedHook& h) { h.pre_search = [](std::vector<float>& q, SearchConfig&, HookContext&) { q.pop_back(); }; },
       {}, {1, 0}, "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1", {}, {}, {}, {"pre_search"}},
      {"hook puts an infinity in the query",
       [](ScriptedHook& h) { h.pre_search = [](std::vector<float>& q, SearchConfig&, HookContext&) { q[1] = kInf; }; },
       {}, {1, 0}, hook_query_text, {}, {}, {}, {"pre_search"}},
      {"hook sets top_k 0: raised to 1",
       [](ScriptedHook& h) { h.pre_search = [](std::vector<float>&, SearchConfig& o, HookContext&) { o.top_k = 0; }; },
       {}, {1, 0}, {}, {1}, {1}, {}, all},
      {"hook turns the query",
       [](ScriptedHook& h) {
         // Against (0, 1) the nodes 1 to 4 score 0, 0.8, 1 and 0, so the result becomes 3, 2.
         // Recall must therefore use the hook's query and not the caller's.
         h.pre_search = [](std::vector<float>& q, SearchConfig&, HookContext&) { q = {0, 1}; };
       },
       {}, {1, 0}, {}, {3, 2}, {3, 2}, {}, all},
      {"custom recall of one id twice",
       [](ScriptedHook& h) {
         // A custom recall takes the place of the vector recall, so nodes 1 and 2 are absent. The
         // two entries for node 3 merge into one hit, whose score ScoresAndPayloadsOfTheLists
         // checks.
         h.custom_recall = [](std::span<const float>, const SearchConfig&, HookContext&) {
           return std::optional<std::vector<SearchHit>>(std::vector<SearchHit>{{3, 0.4f, Json()}, {3, 0.3f, Json()}});
         };
       },
       {}, {1, 0}, {}, {3}, {3}, {}, all},
      {"empty custom recall",
       [](ScriptedHook& h) {
         // An optional that holds an empty list is an answer, unlike nullopt: the vector recall
         // does not step in. With no candidate left the search ends after post_recall, so the
         // three later points are not entered.
         h.custom_recall = [](std::span<const float>, const SearchConfig&, HookContext&) {
           return std::optional<std::vector<SearchHit>>(std::vector<SearchHit>{});
         };
       },
       {}, {1, 0}, {}, {}, {}, {}, {"pre_search", "custom_recall", "post_recall"}},
      {"post-recall hit for a missing node",
       [](ScriptedHook& h) {
         // Score 5 at the front would win the first place if it were trusted. No node 99 is
         // stored, so the entry is dropped, and it costs no place either: both 1 and 2 still fit
         // in top_k 2.
         h.post_recall = [](std::vector<SearchHit>& c, HookContext&) {
           c.insert(c.begin(), SearchHit{99, 5.0f, Json("made up")});
         };
       },
       {}, {1, 0}, {}, {1, 2}, {1, 2}, {}, all},
      {"expand_depth 1 reaches node 4", [](ScriptedHook&) {}, [](SearchConfig& o) { o.expand_depth = 1; }, {1, 0},
       {}, {1, 4}, {1, 2}, {4}, all},
      {"rerank hits removed by the filter",
       [](ScriptedHook& h) {
         // The hook's list replaces the ranking but is still held to the filter. Node 2 leads it
         // with 0.9 and is removed for its "b", leaving node 1. The semantic list, settled before
         // reranking, keeps both "a" nodes, 1 and 3.
         h.rerank = [](std::span<const SearchHit>, HookContext&) {
           return std::optional<std::vector<SearchHit>>(std::vector<SearchHit>{{2, 0.9f, Json()}, {1, 0.5f, Json()}});
         };
       },
       [](SearchConfig& o) { o.payload_filter = filter_of(Json{{"k", "a"}}); }, {1, 0}, {}, {1}, {1, 3}, {}, all},
      {"post-search hits beyond top_k",
       [](ScriptedHook& h) {
         // This point runs after the cut to top_k and its list is returned as it stands: ids 7 and
         // 8 make four hits for top_k 2, and neither is looked up in the store.
         h.post_search = [](std::vector<SearchHit>& hits, HookContext&) {
           hits.push_back({7, 0.1f, Json()});
           hits.push_back({8, 0.1f, Json()});
         };
       },
       {}, {1, 0}, {}, {1, 2, 7, 8}, {1, 2}, {}, all},
      {"error at the pre-expansion point fails at the rerank checkpoint",
       [](ScriptedHook& h) {
         // The error is not looked at directly after this point. Expansion goes on and rerank is
         // still entered, which is why "rerank" is in the expected calls while "post_search" is
         // not.
         h.pre_graph_expand = [](std::vector<SearchHit>&, HookContext& c) { c.hook_error = "seeds bad"; };
       },
       {}, {1, 0}, "Hook 执行失败 (Hook execution error): seeds bad", {}, {}, {},
       {"pre_search", "custom_recall", "post_recall", "pre_graph_expand", "rerank"}},
      {"error at post-recall with no candidate left",
       [](ScriptedHook& h) {
         // Two endings compete here, an empty candidate list and a reported error. The error must
         // win, or the caller would take a failed recall for a search without matches.
         h.custom_recall = [](std::span<const float>, const SearchConfig&, HookContext& c) {
           c.hook_error = "recall failed";
           return std::optional<std::vector<SearchHit>>(std::vector<SearchHit>{});
         };
       },
       {}, {1, 0}, "Hook 执行失败 (Hook execution error): recall failed", {}, {}, {},
       {"pre_search", "custom_recall", "post_recall"}},
      {"error at post-search", [](ScriptedHook& h) {
         // Even at the last point, with all three lists complete, an error discards the results
         // and fails the search.
         h.post_search = [](std::vector<SearchHit>&, HookContext& c) { c.hook_error = "late"; };
       },
       {}, {1, 0}, "Hook 执行失败 (Hook execution error): late", {}, {}, {}, all},
  };
  // All rows share one store, which works because a search changes no node. Each pass installs a
  // new hook over the previous one, so neither callbacks nor recorded calls carry over.
  for (const DriverCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto hook = std::make_shared<ScriptedHook>();
    c.hook(*hook);
    db_->install_hook(hook);
    SearchConfig options;
    options.top_k = 2;
    // Rows that write {} for the options hold an empty function, and calling one throws
    // std::bad_function_call.
    if (c.options) c.options(options);
    // Copied after the row's own changes, so a difference can come from the search alone. The row
    // whose hook sets top_k to 0 is the one that puts this to the test.
    const SearchConfig before = options;
    std::optional<SearchWithContext> out;
    // The assignment to out happens if the search returns, so an empty out further down means that
    // it threw, and the message is printed with the failure.
    const DatabaseError e = error_of([&] { out = db_->run_search_with_context(std::nullopt, c.query, options); });
    EXPECT_EQ(options.top_k, before.top_k);  // the caller's options are never changed
    EXPECT_EQ(hook->calls, c.calls);
    if (c.error) {
      EXPECT_EQ(e.message(), *c.error);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << e.message();
    EXPECT_EQ(ids_of(out->results.hits), c.hits);
    EXPECT_EQ(ids_of(out->results.semantic_hits), c.semantic);
    EXPECT_EQ(ids_of(out->results.graph_hits), c.graph);
  }
}

TEST_F(DriverTest, ScoresAndPayloadsOfTheLists) {
  auto hook = std::make_shared<ScriptedHook>();
  // The payload given here differs from the stored one on purpose, so that a hook payload copied
  // into the result would be noticed.
  hook->custom_recall = [](std::span<const float>, const SearchConfig&, HookContext&) {
    return std::optional<std::vector<SearchHit>>(std::vector<SearchHit>{{3, 0.4f, Json("dropped")}, {3, 0.3f, Json()}});
  };
  db_->install_hook(hook);
  SearchConfig options;
  options.top_k = 2;
  const std::vector<SearchHit> hits = db_->run_search(std::nullopt, std::vector<float>{1, 0}, options);
  ASSERT_EQ(hits.size(), 1u);
  // Both entries for node 3 are added up. The comparison is exact because the expectation does the
  // same float addition.
  EXPECT_EQ(hits[0].score, 0.4f + 0.3f);
  EXPECT_EQ(hits[0].payload, (Json{{"k", "a"}}));  // the stored payload, not the hook's

  db_->clear_hook();
  const std::vector<SearchHit> plain = db_->run_search(std::nullopt, std::vector<float>{1, 0}, options);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_FLOAT_EQ(plain[0].score, 1.0f);
  EXPECT_FLOAT_EQ(plain[1].score, 0.6f);  // cosine scores pass fusion unchanged
}

// An abort returns through the normal path, so the context still reaches the caller with whatever
// the hook left in it. Counts and observations stay empty because the stages that record them are
// not reached.
TEST_F(DriverTest, AbortKeepsCustomDataAndRecordsOnlyThePreSearchTiming) {
  auto hook = std::make_shared<ScriptedHook>();
  hook->pre_search = [](std::vector<float>&, SearchConfig&, HookContext& c) {
    c.aborted = true;
    c.custom_data = Json{{"why", "enough"}};
  };
  db_->install_hook(hook);
  SearchConfig options;
  options.top_k = 2;
  const SearchWithContext out = db_->run_search_with_context(std::nullopt, std::vector<float>{1, 0}, options);
  EXPECT_EQ(names_of(out.context.timings), (std::vector<std::string>{"hook_pre_search"}));
  EXPECT_TRUE(out.context.counts.empty());
  EXPECT_TRUE(out.context.observations.empty());
  EXPECT_EQ(out.context.custom_data, (Json{{"why", "enough"}}));
}

TEST_F(DriverTest, RecordsWithNoopHook) {
  SearchConfig options;
  // A top_k above the four stored nodes cuts nothing, so each 3 in the counts below is the work of
  // min_score, which removes node 4.
  options.top_k = 10;
  const SearchWithContext out = db_->run_search_with_context(std::nullopt, std::vector<float>{1, 0}, options);
  EXPECT_EQ(names_of(out.context.timings),
            (std::vector<std::string>{"hook_pre_search", "hook_custom_recall", "vector_recall", "hook_post_recall",
                                      "hook_pre_graph_expand", "graph_expand", "hook_rerank", "hook_post_search"}));
  // Counts come in pipeline order. The sparse count is recorded as 0, not left out, when there is
  // no query text.
  EXPECT_EQ(test::records_of(out.context.counts),
            (test::Records{{"dense_recall", 3}, {"sparse_recall", 0}, {"fused_recall", 3}, {"rerank", 3}}));
  EXPECT_EQ(names_of(out.context.observations),
            (std::vector<std::string>{"estimated_heap_bytes", "mmap_vector_bytes", "node_count", "process_rss_bytes",
                                      "process_major_faults", "process_minor_faults", "vector_route_quiver",
                                      "vector_recall_candidates", "quiver_ef_search"}));
  const auto value = [&](const char* name) { return test::value_of(out.context.observations, name); };
  EXPECT_GT(value("estimated_heap_bytes"), 0u);
  EXPECT_EQ(value("mmap_vector_bytes"), 0u);  // nothing mapped before the first flush
  // Counts the stored nodes, including node 4, which recall drops.
  EXPECT_EQ(value("node_count"), 4u);
  EXPECT_GT(value("process_rss_bytes"), 0u);
  EXPECT_EQ(value("process_major_faults"), 0u);
  EXPECT_EQ(value("vector_route_quiver"), 0u);  // no index: exact scan
  EXPECT_EQ(value("vector_recall_candidates"), 3u);
  EXPECT_EQ(value("quiver_ef_search"), 640u);  // 8 x recall_k 80
  EXPECT_FALSE(out.context.hook_error.has_value());

  // After a flush and reopen the vectors are mapped: 4 slots x 2 x 4 bytes.
  db_->close();
  db_ = open_db<float>(2);
  const SearchWithContext reopened = db_->run_search_with_context(std::nullopt, std::vector<float>{1, 0}, options);
  EXPECT_EQ(test::value_of(reopened.context.observations, "mmap_vector_bytes"), 32u);
  EXPECT_EQ(ids_of(reopened.results.hits), (std::vector<NodeId>{1, 2, 3}));
}

// A custom recall skips the vector recall stage and everything it records: its timing, leaving
// seven of eight, and the three observations on route, candidates and search width. The dense
// count is still written, as 0, while the fused count is 1 for the hook's hit.
TEST_F(DriverTest, SevenTimingsAfterACustomRecall) {
  auto hook = std::make_shared<ScriptedHook>();
  hook->custom_recall = [](std::span<const float>, const SearchConfig&, HookContext&) {
    return std::optional<std::vector<SearchHit>>(std::vector<SearchHit>{{2, 0.5f, Json()}});
  };
  db_->install_hook(hook);
  SearchConfig options;
  options.top_k = 10;
  const SearchWithContext out = db_->run_search_with_context(std::nullopt, std::vector<float>{1, 0}, options);
  EXPECT_EQ(names_of(out.context.timings),
            (std::vector<std::string>{"hook_pre_search", "hook_custom_recall", "hook_post_recall",
                                      "hook_pre_graph_expand", "graph_expand", "hook_rerank", "hook_post_search"}));
  EXPECT_EQ(test::records_of(out.context.counts),
            (test::Records{{"dense_recall", 0}, {"sparse_recall", 0}, {"fused_recall", 1}, {"rerank", 1}}));
  EXPECT_EQ(names_of(out.context.observations),
            (std::vector<std::string>{"estimated_heap_bytes", "mmap_vector_bytes", "node_count", "process_rss_bytes",
                                      "process_major_faults", "process_minor_faults"}));
}

TEST_F(DriverTest, TextRecallFusesWithTheVectorList) {
  // Node 3 is last in the vector list, so its first place in the result can come from nothing but
  // the text match.
  db_->index_keyword(3, "needle");
  db_->build_text_index();
  SearchConfig options;
  options.top_k = 3;
  options.enable_text_hybrid_search = true;
  options.text_boost = 1.0f;
  const SearchWithContext out = db_->run_search_with_context("needle", std::vector<float>{1, 0}, options);
  // Vector ranks 1, 2, 3 give 60/61, 60/62, 60/63; node 3 is also text rank
  // 0 (60/61) with boost 1.
  ASSERT_EQ(out.results.hits.size(), 3u);
  EXPECT_EQ(out.results.hits[0].id, 3u);
  // With a text list present, ranks count and cosines do not: each list gives 60 / (61 + rank),
  // with rank from 0. Node 3 gets about 0.952 + 0.984 = 1.937, while node 1, known to the vector
  // list alone, gets 0.984.
  EXPECT_FLOAT_EQ(out.results.hits[0].score, 60.0f / 63.0f + 60.0f / 61.0f);
  EXPECT_EQ(test::records_of(out.context.counts)[1], (std::pair<std::string, uint64_t>{"sparse_recall", 1}));
}

TEST_F(SearchTest, EmptyDatabaseGivesThreeEmptyLists) {
  auto db = open_db<float>(2);
  SearchConfig options;
  options.top_k = 5;
  const SearchWithContext out = db->run_search_with_context(std::nullopt, std::vector<float>{1, 0}, options);
  EXPECT_TRUE(out.results.hits.empty() && out.results.semantic_hits.empty() && out.results.graph_hits.empty());
}

// Unit vectors e1..e5 and a query of 1/sqrt(5) everywhere: every cosine is
// 1/sqrt(5), so the plain search returns e1 (smallest id). With the sparse
// residual: FISTA explains the query by e1 with coefficient 1/sqrt(5) - 0.1;
// the residual (0.1, 1/sqrt(5) x 4) has norm 0.9, and its shadow recall
// finds e2, which enters with 30/61 > 1/sqrt(5).
TEST_F(SearchTest, SparseResidualStage) {
  auto db = open_db<float>(5);
  for (NodeId i = 1; i <= 5; ++i) {
    std::vector<float> e(5, 0.0f);
    e[i - 1] = 1.0f;
    db->insert_with_id(i, e, test::payload(Json::object()));
  }
  const std::vector<float> query(5, 1.0f / std::sqrt(5.0f));
  struct Case {
    const char* name;
    bool sparse;
    float threshold;
    NodeId want;
  };
  // The residual norm is 0.9, so the stage acts at thresholds 0.3 and 0.85 and stays idle at 0.95.
  // The pair 0.85 and 0.95 brackets the comparison from both sides.
  for (const Case& c : {Case{"off", false, 0.3f, 1}, Case{"on", true, 0.3f, 2}, Case{"threshold 0.95", true, 0.95f, 1},
                        Case{"threshold 0.85", true, 0.85f, 2}}) {
    SCOPED_TRACE(c.name);
    SearchConfig options;
    // With all sizes at 1 the first recall brings e1 alone, so e2 can enter through the shadow
    // recall only, and the single place goes to the better score: 30/61 is about 0.492 against
    // 0.447.
    options.top_k = options.recall_k = options.rerank_k = 1;
    options.enable_advanced_pipeline = true;
    options.enable_sparse_residual = c.sparse;
    options.fista_threshold = c.threshold;
    const std::vector<SearchHit> hits = db->run_search(std::nullopt, query, options);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, c.want);
    if (c.want == 2) {
      EXPECT_FLOAT_EQ(hits[0].score, 30.0f / 61.0f);
    }
  }
}

// Nodes 1 and 2 hold the same vector. Ranking by score returns both; the diversity stage sees that
// the second adds nothing and takes node 3 instead.
TEST_F(SearchTest, DppStage) {
  auto db = open_db<float>(2);
  db->insert_with_id(1, std::vector<float>{1, 0}, test::payload(Json("a")));
  db->insert_with_id(2, std::vector<float>{1, 0}, test::payload(Json("b")));
  db->insert_with_id(3, std::vector<float>{0, 1}, test::payload(Json("c")));
  struct Case {
    const char* name;
    bool dpp;
    bool advanced;
    float weight;
    uint64_t top_k;
    std::vector<NodeId> want;
  };
  // Weight 0 still gives 1 and 3, so the choice does not hang on the quality term. The stage needs
  // the advanced pipeline switched on as well as its own flag. With top_k 3 there is nothing to
  // leave out, and the expected order is that of the scores.
  for (const Case& c : {Case{"without", false, true, 1.0f, 2, {1, 2}}, Case{"with", true, true, 1.0f, 2, {1, 3}},
                        Case{"quality weight 0", true, true, 0.0f, 2, {1, 3}},
                        Case{"advanced off", true, false, 1.0f, 2, {1, 2}},
                        Case{"top_k 3", true, true, 1.0f, 3, {1, 2, 3}}}) {
    SCOPED_TRACE(c.name);
    SearchConfig options;
    options.top_k = c.top_k;
    options.enable_advanced_pipeline = c.advanced;
    options.enable_dpp = c.dpp;
    options.dpp_quality_weight = c.weight;
    // The 0.3 gives node 3 a cosine of about 0.287, which puts it clearly among the candidates
    // while it stays far behind the 0.958 of the other two.
    EXPECT_EQ(ids_of(db->run_search(std::nullopt, std::vector<float>{1, 0.3f}, options)), c.want);
  }
}

TEST_F(SearchTest, U64WordAbove2To24IsFoundExactly) {
  // Both words round to the same f32 (2^24); only the caller's own words
  // tell them apart.
  auto db = open_db<uint64_t>(1);
  // This is 16777217. Floats are 2 apart from 2^24 on, so it rounds to 16777216, the word of node
  // 1. The exact match is stored under the larger id because a tie would go to the smaller one.
  const uint64_t big = (uint64_t{1} << 24) + 1;
  db->insert_with_id(1, std::vector<uint64_t>{big - 1}, test::payload(Json::object()));
  db->insert_with_id(2, std::vector<uint64_t>{big}, test::payload(Json::object()));
  SearchConfig options;
  options.top_k = 1;
  const std::vector<SearchHit> hits = db->run_search(std::nullopt, std::vector<uint64_t>{big}, options);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 2u);
}

TEST_F(SearchTest, F16HookValueBeyondHalfRangeIsRefused) {
  auto db = open_db<F16>(2);
  const std::vector<F16> v{F16{float_to_half(1.0f)}, F16{float_to_half(0.0f)}};
  db->insert_with_id(1, v, test::payload(Json::object()));
  auto hook = std::make_shared<ScriptedHook>();
  // 70000 is an ordinary float, but the largest finite half is 65504. A finite check on the float
  // alone would let it pass; it has to hold for the store's element type too.
  hook->pre_search = [](std::vector<float>& q, SearchConfig&, HookContext&) { q[0] = 70000.0f; };
  db->install_hook(hook);
  SearchConfig options;
  options.top_k = 1;
  EXPECT_EQ(error_of([&] { db->run_search(std::nullopt, v, options); }).message(),
            std::string("非法向量 (Invalid vector): ") + kHookQueryNotFinite);
  db->clear_hook();
  // The same query succeeds once the hook is gone, so the refusal was due to the hook's edit and
  // left the database usable.
  EXPECT_EQ(ids_of(db->run_search(std::nullopt, v, options)), (std::vector<NodeId>{1}));
  // 0x7C00 is infinity in half precision: all exponent bits set and a zero fraction.
  const std::vector<F16> inf_query{F16{0x7C00}, F16{0}};
  EXPECT_EQ(error_of([&] { db->run_search(std::nullopt, inf_query, options); }).message(),
            std::string("非法向量 (Invalid vector): ") + kQueryNotFinite);
}

// The same search with every stage on, under different hash keys, gives
// bit-identical lists.
// The plain search (no records, hook or later stage) reads its hits
// straight from the ranked vector list; the recorded road fuses, collects
// every candidate and cuts. Both give the same hits, score bits and
// payloads on both routes, with ties (repeated vectors), deleted nodes,
// min_score cuts and recall sizes below and above the store.
TEST_F(SearchTest, PlainSearchMatchesTheRecordedRoad) {
  auto db = open_db<float>(8);
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> vectors;
  std::vector<PayloadArg> payloads;
  for (int i = 0; i < 400; ++i) {
    std::vector<float> v(8);
    for (float& x : v) x = normal(rng);
    // Row 4 repeats row 1, row 9 repeats row 6, and so on. The source row is never a copy itself.
    // The random values are drawn before being overwritten, so the other rows do not depend on
    // this line.
    if (i % 5 == 4) v = vectors[static_cast<size_t>(i - 3)];  // exact ties
    vectors.push_back(v);
    payloads.push_back(test::payload(Json{{"i", i}}));
  }
  const std::vector<NodeId> ids = db->insert_batch(vectors, std::move(payloads));
  // Removes rows 0, 9, 18 and so on, 45 of 400, which leaves 355 live nodes.
  for (size_t i = 0; i < ids.size(); i += 9) db->delete_node(ids[i]);
  struct Case {
    uint64_t top_k, recall_k;
    float min_score;
    bool brute;
  };
  // Recall size 3 lies below its top_k of 5, and 500 lies above the whole store. The last case
  // asks for 400 hits when fewer nodes are live, so nothing is cut by top_k.
  const Case cases[] = {
      {10, 0, -1.0f, false}, {10, 80, -1.0f, false}, {5, 3, 0.0f, false}, {10, 500, 0.2f, false},
      {10, 0, -1.0f, true},  {3, 40, 0.5f, true},    {400, 0, -1.0f, false},
  };
  // The unindexed pass must come first, since the index stays installed once it is there.
  for (const bool indexed : {false, true}) {
    if (indexed) {
      test::install_quiver_index(*db);
      // Row 2 survived the deletions above and is removed after the index was built, so the index
      // still holds an entry that both roads must skip.
      db->delete_node(ids[2]);  // a tombstoned entry
    }
    ASSERT_EQ(db->store()->table->quiver_index().has_value(), indexed);
    for (const Case& tc : cases) {
      for (size_t q = 1; q < vectors.size(); q += 37) {
        SCOPED_TRACE("indexed " + std::to_string(indexed) + " top_k " + std::to_string(tc.top_k) + " recall_k " +
                     std::to_string(tc.recall_k) + " query " + std::to_string(q));
        SearchConfig options;
        options.top_k = tc.top_k;
        options.recall_k = tc.recall_k;
        options.min_score = tc.min_score;
        options.force_brute_force = tc.brute;
        options.expand_depth = 0;
        const std::vector<SearchHit> plain = db->run_search(std::nullopt, vectors[q], options);
        const SearchResults recorded = db->run_search_with_context(std::nullopt, vectors[q], options, true).results;
        // With min_score -1 no cosine is cut, so an empty list would mean that nothing was
        // compared. The higher limits may rightly leave no hit.
        if (tc.min_score < 0.0f) {
          ASSERT_FALSE(recorded.hits.empty());
        }
        EXPECT_EQ(test::bits_of(plain), test::bits_of(recorded.hits));
        // Bounded by both sizes, because the check above reports a difference in length without
        // ending the test.
        for (size_t i = 0; i < plain.size() && i < recorded.hits.size(); ++i) {
          EXPECT_EQ(plain[i].payload, recorded.hits[i].payload);
        }
      }
    }
  }
}

TEST_F(SearchTest, RepeatedSearchIsBitIdentical) {
  auto db = open_db<float>(8);
  std::mt19937_64 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> vectors;
  std::vector<PayloadArg> payloads;
  for (int i = 0; i < 300; ++i) {
    std::vector<float> v(8);
    for (float& x : v) x = normal(rng);
    vectors.push_back(v);
    payloads.push_back(test::payload(Json{{"i", i}}));
  }
  const std::vector<NodeId> ids = db->insert_batch(vectors, std::move(payloads));
  std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
  // The ends are drawn independently, so self-links and repeated pairs can occur. Every seventh
  // edge is labelled "inhibition", and the weights run from 0.1 to 0.59.
  for (int e = 0; e < 1500; ++e) {
    db->link(ids[pick(rng)], ids[pick(rng)], e % 7 == 0 ? "inhibition" : "rel", 0.1f + 0.01f * (e % 50));
  }
  SearchConfig options;
  options.top_k = 10;
  options.expand_depth = 2;
  options.enable_advanced_pipeline = true;
  options.enable_sparse_residual = true;
  options.fista_threshold = 0.0f;
  options.enable_dpp = true;
  const std::vector<float> query = vectors[3];
  std::vector<SearchResults> runs;
  // The key lasts for one search. It changes how node ids hash and with that the order in which
  // hash maps are walked, so a result that leaned on such an order, in a tie or a float sum, would
  // differ between the runs.
  for (uint64_t key = 1; key <= 3; ++key) {
    ScopedNodeIdHashKey scoped({key * 0x9E3779B97F4A7C15ull, ~key});
    runs.push_back(db->run_search_with_context(std::nullopt, query, options).results);
  }
  ASSERT_FALSE(runs[0].hits.empty());
  // The graph list is checked on its own, because without expanded nodes the comparison would miss
  // the stage with the most map walking.
  ASSERT_FALSE(runs[0].graph_hits.empty());
  for (size_t r = 1; r < runs.size(); ++r) {
    EXPECT_EQ(test::bits_of(runs[r].hits), test::bits_of(runs[0].hits));
    EXPECT_EQ(test::bits_of(runs[r].semantic_hits), test::bits_of(runs[0].semantic_hits));
    EXPECT_EQ(test::bits_of(runs[r].graph_hits), test::bits_of(runs[0].graph_hits));
  }
}


// The plain search's road before collection, restated from its parts under
// the store's read lock, collected by the map road that tests every entry
// against the filter (FusedVerdict::Untested): what a filtered search
// returns and reads when nothing is known of its fused entries.
std::vector<SearchHit> tested_collection(Database<float>& db, std::optional<std::string_view> text,
                                         std::span<const float> query, const SearchConfig& config) {
  LockedStore<float>& store = *db.store();
  // Held until the function returns, since the table reference and everything read through it
  // depend on the lock.
  ReadGuard lock = read_lock_recover(store.lock);
  const MemTable<float>& table = *store.table;
  SearchConfig options = config;
  validate_search_config(options, table.dim());
  // Done before any recall, so that the text, vector and shadow recalls and the final collection
  // all work with the same filter object.
  options.payload_filter = with_index_admission(table, std::move(options.payload_filter));
  std::vector<RecallHit> text_hits;
  text_recall(table, options, text, text_hits);
  VectorRecallOptions recall;
  recall.top_k = options.top_k;
  recall.recall_k = options.recall_k;
  recall.min_score = options.min_score;
  // A borrowed pointer: options keeps the filter alive and must not give it up before the recalls
  // are done.
  recall.payload_filter = options.payload_filter.get();
  recall.force_brute_force = options.force_brute_force;
  std::vector<std::pair<NodeId, float>> recalled;
  // False means that the index admission could not answer the query, and the ordinary vector
  // recall has to fill the list instead.
  if (!admitted_vector_recall(table, recall, query, recalled)) {
    vector_recall(table, recall, std::optional<std::span<const float>>(query), recalled);
  }
  std::vector<RecallHit> vector_hits;
  // The order must be kept, because fusion with a text list scores by position.
  for (const auto& [id, score] : recalled) vector_hits.push_back({id, score});
  FusedMap fused;
  fuse_recall_rrf(fused, vector_hits, text_hits, options.text_boost);
  sparse_residual_recall(table, options, query, fused);
  std::vector<SearchHit> hits;
  collect_recall_candidates(table, options, fused, hits, options.top_k, FusedVerdict::Untested);
  return hits;
}

// A filtered search whose fused entries all came from its own filtered
// vector recall collects them without testing the filter again, and one
// with a query text (whose hits the filter must still sift) tests them.
// Two twin databases, one searched, the other collected with every entry
// tested: the same hits, score bits, payloads and cache counters, over
// filters with and without signature bits, exact and inexact index
// admissions (equalities and ranges), both vector routes, the ranked and the full scan and a
// shadow query, with a warm and a cold cache. (The map is walked in its
// own order, which differs between maps, so the cache's recency order is
// compared where both roads walk one map: recall_test.cpp.)
TEST_F(SearchTest, KnownFilterVerdictsCollectAsTestedOnes) {
  constexpr int kNodes = 2000;
  const char* statuses[] = {"active", "idle", "gone", "active", "idle"};
  // Both twins come from this one function with the same seed, so rows, ids and vectors agree. A
  // random draw that depended on the name would break every comparison below.
  auto build = [&](const std::string& name) {
    auto db = open_db<float>(4, name);
    std::mt19937_64 rng(23);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> vectors;
    std::vector<PayloadArg> payloads;
    for (int i = 0; i < kNodes; ++i) {
      std::vector<float> v(4);
      for (float& x : v) x = normal(rng);
      if (i % 9 == 8) v = vectors[static_cast<size_t>(i - 5)];  // exact ties
      vectors.push_back(v);
      payloads.push_back(test::payload(Json{{"status", statuses[i % 5]},
                                            {"tenant", static_cast<int64_t>(i % 100)},
                                            {"bucket", static_cast<int64_t>(i % 10)},
                                            {"level", static_cast<int64_t>(i * 7 % 1000)},
                                            {"pad", std::string(static_cast<size_t>(i % 13) * 7, 'x')}}));
    }
    const std::vector<NodeId> ids = db->insert_batch(vectors, std::move(payloads));
    for (size_t i = 0; i < ids.size(); i += 31) db->delete_node(ids[i]);
    // The keyword goes to every seventh row from row 3, skipping those just deleted.
    for (size_t i = 3; i < ids.size(); i += 7) {
      if (i % 31 != 0) db->index_keyword(ids[i], "needle");
    }
    db->build_text_index();
    // Only bucket and level get an index, so filters on status or tenant alone have no index
    // admission to draw on.
    db->create_bitmap_index("bucket");
    db->create_ordered_index("level");
    return db;
  };
  // Two stores are needed because a search fills the payload cache and moves its counters; on a
  // single store the second road would find what the first had loaded.
  auto searched = build("searched");
  auto tested = build("tested");

  struct Filter {
    const char* name;
    Json filter;
  };
  // The shares follow from the row number: tenant 7 matches 20 of 2000 rows, and level below 30
  // matches 60, since i * 7 % 1000 takes each value twice. Level 0 belongs to rows 0 and 1000; row
  // 0 is deleted, so that filter has one live match.
  const Filter filters[] = {
      {"signature equality, 40 %", Json{{"status", "active"}}},
      {"no signature, 31 %", Json{{"tenant", {{"$lte", 30}}}}},
      {"signature, 1 % (the full scan)", Json{{"tenant", 7}}},
      {"exact admission", Json{{"bucket", 3}}},
      {"inexact admission", Json{{"bucket", 4}, {"tenant", {{"$gte", 50}}}}},
      {"exact range admission, 3 %", Json{{"level", {{"$lt", 30}}}}},
      {"exact range and equality admission", Json{{"bucket", 3}, {"level", {{"$gte", 400}, {"$lt", 900}}}}},
      {"inexact range admission", Json{{"level", {{"$lte", 0}}}}},
      {"or", Json{{"$or", Json::array({Json{{"status", "gone"}}, Json{{"tenant", {{"$lt", 5}}}}})}}},
  };
  struct Shape {
    const char* name;
    uint64_t top_k;
    bool brute;
    bool text;
    bool shadow;
  };
  // A top_k of 3000 exceeds the live nodes, so no match is cut; the smaller values exercise the
  // cut.
  const Shape shapes[] = {
      {"every match, exact", 3000, true, false, false}, {"top 50, exact", 50, true, false, false},
      {"top 5, exact", 5, true, false, false},          {"every match, index", 3000, false, false, false},
      {"top 20, index", 20, false, false, false},       {"query text", 60, true, true, false},
      {"shadow query", 40, true, false, true},
  };
  struct Cache {
    const char* name;
    uint64_t budget;
    bool cold;
  };
  // The budgets are equal. Cold means that the cache is emptied before each shape, while warm lets
  // it fill from shape to shape.
  const Cache caches[] = {{"warm", kDefaultPayloadCacheBudget, false}, {"cold", kDefaultPayloadCacheBudget, true}};
  const std::vector<float> query = {0.3f, -1.0f, 0.5f, 0.2f};
  for (const bool indexed : {false, true}) {
    if (indexed) {
      test::install_quiver_index(*searched);
      test::install_quiver_index(*tested);
    }
    for (const Cache& cache : caches) {
      for (Database<float>* db : {searched.get(), tested.get()}) {
        // Dropping the budget to 0 and restoring it empties the cache. Both twins get this
        // together, or their counters would part.
        db->store()->table->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
        db->store()->table->payloads().set_cache_limits(cache.budget, kDefaultPayloadCacheEntryLimit);
      }
      for (const Filter& f : filters) {
        for (const Shape& shape : shapes) {
          SCOPED_TRACE(std::string(f.name) + ", " + shape.name + ", " + cache.name + " cache" +
                       (indexed ? ", vector index" : ""));
          SearchConfig options;
          options.top_k = shape.top_k;
          // No cosine is below -1, so the filter and top_k alone decide which vector hits remain.
          options.min_score = -1.0f;
          options.expand_depth = 0;
          options.force_brute_force = shape.brute;
          options.payload_filter = filter_of(f.filter);
          options.enable_text_hybrid_search = shape.text;
          options.text_boost = 2.0f;
          if (shape.shadow) {
            options.enable_advanced_pipeline = true;
            options.enable_sparse_residual = true;
            options.enable_dpp = false;
            options.fista_threshold = 0.0f;
          }
          const std::optional<std::string_view> text =
              shape.text ? std::optional<std::string_view>("needle") : std::nullopt;
          if (cache.cold) {
            for (Database<float>* db : {searched.get(), tested.get()}) {
              db->store()->table->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
              db->store()->table->payloads().set_cache_limits(cache.budget, kDefaultPayloadCacheEntryLimit);
            }
          }
          // Both roads of the search: hits copied, and hits sharing the
          // cached values.
          for (const bool shared : {false, true}) {
            // The counters run on over the whole test, so each road is judged by its increase. The
            // cached entries and bytes are a present state and are compared directly.
            const PayloadStoreStats s0 = searched->store()->table->payloads().stats();
            const PayloadStoreStats t0 = tested->store()->table->payloads().stats();
            std::vector<SearchHit> got;
            if (shared) {
              for (SharedHit& h : searched->run_search_shared(text, query, options)) {
                // The payload is copied out while the shared hit is alive, so both roads can be
                // compared in the same form.
                got.push_back({h.id, h.score, *h.payload});
              }
            } else {
              got = searched->run_search(text, query, options);
            }
            const std::vector<SearchHit> want = tested_collection(*tested, text, query, options);
            const PayloadStoreStats s1 = searched->store()->table->payloads().stats();
            const PayloadStoreStats t1 = tested->store()->table->payloads().stats();
            // Two empty lists would agree without proving anything, so every filter must keep at
            // least one live match in every shape.
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(test::bits_of(got), test::bits_of(want));
            for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
              EXPECT_EQ(got[i].payload, want[i].payload);
            }
            EXPECT_EQ(s1.lookups - s0.lookups, t1.lookups - t0.lookups);
            EXPECT_EQ(s1.hits - s0.hits, t1.hits - t0.hits);
            EXPECT_EQ(s1.misses - s0.misses, t1.misses - t0.misses);
            EXPECT_EQ(s1.parsed_bytes - s0.parsed_bytes, t1.parsed_bytes - t0.parsed_bytes);
            EXPECT_EQ(s1.evictions - s0.evictions, t1.evictions - t0.evictions);
            EXPECT_EQ(s1.cached_entries, t1.cached_entries);
            EXPECT_EQ(s1.cached_bytes, t1.cached_bytes);
          }
          // The recorded road collects every candidate before it cuts: its
          // semantic list is the plain search's (run on both twins, which
          // keeps their caches alike).
          const SearchResults recorded = searched->run_search_with_context(text, query, options).results;
          const SearchResults twin = tested->run_search_with_context(text, query, options).results;
          EXPECT_EQ(test::bits_of(recorded.semantic_hits), test::bits_of(twin.semantic_hits));
          // This collection runs on the tested twin alone and touches its cache once more, so the
          // other twin needs one extra search to match.
          EXPECT_EQ(test::bits_of(recorded.semantic_hits), test::bits_of(tested_collection(*tested, text, query, options)));
          searched->run_search(text, query, options);  // the twins alike again
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb
