// Budgeted breadth-first reachability with paths.
#include "graph/reachability.hpp"

#include <gtest/gtest.h>

#include <span>

#include "graph_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::message_of;
using test::TestGraph;

// Checks the breadth-first search that reports a path for each node it reaches: validation order,
// result order, label and direction filters, budgets, the byte bound on a report, and how paths
// and steps are read. reachability_traverse returns a report whose results refer to lists the
// report owns, so the helpers below read paths and steps through the report. The budgets left at
// their defaults here matter to the tests that lower or raise one. The last test covers
// collect_neighbour_ids, a one-hop lookup without paths.
TraversalRequest request(uint64_t min_depth, uint64_t max_depth) {
  TraversalRequest r;
  r.min_depth = min_depth;
  r.max_depth = max_depth;
  return r;
}

std::vector<NodeId> targets(const ReachabilityReport& r) {
  std::vector<NodeId> out;
  for (const ReachabilityResult& x : r.results) out.push_back(x.target_id);
  return out;
}

struct Counters {
  uint64_t visited, edges, peak, depth;
  bool truncated;
  bool operator==(const Counters&) const = default;
};
// Result k's path, out of the report's shared list.
std::vector<NodeId> path(const ReachabilityReport& r, size_t k) {
  // The span points into the report's list; copying it into a vector lets the caller keep the path
  // and compare it with a plain list.
  const std::span<const NodeId> p = r.path(r.results[k]);
  return {p.begin(), p.end()};
}

Counters counters(const ReachabilityReport& r) {
  return {r.visited_nodes, r.traversed_edges, r.peak_frontier_size, r.depth_reached, r.truncated};
}
// Lets a failed comparison print the five numbers in field order, the same order as the braces in
// the expected tables.
std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{" << c.visited << "," << c.edges << "," << c.peak << "," << c.depth << "," << c.truncated << "}";
}

TEST(Reachability, ValidationOrder) {
  TestGraph g;
  g.edge(1, 2);
  struct Case {
    NodeId start;
    TraversalRequest req;
    std::string expected;
  };
  TraversalRequest zero_and_bad_depth = request(3, 2);
  zero_and_bad_depth.max_edges = 0;
  TraversalRequest bad_depth = request(3, 2);
  // The checks run node first, then depth window, then budgets. A request with both a reversed
  // window and a zero budget shows this: with start 99 it reports the node, with start 1 the
  // window. A zero budget is reported once the other two are in order.
  std::vector<Case> cases = {
      {99, zero_and_bad_depth, "节点不存在 (Node not found): 99"},
      {0, request(1, 1), "节点不存在 (Node not found): 0"},
      {1, zero_and_bad_depth, "无效输入 (Invalid input): Reachability min_depth 不能大于 max_depth"},
      {1, bad_depth, "无效输入 (Invalid input): Reachability min_depth 不能大于 max_depth"},
  };
  for (uint64_t TraversalRequest::*budget : {&TraversalRequest::max_visited_nodes, &TraversalRequest::max_results,
                                             &TraversalRequest::max_edges, &TraversalRequest::max_frontier}) {
    TraversalRequest r = request(1, 1);
    r.*budget = 0;
    cases.push_back({1, r, "无效输入 (Invalid input): Reachability 查询预算必须大于 0"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { reachability_traverse(g.store, c.start, c.req); }), c.expected);
  }
}

TEST(Reachability, StartNodeAtMinDepthZero) {
  TestGraph g;
  g.edge(1, 2);
  g.edge(2, 3);
  ReachabilityReport r = reachability_traverse(g.store, 1, request(0, 0));
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].target_id, 1u);
  EXPECT_EQ(r.results[0].source_id, 1u);
  EXPECT_EQ(r.results[0].depth, 0u);
  EXPECT_EQ(path(r, 0), std::vector<NodeId>{1});
  // The start counts as one visited node and as a frontier of 1 although no edge was followed. It
  // is reported here because min_depth is 0, with a path of one node and no steps.
  EXPECT_EQ(counters(r), (Counters{1, 0, 1, 0, false}));

  r = reachability_traverse(g.store, 1, request(0, 2));
  EXPECT_EQ(targets(r), (std::vector<NodeId>{1, 2, 3}));
  EXPECT_EQ(path(r, 2), (std::vector<NodeId>{1, 2, 3}));
  ASSERT_EQ(r.results[2].depth, 2u);
  // Steps count from 0, so step 1 of the path 1, 2, 3 is the hop from 2 to 3; a result at depth d
  // has d steps and d + 1 path nodes.
  EXPECT_EQ(r.step(r.results[2], 1).from_id, 2u);
  EXPECT_EQ(r.step(r.results[2], 1).to_id, 3u);
}

TEST(Reachability, SelfLoopAndBothDirections) {
  TestGraph g;
  g.edge(1, 1);
  g.edge(1, 2);
  g.edge(2, 1);
  struct Case {
    TraversalDirection dir;
    Counters expected;
  };
  // Out: self-loop + 1->2. Both: self-loop once, 1->2 and 2->1 both lead to 2.
  const Case cases[] = {
      {TraversalDirection::Outgoing, {2, 2, 1, 1, false}},
      {TraversalDirection::Incoming, {2, 2, 1, 1, false}},
      {TraversalDirection::Both, {2, 3, 1, 1, false}},
  };
  for (const Case& c : cases) {
    TraversalRequest req = request(1, 1);
    req.direction = c.dir;
    ReachabilityReport r = reachability_traverse(g.store, 1, req);
    EXPECT_EQ(targets(r), std::vector<NodeId>{2});
    // The self-loop is counted as an edge but gives no result, since the start is already visited.
    // Under Both, 1->2 and 2->1 are counted separately though they lead to one neighbour, which
    // makes 3 edges for 2 visited nodes.
    EXPECT_EQ(counters(r), c.expected) << static_cast<int>(c.dir);
  }
  // Under both, the step kept is the candidate whose stored source sorts first.
  TraversalRequest req = request(1, 1);
  req.direction = TraversalDirection::Both;
  ReachabilityReport r = reachability_traverse(g.store, 1, req);
  const ReachabilityStep s = r.step(r.results[0], 0);
  EXPECT_EQ(s.edge_source, 1u);
  EXPECT_EQ(s.edge_target, 2u);
}

TEST(Reachability, IncomingStepsKeepTheStoredDirection) {
  TestGraph g;
  g.edge(7, 5, "knows", 0.25f, Json{{"since", 2020}});
  TraversalRequest req = request(1, 1);
  req.direction = TraversalDirection::Incoming;
  ReachabilityReport r = reachability_traverse(g.store, 5, req);
  ASSERT_EQ(r.results.size(), 1u);
  // from_id and to_id follow the walk, 5 to 7, while edge_source and edge_target keep the edge as
  // stored, 7 to 5. Swapping the pairs would lose which way the edge points.
  const ReachabilityStep s = r.step(r.results[0], 0);
  EXPECT_EQ(s.from_id, 5u);
  EXPECT_EQ(s.to_id, 7u);
  EXPECT_EQ(s.edge_source, 7u);
  EXPECT_EQ(s.edge_target, 5u);
  EXPECT_EQ(s.label, "knows");
  EXPECT_EQ(s.weight, 0.25f);
  EXPECT_EQ(s.metadata, (Json{{"since", 2020}}));
}

TEST(Reachability, LabelFilter) {
  TestGraph g;
  g.edge(1, 2, "a");
  g.edge(1, 3, "b");
  g.edge(1, 4, "A");
  struct Case {
    std::optional<std::vector<std::string>> labels;
    std::vector<NodeId> expected;
    uint64_t edges;
  };
  // No list lets every label through and an empty list lets none. Matching is case-sensitive, so
  // "a" leaves out the edge "A". Edges filtered out are not counted as traversed, and results come
  // in id order whatever the order of the labels.
  const Case cases[] = {
      {std::nullopt, {2, 3, 4}, 3},
      {std::vector<std::string>{}, {}, 0},
      {std::vector<std::string>{"a"}, {2}, 1},
      {std::vector<std::string>{"b", "a"}, {2, 3}, 2},
      {std::vector<std::string>{"B"}, {}, 0},
  };
  for (const Case& c : cases) {
    TraversalRequest req = request(1, 1);
    req.labels = c.labels;
    ReachabilityReport r = reachability_traverse(g.store, 1, req);
    EXPECT_EQ(targets(r), c.expected);
    EXPECT_EQ(r.traversed_edges, c.edges);
    EXPECT_FALSE(r.truncated);
  }
}

TEST(Reachability, DiamondAndDepthFirstOrder) {
  TestGraph g;
  g.edge(1, 3);
  g.edge(1, 2);
  g.edge(2, 4);
  g.edge(3, 4);
  g.edge(1, 9);
  ReachabilityReport r = reachability_traverse(g.store, 1, request(1, 2));
  EXPECT_EQ(targets(r), (std::vector<NodeId>{2, 3, 9, 4}));  // every depth-1 node first
  // Node 4 can be reached through 2 or 3. Neighbours are taken in id order, not insertion order,
  // so 2 gets there first and its path is the one kept.
  EXPECT_EQ(path(r, 3), (std::vector<NodeId>{1, 2, 4}));
  EXPECT_EQ(r.visited_nodes, 5u);
  EXPECT_EQ(r.depth_reached, 2u);
}

// Steps are found from the result's own hop up its parent links: read in
// any order, each is its own hop's, against the edge as well as along it,
// with its label, weight and metadata; the paths before the first reported
// depth are never reported themselves.
TEST(Reachability, StepsOfDeepResultsInAnyOrder) {
  TestGraph g;
  g.edge(1, 2, "a", 1.5f);
  g.edge(3, 2, "b", 2.5f);  // met against the edge, from 2
  g.edge(3, 4, "c", 3.5f, Json{{"k", 1}});
  // Node 2 at depth 1 is below min_depth and is not reported, yet the search has to keep its hop,
  // because the paths to 3 and 4 run through it.
  TraversalRequest req = request(2, 3);
  req.direction = TraversalDirection::Both;
  ReachabilityReport r = reachability_traverse(g.store, 1, req);
  ASSERT_EQ(targets(r), (std::vector<NodeId>{3, 4}));
  EXPECT_EQ(path(r, 1), (std::vector<NodeId>{1, 2, 3, 4}));
  struct Expected {
    NodeId from, to, source, target;
    std::string label;
    float weight;
    Json metadata;
  };
  const Expected expected[] = {{1, 2, 1, 2, "a", 1.5f, nullptr},
                               {2, 3, 3, 2, "b", 2.5f, nullptr},
                               {3, 4, 3, 4, "c", 3.5f, Json{{"k", 1}}}};
  for (size_t k : {1u, 0u}) {
    const ReachabilityResult& result = r.results[k];
    // The index is unsigned, so it is tested before it is decreased: depth 3 gives steps 2, 1, 0
    // and stops. Both results share their first two hops, so one expected table serves for both.
    for (uint64_t i = result.depth; i-- > 0;) {
      const ReachabilityStep s = r.step(result, i);
      const Expected& e = expected[i];
      EXPECT_EQ((std::vector<NodeId>{s.from_id, s.to_id, s.edge_source, s.edge_target}),
                (std::vector<NodeId>{e.from, e.to, e.source, e.target}))
          << k << " step " << i;
      EXPECT_EQ(s.label, e.label) << k << " step " << i;
      EXPECT_EQ(s.weight, e.weight) << k << " step " << i;
      EXPECT_EQ(s.metadata, e.metadata) << k << " step " << i;
    }
  }
}

TEST(Reachability, BudgetsStopOrFail) {
  TestGraph g;
  g.edge(1, 2);
  g.edge(1, 3);
  struct Case {
    const char* name;
    uint64_t TraversalRequest::*budget;
    uint64_t value;
    std::string error;           // allow_partial false
    std::vector<NodeId> partial; // allow_partial true
    Counters partial_counters;
  };
  // The numbers in an error are those of the partial report for the same stop. With
  // max_visited_nodes 1 the edge to 2 is counted before the node is refused, hence visited=1 and
  // edges=1. With max_frontier 1 node 3 is visited and reported although it cannot be queued. With
  // max_results 1 node 3 is visited but left out, hence 3 visited for one result.
  const Case cases[] = {
      {"results", &TraversalRequest::max_results, 1, "no error", {2}, {3, 2, 1, 1, true}},
      {"edges", &TraversalRequest::max_edges, 1,
       "图遍历预算耗尽 (Graph traversal budget exceeded): ExaminedEdges，visited=2，edges=1，frontier=1，depth=1",
       {2}, {2, 1, 1, 1, true}},
      {"visited", &TraversalRequest::max_visited_nodes, 1,
       "图遍历预算耗尽 (Graph traversal budget exceeded): VisitedNodes，visited=1，edges=1，frontier=1，depth=0",
       {}, {1, 1, 1, 0, true}},
      {"frontier", &TraversalRequest::max_frontier, 1,
       "图遍历预算耗尽 (Graph traversal budget exceeded): FrontierSize，visited=3，edges=2，frontier=1，depth=1",
       {2, 3}, {3, 2, 1, 1, true}},
  };
  for (const Case& c : cases) {
    TraversalRequest req = request(1, 1);
    req.*c.budget = c.value;
    req.allow_partial = false;
    EXPECT_EQ(message_of([&] { reachability_traverse(g.store, 1, req); }), c.error) << c.name;
    req.allow_partial = true;
    ReachabilityReport r = reachability_traverse(g.store, 1, req);
    EXPECT_EQ(targets(r), c.partial) << c.name;
    EXPECT_EQ(counters(r), c.partial_counters) << c.name;
  }
  // max_results never fails: one result, truncated, with allow_partial off.
  TraversalRequest req = request(1, 1);
  req.max_results = 1;
  req.allow_partial = false;
  EXPECT_EQ(counters(reachability_traverse(g.store, 1, req)), (Counters{3, 2, 1, 1, true}));
}

TEST(Reachability, ReportByteBoundStopsBeforeTheResultThatWouldPassIt) {
  TestGraph g;
  g.chain(1, 10);  // label "related" (7 bytes), metadata null (4 bytes): 75 bytes a step
  TraversalRequest req = request(1, 20);
  // Depth d costs 16 (d + 1) + 75 d: 107, 198, 289, ...; three results take 594.
  for (uint64_t limit : {593u, 594u}) {
    ReachabilityReport r = reachability_traverse(g.store, 1, req, limit);
    // At 593 the first two results take 305 and the third would end at 594, one byte over, so it
    // is left out. At 594 it fits exactly; the report is still truncated because depth 4 needs
    // another 380.
    EXPECT_EQ(r.results.size(), limit == 593 ? 2u : 3u) << limit;
    EXPECT_TRUE(r.truncated);
  }
  ReachabilityReport r = reachability_traverse(g.store, 1, req);
  EXPECT_EQ(r.results.size(), 9u);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(reachability_step_bytes(EdgeRecord{"ab", Json{{"k", 1}}, 2, 1.0f}), 64u + 2u + 7u);
}

TEST(Reachability, LongChainAtTheDefaultBoundReturnsEverything) {
  TestGraph g;
  g.chain(1, 2000);
  TraversalRequest req = request(1, 2000);
  // By the costs in the test above, 1999 results come to 181940984 bytes, since each path is
  // charged in full, and the default bound must leave room for that. max_frontier needs no raising
  // because a chain queues one node at a time.
  req.max_results = 1000000;
  req.max_visited_nodes = 1000000;
  req.max_edges = 1000000;
  ReachabilityReport r = reachability_traverse(g.store, 1, req);
  ASSERT_EQ(r.results.size(), 1999u);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(path(r, 1998).size(), 2000u);
  EXPECT_EQ(r.results.back().depth, 1999u);
  EXPECT_EQ(r.step(r.results.back(), 1998).to_id, 2000u);
}

// Every path and step of a report as text, read through its views.
std::string spelled(const ReachabilityReport& r) {
  std::string out;
  for (const ReachabilityResult& x : r.results) {
    for (NodeId id : r.path(x)) out += std::to_string(id) + " ";
    for (uint64_t i = 0; i < x.depth; ++i) {
      const ReachabilityStep s = r.step(x, i);
      // Prints the stored direction, so a hop walked against its edge reads as 4>2 although the
      // path goes from 2 to 4. std::to_string gives a float six decimals, hence 0.500000 in the
      // expected text.
      out += "(" + std::to_string(s.edge_source) + ">" + std::to_string(s.edge_target) + " " + s.label + " " +
             std::to_string(s.weight) + " " + json_dump(s.metadata) + ")";
    }
    out += "\n";
  }
  return out;
}

// A report's results and steps read its own lists: a copy or a moved-to
// report outlives the one it came from and reads the same paths, labels and
// metadata.
TEST(Reachability, ReportCopiesAndMovesReadTheirOwnLists) {
  TestGraph g;
  g.edge(1, 2, "knows", 0.5f, Json{{"since", 2020}});
  g.edge(2, 3, "likes");
  g.edge(4, 2, "knows", 2.0f, Json{{"k", "v"}});
  TraversalRequest req = request(0, 3);
  req.direction = TraversalDirection::Both;
  const std::string expected =
      "1 \n1 2 (1>2 knows 0.500000 {\"since\":2020})\n"
      "1 2 3 (1>2 knows 0.500000 {\"since\":2020})(2>3 likes 1.000000 null)\n"
      "1 2 4 (1>2 knows 0.500000 {\"since\":2020})(4>2 knows 2.000000 {\"k\":\"v\"})\n";
  std::optional<ReachabilityReport> original = reachability_traverse(g.store, 1, req);
  ASSERT_EQ(spelled(*original), expected);
  ReachabilityReport copy = *original;
  ReachabilityReport moved = std::move(*original);
  // The reset destroys the original before either report is read, so a path, label or metadata
  // still tied to it would no longer be valid.
  original.reset();
  EXPECT_EQ(spelled(copy), expected);
  EXPECT_EQ(spelled(moved), expected);
}

TEST(Reachability, NeighbourIdsAreSortedAndDistinct) {
  TestGraph g;
  g.edge(1, 5, "a");
  g.edge(1, 5, "b");
  g.edge(1, 3);
  g.edge(5, 1);
  g.edge(4, 1);
  g.edge(1, 1);
  TraversalRequest req;
  // Two labels to 5 give one entry, and the self-loop makes node 1 its own neighbour.
  EXPECT_EQ(collect_neighbour_ids(g.store, 1, req), (std::vector<NodeId>{1, 3, 5}));
  req.direction = TraversalDirection::Incoming;
  EXPECT_EQ(collect_neighbour_ids(g.store, 1, req), (std::vector<NodeId>{1, 4, 5}));
  req.direction = TraversalDirection::Both;
  EXPECT_EQ(collect_neighbour_ids(g.store, 1, req), (std::vector<NodeId>{1, 3, 4, 5}));
  req.labels = std::vector<std::string>{"b"};
  EXPECT_EQ(collect_neighbour_ids(g.store, 1, req), (std::vector<NodeId>{5}));
  // An unknown node gives an empty list here, where reachability_traverse fails with an error.
  EXPECT_TRUE(collect_neighbour_ids(g.store, 42, req).empty());

  // Incoming neighbours follow removals: a source stays while any edge is left.
  TraversalRequest in;
  in.direction = TraversalDirection::Incoming;
  g.store.remove_edge_label(1, 5, "a");
  g.store.remove_edge_label(5, 1, "related");
  EXPECT_EQ(collect_neighbour_ids(g.store, 5, in), (std::vector<NodeId>{1}));
  g.store.remove_edge_label(1, 5, "b");
  EXPECT_TRUE(collect_neighbour_ids(g.store, 5, in).empty());
  g.store.delete_node(4);
  // Of the earlier incoming neighbours 1, 4 and 5, node 5 went with its removed edge and 4 with
  // its node; the self-loop keeps 1.
  EXPECT_EQ(collect_neighbour_ids(g.store, 1, in), (std::vector<NodeId>{1}));
}

}  // namespace
}  // namespace zorvanedb
