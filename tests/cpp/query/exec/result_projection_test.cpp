/*
 * Tests how statement rows become result cells, and the steps around that conversion. The fixture
 * stores three nodes and builds rows by hand, so no pattern is matched and the parsed text
 * supplies only the clauses. Plain cases go straight to project_result_rows. Aggregates first pass
 * through project_statement_rows, and ordering runs between the two, on rows that have not yet
 * become cells. Pruning is tested alone, since it edits the rows in place.
 */
#include "query/eval/memory_budget.hpp"
#include "query/eval/statement_aggregation.hpp"
#include "query/exec/result_ordering.hpp"
#include "query/exec/result_projection.hpp"

#include "exec_test_util.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace exec_test;

class ResultProjection : public ::testing::Test {
 protected:
  // Node 1 carries the awkward members: an "id" that differs from its node id, an object, an
  // array, an integer at the top of the unsigned 64-bit range and a member named like a variable.
  // Node 3 has no name.
  void SetUp() override {
    put(1, {{"name", "ann"}, {"id", 99}, {"obj", {{"b", 1}, {"a", 2}}}, {"arr", {1, "x"}},
            {"big", 18446744073709551615ull}, {"x", 5}, {"n", "member"}});
    put(2, {{"name", "bob"}, {"x", 7}});
    put(3, {{"x", 6}});
  }
  void put(NodeId id, Json payload) {
    // The store is given the payload before it is moved into the map, from which row() later
    // builds its node views.
    store_.insert_node(id, std::vector<float>{1.0f}, payload);
    payloads_[id] = std::move(payload);
  }
  // A statement row binding each (variable, id) with the stored payload.
  QueryRow row(std::vector<std::pair<std::string, NodeId>> cells, uint64_t edges = 3) {
    // The edge count is simply written into the view and the store holds no edges; the default of
    // 3 lets the pruning test tell a kept count from one reset to 0.
    QueryRow r;
    for (auto& [var, id] : cells) r.insert(var, ResultValue::node(view_of(id, payloads_[id], edges)));
    return r;
  }
  std::vector<std::string> project(const std::string& text, std::vector<QueryRow> rows) {
    return dump_rows(project_result_rows(parsed(text), std::move(rows), store_));
  }

  MemTable<float> store_{1};
  std::map<NodeId, Json> payloads_;
};

TEST_F(ResultProjection, StarAndVariablesPassRowsUnchanged) {
  for (const char* text : {"MATCH (a)-[]->(b) RETURN *", "MATCH (a)-[]->(b) RETURN b, a"}) {
    SCOPED_TRACE(text);
    // Columns keep the row's order even for RETURN b, a, and the second row gains no null cell for
    // its unbound b.
    EXPECT_EQ(project(text, {row({{"a", 1}, {"b", 2}}), row({{"a", 2}})}),
              (std::vector<std::string>{"a=#1 b=#2", "a=#2"}));
  }
}

TEST_F(ResultProjection, ItemCellsByKind) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MATCH (a)-[]->(b) RETURN a.name, b.name", "a.name=\"ann\" b.name=null"},
      {"MATCH (a)-[]->(b) RETURN a.id AS i", "i=1"},
      {"MATCH (a)-[]->(b) RETURN a.obj AS o, a.arr AS r, a.big AS g", "o=\"{\\\"a\\\":2,\\\"b\\\":1}\" r=[1,\"x\"] g=1.8446744073709552e19"},
      {"MATCH (a)-[]->(b) RETURN a.missing AS m, a AS node", "m=null node=#1"},
      {"MATCH (a)-[]->(b) RETURN a.x + 1 AS s, b.x AS bx", "s=6.0 bx=null"},
      // An alias equal to another item's text: one cell, the later item's.
      {"MATCH (a)-[]->(b) RETURN a.x AS y, a.name AS y", "y=\"ann\""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // Only a is bound, so items on b give null. a.id gives node id 1 rather than the payload's 99,
    // and a.x + 1 turns the integer 5 into the float 6.0.
    EXPECT_EQ(project(text, {row({{"a", 1}})}), std::vector<std::string>{expected});
  }
}

TEST_F(ResultProjection, ExpressionsSeeEveryBoundVariable) {
  EXPECT_EQ(project("MATCH (a)-[]->(b) RETURN a.x + b.x AS s", {row({{"b", 2}, {"a", 1}})}),
            std::vector<std::string>{"s=12.0"});
}

TEST_F(ResultProjection, FindItemsReadTheBoundNode) {
  // Node 3 has x = 6 and so does not match the FIND filter, yet it is projected: the filter is not
  // applied again here, and 6 + 1 gives 7.0.
  EXPECT_EQ(project("FIND {\"x\": 5} RETURN _, _.x + 1 AS s", {row({{"_", 3}})}),
            std::vector<std::string>{"_=#3 s=7.0"});
  // A variable whose payload holds a member of its own name gives that member.
  EXPECT_EQ(project("FIND {\"x\": 5} RETURN n, n.x AS x", {row({{"n", 1}})}),
            std::vector<std::string>{"n=\"member\" x=5"});
  // No "_" column: an expression is Null.
  EXPECT_EQ(project("FIND {\"x\": 5} RETURN _.x + 1 AS s", {row({{"n", 1}})}), std::vector<std::string>{"s=null"});
}

TEST_F(ResultProjection, AggregatesReadTheGroupedCell) {
  const QueryStatement st = parsed("MATCH (a)-[]->(b) RETURN a.name AS who, count(*), sum(b.x) AS total");
  QueryMemoryBudget budget;
  // Grouping by a.name makes two rows: ann joins nodes 2 and 3, so total is 7 + 6 = 13, and bob
  // has only node 3, giving 6. The projection below must find these aggregates in the grouped
  // rows.
  std::vector<QueryRow> grouped = project_statement_rows(
      st.return_clause, {row({{"a", 1}, {"b", 2}}), row({{"a", 1}, {"b", 3}}), row({{"a", 2}, {"b", 3}})}, false,
      budget);
  EXPECT_EQ(dump_rows(project_result_rows(st, std::move(grouped), store_)),
            (std::vector<std::string>{"who=\"ann\" Count(*)=2 total=13.0", "who=\"bob\" Count(*)=1 total=6.0"}));
}

TEST_F(ResultProjection, PruningDropsEdgesOfPropertyOnlyVariables) {
  struct Case {
    std::string text;
    uint64_t a_edges;
    uint64_t b_edges;
  };
  const std::vector<Case> cases = {
      {"MATCH (a)-[]->(b) RETURN a.name, b", 0, 3},
      {"MATCH (a)-[]->(b) RETURN a.name, a, b.x AS y", 3, 0},
      {"MATCH (a)-[]->(b) RETURN sum(a.x)", 0, 3},
      {"MATCH (a)-[]->(b) RETURN *", 3, 3},
      {"MATCH (a)-[]->(b) RETURN a, b", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Built anew for each case because pruning changes the rows themselves. A variable loses its
    // edge count only when RETURN uses it solely through properties; one returned as a node, or
    // not mentioned at all, keeps 3.
    std::vector<QueryRow> rows = {row({{"a", 1}, {"b", 2}})};
    prune_row_columns(parsed(c.text).return_clause, rows);
    EXPECT_EQ(rows[0].node("a")->edge_count, c.a_edges);
    EXPECT_EQ(rows[0].node("b")->edge_count, c.b_edges);
    EXPECT_EQ(rows[0].node("a")->payload_json().at("name"), "ann");  // the payload stays
  }
}

TEST_F(ResultProjection, OrderByNamesItemAliasesAndGroupedItems) {
  const auto ordered = [&](const std::string& text, std::vector<QueryRow> rows) {
    const QueryStatement st = parsed(text);
    QueryMemoryBudget budget;
    std::vector<QueryRow> first_rows;
    // Grouping also fills first_rows, which the sort needs for keys that are not among the
    // returned items. Projection comes last, since the sort still works on statement rows.
    rows = project_statement_rows(st.return_clause, std::move(rows), false, budget, &first_rows);
    order_statement_rows(rows, st, store_, budget, &first_rows);
    return dump_rows(project_result_rows(st, std::move(rows), store_));
  };
  const std::vector<QueryRow> rows = {row({{"a", 1}}), row({{"a", 2}}), row({{"a", 3}})};
  // The values of x are 5, 7 and 6 in input order, so neither expected list can come out right
  // without sorting.
  EXPECT_EQ(ordered("MATCH (a) RETURN a.x AS v ORDER BY v DESC", rows),
            (std::vector<std::string>{"v=7", "v=6", "v=5"}));
  EXPECT_EQ(ordered("MATCH (a) RETURN 0 - a.x AS v ORDER BY v", rows),
            (std::vector<std::string>{"v=-7.0", "v=-6.0", "v=-5.0"}));
  // Grouped rows: an aggregate's alias, and a key repeating a grouping item.
  const std::vector<QueryRow> pairs = {row({{"a", 2}, {"b", 1}}), row({{"a", 1}, {"b", 2}}),
                                       row({{"a", 1}, {"b", 3}}), row({{"a", 3}, {"b", 3}})};
  // Grouping by a.x gives 7 once, 5 twice and 6 once. The count puts 5 first, and the second key
  // settles the tie between 6 and 7.
  EXPECT_EQ(ordered("MATCH (a)-[]->(b) RETURN a.x, count(*) AS c ORDER BY c DESC, a.x", pairs),
            (std::vector<std::string>{"a.x=5 c=2", "a.x=6 c=1", "a.x=7 c=1"}));
  EXPECT_EQ(ordered("MATCH (a)-[]->(b) RETURN a.x, count(*) AS c ORDER BY a.x DESC", pairs),
            (std::vector<std::string>{"a.x=7 c=1", "a.x=6 c=1", "a.x=5 c=2"}));
  // Any other key reads the group's first row: b of (a 2, b 1) is 5, of
  // (a 3, b 3) 6, of (a 1, b 2) 7.
  EXPECT_EQ(ordered("MATCH (a)-[]->(b) RETURN a.x, count(*) AS c ORDER BY b.x", pairs),
            (std::vector<std::string>{"a.x=7 c=1", "a.x=6 c=1", "a.x=5 c=2"}));
}

}  // namespace
}  // namespace zorvanedb::zql
