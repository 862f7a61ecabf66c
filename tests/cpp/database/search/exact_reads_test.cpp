// The exact searches of an open database: check order, anchor budget,
// skipped anchors, ranking and the payloads of the hits.
#include "database/search/exact_reads.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "index/vector/cosine.hpp"
#include "vector_index_test_util.hpp"

namespace zorvanedb {
namespace {

using test::open_database;

PayloadArg payload(int tag) { return PayloadArg{Json{{"tag", tag}}, false}; }

std::vector<std::pair<NodeId, float>> ids_scores(const std::vector<SearchHit>& hits) {
  std::vector<std::pair<NodeId, float>> out;
  for (const auto& h : hits) out.emplace_back(h.id, h.score);
  return out;
}

// Runs f and turns its outcome into text, so that expected errors and expected successes can share
// one table: the message of a DatabaseError, or "no error" when f returns. An exception of another
// type is not caught here and fails the test.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const DatabaseError& e) {
    return e.what();
  }
  return "no error";
}

class ExactReads : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = open_database<float>(path("db"), 2);
    // ids 1..5; 2 and 4 have the same direction, 5 is deleted.
    for (const auto& v : std::vector<std::vector<float>>{{1, 0}, {1, 1}, {0, 1}, {2, 2}, {1, 0.1f}}) {
      // The tag is computed before insert runs and nothing is deleted until the loop ends, so
      // node_count() goes 0, 1, 2 and so on, and each tag equals the id of its node.
      db_->insert(v, payload(static_cast<int>(db_->node_count()) + 1));
    }
    // Against the query (1, 0.5) node 5 would score about 0.934, between the tied 2 and 4 (0.949)
    // and node 1 (0.894), so a deleted node that leaked into a result would change the middle of
    // the order.
    db_->delete_node(5);
  }
  // Taking anchors by value lets the tests pass braced lists, and the parameter keeps the ids
  // alive while the span over it is in use.
  std::vector<SearchHit> graph_first(std::vector<NodeId> anchors, uint64_t top_k, uint64_t budget) {
    return database_search_graph_first(*db_, std::span<const float>(query_), std::span<const NodeId>(anchors),
                                       top_k, budget);
  }
  std::unique_ptr<Database<float>> db_;
  std::vector<float> query_{1, 0.5f};
};

TEST_F(ExactReads, GraphFirstChecksInOrderAndCountsDistinctAnchors) {
  const std::vector<float> short_query{1};
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string error;
  };
  // The lambdas run in the loop below, not while the table is built. In the case over the budget,
  // {0, 5, 99, 1, 99} holds five anchors but four distinct ids, hence the 4 in the message.
  const Case cases[] = {
      {"dimension before zero top_k",
       [&] {
         database_search_graph_first(*db_, std::span<const float>(short_query), std::span<const NodeId>(), 0, 0);
       },
       "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1"},
      {"top_k 0", [&] { graph_first({1}, 0, 5); },
       "无效输入 (Invalid input): GraphFirst top_k 和 max_anchor_nodes 必须大于 0"},
      {"budget 0 with no anchors", [&] { graph_first({}, 5, 0); },
       "无效输入 (Invalid input): GraphFirst top_k 和 max_anchor_nodes 必须大于 0"},
      // Unknown (99), deleted (5) and 0 count towards the budget.
      {"one over the budget", [&] { graph_first({0, 5, 99, 1, 99}, 5, 3); },
       "查询执行错误 (Query execution error): GraphFirst anchor 数量 4 超过预算 3"},
      {"repeated ids count once", [&] { graph_first({7, 7, 7}, 5, 1); }, "no error"},
      {"exactly the budget", [&] { graph_first({0, 5, 99, 1}, 5, 4); }, "no error"},
      {"largest top_k and budget", [&] { graph_first({4, 2, 1, 3}, max, max); }, "no error"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.call), c.error) << c.what;
  db_->close();
  // Both top_k and the budget are 0 here, yet the closed database is what gets reported: that
  // check comes before those of the arguments.
  EXPECT_EQ(failure([&] { graph_first({1}, 0, 0); }), "数据库已关闭 (Database closed)");
}

TEST_F(ExactReads, GraphFirstRanksItsAnchorsWithTiesToTheSmallerId) {
  const float s24 = cosine_similarity(query_, std::vector<float>{1, 1});
  const float s1 = cosine_similarity(query_, std::vector<float>{1, 0});
  const float s3 = cosine_similarity(query_, std::vector<float>{0, 1});
  // The tie has to be exact, or the order of 2 and 4 would follow from their scores instead of
  // their ids.
  ASSERT_EQ(s24, cosine_similarity(query_, std::vector<float>{2, 2}));
  const std::vector<std::pair<NodeId, float>> all{{2, s24}, {4, s24}, {1, s1}, {3, s3}};
  // Order of the anchors, repeats, unknown and deleted ids change nothing.
  EXPECT_EQ(ids_scores(graph_first({3, 4, 99, 1, 2, 5, 0, 4}, 10, 100)), all);
  // Anchor 4 is listed first, but when two equal scores compete for one place the smaller id keeps
  // it.
  EXPECT_EQ(ids_scores(graph_first({4, 3, 2, 1}, 1, 100)), (std::vector<std::pair<NodeId, float>>{{2, s24}}));
  const auto hits = graph_first({1, 3}, 2, 100);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].payload, (Json{{"tag", 1}}));
  EXPECT_EQ(hits[1].payload, (Json{{"tag", 3}}));
  EXPECT_TRUE(graph_first({}, 3, 1).empty());
}

TEST_F(ExactReads, ExactChecksDimensionBeforeTopKAndRanksLiveNodes) {
  const std::vector<float> short_query{1};
  // Both arguments are wrong, so the message shows which check runs first.
  EXPECT_EQ(failure([&] { database_search_exact(*db_, std::span<const float>(short_query), 0); }),
            "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1");
  EXPECT_EQ(failure([&] { database_search_exact(*db_, std::span<const float>(query_), 0); }),
            "无效输入 (Invalid input): search_exact 的 top_k 必须大于 0");
  const auto hits = database_search_exact(*db_, std::span<const float>(query_), std::numeric_limits<uint64_t>::max());
  std::vector<NodeId> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<NodeId>{2, 4, 1, 3}));
  EXPECT_EQ(hits[2].payload, (Json{{"tag", 1}}));
  for (NodeId id = 1; id <= 4; ++id) db_->delete_node(id);
  EXPECT_TRUE(database_search_exact(*db_, std::span<const float>(query_), 3).empty());
  // A top_k of 0 is refused even when no live node is left to rank.
  EXPECT_EQ(failure([&] { database_search_exact(*db_, std::span<const float>(query_), 0); }),
            "无效输入 (Invalid input): search_exact 的 top_k 必须大于 0");
  db_->close();
  EXPECT_EQ(failure([&] { database_search_exact(*db_, std::span<const float>(query_), 3); }),
            "数据库已关闭 (Database closed)");
}

}  // namespace
}  // namespace zorvanedb
