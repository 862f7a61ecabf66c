#include "query/eval/candidate_row.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace zorvanedb::zql {
namespace {

TEST(CandidateRowTest, SimilarityConstructorSetsOnlyItsColumns) {
  CandidateRow row = candidate_row_from_similarity(7, 0.5f);
  EXPECT_EQ(row.node_id, 7u);
  EXPECT_EQ(row.origin_ids.to_vector(), std::vector<NodeId>{7});
  ASSERT_TRUE(row.similarity.has_value());
  EXPECT_EQ(row.similarity->value, 0.5f);
  EXPECT_EQ(row.similarity->grade, ScoreGrade::High);
  CandidateRow bare;
  bare.node_id = 7;
  bare.origin_ids = SharedIdList::one(7);
  bare.similarity = Score{0.5f, ScoreGrade::High};
  // Every other column absent or empty: equal to a row built by hand.
  EXPECT_EQ(row, bare);
  EXPECT_FALSE(row.path.has_value());
  EXPECT_FALSE(row.pair.has_value());
  EXPECT_TRUE(row.graph_metrics.empty());
}

TEST(CandidateRowTest, TextScoreConstructorSetsTextScoreInstead) {
  CandidateRow row = candidate_row_from_text_score(9, 2.25f);
  EXPECT_FALSE(row.similarity.has_value());
  ASSERT_TRUE(row.text_score.has_value());
  EXPECT_EQ(*row.text_score, (Score{2.25f, ScoreGrade::High}));
  EXPECT_EQ(row.origin_ids.to_vector(), std::vector<NodeId>{9});
}

TEST(CandidateRowTest, SizeRuleCountsRowsAndMetricEntries) {
  std::vector<CandidateRow> rows(3);
  rows[1].graph_metrics.set(kMetricHubScore, {1.0f, ScoreGrade::High});
  rows[1].graph_metrics.set(kMetricAuthorityScore, {1.0f, ScoreGrade::High});
  for (GraphMetricKind k : {0, 3, 4, 5, 6}) rows[2].graph_metrics.set(k, {0.0f, ScoreGrade::High});
  EXPECT_EQ(node_set_bytes(rows), 1199u);  // 3 x 304 + 7 x 41
  EXPECT_EQ(candidate_row_bytes(rows[2]), 304u + 5 * 41u);
  EXPECT_EQ(node_set_bytes({}), 0u);
}

TEST(CandidateRowTest, MetricMapKeepsOneEntryPerKindInKindOrder) {
  GraphMetrics m;
  m.set(kMetricHubScore, {0.1f, ScoreGrade::High});
  m.set(kMetricPageRank, {0.2f, ScoreGrade::High});
  m.set(kMetricActivation, {0.3f, ScoreGrade::Medium});
  m.set(kMetricHubScore, {0.4f, ScoreGrade::High});
  ASSERT_EQ(m.size(), 3u);
  std::vector<GraphMetricKind> kinds;
  for (const MetricEntry& e : m.entries()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<GraphMetricKind>{0, 3, 11}));
  ASSERT_NE(m.find(kMetricHubScore), nullptr);
  EXPECT_EQ(m.find(kMetricHubScore)->value, 0.4f);
  EXPECT_EQ(m.find(kMetricCoreNumber), nullptr);
  EXPECT_TRUE(m.erase(kMetricPageRank));
  EXPECT_FALSE(m.erase(kMetricPageRank));
  EXPECT_EQ(m.size(), 2u);
}

TEST(CandidateRowTest, MetricNamesMapToTheirKinds) {
  const std::vector<std::pair<std::string, std::optional<GraphMetricKind>>> cases = {
      {"harmonic_centrality", 4}, {"weighted_distance", 5}, {"node_similarity", 6},
      {"core_number", 7},         {"triangle_count", 8},    {"clustering_coefficient", 9},
      {"authority_score", 10},    {"hub_score", 11},        {"Hub_Score", std::nullopt},
      {"pagerank", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(graph_metric_kind(name), kind) << name;
}

TEST(CandidateRowTest, RowsShareOneIdListInsteadOfCopyingIt) {
  std::vector<NodeId> ids(10000);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  SharedIdList list = SharedIdList::of(ids);
  std::vector<CandidateRow> rows;
  for (NodeId n = 1; n <= 10000; ++n) {
    CandidateRow row;
    row.node_id = n;
    row.origin_ids = list;
    row.path = list;
    rows.push_back(row);
  }
  std::vector<CandidateRow> copies = rows;  // a stage cloning its input
  std::set<const std::vector<NodeId>*> lists;
  for (const auto* set : {&rows, &copies}) {
    for (const CandidateRow& r : *set) {
      lists.insert(r.origin_ids.heap_list());
      lists.insert(r.path->heap_list());
    }
  }
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ((*lists.begin())->size(), 10000u);
  EXPECT_TRUE(rows[0].origin_ids.shares_storage_with(copies[9999].path.value()));
  // A changed list is a new list; the others keep theirs.
  std::vector<NodeId> extended = rows[5].origin_ids.to_vector();
  extended.push_back(20000);
  rows[5].origin_ids = SharedIdList::of(std::move(extended));
  EXPECT_EQ(rows[5].origin_ids.size(), 10001u);
  EXPECT_EQ(rows[6].origin_ids.size(), 10000u);
  EXPECT_FALSE(rows[5].origin_ids.shares_storage_with(rows[6].origin_ids));
}

TEST(CandidateRowTest, IdListsKeepTheirContentWhateverTheirForm) {
  EXPECT_TRUE(SharedIdList().empty());
  EXPECT_TRUE(SharedIdList::of({}).empty());
  EXPECT_EQ(SharedIdList::of({5}), SharedIdList::one(5));
  EXPECT_EQ(SharedIdList::of({4, 9, 2}).to_vector(), (std::vector<NodeId>{4, 9, 2}));
  EXPECT_FALSE(SharedIdList::of({4, 9}) == SharedIdList::of({4, 9, 2}));
  const NodeId big = std::numeric_limits<NodeId>::max();
  EXPECT_EQ(SharedIdList::one(big)[0], big);
}

}  // namespace
}  // namespace zorvanedb::zql
