// neighbors_within against the form it had before its levels were kept in
// bit sets: a per-node stamp array for the reached marks and every level
// sorted. The graphs have hubs, so that levels wide enough to be read back
// from the bit set occur beside narrow ones.
#include "graph/reachability.hpp"

#include <gtest/gtest.h>

#include "graph/traversal_scratch.hpp"
#include "graph_test_util.hpp"
#include "storage/memtable/flat_adjacency.hpp"

#include <cmath>
#include <random>

namespace zorvanedb {
namespace {

using Index = FlatAdjacency::Index;

std::vector<NodeId> reference_neighbors_within(const MemTableBase& store, NodeId id, uint64_t depth,
                                               const std::optional<std::vector<std::string>>& labels) {
  std::vector<NodeId> out;
  const FlatAdjacency& view = store.flat_adjacency();
  const Index start = view.find(id);
  if (start == FlatAdjacency::kNone || depth == 0) return out;
  const LabelSet passes(view, labels);
  ScratchLease scratch;
  StampedSlots<uint32_t>& reached = scratch->narrow[0];
  reached.begin(view.size());
  reached.set(start, 0);
  std::vector<uint32_t>& level = scratch->list[0];
  std::vector<uint32_t>& next = scratch->list[1];
  level.assign(1, start);
  for (uint64_t d = 0; d < depth && !level.empty(); ++d) {
    next.clear();
    for (Index n : level) {
      const auto targets = view.out_nodes(n);
      const auto words = view.out_labels(n);
      for (size_t k = 0; k < targets.size(); ++k) {
        if (passes.passes(words[k]) && reached.insert(targets[k], 0)) next.push_back(targets[k]);
      }
    }
    std::sort(next.begin(), next.end());
    for (Index v : next) out.push_back(view.id(v));
    level.swap(next);
  }
  return out;
}

// `nodes` ids spaced by `stride` (a stride above 4 leaves the ids sparse),
// edges drawn with a skew towards low ranks so that a few hubs reach most
// of the graph in two or three hops; self loops, parallel edges of two
// labels and, when asked, deleted nodes whose edges stay behind.
void random_graph(test::TestGraph& g, std::mt19937_64& rng, NodeId nodes, NodeId stride, uint64_t edges,
                  bool delete_some) {
  auto id_of = [&](NodeId k) { return 1 + k * stride; };
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto skewed = [&] { return static_cast<NodeId>(static_cast<double>(nodes) * std::pow(unit(rng), 3.0)) % nodes; };
  for (NodeId k = 0; k < nodes; ++k) g.node(id_of(k));
  const char* labels[] = {"a", "b", "ab"};
  for (uint64_t e = 0; e < edges; ++e) {
    const NodeId a = rng() % 4 == 0 ? skewed() : rng() % nodes;
    NodeId b = rng() % 2 == 0 ? skewed() : rng() % nodes;
    if (rng() % 40 == 0) b = a;
    g.edge(id_of(a), id_of(b), labels[rng() % 3]);
    if (rng() % 10 == 0) g.edge(id_of(a), id_of(b), labels[rng() % 3]);
  }
  if (delete_some) {
    for (int k = 0; k < 5; ++k) g.store.delete_node(id_of(rng() % nodes));
  }
}

TEST(NeighborsWithin, MatchesTheStampedAndSortedLevels) {
  struct Shape {
    NodeId nodes, stride;
    uint64_t edges;
    bool delete_some;
  };
  const Shape shapes[] = {{6, 1, 10, false}, {300, 1, 900, true}, {3000, 1, 12000, false},
                          {2500, 97, 9000, true}, {5000, 1, 5000, false}};
  const std::optional<std::vector<std::string>> filters[] = {
      std::nullopt, std::vector<std::string>{}, std::vector<std::string>{"a"},
      std::vector<std::string>{"b", "ab"}, std::vector<std::string>{"zz"}};
  const uint64_t depths[] = {0, 1, 2, 3, 5, UINT64_MAX};
  std::mt19937_64 rng(17);
  uint64_t wide = 0;
  for (const Shape& shape : shapes) {
    test::TestGraph g;
    random_graph(g, rng, shape.nodes, shape.stride, shape.edges, shape.delete_some);
    for (int round = 0; round < 40; ++round) {
      // Mostly ids of the graph; now and then one it does not hold.
      const NodeId start = rng() % 15 == 0 ? 1 + shape.nodes * shape.stride + 3 : 1 + (rng() % shape.nodes) * shape.stride;
      const auto& labels = filters[rng() % std::size(filters)];
      const uint64_t depth = depths[rng() % std::size(depths)];
      const std::vector<NodeId> got = neighbors_within(g.store, start, depth, labels);
      ASSERT_EQ(got, reference_neighbors_within(g.store, start, depth, labels))
          << "nodes " << shape.nodes << " start " << start << " depth " << depth;
      wide += got.size() >= 200;
    }
  }
  // Some searches reached far enough for their levels to go through the bit set.
  EXPECT_GT(wide, 0u);
}

TEST(NeighborsWithin, CallsOnOneThreadAcrossGraphsOfDifferentSizesStayIndependent) {
  // The bit sets a thread keeps are sized by the largest graph seen; a
  // smaller graph after a larger one, and the larger one again, must find
  // them clear.
  std::mt19937_64 rng(5);
  test::TestGraph large, small;
  random_graph(large, rng, 4000, 1, 16000, false);
  random_graph(small, rng, 50, 3, 120, false);
  for (int round = 0; round < 6; ++round) {
    for (test::TestGraph* g : {&large, &small}) {
      const NodeId start = g == &large ? 1 + rng() % 4000 : 1 + (rng() % 50) * 3;
      EXPECT_EQ(neighbors_within(g->store, start, UINT64_MAX, std::nullopt),
                reference_neighbors_within(g->store, start, UINT64_MAX, std::nullopt));
    }
  }
}

TEST(NeighborsWithin, LevelsAscendByIdAndSkipTheStart) {
  test::TestGraph g;
  g.edge(10, 10);
  g.edge(10, 30);
  g.edge(10, 20);
  g.edge(10, 20, "other");
  g.edge(20, 10);
  g.edge(30, 5);
  g.edge(20, 40);
  g.edge(40, 1);
  EXPECT_EQ(neighbors_within(g.store, 10, UINT64_MAX, std::nullopt), (std::vector<NodeId>{20, 30, 5, 40, 1}));
  EXPECT_EQ(neighbors_within(g.store, 10, 2, std::nullopt), (std::vector<NodeId>{20, 30, 5, 40}));
  EXPECT_EQ(neighbors_within(g.store, 10, 3, std::vector<std::string>{"other"}), (std::vector<NodeId>{20}));
  EXPECT_TRUE(neighbors_within(g.store, 10, 0, std::nullopt).empty());
  EXPECT_TRUE(neighbors_within(g.store, 99, 3, std::nullopt).empty());
}

}  // namespace
}  // namespace zorvanedb
