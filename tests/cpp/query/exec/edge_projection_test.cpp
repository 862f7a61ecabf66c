#include "query/exec/edge_projection.hpp"

#include "exec_test_util.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace exec_test;

class EdgeProjection : public ::testing::Test {
 protected:
  void SetUp() override {
    for (NodeId id : {1, 2, 3}) store_.insert_node(id, std::vector<float>{1.0f}, Json{{"n", id}});
    store_.add_edge(1, 2, "knows", 0.5f, Json{{"k", 1}});
    store_.add_edge(1, 2, "likes", 1.0f, nullptr);
    store_.add_edge(2, 1, "knows", 1.0f, nullptr);
    store_.add_edge(2, 2, "knows", 1.0f, nullptr);
    store_.add_edge(3, 1, "Knows", 1.0f, nullptr);
  }

  // The node-pair rows statement execution would give; the statement it
  // was asked to run is kept.
  std::vector<QueryRow> pairs(const QueryStatement& st, const MemTable<float>&, QueryContext) {
    asked_ = st;
    return {bind({{"a", 1}, {"b", 2}}), bind({{"a", 1}, {"b", 2}}), bind({{"a", 2}, {"b", 2}}), bind({{"a", 3}}),
            bind({{"a", 3}, {"b", 1}})};
  }
  std::vector<std::string> project(const QueryStatement& st) {
    return dump_rows(project_edge_rows<float>(st, store_, QueryContext{}, [this](auto&&... args) {
      return pairs(std::forward<decltype(args)>(args)...);
    }));
  }
  std::vector<std::string> project(const std::string& text) { return project(parsed(text)); }

  MemTable<float> store_{1};
  QueryStatement asked_;
};

std::string edge(NodeId s, NodeId t, const char* label, const char* weight = "1.0", const char* meta = "null") {
  return fmt::format("{{\"label\":\"{}\",\"metadata\":{},\"source\":{},\"target\":{},\"weight\":{}}}", label, meta, s, t,
                     weight);
}

TEST_F(EdgeProjection, OneRowPerMatchingEdgeOfEachNewPair) {
  const std::string knows12 = edge(1, 2, "knows", "0.5", "{\"k\":1}");
  EXPECT_EQ(project("MATCH (a)-[r:knows]->(b) RETURN *"),
            (std::vector<std::string>{"a=#1 b=#2 r=" + knows12, "a=#2 b=#2 r=" + edge(2, 2, "knows")}));
  // Every label without a list; a variable list keeps only its names.
  EXPECT_EQ(project("MATCH (a)-[r]->(b) RETURN r"),
            (std::vector<std::string>{"r=" + knows12, "r=" + edge(1, 2, "likes"), "r=" + edge(2, 2, "knows"),
                                      "r=" + edge(3, 1, "Knows")}));
  // The pair statement: no LIMIT or OFFSET, the two node variables returned.
  EXPECT_FALSE(asked_.limit.has_value());
  EXPECT_EQ(asked_.return_clause, ReturnClause(ReturnClause::Variables{{"a", "b"}}));
}

TEST_F(EdgeProjection, DirectionsAndLabels) {
  // Both: a to b first, then b to a; the self-loop pair twice.
  EXPECT_EQ(project("MATCH (a)-[r:knows]-(b) RETURN a, r"),
            (std::vector<std::string>{"a=#1 r=" + edge(1, 2, "knows", "0.5", "{\"k\":1}"), "a=#1 r=" + edge(2, 1, "knows"),
                                      "a=#2 r=" + edge(2, 2, "knows"), "a=#2 r=" + edge(2, 2, "knows")}));
  // Incoming: the edges from the end node to the start node.
  EXPECT_EQ(project("MATCH (a)<-[r:knows]-(b) RETURN r"),
            (std::vector<std::string>{"r=" + edge(2, 1, "knows"), "r=" + edge(2, 2, "knows")}));
  // Labels compare byte for byte.
  EXPECT_EQ(project("MATCH (a)-[r:Knows]->(b) RETURN r"), (std::vector<std::string>{"r=" + edge(3, 1, "Knows")}));
  // Items are not evaluated: every node cell and the edge.
  EXPECT_EQ(project("MATCH (a)-[r:Knows]->(b) RETURN a.n AS x, r"),
            (std::vector<std::string>{"a=#3 b=#1 r=" + edge(3, 1, "Knows")}));
}

TEST_F(EdgeProjection, OffsetAndLimitCountEdgeRows) {
  EXPECT_EQ(project("MATCH (a)-[r]->(b) RETURN r LIMIT 2 OFFSET 1"),
            (std::vector<std::string>{"r=" + edge(1, 2, "likes"), "r=" + edge(2, 2, "knows")}));
  EXPECT_TRUE(project("MATCH (a)-[r]->(b) RETURN r OFFSET 4").empty());
}

TEST_F(EdgeProjection, BothEndsNeedVariables) {
  QueryStatement st = parsed("MATCH (a)-[r]->(b) RETURN r");
  std::get<QueryEntry::Match>(st.entry.node).pattern.nodes[1].variable.reset();
  EXPECT_EQ(message_of([&] { project(st); }), kQueryError + kEdgeProjectionVariablesMessage);
}

}  // namespace
}  // namespace zorvanedb::zql
