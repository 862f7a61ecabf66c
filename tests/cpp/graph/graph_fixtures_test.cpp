// Every graph kernel against networkx's answers on the checked-in fixtures
// (tests/data/graph, written by make_fixtures.py there).
#include "graph/analytics.hpp"
#include "graph/leiden.hpp"
#include "graph/subset.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace zorvanedb {
namespace {

// The largest uint64_t, passed wherever a kernel here takes a work or memory budget, so that a
// mismatch comes from the answer and not from a limit.
constexpr uint64_t kBig = std::numeric_limits<uint64_t>::max();

// A file that does not open reaches the parser as empty text, so the failure shows at the parse
// and not at the open.
Json load(const std::string& name) {
  std::ifstream in(std::string(ZORVANEDB_TEST_DATA_DIR) + "/graph/" + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// SetUp runs before each test and fills the store and the workspace from one JSON file. Kernels
// that take ws_ answer by position in nodes_, so the file's result rows must follow the order of
// its node list.
class GraphFixturesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    data_ = load(GetParam());
    for (const Json& id : data_["nodes"]) nodes_.push_back(id.get<NodeId>());
    for (NodeId id : nodes_) store_.insert_node(id, std::vector<float>{0.0f}, Json::object());
    for (const Json& e : data_["edges"]) {
      // An edge row is source, target, weight, label, while add_edge takes the label before the
      // weight, hence e[3] before e[2].
      store_.add_edge(e[0].get<NodeId>(), e[1].get<NodeId>(), e[3].get<std::string>(), e[2].get<float>(), nullptr);
    }
    ws_ = build_graph_workspace(store_, nodes_, std::nullopt, kBig, kBig);
  }
  // networkx lists of [id, value] as a vector aligned with the node list.
  template <class V>
  std::vector<V> column(const char* key, size_t field = 1) const {
    // The id in row[0] is not checked. Optional keys are tested with contains() before use, so a
    // key given here must exist.
    std::vector<V> out;
    for (const Json& row : data_[key]) out.push_back(row[field].get<V>());
    return out;
  }
  SubsetInput input() const { return {store_, kBig, nodes_, std::nullopt}; }

  Json data_;
  std::vector<NodeId> nodes_;
  MemTable<float> store_{1};
  GraphWorkspace ws_;
};

// Orders the groups only, not the ids inside them: {{4, 5}, {1, 2}} becomes {{1, 2}, {4, 5}}, but
// {2, 1} stays as it is.
std::vector<std::vector<NodeId>> sorted_groups(std::vector<std::vector<NodeId>> groups) {
  std::sort(groups.begin(), groups.end());
  return groups;
}

TEST_P(GraphFixturesTest, Partitions) {
  const auto expected_wcc = data_["wcc"].get<std::vector<std::vector<NodeId>>>();
  EXPECT_EQ(sorted_groups(subset_wcc(input(), nullptr).components), expected_wcc);
  // The kernel gives one label per node, so the groups are rebuilt from equal labels: labels 1, 1,
  // 1, 4 for nodes 1 to 4 give {1, 2, 3} and {4}.
  std::map<NodeId, std::vector<NodeId>> scc;
  const std::vector<NodeId> label = strongly_connected_components(ws_);
  for (size_t i = 0; i < nodes_.size(); ++i) scc[label[i]].push_back(nodes_[i]);
  std::vector<std::vector<NodeId>> groups;
  for (auto& [root, members] : scc) {
    // Members keep the order of nodes_, so the label must be the first listed node of its
    // component; a correct grouping under another label fails.
    EXPECT_EQ(root, members.front());
    groups.push_back(members);
  }
  EXPECT_EQ(sorted_groups(groups), data_["scc"].get<std::vector<std::vector<NodeId>>>());
}

TEST_P(GraphFixturesTest, StructureCounts) {
  EXPECT_EQ(k_core_numbers(ws_), column<uint64_t>("core"));
  EXPECT_EQ(articulation_points(ws_), data_["articulation"].get<std::vector<NodeId>>());
  std::vector<uint64_t> triangles;
  for (const TriangleStats& t : triangle_counts(ws_, kBig)) triangles.push_back(t.triangle_count);
  EXPECT_EQ(triangles, column<uint64_t>("triangles"));
  if (data_.contains("jaccard")) {
    const PairSet pairs = node_similarity_pairs(ws_, {100, 0.0, kBig, kBig});
    // Stops the test on a size mismatch, as the loop indexes both lists by the same position.
    ASSERT_EQ(pairs.size(), data_["jaccard"].size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      const Json& want = data_["jaccard"][i];
      EXPECT_EQ(pairs[i], (ScoredPair{want[0].get<NodeId>(), want[1].get<NodeId>(), want[2].get<double>()})) << i;
    }
  }
}

TEST_P(GraphFixturesTest, WeightedPaths) {
  for (const Json& entry : data_["paths"]) {
    const NodeId s = entry["source"].get<NodeId>(), t = entry["target"].get<NodeId>();
    const auto path = weighted_shortest_path(ws_, s, t, kBig);
    // A null distance marks an unreachable target; such an entry is done once no path is found.
    if (entry["distance"].is_null()) {
      EXPECT_FALSE(path.has_value()) << s << " -> " << t;
      continue;
    }
    ASSERT_TRUE(path.has_value()) << s << " -> " << t;
    EXPECT_EQ(path->total_weight, entry["distance"].get<double>());
    EXPECT_EQ(path->nodes, entry["path"].get<std::vector<NodeId>>());
    const auto expected = entry["yen"].get<std::vector<double>>();
    // K is the length of the expected list, which must not be empty because the search rejects K =
    // 0.
    const auto yen = yen_paths_search(ws_, s, t, {expected.size(), kBig, kBig, kBig});
    std::vector<double> weights;
    // Only the totals are compared, so the order among paths of equal weight does not matter.
    for (const WeightedPath& p : yen) weights.push_back(p.total_weight);
    EXPECT_EQ(weights, expected) << s << " -> " << t;
  }
  const std::vector<double> harmonic = harmonic_centrality(ws_, kBig);
  const auto expected = column<double>("harmonic");
  // Sums of reciprocals round differently with the order of addition, hence a tolerance where path
  // totals must match exactly.
  for (size_t i = 0; i < nodes_.size(); ++i) EXPECT_NEAR(harmonic[i], expected[i], 1e-9) << nodes_[i];
}

TEST_P(GraphFixturesTest, Scores) {
  const PageRankResult pr = subset_pagerank(input(), {0.85, 100000, 1e-12}, nullptr);
  // Scores arrive as pairs of id and score, so they are looked up by id; a node without a score
  // reads as 0.
  std::map<NodeId, double> rank(pr.scores.begin(), pr.scores.end());
  const auto expected = column<double>("pagerank");
  for (size_t i = 0; i < nodes_.size(); ++i) EXPECT_NEAR(rank[nodes_[i]], expected[i], 1e-9) << nodes_[i];

  const auto hits = hits_scores(ws_, {100000, 1e-15}, kBig);
  std::vector<double> authority = column<double>("hits", 1), hub = column<double>("hits", 2);
  // Hub and authority vectors are fixed only up to a scale factor, so the expected ones are
  // brought to Euclidean length 1 first: {3, 4} would become {0.6, 0.8}.
  l2_normalize_scores(authority);
  l2_normalize_scores(hub);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    EXPECT_NEAR(hits[i].authority, authority[i], 1e-6) << nodes_[i];
    EXPECT_NEAR(hits[i].hub, hub[i], 1e-6) << nodes_[i];
  }
}

TEST_P(GraphFixturesTest, LeidenCommunitiesAreConnected) {
  LeidenGraph graph;
  graph.nodes = nodes_;
  // Each edge is entered once, under its source; a node without out-edges appears only in
  // graph.nodes.
  for (const Json& e : data_["edges"]) graph.adjacency[e[0].get<NodeId>()].emplace_back(e[1].get<NodeId>(), e[2].get<float>());
  const LeidenResult r = leiden_communities(graph, {1, 15});
  size_t members = 0;
  for (const auto& community : r.communities) {
    members += community.size();
    // Connected: one weakly connected component over the community alone.
    const SubsetInput inside{store_, kBig, community, std::nullopt};
    EXPECT_EQ(subset_wcc(inside, nullptr).components.size(), 1u);
  }
  // The sizes add up to the node count when every node is in exactly one community.
  EXPECT_EQ(members, nodes_.size());
  if (data_.contains("blocks")) {
    // Compared without sorting, so the order of communities and of their members counts too.
    EXPECT_EQ(r.communities, data_["blocks"].get<std::vector<std::vector<NodeId>>>());
  }
}

// Each name is a JSON file that SetUp loads, and every TEST_P above runs once per name.
INSTANTIATE_TEST_SUITE_P(Networkx, GraphFixturesTest, ::testing::Values("karate", "powerlaw", "random", "blocks"));

}  // namespace
}  // namespace zorvanedb
