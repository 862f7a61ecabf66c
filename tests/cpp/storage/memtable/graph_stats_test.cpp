#include "storage/memtable/graph_stats.hpp"
#include "common/error.hpp"
#include "common/hash_map.hpp"

#include "storage/memtable/edge_list.hpp"
#include "storage/memtable/edge_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

TEST(GraphStatsTrackerTest, AddingANodeTwiceCountsItOnce) {
  GraphStatsTracker t;
  t.add_node(7);
  t.add_node(7);
  EXPECT_EQ(t.node_count(), 1u);
  EXPECT_EQ(t.isolated_node_count(), 1u);
  EXPECT_EQ(t.out_degree_histogram(), (DegreeHistogram{{0, 1}}));
  EXPECT_EQ(t.in_degree_histogram(), (DegreeHistogram{{0, 1}}));
}

TEST(GraphStatsTrackerTest, SelfLoopOnIsolatedNode) {
  GraphStatsTracker t;
  t.add_node(1);
  t.add_edge(1, 1, "self");
  EXPECT_EQ(t.isolated_node_count(), 0u);
  EXPECT_EQ(t.out_degree_of(1), 1u);
  EXPECT_EQ(t.in_degree_of(1), 1u);
  EXPECT_EQ(static_cast<uint64_t>(t.sum_sq_out_degree()), 1u);
  t.remove_edge(1, 1, "self");
  EXPECT_EQ(t.isolated_node_count(), 1u);
  EXPECT_EQ(static_cast<uint64_t>(t.sum_sq_out_degree()), 0u);
}

TEST(GraphStatsTrackerTest, AddThenRemoveRestoresEverything) {
  GraphStatsTracker t;
  for (NodeId id : {1, 2, 3}) t.add_node(id);
  t.add_edge(1, 2, "a");
  const GraphStatsTracker before = t;
  t.add_edge(1, 3, "b");
  t.add_edge(2, 3, "a");
  t.remove_edge(2, 3, "a");
  t.remove_edge(1, 3, "b");
  EXPECT_EQ(t, before);
  EXPECT_EQ(t.label_stats().count("b"), 0u);
}

TEST(GraphStatsTrackerTest, RemovingAnUncountedEdgeChangesNothing) {
  GraphStatsTracker t;
  for (NodeId id : {1, 2, 3}) t.add_node(id);
  t.add_edge(3, 3, "x");
  const GraphStatsTracker before = t;
  t.remove_edge(1, 2, "x");  // neither end has counted edges
  t.remove_edge(9, 3, "x");  // unknown source
  EXPECT_EQ(t, before);
}

TEST(GraphStatsTrackerTest, ParallelEdgesOfOneLabel) {
  GraphStatsTracker t;
  t.add_node(1);
  t.add_node(2);
  t.add_edge(1, 2, "x");
  t.add_edge(1, 2, "x");
  const TrackedLabelStats& x = t.label_stats().at("x");
  EXPECT_EQ(x.edge_count, 2u);
  EXPECT_EQ(x.nodes, (HashMap<NodeId, LabelEndCounts>{{1, {2, 0}}, {2, {0, 2}}}));
  EXPECT_EQ(x.distinct_sources, 1u);
  EXPECT_EQ(x.distinct_targets, 1u);
  // 1 + 3 for out-degrees 0->1->2.
  EXPECT_EQ(static_cast<uint64_t>(t.sum_sq_out_degree()), 4u);
  t.remove_edge(1, 2, "x");
  EXPECT_EQ(t.label_stats().at("x").edge_count, 1u);
  EXPECT_EQ(t.label_stats().at("x").source_count_of(1), 1u);
  EXPECT_EQ(t.label_stats().at("x").target_count_of(2), 1u);
  EXPECT_EQ(static_cast<uint64_t>(t.sum_sq_out_degree()), 1u);
}

TEST(GraphStatsTrackerTest, RemoveNodeAfterItsEdges) {
  GraphStatsTracker t;
  t.add_node(1);
  t.add_node(2);
  t.add_edge(1, 2, "x");
  t.remove_edge(1, 2, "x");
  t.remove_node(1);
  EXPECT_EQ(t.node_count(), 1u);
  EXPECT_EQ(t.isolated_node_count(), 1u);
  EXPECT_EQ(t.out_degree_histogram(), (DegreeHistogram{{0, 1}}));
  EXPECT_EQ(t.in_degree_histogram(), (DegreeHistogram{{0, 1}}));
  // An unregistered id is treated as an isolated node of degree 0.
  t.remove_node(99);
  EXPECT_EQ(t.node_count(), 0u);
  EXPECT_EQ(t.isolated_node_count(), 0u);
  EXPECT_TRUE(t.out_degree_histogram().empty());
}

// Nodes without edges are known only to the id set: the degree maps hold one
// entry per node and direction with a non-zero degree, and lose it again
// when the degree returns to 0.
TEST(GraphStatsTrackerTest, NodesOfDegreeZeroStoreNoDegreeEntry) {
  GraphStatsTracker t;
  std::vector<NodeId> ids;
  for (NodeId id = 1; id <= 1000; ++id) ids.push_back(id);
  t.add_nodes(ids);
  t.add_node(5000);
  EXPECT_EQ(t.node_count(), 1001u);
  EXPECT_EQ(t.stored_degree_entries(), 0u);
  EXPECT_TRUE(t.is_registered(1000));
  EXPECT_EQ(t.out_degree_of(7), 0u);

  t.add_edge(1, 2, "x");
  t.add_edge(3, 3, "x");
  EXPECT_EQ(t.stored_degree_entries(), 4u);  // out 1, in 2, out 3, in 3
  t.remove_edge(1, 2, "x");
  t.remove_edge(3, 3, "x");
  EXPECT_EQ(t.stored_degree_entries(), 0u);
  EXPECT_EQ(t.isolated_node_count(), 1001u);
}

TEST(GraphStatsTrackerTest, BulkRegistrationSkipsDuplicatesAndRegisteredIds) {
  constexpr NodeId kHigh = NodeId{1} << 40;  // past the 32-bit part of the id set
  struct Case {
    const char* name;
    std::vector<NodeId> first;  // registered one by one beforehand
    std::vector<NodeId> bulk;
    uint64_t nodes;
  };
  const std::vector<Case> cases = {
      {"empty list", {4}, {}, 1},
      {"duplicates", {}, {3, 3, 9, 3, 9}, 2},
      {"all registered", {1, 2}, {2, 1, 2}, 2},
      {"mixed, unsorted, high ids", {kHigh + 1, 8}, {kHigh + 2, 8, 1, kHigh + 1, kHigh + 2}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphStatsTracker bulk;
    for (NodeId id : c.first) bulk.add_node(id);
    bulk.add_nodes(c.bulk);
    EXPECT_EQ(bulk.node_count(), c.nodes);
    EXPECT_EQ(bulk.isolated_node_count(), c.nodes);
    EXPECT_EQ(bulk.out_degree_histogram(), (DegreeHistogram{{0, c.nodes}}));
    EXPECT_EQ(bulk.in_degree_histogram(), (DegreeHistogram{{0, c.nodes}}));

    // The same ids registered one by one, in reverse order.
    GraphStatsTracker single;
    std::vector<NodeId> all = c.first;
    all.insert(all.end(), c.bulk.begin(), c.bulk.end());
    std::reverse(all.begin(), all.end());
    for (NodeId id : all) single.add_node(id);
    EXPECT_EQ(bulk, single);
  }
}

TEST(GraphStatsTrackerTest, BulkRegistrationKeepsTheDegreesOfRegisteredNodes) {
  GraphStatsTracker t;
  t.add_nodes(std::vector<NodeId>{1, 2});
  t.add_edge(1, 2, "x");
  const GraphStatsTracker before = t;
  t.add_nodes(std::vector<NodeId>{2, 1});
  EXPECT_EQ(t, before);
  t.add_nodes(std::vector<NodeId>{1, 3});
  EXPECT_EQ(t.node_count(), 3u);
  EXPECT_EQ(t.isolated_node_count(), 1u);
  EXPECT_EQ(t.out_degree_of(1), 1u);
  EXPECT_EQ(t.in_degree_of(2), 1u);
  EXPECT_EQ(t.out_degree_histogram(), (DegreeHistogram{{0, 2}, {1, 1}}));
}

// remove_node of an id the tracker does not know lowers the node figures as
// for an isolated node but leaves every registration and degree alone.
TEST(GraphStatsTrackerTest, RemovingAnUnregisteredIdTouchesNoNode) {
  GraphStatsTracker t;
  for (NodeId id : {1, 2, 3}) t.add_node(id);
  t.add_edge(1, 2, "x");
  t.remove_node(9);
  EXPECT_EQ(t.node_count(), 2u);
  EXPECT_EQ(t.isolated_node_count(), 0u);
  EXPECT_EQ(t.out_degree_histogram(), (DegreeHistogram{{0, 1}, {1, 1}}));
  EXPECT_EQ(t.in_degree_histogram(), (DegreeHistogram{{0, 1}, {1, 1}}));
  EXPECT_EQ(t.out_degree_of(1), 1u);
  EXPECT_EQ(t.in_degree_of(2), 1u);
  for (NodeId id : {1, 2, 3}) EXPECT_TRUE(t.is_registered(id));
  // A removed id is unregistered, so registering it again counts it again.
  t.remove_node(3);
  t.remove_node(3);
  EXPECT_FALSE(t.is_registered(3));
  EXPECT_EQ(t.node_count(), 0u);
  t.add_node(3);
  EXPECT_EQ(t.node_count(), 1u);
  EXPECT_TRUE(t.is_registered(3));
}

// Every figure the tracker reports, counted straight from a node set and its
// out-edge lists (no tracker involved); `unregistered_removals` is the
// number of remove_node calls for ids that were never registered, which
// lower the node and isolated counts.
::testing::AssertionResult figures_match_edges(const GraphStatsTracker& t, const std::set<NodeId>& nodes,
                                               const std::map<NodeId, EdgeList>& out,
                                               uint64_t unregistered_removals) {
  auto fail = [](const std::string& what) { return ::testing::AssertionFailure() << what; };
  std::map<NodeId, uint64_t> out_degree;
  std::map<NodeId, uint64_t> in_degree;
  // label -> node -> (as source, as target)
  std::map<std::string, std::map<NodeId, std::pair<uint64_t, uint64_t>>> by_label;
  std::map<std::string, uint64_t> label_edges;
  uint64_t edges = 0;
  u128 squares = 0;
  for (const auto& [src, list] : out) {
    out_degree[src] = list.size();
    squares += static_cast<u128>(list.size()) * list.size();
    for (const EdgeRecord& e : list) {
      ++edges;
      ++in_degree[e.target];
      ++by_label[e.label][src].first;
      ++by_label[e.label][e.target].second;
      ++label_edges[e.label];
    }
  }
  uint64_t isolated = 0;
  DegreeHistogram out_h;
  DegreeHistogram in_h;
  for (NodeId id : nodes) {
    const uint64_t o = out_degree.count(id) ? out_degree[id] : 0;
    const uint64_t i = in_degree.count(id) ? in_degree[id] : 0;
    if (o == 0 && i == 0) ++isolated;
    out_h.add(o, 1);
    in_h.add(i, 1);
    if (t.out_degree_of(id) != o || t.in_degree_of(id) != i) return fail("degrees of " + std::to_string(id));
  }
  // Each such removal takes an isolated node out of both bucket 0s.
  out_h.set(0, out_h.count(0) - unregistered_removals);
  in_h.set(0, in_h.count(0) - unregistered_removals);
  if (t.node_count() != nodes.size() - unregistered_removals) return fail("node count");
  if (t.isolated_node_count() != isolated - unregistered_removals) return fail("isolated count");
  if (t.edge_count() != edges) return fail("edge count");
  if (t.sum_sq_out_degree() != squares) return fail("squared degrees");
  if (!(t.out_degree_histogram() == out_h) || !(t.in_degree_histogram() == in_h)) return fail("histograms");
  if (t.stored_degree_entries() != out_degree.size() + in_degree.size()) return fail("degree entries");
  if (t.label_stats().size() != by_label.size()) return fail("label count");
  for (const auto& [label, counts] : by_label) {
    auto it = t.label_stats().find(label);
    if (it == t.label_stats().end()) return fail("label " + label);
    const TrackedLabelStats& ls = it->second;
    uint64_t sources = 0;
    uint64_t targets = 0;
    for (const auto& [id, c] : counts) {
      sources += c.first != 0 ? 1 : 0;
      targets += c.second != 0 ? 1 : 0;
      if (ls.source_count_of(id) != c.first || ls.target_count_of(id) != c.second) {
        return fail("counts of " + std::to_string(id) + " under " + label);
      }
    }
    if (ls.edge_count != label_edges[label] || ls.distinct_sources != sources || ls.distinct_targets != targets ||
        ls.nodes.size() != counts.size()) {
      return fail("figures of label " + label);
    }
    const GraphStats summary = compute_graph_stats(t);
    const LabelStats& row = summary.label_stats.at(label);
    if (row.edge_count != ls.edge_count || row.distinct_source_count != sources ||
        row.distinct_target_count != targets) {
      return fail("summary of label " + label);
    }
  }
  return ::testing::AssertionSuccess();
}

// Random mutations as the store makes them (edges between registered
// nodes, a node's edges removed before the node, re-registered ids, nodes
// falling back to degree 0) must leave the tracker a from-scratch rebuild
// would give. remove_node of unregistered ids is mixed in too: it lowers the
// node figures as for an isolated node, so the rebuild gets the same number
// of such removals. Enough never-linked ballast nodes keep every count above
// its floor, where those removals commute with the other operations.
TEST(GraphStatsTrackerTest, RandomMutationsEqualARebuild) {
  constexpr NodeId kHigh = NodeId{1} << 40;
  constexpr NodeId kBallastFrom = 10'000;
  constexpr uint64_t kBallast = 60;
  const std::vector<std::string> labels = {"a", "b"};
  std::vector<NodeId> pool;
  for (NodeId id = 1; id <= 24; ++id) pool.push_back(id);
  for (NodeId id = 1; id <= 8; ++id) pool.push_back(kHigh + id);

  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    GraphStatsTracker t;
    std::set<NodeId> nodes;
    std::map<NodeId, EdgeList> out;
    uint64_t phantom_removals = 0;
    for (NodeId id = kBallastFrom; id < kBallastFrom + kBallast; ++id) {
      t.add_node(id);
      nodes.insert(id);
    }
    auto random_node = [&]() -> NodeId {
      // Picks among the pool's registered ids; 0 when there is none.
      std::vector<NodeId> live;
      for (NodeId id : pool) {
        if (nodes.count(id)) live.push_back(id);
      }
      return live.empty() ? 0 : live[rng() % live.size()];
    };
    auto remove_one_edge = [&](NodeId src, size_t index) {
      EdgeList& list = out[src];
      const EdgeRecord e = list[index];
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
      if (list.empty()) out.erase(src);
      t.remove_edge(src, e.target, e.label);
    };
    auto check = [&] {
      std::vector<NodeId> ids(nodes.begin(), nodes.end());
      std::shuffle(ids.begin(), ids.end(), rng);
      GraphStatsTracker rebuilt = rebuild_graph_stats_tracker(ids, [&](NodeId id) -> const EdgeList* {
        auto it = out.find(id);
        return it == out.end() ? nullptr : &it->second;
      });
      for (uint64_t i = 0; i < phantom_removals; ++i) rebuilt.remove_node(kHigh * 2 + i);
      ASSERT_EQ(t, rebuilt);
      ASSERT_TRUE(figures_match_edges(t, nodes, out, phantom_removals));
      std::map<NodeId, uint64_t> in;
      size_t entries = out.size();
      for (const auto& [src, list] : out) {
        EXPECT_EQ(t.out_degree_of(src), list.size());
        for (const EdgeRecord& e : list) ++in[e.target];
      }
      entries += in.size();
      for (NodeId id : pool) EXPECT_EQ(t.in_degree_of(id), in.count(id) ? in[id] : 0) << id;
      EXPECT_EQ(t.stored_degree_entries(), entries);
    };

    for (int step = 1; step <= 600; ++step) {
      const uint32_t op = rng() % 100;
      if (op < 20) {
        const NodeId id = pool[rng() % pool.size()];  // may be registered already
        t.add_node(id);
        nodes.insert(id);
      } else if (op < 55) {
        const NodeId src = random_node();
        const NodeId dst = random_node();
        if (src == 0) continue;
        const std::string& label = labels[rng() % labels.size()];
        out[src].push_back(EdgeRecord{label, nullptr, dst, 1.0f});
        t.add_edge(src, dst, label);
      } else if (op < 85) {
        if (out.empty()) continue;
        auto it = out.begin();
        std::advance(it, rng() % out.size());
        remove_one_edge(it->first, rng() % it->second.size());
      } else if (op < 96) {
        const NodeId id = random_node();
        if (id == 0) continue;
        // The store removes a node's edges, both ways, before the node.
        while (out.count(id) != 0) remove_one_edge(id, out[id].size() - 1);
        for (auto it = out.begin(); it != out.end();) {
          EdgeList& list = it->second;
          for (size_t i = list.size(); i-- > 0;) {
            if (list[i].target == id) {
              t.remove_edge(it->first, id, list[i].label);
              list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            }
          }
          it = list.empty() ? out.erase(it) : std::next(it);
        }
        t.remove_node(id);
        nodes.erase(id);
      } else if (phantom_removals + 2 < kBallast) {
        t.remove_node(kHigh * 2 + phantom_removals);
        ++phantom_removals;
      }
      if (step % 50 == 0) {
        SCOPED_TRACE(step);
        check();
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(GraphStatsTrackerTest, BulkEdgeCountRefusesAndLeavesTheTrackerAlone) {
  struct Case {
    const char* name;
    bool with_edge;
    std::vector<DegreeEntry> out;
    std::vector<DegreeEntry> in;
  };
  const std::vector<Case> cases = {
      {"unregistered source", false, {{1, 1}, {9, 1}}, {{2, 2}}},
      {"unregistered target", false, {{1, 2}}, {{2, 1}, {9, 1}}},
      {"edges already counted", true, {{1, 1}}, {{2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphStatsTracker t;
    t.add_nodes(std::vector<NodeId>{1, 2});
    if (c.with_edge) t.add_edge(2, 1, "x");
    const GraphStatsTracker before = t;
    LabelStatsMap labels;
    labels["x"].edge_count = 2;
    EXPECT_THROW(t.add_loaded_edges(c.out, c.in, std::move(labels)), InternalFailure);
    EXPECT_EQ(t, before);
  }
}

TEST(GraphStatsTrackerTest, HistogramMoveDropsEmptyBuckets) {
  DegreeHistogram h{{0, 1}, {3, 2}};
  degree_histogram_move(h, 0, 1);
  degree_histogram_move(h, 3, 4);
  EXPECT_EQ(h, (DegreeHistogram{{1, 1}, {3, 1}, {4, 1}}));
  degree_histogram_move(h, 8, 9);  // absent old bucket: only the new one grows
  EXPECT_EQ(h, (DegreeHistogram{{1, 1}, {3, 1}, {4, 1}, {9, 1}}));
}

// Small degrees and large ones are kept apart inside the histogram; a node
// whose degree crosses between them, up and back down, must read the same
// as a plain degree -> count table at every step, and so must the summary.
TEST(GraphStatsTrackerTest, HubDegreesCrossingEveryRangeCountLikeAPlainTable) {
  GraphStatsTracker t;
  const NodeId hub = 1;
  const NodeId leaves = 1500;
  std::vector<NodeId> ids;
  for (NodeId id = 1; id <= leaves + 1; ++id) ids.push_back(id);
  t.add_nodes(ids);
  std::map<uint64_t, uint64_t> plain{{0, leaves + 1}};
  auto move = [&](uint64_t from, uint64_t to) {
    if (--plain[from] == 0) plain.erase(from);
    ++plain[to];
  };
  auto check = [&](uint64_t degree) {
    SCOPED_TRACE(degree);
    std::map<uint64_t, uint64_t> seen;
    t.out_degree_histogram().for_each([&](uint64_t d, uint64_t n) { seen.emplace(d, n); });
    EXPECT_EQ(seen, plain);
    EXPECT_EQ(t.out_degree_histogram().count(degree), 1u);
    EXPECT_EQ(t.out_degree_histogram().max_degree(), degree);
    EXPECT_EQ(compute_graph_stats(t).max_out_degree, degree);
  };
  for (NodeId leaf = 2; leaf <= leaves + 1; ++leaf) {
    const uint64_t degree = leaf - 2;
    t.add_edge(hub, leaf, "x");
    move(degree, degree + 1);
    if (degree + 1 == 1 || degree + 1 == 511 || degree + 1 == 512 || degree + 1 == 513 || degree + 1 == leaves) {
      check(degree + 1);
    }
  }
  for (NodeId leaf = leaves + 1; leaf >= 2; --leaf) {
    const uint64_t degree = leaf - 1;
    t.remove_edge(hub, leaf, "x");
    move(degree, degree - 1);
    if (degree - 1 == 513 || degree - 1 == 512 || degree - 1 == 511 || degree - 1 == 1) check(degree - 1);
  }
  // Back where it started: equal to a tracker that never had an edge.
  GraphStatsTracker fresh;
  fresh.add_nodes(ids);
  EXPECT_EQ(t.out_degree_histogram(), fresh.out_degree_histogram());
  EXPECT_EQ(t, fresh);
  EXPECT_EQ(t.out_degree_histogram(), (DegreeHistogram{{0, leaves + 1}}));
  EXPECT_NE(t.out_degree_histogram(), (DegreeHistogram{{0, leaves + 1}, {600, 1}}));
}

TEST(GraphStatsTrackerTest, RebuildEqualsIncrementalAndIgnoresNodeOrder) {
  HashMap<NodeId, EdgeList> edges;
  edges[1] = {EdgeRecord{"x", nullptr, 2, 1.0f}, EdgeRecord{"y", nullptr, 2, 1.0f},
              EdgeRecord{"x", nullptr, 1, 1.0f}};
  edges[3] = {EdgeRecord{"y", nullptr, 1, 1.0f}};
  GraphStatsTracker incremental;
  for (NodeId id : {1, 2, 3, 4}) incremental.add_node(id);
  for (const auto& [src, list] : edges) {
    for (const EdgeRecord& e : list) incremental.add_edge(src, e.target, e.label);
  }
  auto lookup = [&](NodeId id) -> const EdgeList* {
    auto it = edges.find(id);
    return it == edges.end() ? nullptr : &it->second;
  };
  const std::vector<NodeId> ascending{1, 2, 3, 4};
  const std::vector<NodeId> shuffled{4, 2, 3, 1};
  EXPECT_EQ(rebuild_graph_stats_tracker(ascending, lookup), incremental);
  EXPECT_EQ(rebuild_graph_stats_tracker(shuffled, lookup), incremental);
}

TEST(GraphStatsTest, EmptyTracker) {
  const GraphStats s = compute_graph_stats(GraphStatsTracker{});
  EXPECT_EQ(s.node_count, 0u);
  EXPECT_EQ(s.edge_count, 0u);
  EXPECT_EQ(s.label_count, 0u);
  EXPECT_EQ(s.avg_out_degree, 0.0);
  EXPECT_EQ(s.max_out_degree, 0u);
  EXPECT_TRUE(s.label_stats.empty());
  for (size_t i = 0; i < kDegreeBucketCount; ++i) {
    EXPECT_EQ(s.out_degree_histogram[i], (DegreeBucket{kDegreeBucketBounds[i], 0}));
    EXPECT_EQ(s.in_degree_histogram[i], (DegreeBucket{kDegreeBucketBounds[i], 0}));
  }
  EXPECT_EQ(s.out_degree_histogram.back().upper_bound, UINT64_MAX);
}

TEST(GraphStatsTest, TwoEdgesFromOneNode) {
  GraphStatsTracker t;
  for (NodeId id : {1, 2, 3}) t.add_node(id);
  t.add_edge(1, 2, "x");
  t.add_edge(1, 3, "x");
  const GraphStats s = compute_graph_stats(t);
  EXPECT_EQ(s.node_count, 3u);
  EXPECT_EQ(s.edge_count, 2u);
  EXPECT_EQ(s.isolated_node_count, 0u);
  EXPECT_EQ(s.label_count, 1u);
  EXPECT_DOUBLE_EQ(s.avg_out_degree, 0.6666666666666666);
  EXPECT_EQ(s.avg_in_degree, s.avg_out_degree);
  EXPECT_EQ(s.max_out_degree, 2u);
  EXPECT_EQ(s.max_in_degree, 1u);
  EXPECT_EQ(s.out_degree_histogram[0].node_count, 2u);
  EXPECT_EQ(s.out_degree_histogram[2].node_count, 1u);
  EXPECT_EQ(s.in_degree_histogram[0].node_count, 1u);
  EXPECT_EQ(s.in_degree_histogram[1].node_count, 2u);
  EXPECT_EQ(s.label_stats.at("x"), (LabelStats{2, 1, 2}));
}

TEST(GraphStatsTest, DegreesFallIntoTheirBuckets) {
  struct Case {
    uint64_t degree;
    uint64_t bound;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {9, 16},
                        {16, 16}, {17, 64}, {64, 64}, {65, UINT64_MAX}};
  for (const Case& c : cases) {
    GraphStatsTracker t;
    t.add_node(1);
    for (uint64_t i = 0; i < c.degree; ++i) {
      t.add_node(100 + i);
      t.add_edge(1, 100 + i, "e");
    }
    const GraphStats s = compute_graph_stats(t);
    size_t found = 0;
    for (const DegreeBucket& b : s.out_degree_histogram) {
      if (b.upper_bound == c.bound) found = b.node_count;
    }
    // Node 1 is the only node with this out-degree (the targets have 0).
    EXPECT_EQ(found, 1u) << "degree " << c.degree;
    EXPECT_EQ(s.max_out_degree, c.degree);
  }
}

// The loader counts a whole edge set at once from its final figures; the
// tracker must be the one edge-by-edge counting gives, for any shape: hubs
// past the small-degree buckets, self-loops, nodes with only in- or only
// out-edges, isolated nodes, several labels.
TEST(GraphStatsTrackerTest, BulkCountOfLoadedEdgesEqualsEdgeByEdge) {
  struct Shape {
    const char* name;
    uint32_t seed;
    NodeId nodes;
    size_t edges;
    NodeId hub;  // 0: none; else most edges touch this node
  };
  const std::vector<Shape> shapes = {
      {"no edges", 1, 20, 0, 0},
      {"sparse", 2, 300, 120, 0},
      {"dense", 3, 40, 900, 0},
      {"hub past 64", 4, 200, 500, 7},
      {"one node, self-loops", 5, 1, 3, 1},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::mt19937 rng(shape.seed);
    auto pick = [&] { return NodeId{1} + rng() % shape.nodes; };
    const std::vector<std::string> labels = {"a", "b", "longer label"};

    GraphStatsTracker incremental;
    GraphStatsTracker bulk;
    std::vector<NodeId> ids;
    for (NodeId id = 1; id <= shape.nodes; ++id) ids.push_back(id);
    incremental.add_nodes(ids);
    bulk.add_nodes(ids);

    HashMap<NodeId, uint64_t> out, in;
    LabelStatsMap by_label;
    for (size_t i = 0; i < shape.edges; ++i) {
      NodeId src = pick();
      NodeId dst = pick();
      if (shape.hub != 0 && i % 3 != 0) (i % 2 == 0 ? src : dst) = shape.hub;
      const std::string& label = labels[rng() % labels.size()];
      incremental.add_edge(src, dst, label);
      ++out[src];
      ++in[dst];
      TrackedLabelStats& ls = by_label[label];
      ++ls.edge_count;
      ls.add_source(src, 1);
      ls.add_target(dst, 1);
    }
    std::vector<DegreeEntry> out_list, in_list;
    for (const auto& [id, d] : out) out_list.push_back({id, d});
    for (const auto& [id, d] : in) in_list.push_back({id, d});
    bulk.add_loaded_edges(out_list, in_list, std::move(by_label));
    EXPECT_EQ(bulk, incremental);
  }
}

}  // namespace
}  // namespace zorvanedb

namespace zorvanedb {
namespace {

// The batch count (with the targets sorted by the tracker or handed in
// sorted) against one add_edge per edge in order, on random batches over a
// tracker that already holds edges: self loops, repeated
// pairs, several labels (some new to the tracker), nodes that leave
// isolation through an in-edge, an out-edge or a self loop, hubs whose
// degrees pass the histogram's dense range.
TEST(GraphStatsTrackerTest, BatchCountEqualsEdgeByEdge) {
  std::mt19937_64 rng(2026);
  const std::vector<std::string> labels = {"", "knows", "likes", "a-label-too-long-for-small-strings"};
  for (int round = 0; round < 40; ++round) {
    GraphStatsTracker batched;
    GraphStatsTracker single;
    std::set<NodeId> registered;
    std::map<NodeId, EdgeList> model;  // the edges counted, for the figures
    const NodeId nodes = 5 + rng() % 60;
    for (NodeId id = 1; id <= nodes; ++id) {
      batched.add_node(id);
      single.add_node(id);
      registered.insert(id);
    }
    auto pick = [&] { return rng() % 4 == 0 ? NodeId{1} : 1 + rng() % nodes; };  // node 1 is a hub
    for (int k = 0; k < 20; ++k) {
      const NodeId s = pick();
      const NodeId d = pick();
      batched.add_edge(s, d, labels[1]);
      single.add_edge(s, d, labels[1]);
      model[s].push_back(EdgeRecord{labels[1], nullptr, d, 1.0f});
    }
    for (int batch = 0; batch < 4; ++batch) {
      std::vector<CountedEdge> edges;
      const size_t count = rng() % 700;  // sometimes empty, sometimes past the dense degrees
      // Each batch names its labels in its own order.
      std::vector<std::string> names = labels;
      std::shuffle(names.begin(), names.end(), rng);
      const bool one_label = rng() % 2 == 0;
      for (size_t i = 0; i < count; ++i) {
        const NodeId s = pick();
        const NodeId d = rng() % 10 == 0 ? s : pick();
        const auto label = static_cast<uint32_t>(one_label ? 2 : rng() % names.size());
        edges.push_back({s, d, label});
        single.add_edge(s, d, names[label]);
        model[s].push_back(EdgeRecord{names[label], nullptr, d, 1.0f});
      }
      if (rng() % 2 == 0) {
        batched.add_edges(edges, names);
      } else {
        // A caller that holds the targets sorted already.
        std::vector<NodeId> targets;
        for (const CountedEdge& e : edges) targets.push_back(e.dst);
        std::sort(targets.begin(), targets.end());
        batched.add_edges(edges, names, targets);
      }
      ASSERT_EQ(batched, single) << "round " << round << " batch " << batch;
      ASSERT_EQ(batched.isolated_node_count(), single.isolated_node_count());
      ASSERT_EQ(batched.sum_sq_out_degree(), single.sum_sq_out_degree());
      ASSERT_TRUE(figures_match_edges(batched, registered, model, 0)) << "round " << round << " batch " << batch;
    }
  }
}

}  // namespace
}  // namespace zorvanedb
