/*
 * Checks the JSON form of the graph statistics and the figures behind it. A tracker fed with nodes
 * and edges goes through compute_graph_stats, whose snapshot graph_stats_to_json turns into an
 * object; the tests compare that object with exact keys, number types and values. The last test
 * skips the JSON and reads the same kind of snapshot from a database, after it has been closed.
 */
#include "graph/graph_stats_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/reads/graph_stats_read.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

// Keeps the iteration order, so comparing the result with a literal list catches a missing key, an
// extra key and a changed order alike.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Pairs counts[i] with kDegreeBucketBounds[i], so the list must not be longer than that table.
Json histogram(std::vector<uint64_t> counts) {
  Json out = Json::array();
  for (size_t i = 0; i < counts.size(); ++i) {
    out.push_back(Json{{"node_count", counts[i]}, {"upper_bound", kDegreeBucketBounds[i]}});
  }
  return out;
}

TEST(GraphStatsJsonTest, EmptyStatisticsHaveEightZeroBucketsAndSortedKeys) {
  const Json j = graph_stats_to_json(compute_graph_stats(GraphStatsTracker{}));
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"avg_in_degree", "avg_out_degree", "edge_count",
                                                  "in_degree_histogram", "isolated_node_count", "label_count",
                                                  "label_stats", "max_in_degree", "max_out_degree", "node_count",
                                                  "out_degree_histogram"}));
  for (const char* key : {"edge_count", "isolated_node_count", "label_count", "max_in_degree", "max_out_degree",
                          "node_count"}) {
    // The type is checked apart from the value because JSON numbers compare across types: a float
    // 0.0 would also equal 0u.
    EXPECT_TRUE(j.at(key).is_number_unsigned()) << key;
    EXPECT_EQ(j.at(key), 0u) << key;
  }
  EXPECT_TRUE(j.at("avg_in_degree").is_number_float());
  // With no nodes the average must be a plain zero; a NaN from 0 / 0 would fail this comparison.
  EXPECT_EQ(j.at("avg_out_degree").get<double>(), 0.0);
  EXPECT_EQ(j.at("label_stats"), Json::object());
  EXPECT_EQ(j.at("out_degree_histogram"), histogram({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(j.at("in_degree_histogram"), histogram({0, 0, 0, 0, 0, 0, 0, 0}));
  // The last bound stays an exact integer in the text as well.
  const Json& last = j.at("out_degree_histogram").back().at("upper_bound");
  EXPECT_TRUE(last.is_number_unsigned());
  // A double cannot hold 2^64 - 1 and would round it up to 2^64, so the printed digits show that
  // no conversion took place.
  EXPECT_EQ(json_dump(last), "18446744073709551615");
}

TEST(GraphStatsJsonTest, CarriesEveryFigureOfTheSnapshot) {
  // a -> b and a -> c labelled x; d -> a labelled y.
  GraphStatsTracker t;
  for (NodeId id : {1, 2, 3, 4}) t.add_node(id);
  t.add_edge(1, 2, "x");
  t.add_edge(1, 3, "x");
  t.add_edge(4, 1, "y");
  const Json j = graph_stats_to_json(compute_graph_stats(t));
  EXPECT_EQ(j.at("node_count"), 4u);
  EXPECT_EQ(j.at("edge_count"), 3u);
  EXPECT_EQ(j.at("isolated_node_count"), 0u);
  EXPECT_EQ(j.at("label_count"), 2u);
  // 3 edges / 4 nodes = 0.75, which a double holds exactly, so plain equality works.
  EXPECT_EQ(j.at("avg_out_degree").get<double>(), 0.75);
  EXPECT_EQ(j.at("avg_in_degree").get<double>(), 0.75);
  EXPECT_EQ(j.at("max_out_degree"), 2u);
  EXPECT_EQ(j.at("max_in_degree"), 1u);
  EXPECT_EQ(j.at("label_stats"),
            (Json{{"x", {{"distinct_source_count", 1}, {"distinct_target_count", 2}, {"edge_count", 2}}},
                  {"y", {{"distinct_source_count", 1}, {"distinct_target_count", 1}, {"edge_count", 1}}}}));
  EXPECT_EQ(keys_of(j.at("label_stats").at("x")),
            (std::vector<std::string>{"distinct_source_count", "distinct_target_count", "edge_count"}));
  // Out-degrees 2, 0, 0, 1; in-degrees 1, 1, 1, 0.
  EXPECT_EQ(j.at("out_degree_histogram"), histogram({2, 1, 1, 0, 0, 0, 0, 0}));
  // Nodes 1, 2 and 3 are each the target of one edge and node 4 of none: one node in the first
  // bucket, three in the second.
  EXPECT_EQ(j.at("in_degree_histogram"), histogram({1, 3, 0, 0, 0, 0, 0, 0}));
}

class DatabaseGraphStatsTest : public test::TempDirTest {};

// The database read goes through the store's tracker, on a closed handle too.
TEST_F(DatabaseGraphStatsTest, ReadsTheStoreStatisticsAlsoAfterClose) {
  OpenOptions o;
  o.dim = 2;
  auto db = Database<float>::open(path("db"), o);
  for (NodeId id : {1, 2, 3}) db->insert_with_id(id, std::vector<float>{1, 0}, PayloadArg{Json::object(), false});
  db->upsert_edge(1, 2, "x", 1.0f, nullptr);
  db->upsert_edge(1, 3, "x", 1.0f, nullptr);
  db->close();
  const GraphStats s = database_graph_stats(*db);
  EXPECT_EQ(s.node_count, 3u);
  EXPECT_EQ(s.edge_count, 2u);
  EXPECT_EQ(s.max_out_degree, 2u);
  // 2/3 has no exact double, hence the comparison with a small tolerance.
  EXPECT_DOUBLE_EQ(s.avg_out_degree, 2.0 / 3.0);
  EXPECT_EQ(s.label_stats.at("x"), (LabelStats{2, 1, 2}));
}

}  // namespace
}  // namespace zorvanedb
