// Leiden communities and their centroids.
#include "graph/leiden.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorvanedb {
namespace {

using Communities = std::vector<std::vector<NodeId>>;
using Edge = std::tuple<NodeId, NodeId, float>;

// Each edge is stored under its first endpoint alone, in list order, with repeats kept. A test
// that needs the reverse record has to list it itself. The nodes are copied as given, so they may
// be unsorted or repeated.
LeidenGraph graph_of(const std::vector<NodeId>& nodes, const std::vector<Edge>& edges) {
  LeidenGraph g;
  g.nodes = nodes;
  for (const auto& [a, b, w] : edges) g.adjacency[a].emplace_back(b, w);
  return g;
}

// Two triangles {1, 2, 3} and {4, 5, 6}.
std::vector<Edge> two_triangles() { return {{1, 2, 1}, {2, 3, 1}, {3, 1, 1}, {4, 5, 1}, {5, 6, 1}, {6, 4, 1}}; }

// Zachary's karate club, members numbered 1 to 34, unit weights.
std::vector<Edge> karate() {
  // Row u holds the 0-based neighbours of member u that are greater than u, so each undirected
  // edge appears once, 78 in total. An empty row means that the member's edges are listed in lower
  // rows.
  const std::vector<std::vector<int>> adj = {
      {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 17, 19, 21, 31}, {2, 3, 7, 13, 17, 19, 21, 30},
      {3, 7, 8, 9, 13, 27, 28, 32}, {7, 12, 13}, {6, 10}, {6, 10, 16}, {16}, {}, {30, 32, 33}, {33}, {}, {}, {},
      {33}, {32, 33}, {32, 33}, {}, {}, {32, 33}, {33}, {32, 33}, {}, {32, 33}, {25, 27, 29, 32, 33},
      {25, 27, 31}, {31}, {29, 33}, {33}, {31, 33}, {32, 33}, {32, 33}, {32, 33}, {33}, {}};
  std::vector<Edge> edges;
  for (size_t u = 0; u < adj.size(); ++u) {
    // Adding 1 to both ends turns row positions into ids: entry 1 of row 0 becomes the edge 1 to
    // 2. This matches the nodes built by range(1, 34).
    for (int v : adj[u]) edges.emplace_back(u + 1, static_cast<NodeId>(v) + 1, 1.0f);
  }
  return edges;
}

// Modularity of a partition of an undirected unit-weight edge list.
double modularity(const std::vector<Edge>& edges, const LeidenResult& r) {
  // The edge list must not be empty, because m is a divisor, and each endpoint must have a
  // community or at() throws. For two separate triangles split correctly, inside / m is 6 / 6 and
  // each side has degree 6 of 12, so q = 1 - 0.25 - 0.25 = 0.5.
  const double m = static_cast<double>(edges.size());
  std::map<uint32_t, double> degree;
  double inside = 0;
  for (const auto& [a, b, w] : edges) {
    if (r.node_community.at(a) == r.node_community.at(b)) inside += 1;
    // Both ends count, so an edge inside a community adds 2 to its degree and the degrees sum to
    // 2m.
    degree[r.node_community.at(a)] += 1;
    degree[r.node_community.at(b)] += 1;
  }
  double q = inside / m;
  for (const auto& [c, d] : degree) q -= (d / (2 * m)) * (d / (2 * m));
  return q;
}

// Both bounds are included: range(1, 6) gives six ids. The result is empty when a is greater than
// b.
std::vector<NodeId> range(NodeId a, NodeId b) {
  std::vector<NodeId> out;
  for (NodeId i = a; i <= b; ++i) out.push_back(i);
  return out;
}

TEST(GraphLeidenTest, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<NodeId> nodes;
    std::vector<Edge> edges;
    // The first value is the smallest community size that is kept, the second the iteration limit.
    // With {2, 15} and no edges, the three single nodes are dropped.
    LeidenConfig config;
    Communities expected;
  };
  // Several cases give the nodes unsorted or repeated, while the expected lists are ascending, so
  // the table also pins the output order. In "ignored records" a zero, a negative and a NaN weight
  // and an edge to the unlisted id 99 must leave three single nodes.
  const std::vector<Case> cases{
      {"empty", {}, {}, {1, 15}, {}},
      {"no edges, size 1", {3, 1, 2}, {}, {1, 15}, {{1}, {2}, {3}}},
      {"no edges, size 2", {3, 1, 2}, {}, {2, 15}, {}},
      {"two triangles", {6, 5, 4, 3, 2, 1}, two_triangles(), {3, 15}, {{1, 2, 3}, {4, 5, 6}}},
      {"repeated ids", {1, 2, 3, 4, 5, 6, 1, 6}, two_triangles(), {1, 15}, {{1, 2, 3}, {4, 5, 6}}},
      {"max_iterations 0 acts as 1", {1, 2, 3, 4, 5, 6}, two_triangles(), {1, 0}, {{1, 2, 3}, {4, 5, 6}}},
      {"ignored records",
       {1, 2, 3},
       {{1, 2, 0.0f}, {2, 3, -1.0f}, {3, 1, nan}, {1, 99, 1.0f}},
       {1, 15},
       {{1}, {2}, {3}}},
      {"path of three", {1, 2, 3}, {{1, 2, 1}, {2, 3, 1}}, {1, 15}, {{1, 2, 3}}},
  };
  for (const Case& c : cases) {
    const LeidenResult r = leiden_communities(graph_of(c.nodes, c.edges), c.config);
    EXPECT_EQ(r.communities, c.expected) << c.name;
    EXPECT_EQ(r.num_clusters, c.expected.size()) << c.name;
    // Finding communities leaves the centroids empty; leiden_community_centroids fills them in a
    // separate call.
    EXPECT_TRUE(r.centroids.empty());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // Community ids start at 1, so expected[0] is compared with community 1.
      EXPECT_EQ(r.community_sizes.at(static_cast<uint32_t>(i + 1)), c.expected[i].size()) << c.name;
      for (NodeId id : c.expected[i]) EXPECT_EQ(r.node_community.at(id), i + 1) << c.name;
    }
  }
}

TEST(GraphLeidenTest, PairWeightIsTheLargestRecordInEitherDirection) {
  // 1 -> 2 (2.0) and 2 -> 1 (5.0) act as one pair of 5.0.
  std::vector<Edge> base{{2, 3, 4.5f}, {3, 4, 1.0f}, {4, 5, 3.0f}, {5, 6, 2.0f}, {6, 4, 2.5f}};
  // The two graphs differ just in how the pair 1 and 2 is recorded. Node 2 also has an edge of 4.5
  // to node 3, so taking 2.0 for the pair instead of 5.0 would make node 3 its strongest
  // neighbour.
  std::vector<Edge> both = base, single = base;
  both.insert(both.end(), {{1, 2, 2.0f}, {2, 1, 5.0f}});
  single.emplace_back(1, 2, 5.0f);
  const LeidenResult a = leiden_communities(graph_of(range(1, 6), both), {1, 15});
  const LeidenResult b = leiden_communities(graph_of(range(1, 6), single), {1, 15});
  EXPECT_EQ(a.communities, b.communities);
}

TEST(GraphLeidenTest, KarateClub) {
  const std::vector<Edge> edges = karate();
  const LeidenResult r = leiden_communities(graph_of(range(1, 34), edges), {1, 15});
  EXPECT_EQ(r.communities, (Communities{{1, 2, 3, 4, 8, 10, 12, 13, 14, 18, 20, 22},
                                        {5, 6, 7, 11, 17},
                                        {9, 15, 16, 19, 21, 23, 27, 30, 31, 33, 34},
                                        {24, 25, 26, 28, 29, 32}}));
  // The tolerance is half a unit of the fourth decimal, so the score must round to 0.4188.
  EXPECT_NEAR(modularity(edges, r), 0.4188, 5e-5);
}

// networkx powerlaw_cluster_graph(30, 2, 0.4, seed=210), ids + 1.
std::vector<Edge> powerlaw_cluster() {
  return {{1, 3, 1}, {1, 5, 1}, {1, 9, 1}, {1, 10, 1}, {1, 13, 1}, {1, 14, 1}, {1, 16, 1}, {1, 22, 1},
          {2, 3, 1}, {2, 4, 1}, {2, 6, 1}, {2, 7, 1}, {2, 12, 1}, {2, 15, 1}, {2, 20, 1}, {2, 26, 1},
          {2, 28, 1}, {3, 4, 1}, {3, 5, 1}, {3, 7, 1}, {3, 12, 1}, {3, 23, 1}, {3, 28, 1}, {4, 6, 1},
          {4, 10, 1}, {4, 15, 1}, {4, 23, 1}, {5, 8, 1}, {5, 14, 1}, {6, 11, 1}, {6, 19, 1}, {7, 8, 1},
          {7, 11, 1}, {7, 29, 1}, {8, 9, 1}, {9, 16, 1}, {9, 22, 1}, {9, 30, 1}, {10, 13, 1}, {12, 17, 1},
          {12, 18, 1}, {13, 19, 1}, {13, 27, 1}, {14, 17, 1}, {15, 20, 1}, {15, 24, 1}, {17, 18, 1},
          {17, 21, 1}, {17, 25, 1}, {17, 30, 1}, {18, 21, 1}, {19, 27, 1}, {20, 26, 1}, {21, 24, 1},
          {21, 25, 1}, {26, 29, 1}};
}

TEST(GraphLeidenTest, PowerLawClusterGraph) {
  // Self loops left out of local moving and counted once when aggregating
  // keep later levels merging: 4 communities.
  const std::vector<Edge> edges = powerlaw_cluster();
  const LeidenResult r = leiden_communities(graph_of(range(1, 30), edges), {1, 15});
  EXPECT_EQ(r.num_clusters, 4u);
  EXPECT_NEAR(modularity(edges, r), 0.4629, 5e-5);
}

TEST(GraphLeidenTest, Centroids) {
  LeidenResult r = leiden_communities(graph_of({1, 2, 3, 4, 5, 6}, two_triangles()), {1, 15});
  HashMap<NodeId, std::vector<float>> vectors;
  vectors[1] = {1.0f, 2.0f};
  // Nodes 1 and 3 give the mean {(1 + 3) / 2, (2 + 6) / 2} = {2, 4}. Node 2 has no vector and is
  // left out of the divisor. The second triangle has no vectors yet, so it must get no centroid
  // entry.
  vectors[3] = {3.0f, 6.0f, 100.0f};  // elements past dim are not read
  vectors[9] = {7.0f, 7.0f};          // not a member
  leiden_community_centroids(r, vectors, 2);
  EXPECT_EQ(r.centroids, (std::map<uint32_t, std::vector<float>>{{1, {2.0f, 4.0f}}}));
  // One third is rounded once, from the f64 mean.
  vectors[4] = {1.0f, 0.0f};
  // Zero vectors still count in the divisor, which makes the first element (1 + 0 + 0) / 3.
  vectors[5] = {0.0f, 0.0f};
  vectors[6] = {0.0f, 0.0f};
  leiden_community_centroids(r, vectors, 2);
  EXPECT_EQ(r.centroids.at(2), (std::vector<float>{static_cast<float>(1.0 / 3.0), 0.0f}));
}

}  // namespace
}  // namespace zorvanedb
