// Source lowering: the entry's stages under the plan's first operator, the
// entry-only run (its copy, its node ids, its errors and the NodeSet cap).
#include "common/statement_vector.hpp"
#include "lowering_test_util.hpp"
#include "query/run/exact_vector_search.hpp"
#include "query/run/expand_stage.hpp"
#include "query/run/node_source_stages.hpp"
#include "query/run/property_lookup.hpp"
#include "query/run/quiver_vector_search.hpp"
#include "query/run/source_lowering.hpp"
#include "query/run/text_search_source.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Checks how lower_source turns a statement's entry and the plan's first operator into stages, by
// inspecting the stages' settings without running them. Text and vector entries map straight to
// source stages. Find entries become a lookup or a scan when filter and operator allow it;
// otherwise, as for match entries, the entry is run through the supplied runner during lowering
// and its node ids are stored in a NodeIdsStage. Recording and throwing runners make that call
// visible.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The numbers all differ, so a setting copied into the wrong config field fails the comparison,
// and the fractions are exact in float, so plain equality works.
QueryEntry text_entry(TextRecallKind kind) {
  QueryEntry::Text t;
  t.query = "graph store";
  t.kind = kind;
  t.top_k = 7;
  t.k1 = 1.5f;
  t.b = 0.25f;
  t.ac_weight = 2.0f;
  return t;
}

TEST(SourceLoweringTest, TextEntryIgnoresTheFirstOperatorAndSetsModeFlags) {
  struct Case {
    TextRecallKind kind;
    K first;
    bool bm25, keywords;
  };
  // Each kind is paired with an unrelated first operator, even a vector search, and the result is
  // still a single text stage. Only the kind decides the two flags.
  const Case cases[] = {
      {TextRecallKind::Hybrid, K::TextFirstSource, true, true},
      {TextRecallKind::Bm25, K::QuiverVectorSearch, true, false},
      {TextRecallKind::Ac, K::NodeScan, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const StageList stages =
        lower_source<float>(statement_of(text_entry(c.kind)), plan_of({{std::nullopt, c.first}}), no_entry_run());
    ASSERT_EQ(stage_names(stages), (std::vector<std::string>{"text_search_source"}));
    const TextSearchConfig& config = stage_as<TextSearchSourceStage>(stages, 0).config();
    EXPECT_EQ(config.query_text, "graph store");
    EXPECT_EQ(config.k, 7u);
    EXPECT_EQ(config.k1, 1.5f);
    EXPECT_EQ(config.b, 0.25f);
    EXPECT_EQ(config.ac_weight, 2.0f);
    EXPECT_EQ(config.use_bm25, c.bm25);
    EXPECT_EQ(config.use_keywords, c.keywords);
    EXPECT_EQ(stages[0]->step_index(), std::nullopt);
  }
}

TEST(SourceLoweringTest, SearchVectorFollowsTheFirstOperator) {
  const ExpandSpec spec{{}, 1, 3, TraversalDirection::Incoming};
  struct Case {
    K first;
    uint64_t top;
    bool expand;
    std::vector<std::string> names;
    uint64_t ef;  // QuIVer only
  };
  // The expected ef is eight times top, with a floor of 64: 5 gives 40 and is raised to 64, 8
  // gives exactly 64, 9 gives 72. For kMax / 4 the product overflows and must saturate; wrapping
  // would give kMax - 7 instead of kMax. A first operator that is no vector search, such as
  // NodeScan, falls back to the exact search.
  const Case cases[] = {
      {K::QuiverVectorSearch, 5, false, {"quiver_vector_search"}, 64},
      {K::QuiverVectorSearch, 100, false, {"quiver_vector_search"}, 800},
      {K::QuiverVectorSearch, 8, true, {"quiver_vector_search", "expand"}, 64},
      {K::QuiverVectorSearch, 9, true, {"quiver_vector_search", "expand"}, 72},
      {K::QuiverVectorSearch, kMax / 4, false, {"quiver_vector_search"}, kMax},
      {K::ExactVectorSearch, 5, false, {"exact_vector_search"}, 0},
      {K::ExactVectorSearch, 5, true, {"exact_vector_search", "expand"}, 0},
      {K::NodeScan, 5, true, {"exact_vector_search", "expand"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    QueryEntry::Search search;
    search.vector = {0.5, -2.0};
    search.top_k = c.top;
    if (c.expand) search.expand = spec;
    const StageList stages =
        lower_source<float>(statement_of(search), plan_of({{std::nullopt, c.first}}), no_entry_run());
    ASSERT_EQ(stage_names(stages), c.names);
    if (c.first == K::QuiverVectorSearch) {
      const auto& q = stage_as<QuiverVectorSearchStage<float>>(stages, 0);
      EXPECT_EQ(q.query(), (std::vector<float>{0.5f, -2.0f}));
      EXPECT_EQ(q.k(), c.top);
      EXPECT_EQ(q.ef(), c.ef);
    } else {
      const auto& e = stage_as<ExactVectorSearchStage<float>>(stages, 0);
      EXPECT_EQ(e.query(), (std::vector<float>{0.5f, -2.0f}));
      EXPECT_EQ(e.k(), c.top);
    }
    if (c.expand) {
      const ExpandConfig& config = stage_as<ExpandStage>(stages, 1).config();
      // The spec's empty label list arrives as no label restriction, not as a list that matches
      // nothing.
      EXPECT_EQ(config.labels, std::nullopt);
      EXPECT_EQ(config.min_depth, 1u);
      EXPECT_EQ(config.max_depth, 3u);
      EXPECT_EQ(config.direction, TraversalDirection::Incoming);
      EXPECT_TRUE(config.include_input);
    }
    for (const auto& s : stages) EXPECT_EQ(s->step_index(), std::nullopt);
  }
}

TEST(SourceLoweringTest, FindUsesLookupOrScanOnlyWhenThePlanSaysSo) {
  const PayloadFilter eq = filter_of(R"({"kind": "doc"})");
  const PayloadFilter range = filter_of(R"({"n": {"$gt": 3}})");
  const PayloadFilter both = filter_of(R"({"kind": "doc", "n": 2})");
  struct Case {
    const PayloadFilter* filter;
    K first;
    std::string name;  // empty: the entry-only run
  };
  // A hash lookup needs a single equality at the filter's root, while a node scan takes any of
  // these filters. Every other pairing falls back to running the entry, even an equality under the
  // bitmap operator.
  const Case cases[] = {
      {&eq, K::PropertyHashLookup, "property_lookup"},
      {&eq, K::NodeScan, "filtered_node_scan"},
      {&range, K::NodeScan, "filtered_node_scan"},
      {&eq, K::PropertyBitmapLookup, ""},
      {&range, K::PropertyOrderedLookup, ""},
      {&both, K::PropertyHashLookup, ""},  // an And root is no equality
      {&both, K::NodeScan, "filtered_node_scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter->debug_text() + " " + std::string(physical_operator_name(c.first)));
    RecordingRunner entry;
    // Node 4 exists only in the runner's answer, so finding it in the NodeIdsStage shows that the
    // ids came from the entry run.
    entry.rows = {node_row({{"_", 4}})};
    const StageList stages =
        lower_source<float>(statement_of(find_entry(*c.filter)), plan_of({{std::nullopt, c.first}}), entry.runner());
    ASSERT_EQ(stages.size(), 1u);
    if (c.name.empty()) {
      EXPECT_EQ(entry.calls.size(), 1u);
      EXPECT_EQ(stage_as<NodeIdsStage>(stages, 0).node_ids(), (std::vector<NodeId>{4}));
      continue;
    }
    // A lowering that has a direct stage must not run the entry as well, since that would do the
    // work twice.
    EXPECT_TRUE(entry.calls.empty());
    EXPECT_EQ(stages[0]->name(), c.name);
    if (c.name == "property_lookup") {
      EXPECT_EQ(stage_as<PropertyLookupStage>(stages, 0).field(), "kind");
      EXPECT_EQ(stage_as<PropertyLookupStage>(stages, 0).value(), Json("doc"));
    } else {
      EXPECT_EQ(stage_as<FilteredNodeScanStage>(stages, 0).filter(), *c.filter);
    }
  }
}

TEST(SourceLoweringTest, EntryOnlyCopyKeepsOnlyTheEntry) {
  QueryStatement st = statement_of(match_entry(path_of({node("a"), node("b")}, {edge({"knows"})})),
                                   {where_step(cmp(var("a"), CompareOp::Eq, lit(1))), expand_step()});
  // Every clause set from here on, like the two steps above, must be missing from the copy; one
  // that leaked through would break the whole-statement comparison below.
  st.explain = true;
  st.analyze = true;
  st.where = cmp(prop("a", "x"), CompareOp::Gt, lit(2));
  st.rank = RankClause{"a", {1.0}, 3};
  st.return_clause = ReturnClause::Variables{{"a"}};
  st.order_by = {OrderKey{prop("a", "x"), true}};
  st.limit = 4;
  st.offset = 1;
  RecordingRunner entry;
  lower_source<float>(st, plan_of({{std::nullopt, K::GraphFirstSource}}), entry.runner());
  ASSERT_EQ(entry.calls.size(), 1u);
  QueryStatement expected;
  expected.entry = st.entry;
  // Star returns all bound variables, so the ids can be collected from each of them and not just
  // from the a that the original statement returns.
  expected.return_clause = ReturnClause::Star{};
  EXPECT_EQ(entry.calls[0], expected);
  EXPECT_EQ(entry_only_statement(st), expected);
}

TEST(SourceLoweringTest, EntryOnlyRunCollectsEveryBoundNodeOnceInFirstOrder) {
  RecordingRunner entry;
  QueryRow mixed = node_row({{"a", 9}});
  mixed.insert("n", ResultValue::integer(3));  // not a node binding
  mixed.insert("b", ResultValue::node(NodeView{2, nullptr, 0}));
  // The first row gives 7 and 2. The mixed row adds 9, skips the integer 3 and repeats 2, and the
  // last row adds nothing. The result 7, 2, 9 is in order of first appearance, not sorted.
  entry.rows = {node_row({{"a", 7}, {"b", 2}}), mixed, node_row({{"a", 2}, {"b", 7}})};
  const StageList stages =
      lower_source<float>(statement_of(match_entry()), plan_of({{std::nullopt, K::NodeScan}}), entry.runner());
  ASSERT_EQ(stage_names(stages), (std::vector<std::string>{"node_ids"}));
  EXPECT_EQ(stage_as<NodeIdsStage>(stages, 0).node_ids(), (std::vector<NodeId>{7, 2, 9}));
  EXPECT_EQ(stages[0]->step_index(), std::nullopt);

  RecordingRunner nothing;
  // The plan has no operators at all, so lowering may not assume a first one. A run without rows
  // still yields a NodeIdsStage, with an empty list.
  const StageList empty = lower_source<float>(statement_of(match_entry()), CascadesPlan{}, nothing.runner());
  EXPECT_TRUE(stage_as<NodeIdsStage>(empty, 0).node_ids().empty());
}

TEST(SourceLoweringTest, EntryOnlyRunErrorsPassUnchanged) {
  const DatabaseError overflow(err::QueryExecution{"ZQL 结果超过 5000 行上限 (ZQL result exceeds row limit 5000)"});
  const EntryRunner failing = [&](const QueryStatement&) -> std::vector<QueryRow> { throw overflow; };
  const DatabaseError got = error_of([&] {
    lower_source<float>(statement_of(QueryEntry::Match{path_of({node("n")})}), CascadesPlan{}, failing);
  });
  // Both the text and the error kind must survive, so lowering may not wrap the runner's error or
  // add a prefix.
  EXPECT_EQ(got.message(), overflow.message());
  EXPECT_NE(got.get_if<err::QueryExecution>(), nullptr);
}

TEST(SourceLoweringTest, EntryIdsStopOncePastTheRowBudget) {
  // 100,000 distinct ids pass, even written twice; the 100,001st fails.
  std::vector<QueryRow> rows;
  for (NodeId id = 1; id <= kPipelineMaxRows; ++id) rows.push_back(node_row({{"n", id}, {"m", id}}));
  EXPECT_EQ(entry_node_ids(rows, kPipelineMaxRows).size(), kPipelineMaxRows);
  // The set is full at this point, but id 1 is already in it, so the budget must be tested against
  // distinct ids and not against rows or bindings.
  rows.push_back(node_row({{"n", 1}}));
  EXPECT_EQ(entry_node_ids(rows, kPipelineMaxRows).size(), kPipelineMaxRows);
  rows.push_back(node_row({{"n", kPipelineMaxRows + 1}}));
  // The byte figure is the node count times 304: 100001 * 304 = 30400304.
  EXPECT_EQ(message_of([&] { entry_node_ids(rows, kPipelineMaxRows); }),
            kQueryError +
                "管线 NodeSet 超过预算：100001 个节点，30400304 字节 (Pipeline NodeSet exceeds budget: 100001 nodes, "
                "30400304 bytes)");
}

TEST(SourceLoweringTest, VectorsFollowTheElementType) {
  QueryEntry::Search search;
  // 16777217 is 2^24 + 1, which float cannot hold, so a detour through float would give 16777216.
  // For uint64_t, -1 clamps to 0 and 1e30 to kMax.
  search.vector = {16777217.0, -1.0, 1e30};
  search.top_k = 1;
  const CascadesPlan quiver = plan_of({{std::nullopt, K::QuiverVectorSearch}});
  const StageList words = lower_source<uint64_t>(statement_of(search), quiver, no_entry_run());
  EXPECT_EQ(stage_as<QuiverVectorSearchStage<uint64_t>>(words, 0).query(),
            (std::vector<uint64_t>{16777217u, 0u, kMax}));
  const StageList halves = lower_source<F16>(statement_of(search), quiver, no_entry_run());
  EXPECT_EQ(stage_as<QuiverVectorSearchStage<F16>>(halves, 0).query(), statement_vector_as<F16>(search.vector));
}

}  // namespace
}  // namespace zorvanedb::zql
