#include "query/exec/pipeline_projection.hpp"

#include "exec_test_util.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace exec_test;

// FIND sources of these statements run as stages: no entry-only run.
std::vector<QueryRow> no_entry_run(const QueryStatement&) {
  throw DatabaseError(err::QueryExecution{"unexpected entry-only run"});
}

class PipelineProjection : public ::testing::Test {
 protected:
  void SetUp() override {
    put(1, {1, 0}, {{"seed", 1}, {"n", 1}, {"kind", "a"}});
    put(2, {0, 1}, {{"seed", 0}, {"n", 2}, {"kind", "a"}});
    put(3, {3, 4}, {{"seed", 0}, {"n", 3}, {"kind", "b"}});
    put(4, {4, 3}, {{"seed", 1}, {"n", 4}, {"kind", "b"}});
    put(5, {-1, 0}, {{"seed", 0}, {"n", 5}, {"kind", "a"}});
    store_.add_edge(1, 2, "knows", 1.0f, nullptr);
    store_.add_edge(4, 5, "knows", 1.0f, nullptr);
  }
  void put(NodeId id, std::vector<float> v, Json payload) { store_.insert_node(id, v, std::move(payload)); }
  std::vector<std::string> project(const std::string& text) { return project(parsed(text)); }
  std::vector<std::string> project(const QueryStatement& st) {
    return dump_rows(project_pipeline_rows(st, store_, no_entry_run));
  }

  MemTable<float> store_{2};
};

TEST_F(PipelineProjection, ReturnForms) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"FIND {seed: 1} AS s RETURN *", {"s=#1", "s=#4"}},
      {"FIND {seed: 1} AS s RETURN s", {"s=#1", "s=#4"}},
      // A property item is named by its field alone.
      {"FIND {seed: 1} AS s RETURN s.n, s.kind AS k", {"n=1 k=\"a\"", "n=4 k=\"b\""}},
      {"FIND {seed: 1} AS s RETURN s.n + 1", {"(s.n Add literal)=2.0", "(s.n Add literal)=5.0"}},
      {"FIND {seed: 1} AS s RETURN s AS node, s.n AS n", {"node=#1 n=1", "node=#4 n=4"}},
      {"FIND {seed: 9} AS s RETURN s.n", {}},
      {"FIND {seed: 1} AS s RETURN s LIMIT 1 OFFSET 1", {"s=#4"}},
      {"FIND {seed: 1} AS s RETURN s OFFSET 2", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(project(text), expected);
  }
  // A variable list drops names that are neither the NodeSet nor an alias
  // (the parser refuses such names; statements built otherwise may hold them).
  QueryStatement st = parsed("FIND {seed: 1} AS s RETURN s");
  st.return_clause = ReturnClause::Variables{{"other", "s"}};
  EXPECT_EQ(project(st), (std::vector<std::string>{"s=#1", "s=#4"}));
}

TEST_F(PipelineProjection, OrderByNamingAReturnAlias) {
  // The parser's scope check keeps aliases out of a pipeline ORDER BY; the
  // road still sorts by the item when a statement names one.
  QueryStatement st = parsed("FIND {kind: 'a'} AS s RETURN s ORDER BY s DESC");
  st.return_clause = parsed("FIND {x: 1} AS s RETURN 0 - s.n AS v").return_clause;
  st.order_by[0].expr = Expression::Variable{"v"};
  // v = -n, descending: -1, -2, -5.
  EXPECT_EQ(project(st), (std::vector<std::string>{"v=-1.0", "v=-2.0", "v=-5.0"}));
}

TEST_F(PipelineProjection, OrderByAndGroups) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"FIND {kind: 'a'} AS s RETURN s.n ORDER BY s.n DESC LIMIT 2", {"n=5", "n=2"}},
      // Groups come in key order without ORDER BY; ORDER BY sorts the groups,
      // by an aggregate's alias or by a key repeating a grouping item;
      // OFFSET and LIMIT count groups.
      {"FIND {n: {$gte: 1}} AS s RETURN s.kind, count(*) AS c", {"s.kind=\"a\" c=3", "s.kind=\"b\" c=2"}},
      {"FIND {n: {$gte: 1}} AS s RETURN s.kind, sum(s.n) AS t ORDER BY s.kind DESC LIMIT 1", {"s.kind=\"b\" t=7.0"}},
      // Any other key reads the group's first row.
      {"FIND {n: {$gte: 1}} AS s RETURN s.kind, count(*) AS c ORDER BY s.n DESC", {"s.kind=\"b\" c=2", "s.kind=\"a\" c=3"}},
      // An aggregate over no rows still gives its one row; with a grouping item none.
      {"FIND {seed: 9} AS s RETURN count(*) AS c", {"c=0"}},
      {"FIND {seed: 9} AS s RETURN s.kind, count(*) AS c", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(project(text), expected);
  }
}

TEST_F(PipelineProjection, GroupsSortByAnAggregateAlias) {
  QueryStatement st = parsed("FIND {n: {$gte: 1}} AS s RETURN s.kind, count(*) AS c ORDER BY s");
  st.order_by[0].expr = Expression::Variable{"c"};
  EXPECT_EQ(project(st), (std::vector<std::string>{"s.kind=\"b\" c=2", "s.kind=\"a\" c=3"}));
  st.order_by[0].descending = true;
  EXPECT_EQ(project(st), (std::vector<std::string>{"s.kind=\"a\" c=3", "s.kind=\"b\" c=2"}));
}

TEST_F(PipelineProjection, Failures) {
  QueryStatement st = parsed("FIND {seed: 1} AS s RETURN s AS o");
  std::get<ReturnClause::Items>(st.return_clause.node).items[0].expr = ReturnExpr::Variable{"other"};
  EXPECT_EQ(message_of([&] { project(st); }),
            kQueryError + "RETURN 节点变量 other 不是当前 NodeSet s (RETURN node variable other is not current NodeSet s)");
  // No rows: nothing is evaluated, so nothing fails.
  st = parsed("FIND {seed: 7} AS s RETURN s AS o");
  std::get<ReturnClause::Items>(st.return_clause.node).items[0].expr = ReturnExpr::Variable{"other"};
  EXPECT_TRUE(project(st).empty());
}

TEST_F(PipelineProjection, NodeResultPath) {
  const auto node_rows = [&](const std::string& text) {
    return dump_rows(execute_node_result_query(parsed(text), store_, no_entry_run));
  };
  EXPECT_EQ(node_rows("FIND {seed: 1} AS s RETURN s.n, count(*) ORDER BY s.n DESC"),
            (std::vector<std::string>{"s=#4", "s=#1"}));
  EXPECT_EQ(node_rows("FIND {seed: 1} AS s RETURN * LIMIT 1 OFFSET 1"), (std::vector<std::string>{"s=#4"}));
  EXPECT_EQ(message_of([&] { node_rows("FIND {seed: 1} AS s RETURN s.n + 1"); }),
            kQueryError + kNodeResultScalarMessage);
}

}  // namespace
}  // namespace zorvanedb::zql
