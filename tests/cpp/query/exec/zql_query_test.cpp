#include "common/log.hpp"
#include "query/exec/statement_core.hpp"
#include "query/exec/statement_execution.hpp"
#include "query/exec/statement_limits.hpp"
#include "query/exec/zql_query.hpp"

#include "exec_test_util.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace exec_test;

class ZqlQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    put(1, {1, 0}, {{"seed", 1}, {"n", 1}, {"kind", "a"}});
    put(2, {0, 1}, {{"seed", 0}, {"n", 2}, {"kind", "a"}});
    put(3, {3, 4}, {{"seed", 0}, {"n", 3}, {"kind", "b"}});
    put(4, {4, 3}, {{"seed", 1}, {"n", 4}, {"kind", "b"}});
    store_.add_edge(1, 2, "knows", 1.0f, nullptr);
    store_.add_edge(2, 3, "knows", 1.0f, nullptr);
    store_.add_edge(4, 3, "knows", 1.0f, nullptr);
  }
  void put(NodeId id, std::vector<float> v, Json payload) { store_.insert_node(id, v, std::move(payload)); }
  std::vector<QueryRow> query(const std::string& text, QueryContext ctx = {}) {
    return execute_zql_query(parsed(text), store_, std::move(ctx));
  }

  MemTable<float> store_{2};
};

TEST_F(ZqlQuery, CancellationComesFirst) {
  QueryContext flagged;
  auto token = CancelToken::make();
  token->cancel();
  flagged.cancel_token = token;
  QueryContext at_deadline;
  at_deadline.cancel_token = CancelToken::with_deadline(MonotonicInstant::now());
  for (const QueryContext& ctx : {flagged, at_deadline}) {
    for (const char* text : {"SEARCH VECTOR [$q] TOP 1 RETURN *", "FIND {seed: 1} AS s RETURN s",
                             "MATCH (a)-[r]->(b) RETURN r", "EXPLAIN MATCH (a) RETURN a"}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(message_of([&] { query(text, ctx); }), "查询已取消 (Query cancelled)");
    }
  }
  // A token that is not cancelled changes nothing.
  QueryContext live;
  live.cancel_token = CancelToken::make();
  EXPECT_EQ(query("FIND {seed: 1} RETURN *", live).size(), 2u);
}

TEST_F(ZqlQuery, RefusalsBeforeAnyRoad) {
  EXPECT_EQ(message_of([&] { query("SEARCH VECTOR [1, $q] TOP 1 RETURN *"); }), kQueryError + kUnboundSearchMessage);
  EXPECT_EQ(message_of([&] { query("EXPLAIN SEARCH VECTOR [1, $q] TOP 1 RETURN *"); }),
            kQueryError + kUnboundSearchMessage);
  for (const char* text : {"MATCH (a)-[r]->(b)-[]->(c) RETURN a", "MATCH (a)-[]->(b)-[r]->(c) RETURN a",
                           "MATCH (a)-[r*1..2]->(b) RETURN a"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(message_of([&] { query(text); }), kQueryError + kEdgeVariableHopsMessage);
  }
  // Without the edge variable the same patterns run; OPTIONAL MATCH is not
  // examined for edge variables.
  EXPECT_EQ(query("MATCH (a)-[]->(b)-[]->(c) RETURN a").size(), 1u);
  EXPECT_EQ(query("OPTIONAL MATCH (a)-[r]->(b) RETURN a, b").size(), query("OPTIONAL MATCH (a)-[]->(b) RETURN a, b").size());
  EXPECT_EQ(message_of([&] { query("TEXT bm25 'x' TOP 1 RETURN *"); }),
            kQueryError + "TEXT 入口必须通过可组合管线执行 (TEXT entry requires composable pipeline execution)");
}

TEST_F(ZqlQuery, ExplainIsAnsweredFirstAndUnprojected) {
  // Run, this pipeline fails on the unknown id; EXPLAIN never runs it.
  const std::string failing = "FIND {seed: 1} WITH _ AS s UNION s ids [9] AS u RETURN u.n AS n";
  EXPECT_NE(message_of([&] { query(failing); }), "no error");
  for (const std::string& text : {"EXPLAIN " + failing, std::string("EXPLAIN FIND {seed: 1} RETURN _.n AS n")}) {
    SCOPED_TRACE(text);
    const std::vector<QueryRow> rows = query(text);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_NE(rows[0].node("plan"), nullptr);  // the report row, not projected through RETURN
    EXPECT_EQ(rows[0].size(), 1u);
    EXPECT_FALSE(rows[0].node("plan")->payload_json().at("analyze").get<bool>());
  }
  // EXPLAIN ANALYZE runs the statement: the failure surfaces.
  EXPECT_NE(message_of([&] { query("EXPLAIN ANALYZE " + failing); }), "no error");
}

TEST_F(ZqlQuery, ExplainAnalyzeRunsOnceAndCountsRowsAfterPaging) {
  // Under Break with a one-row limit every run of the MATCH logs one WARN.
  QueryContext ctx;
  ctx.max_query_rows = 1;
  ctx.row_overflow = RowOverflow::Break;
  log::install_capture_for_tests("zorvanedb::query=warn");
  log::take_captured_for_tests();
  const std::vector<QueryRow> rows = query("EXPLAIN ANALYZE MATCH (a)-[]->(b) RETURN a", ctx);
  EXPECT_EQ(log::take_captured_for_tests().size(), 1u);
  ASSERT_EQ(rows.size(), 1u);
  const Json& report = rows[0].node("plan")->payload_json();
  EXPECT_TRUE(report.at("analyze").get<bool>());
  EXPECT_EQ(report.at("actual_rows"), 1);
  // A pipeline statement: the rows left after OFFSET and LIMIT.
  const std::vector<QueryRow> piped = query("EXPLAIN ANALYZE FIND {n: {$gte: 1}} AS s RETURN s LIMIT 2 OFFSET 1");
  ASSERT_EQ(piped.size(), 1u);
  EXPECT_EQ(piped[0].node("plan")->payload_json().at("actual_rows"), 2);
}

TEST_F(ZqlQuery, PipelineHopEntryKeepsTheDefaultRowCap) {
  MemTable<float> big(1);
  for (NodeId id = 1; id <= 5002; ++id) big.insert_node(id, std::vector<float>{1.0f}, Json::object());
  for (NodeId id = 2; id <= 5002; ++id) big.add_edge(1, id, "l", 1.0f, nullptr);
  // The handle's limits never reach the entry-only run: unlimited here, the
  // hop entry still stops at 5,000 and fails under Throw.
  QueryContext unlimited;
  unlimited.max_query_rows = 0;
  unlimited.row_overflow = RowOverflow::Break;
  EXPECT_EQ(message_of([&] { execute_zql_query(parsed("MATCH (a)-[]->(b) AS s RETURN s"), big, unlimited); }),
            kQueryError + "ZQL 结果超过 5000 行上限 (ZQL result exceeds row limit 5000)");
  // The statement road honours the handle's limit.
  EXPECT_EQ(execute_zql_query(parsed("MATCH (a)-[]->(b) RETURN b"), big, unlimited).size(), 5001u);
}

TEST_F(ZqlQuery, StatementRoadProjectsItems) {
  const std::vector<QueryRow> rows = query("MATCH (a)-[:knows]->(b) RETURN a.n AS x, b.n + 10 AS y, count(*) AS c");
  EXPECT_EQ(dump_rows(rows), (std::vector<std::string>{"x=1 y=12.0 c=1", "x=2 y=13.0 c=1", "x=4 y=13.0 c=1"}));
}

}  // namespace
}  // namespace zorvanedb::zql
