// Edges, adjacency and node deletion of the store.
#include "storage/memtable/memtable.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::message_of;

// Exercises edge writes, removals, index repair and node deletion on a store of six nodes,
// checking that out-edge lists, incoming sources, in-degrees, label pairs and statistics move
// together. The fixture inserts nodes 1 to 6 before each test, and those inserts already show in
// the mutation counter. Small helpers copy the store's views into plain vectors, so order is
// compared as well as content. Counter comparisons separate calls that changed something from
// calls that succeeded or failed without a change.
std::vector<NodeId> ids(std::span<const NodeId> s) { return {s.begin(), s.end()}; }

// A null list and an emptied list both come back as an empty vector, so tests that must tell them
// apart look at out_edges directly.
std::vector<std::pair<NodeId, std::string>> targets_and_labels(const EdgeList* edges) {
  std::vector<std::pair<NodeId, std::string>> out;
  if (edges != nullptr) {
    for (const EdgeRecord& e : *edges) out.emplace_back(e.target, e.label);
  }
  return out;
}

template <typename T>
class MemTableEdgesTest : public ::testing::Test {
 protected:
  MemTable<T> s{2};
  void SetUp() override {
    for (NodeId id = 1; id <= 6; ++id) s.insert_node(id, std::vector<T>(2), Json::object());
  }
  void link(NodeId a, NodeId b, const std::string& label, float w = 1.0f, Json meta = nullptr) {
    s.add_edge(a, b, label, w, std::move(meta));
  }
  // An unknown label and a label with no pairs left look the same here; where the difference
  // matters the tests check label_pairs for null.
  std::vector<NodePair> pairs(const std::string& label) const {
    const LabelPairList* list = s.label_pairs(label);
    return list == nullptr ? std::vector<NodePair>{} : list->pairs();
  }
  // 999 stands for a node without an in-degree entry. An expected 0 therefore demands an entry
  // that exists and holds zero.
  uint64_t degree_in(NodeId id) const { return s.in_degree(id).value_or(999); }
};

using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(MemTableEdgesTest, ElementTypes);

// Cases break several rules at once, and the message shows which check comes first: source,
// target, weight, label length, then metadata depth. The first case has two missing nodes and a
// NaN weight, yet only node 9 is named.
TYPED_TEST(MemTableEdgesTest, AddEdgeChecksInOrder) {
  auto& s = this->s;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Json deep = Json::array();
  // Starting from one empty array and wrapping it kMaxJsonDepth times gives kMaxJsonDepth + 1
  // nested arrays.
  for (size_t i = 0; i < kMaxJsonDepth; ++i) deep = Json::array({std::move(deep)});
  struct Case {
    NodeId src, dst;
    std::string label;
    float weight;
    Json meta;
    std::string expected;
  };
  const Case cases[] = {
      {9, 8, "l", nan, nullptr, "节点不存在 (Node not found): 9"},
      {1, 8, "l", nan, nullptr, "节点不存在 (Node not found): 8"},
      {1, 2, "l", nan, nullptr, std::string("无效输入 (Invalid input): ") + kEdgeWeightNotFinite},
      {1, 2, "l", -inf, nullptr, std::string("无效输入 (Invalid input): ") + kEdgeWeightNotFinite},
      {1, 2, std::string(65536, 'x'), 1.0f, deep, std::string("无效输入 (Invalid input): ") + kEdgeLabelTooLong},
      {1, 2, "l", 1.0f, deep, std::string("无效输入 (Invalid input): ") + kJsonTooDeepMessage},
  };
  const uint64_t mutations = s.mutation_count();
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { s.add_edge(c.src, c.dst, c.label, c.weight, c.meta); }), c.expected);
  }
  // A refused edge leaves no trace: no mutation is counted and node 1 does not even get an empty
  // list.
  EXPECT_EQ(s.mutation_count(), mutations);
  EXPECT_EQ(s.out_edges(1), nullptr);
  // 65535 bytes is the longest label accepted; the case above fails with one byte more.
  EXPECT_NO_THROW(s.add_edge(1, 2, std::string(65535, 'x'), 1.0f, nullptr));
}

TYPED_TEST(MemTableEdgesTest, UpsertKeepsPositionAndIdenticalRepeatChangesNothing) {
  auto& s = this->s;
  this->link(1, 2, "a");
  this->link(1, 3, "b");
  // Source, target and label together identify an edge, so this is a third edge and not an update
  // of the first.
  this->link(1, 2, "b", 0.0f);
  const uint64_t m = s.mutation_count();
  const uint64_t v = s.graph_stats_version();
  this->link(1, 2, "a", 5.0f, Json{{"k", 1}});
  EXPECT_EQ(s.mutation_count(), m + 1);
  // Changing weight or metadata counts as a mutation, but the graph's shape is the same, so the
  // statistics version stays.
  EXPECT_EQ(s.graph_stats_version(), v);
  // The pointer is kept across the upserts below, which rewrite entries of this list but add none.
  const auto* edges = s.out_edges(1);
  ASSERT_EQ(edges->size(), 3u);
  EXPECT_EQ((*edges)[0].weight, 5.0f);
  EXPECT_EQ((*edges)[0].metadata, (Json{{"k", 1}}));
  this->link(1, 2, "a", 5.0f, Json{{"k", 1}});
  EXPECT_EQ(s.mutation_count(), m + 1);
  // -0.0 compares equal to a stored 0.0, which stays.
  this->link(1, 2, "b", -0.0f);
  EXPECT_EQ(s.mutation_count(), m + 1);
  // The sign bit is inspected because == cannot tell -0.0 from 0.0.
  EXPECT_FALSE(std::signbit((*edges)[2].weight));
  // An integer and a float are different metadata.
  this->link(1, 2, "a", 5.0f, Json{{"k", 1.0}});
  EXPECT_EQ(s.mutation_count(), m + 2);
  EXPECT_TRUE((*edges)[0].metadata["k"].is_number_float());
  EXPECT_EQ(this->degree_in(2), 2u);
  EXPECT_EQ(s.graph_stats_snapshot().edge_count, 3u);
}

TYPED_TEST(MemTableEdgesTest, TwoLabelsBetweenTheSameNodes) {
  auto& s = this->s;
  this->link(1, 2, "x");
  this->link(1, 2, "y");
  // In-degree counts edges while incoming_sources lists distinct nodes, so two labels from node 1
  // give degree 2 but one source.
  EXPECT_EQ(this->degree_in(2), 2u);
  EXPECT_EQ(ids(s.incoming_sources(2)), (std::vector<NodeId>{1}));
  s.remove_edge_label(1, 2, "x");
  // Node 1 has to stay listed until its last edge to node 2 is gone; dropping it with the first
  // removed label would lose the "y" edge from the index.
  EXPECT_EQ(ids(s.incoming_sources(2)), (std::vector<NodeId>{1}));
  EXPECT_EQ(this->degree_in(2), 1u);
  EXPECT_TRUE(this->pairs("x").empty());
  ASSERT_NE(s.label_pairs("x"), nullptr);  // the emptied label stays
  s.remove_edge_label(1, 2, "y");
  EXPECT_TRUE(s.incoming_sources(2).empty());
  EXPECT_EQ(this->degree_in(2), 0u);
  ASSERT_NE(s.out_edges(1), nullptr);
  EXPECT_TRUE(s.out_edges(1)->empty());  // an emptied list stays
  EXPECT_EQ(s.out_edges(3), nullptr);     // never had an edge
  EXPECT_EQ(s.graph_stats_snapshot().edge_count, 0u);
  EXPECT_EQ(s.graph_stats_snapshot().isolated_node_count, 6u);
}

TYPED_TEST(MemTableEdgesTest, RemoveEdgesBetweenRemovesEveryLabel) {
  auto& s = this->s;
  this->link(1, 2, "a");
  this->link(1, 3, "a");
  this->link(1, 2, "b");
  this->link(1, 2, "c");
  const uint64_t m = s.mutation_count();
  s.remove_edges_between(1, 2);
  // The three removed edges surround the one to node 3, so the removal has to skip over a survivor
  // in the middle of the list.
  EXPECT_EQ(targets_and_labels(s.out_edges(1)), (std::vector<std::pair<NodeId, std::string>>{{3, "a"}}));
  EXPECT_EQ(this->degree_in(2), 0u);
  EXPECT_TRUE(s.incoming_sources(2).empty());
  EXPECT_EQ(this->pairs("a"), (std::vector<NodePair>{{1, 3}}));
  EXPECT_TRUE(this->pairs("b").empty());
  const GraphStats st = s.graph_stats_snapshot();
  EXPECT_EQ(st.edge_count, 1u);
  // label_count covers labels that still have edges: only "a" remains, although "b" and "c" were
  // used.
  EXPECT_EQ(st.label_count, 1u);
  // Three edges went in one call, which counts as a single mutation.
  EXPECT_EQ(s.mutation_count(), m + 1);
  // Nothing left to remove: success without a change.
  s.remove_edges_between(1, 2);
  EXPECT_EQ(s.mutation_count(), m + 1);
}

TYPED_TEST(MemTableEdgesTest, RemovalErrorsNameOnlyAMissingSource) {
  auto& s = this->s;
  EXPECT_EQ(message_of([&] { s.remove_edge_label(4, 99, "x"); }), "no error");  // live, no edges
  EXPECT_EQ(message_of([&] { s.remove_edge_label(99, 1, "x"); }), "节点不存在 (Node not found): 99");
  EXPECT_EQ(message_of([&] { s.remove_edges_between(99, 1); }), "节点不存在 (Node not found): 99");
  // The six are the fixture's inserts. Neither the failed removals nor the successful one that
  // found no edge adds to them, and the missing target 99 is not an error.
  EXPECT_EQ(s.mutation_count(), 6u);
}

TYPED_TEST(MemTableEdgesTest, SelfLoopCountsInItsOwnDegree) {
  auto& s = this->s;
  this->link(3, 3, "self");
  EXPECT_EQ(this->degree_in(3), 1u);
  EXPECT_EQ(ids(s.incoming_sources(3)), (std::vector<NodeId>{3}));
  const GraphStats st = s.graph_stats_snapshot();
  // Its own loop is enough to make node 3 not isolated, leaving the other five.
  EXPECT_EQ(st.isolated_node_count, 5u);
  EXPECT_EQ(st.max_in_degree, 1u);
}

TYPED_TEST(MemTableEdgesTest, IncomingEdgesAreOrderedBySourceThenLabelBytes) {
  auto& s = this->s;
  this->link(5, 1, "b", 2.0f, Json{{"m", 1}});
  this->link(2, 1, "b");
  this->link(5, 1, "B");
  this->link(2, 1, "a");
  this->link(5, 1, "ab");
  const auto all = s.incoming_edges(1);
  std::vector<std::pair<NodeId, std::string>> got;
  for (const IncomingEdge& e : all) got.emplace_back(e.source_id, e.label);
  // Labels compare by byte value, so "B" (0x42) precedes "ab" (0x61 first), and "ab" precedes "b".
  // The edge added first, from 5 with label "b", ends up last.
  EXPECT_EQ(got, (std::vector<std::pair<NodeId, std::string>>{{2, "a"}, {2, "b"}, {5, "B"}, {5, "ab"}, {5, "b"}}));
  EXPECT_EQ(all[4].weight, 2.0f);
  EXPECT_EQ(all[4].metadata, (Json{{"m", 1}}));
  EXPECT_EQ(all[4].target_id, 1u);
  EXPECT_EQ(s.incoming_edges(1, "b").size(), 2u);
  EXPECT_TRUE(s.incoming_edges(1, "A").empty());  // labels are case-sensitive
  EXPECT_EQ(ids(s.incoming_sources(1)), (std::vector<NodeId>{5, 2}));  // order of first edge
}

TYPED_TEST(MemTableEdgesTest, EstimateCountsEdgesAndPairs) {
  auto& s = this->s;
  const uint64_t before = s.estimated_memory_bytes();
  this->link(1, 2, std::string(300, 'l'), 1.0f, Json{{"big", std::string(500, 'm')}});
  // The estimate grows by a fixed 88 bytes for one edge and its pair; the 300 label characters and
  // the 500 in the metadata do not enter it.
  EXPECT_EQ(s.estimated_memory_bytes(), before + 72 + 16);
}

TYPED_TEST(MemTableEdgesTest, RepairOfAConsistentGraphRebuildsTheSameIndexes) {
  auto& s = this->s;
  this->link(3, 1, "x");
  this->link(2, 1, "x");
  this->link(2, 1, "y");
  this->link(4, 4, "x");
  this->link(5, 1, "z");
  s.remove_edges_between(5, 1);  // leaves an empty list and an empty label
  // This is a copy, taken before the repair rebuilds the map it is later compared with.
  const auto in_degree = s.in_degree_map();
  const uint64_t m = s.mutation_count();
  const EdgeRepairCounts counts = s.repair_edge_indexes();
  EXPECT_EQ(counts.removed_dangling, 0u);
  EXPECT_EQ(counts.removed_duplicates, 0u);
  EXPECT_EQ(s.out_edges(5), nullptr);  // emptied lists go
  EXPECT_EQ(s.label_pairs("z"), nullptr);
  EXPECT_EQ(ids(s.incoming_sources(1)), (std::vector<NodeId>{2, 3}));  // ascending now
  EXPECT_EQ(this->pairs("x"), (std::vector<NodePair>{{2, 1}, {3, 1}, {4, 4}}));
  // Zero counts are skipped because the rebuild starts from the edges that exist; the test asks
  // nothing about entries for nodes without incoming edges.
  for (const auto& [id, count] : in_degree) {
    if (count > 0) {
      EXPECT_EQ(s.in_degree(id), count);
    }
  }
  // Five edges were linked and one removed. Each remaining edge has its own label and pair, so the
  // pair count is also 4.
  EXPECT_EQ(s.in_memory_edge_count(), 4u);
  EXPECT_EQ(s.label_pair_count(), 4u);
  EXPECT_EQ(s.graph_stats_snapshot().edge_count, 4u);
  // The repair counts as one mutation even though it removed no edge.
  EXPECT_EQ(s.mutation_count(), m + 1);
}

// ---- deletion ------------------------------------------------------------------

TYPED_TEST(MemTableEdgesTest, DeletingAMissingNodeChangesNothing) {
  auto& s = this->s;
  // Four counters are captured together. Of the three deletions below only the one of live node 6
  // succeeds, so each counter must rise by exactly one.
  const auto counters = std::tuple(s.mutation_count(), s.vector_mutation_count(), s.cache_generation(),
                                   s.graph_stats_version());
  EXPECT_EQ(message_of([&] { s.delete_node(99); }), "节点不存在 (Node not found): 99");
  s.delete_node(6);
  EXPECT_EQ(message_of([&] { s.delete_node(6); }), "节点不存在 (Node not found): 6");
  EXPECT_EQ(s.mutation_count(), std::get<0>(counters) + 1);
  EXPECT_EQ(s.vector_mutation_count(), std::get<1>(counters) + 1);
  EXPECT_EQ(s.cache_generation(), std::get<2>(counters) + 1);
  EXPECT_EQ(s.graph_stats_version(), std::get<3>(counters) + 1);
}

TYPED_TEST(MemTableEdgesTest, DeletionCascadesThroughOutEdges) {
  auto& s = this->s;
  const NodeId n = 1, t1 = 2, t2 = 3;
  this->link(n, t1, "x");
  this->link(n, t1, "y");
  this->link(n, t2, "x");
  this->link(4, t1, "x");
  s.delete_node(n);
  // Node t1 had three incoming edges; both labels from n must be subtracted, leaving the one from
  // node 4.
  EXPECT_EQ(this->degree_in(t1), 1u);
  EXPECT_EQ(this->degree_in(t2), 0u);
  EXPECT_EQ(ids(s.incoming_sources(t1)), (std::vector<NodeId>{4}));
  EXPECT_TRUE(s.incoming_sources(t2).empty());
  EXPECT_EQ(this->pairs("x"), (std::vector<NodePair>{{4, t1}}));
  ASSERT_NE(s.label_pairs("y"), nullptr);
  EXPECT_TRUE(this->pairs("y").empty());  // the label stays with an empty list
  // Deleting the node drops its list altogether, unlike removing its edges one by one, which
  // leaves an empty list.
  EXPECT_EQ(s.out_edges(n), nullptr);
  EXPECT_FALSE(s.contains_node(n));
  EXPECT_FALSE(s.node_ids().contains(uint64_t{n}));
  EXPECT_FALSE(s.slot_of(n).has_value());
  EXPECT_FALSE(s.payloads().raw_bytes(n).has_value());
  const GraphStats st = s.graph_stats_snapshot();
  EXPECT_EQ(st.node_count, 5u);
  EXPECT_EQ(st.edge_count, 1u);
  EXPECT_EQ(st.label_stats.at("x"), (LabelStats{1, 1, 1}));
  EXPECT_EQ(st.label_count, 1u);
}

TYPED_TEST(MemTableEdgesTest, DeletionCascadesThroughInEdges) {
  auto& s = this->s;
  const NodeId n = 1, s1 = 2, s2 = 3;
  this->link(s1, 4, "p");
  this->link(s1, n, "a");
  this->link(s1, 5, "q");
  this->link(s1, n, "b");
  this->link(s2, n, "a");
  this->link(4, s1, "r");
  s.delete_node(n);
  // The edges to n sit between "p" and "q" in the list; the survivors must keep their relative
  // order.
  EXPECT_EQ(targets_and_labels(s.out_edges(s1)),
            (std::vector<std::pair<NodeId, std::string>>{{4, "p"}, {5, "q"}}));
  ASSERT_NE(s.out_edges(s2), nullptr);
  EXPECT_TRUE(s.out_edges(s2)->empty());
  // The sources' own in-degrees and incoming lists are untouched.
  EXPECT_EQ(this->degree_in(s1), 1u);
  EXPECT_EQ(ids(s.incoming_sources(s1)), (std::vector<NodeId>{4}));
  // The deleted node loses its in-degree entry, whereas a live node whose edges are gone keeps one
  // with zero.
  EXPECT_FALSE(s.in_degree(n).has_value());
  EXPECT_TRUE(s.incoming_sources(n).empty());
  EXPECT_TRUE(this->pairs("a").empty());
  EXPECT_TRUE(this->pairs("b").empty());
  const GraphStats st = s.graph_stats_snapshot();
  // Six edges were linked and three pointed at n, so "p", "q" and "r" remain, each under its own
  // label.
  EXPECT_EQ(st.edge_count, 3u);
  EXPECT_EQ(st.label_count, 3u);
  EXPECT_EQ(s.in_memory_edge_count(), 3u);
  EXPECT_EQ(s.label_pair_count(), 3u);
}

TYPED_TEST(MemTableEdgesTest, DeletingANodeWithASelfLoopCountsTheEdgeOnce) {
  auto& s = this->s;
  // The loop is both an out-edge and an in-edge of node 1. A cascade that handled the two
  // directions independently would subtract it twice, and the unsigned edge count would wrap below
  // zero.
  this->link(1, 1, "self");
  this->link(1, 2, "x");
  this->link(2, 1, "x");
  s.delete_node(1);
  const GraphStats st = s.graph_stats_snapshot();
  EXPECT_EQ(st.edge_count, 0u);
  EXPECT_EQ(st.node_count, 5u);
  EXPECT_EQ(st.isolated_node_count, 5u);
  EXPECT_EQ(st.label_count, 0u);
  s.read_graph_stats([](const GraphStatsTracker& t) {
    // The sum of squared degrees must return to zero too; it shows a wrong intermediate degree
    // that the plain edge count could miss.
    EXPECT_EQ(static_cast<uint64_t>(t.sum_sq_out_degree()), 0u);
  });
  EXPECT_EQ(this->degree_in(2), 0u);
  EXPECT_EQ(s.label_pair_count(), 0u);
}

TYPED_TEST(MemTableEdgesTest, DeletionClearsCachesAndMarksSignatures) {
  auto& s = this->s;
  // Both caches are given an entry first, so that finding them empty afterwards proves the
  // deletion cleared them.
  s.field_stats_cache().insert("f", "1", s.search_cache_stamp(), FieldStats{});
  s.plan_cache().store(s.cache_generation(), {});
  s.delete_node(2);
  EXPECT_EQ(s.field_stats_cache().size(), 0u);
  EXPECT_TRUE(s.plan_cache().empty());
  EXPECT_TRUE(s.sign_signatures_stale());
  // Deleting a node does not lower the next id: six inserts leave it at 7.
  EXPECT_EQ(s.next_id(), 7u);
  EXPECT_EQ(s.payloads().stats().cached_entries, 5u);
}

}  // namespace
}  // namespace zorvanedb
