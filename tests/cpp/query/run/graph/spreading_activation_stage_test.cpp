// The sa_ppr_depth_bounded stage: seeds from rows, rows from activations,
// the shared origin list, folds, hop limits, labels, element types and the
// graph-block sidecar.
#include "query/run/graph/spreading_activation_stage.hpp"

#include "graph/graph_test_util.hpp"
#include "query/run/run_test_util.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zorvanedb::zql {
namespace {

using namespace test;
using zorvanedb::test::fill_graph;
using zorvanedb::test::id_range;
using zorvanedb::test::random_edges;
using zorvanedb::test::read_edges_from_sidecar;
using zorvanedb::test::TestEdge;
using zorvanedb::test::TestGraph;

using Labels = std::optional<std::vector<std::string>>;

// Runs the stage once and returns its rows. The depth goes into the stage while max_depth goes
// only into the context, which is how a test can set the requested depth and the hop limit apart.
// The meter scope points into ctx, so it is declared after ctx and ends before it.
template <typename T = float>
NodeSet spread(const MemTable<T>& store, NodeSet rows, uint64_t depth, float alpha = 0.0f, Labels labels = std::nullopt,
               uint64_t max_depth = kPipelineMaxDepth) {
  const SaPprDepthBoundedStage<T> stage(std::move(labels), depth, 0, alpha, 0.0f);
  PipelineContext ctx(store);
  ctx.max_depth = max_depth;
  PayloadMeterScope scope(&ctx.payload_meter);
  return stage.execute(std::move(rows), ctx);
}

// A row whose only score is graph_score, to show that an activation can start from it when no
// similarity is set.
CandidateRow graph_row(NodeId id, float score) {
  CandidateRow r = row_of(id);
  r.graph_score = Score{score, ScoreGrade::High};
  return r;
}

// Keeps the order of the rows, so comparing the result also checks that ids ascend. It
// dereferences graph_score unchecked, so each row must carry one.
std::vector<std::pair<NodeId, float>> activations(const NodeSet& rows) {
  std::vector<std::pair<NodeId, float>> out;
  for (const CandidateRow& r : rows) out.emplace_back(r.node_id, r.graph_score->value);
  return out;
}

TEST(SaPprStageTest, DepthZeroGivesOneRowPerSeededNode) {
  TestGraph g;
  g.nodes(1, 9);
  g.edge(5, 2);
  g.store.delete_node(7);
  CandidateRow text = row_of(8);
  text.text_score = Score{0.3f, ScoreGrade::High};
  // One row per way to get a weight: similarity (5), graph_score (3), and neither of the two (8),
  // which counts as 1.0 although its text score is 0.3. The negative similarity of 2 and the NaN
  // of 4 become 0 but still give rows. Node 5 occurs twice and ends at 0.9, not at the sum 1.6.
  const NodeSet input{sim_row(5, 0.7f), graph_row(3, 0.4f), text, sim_row(5, 0.9f), sim_row(2, -0.5f), row_of(7),
                      graph_row(4, std::numeric_limits<float>::quiet_NaN())};
  const NodeSet rows = spread(g.store, input, 0);
  // 7 has no payload: no seed, no row, but it is among the origins.
  EXPECT_EQ(activations(rows), (std::vector<std::pair<NodeId, float>>{{2, 0.0f}, {3, 0.4f}, {4, 0.0f}, {5, 0.9f}, {8, 1.0f}}));
  // Seven entries for six ids: 5 stays twice, and the deleted 7 is kept.
  const std::vector<NodeId> input_order{5, 3, 8, 5, 2, 7, 4};
  const std::vector<NodeId> ascending{2, 3, 4, 5, 7, 8};
  for (const CandidateRow& r : rows) {
    // The input scores of 3 and 8 are High, so the grade is set by the stage and not carried over
    // from the seed.
    EXPECT_EQ(r.graph_score->grade, ScoreGrade::Medium);
    EXPECT_EQ(*r.graph_metrics.find(kMetricActivation), *r.graph_score);
    EXPECT_EQ(r.graph_metrics.size(), 1u);
    EXPECT_EQ(r.depth, 0u);
    // Similarity and text score must not survive from the input row, even for nodes that were
    // seeds.
    EXPECT_FALSE(r.similarity.has_value());
    EXPECT_FALSE(r.text_score.has_value());
    EXPECT_FALSE(r.extras().path.has_value());
    // The merged row of node 5 lists the input ids ascending once each.
    EXPECT_EQ(r.origin_ids.to_vector(),
              r.node_id == 5 ? ascending : input_order)
        << r.node_id;
  }
  // No usable seed is an empty result, not an error, whether the input is empty or names only a
  // deleted node.
  EXPECT_TRUE(spread(g.store, {}, 0).empty());
  EXPECT_TRUE(spread(g.store, {}, 3).empty());
  EXPECT_TRUE(spread(g.store, {row_of(7)}, 3).empty());
}

TEST(SaPprStageTest, ActivationFlowsAlongOutEdges) {
  // 1 -> 3 (1.0), 2 -> 4 (1.0), 2 -> 5 inhibition, 6 -> 1 (never reached).
  TestGraph g;
  g.edge(1, 3, "e", 1.0f);
  g.edge(2, 4, "e", 1.0f);
  g.edge(2, 5, "inhibition", 1.0f);
  g.edge(6, 1, "e", 1.0f);
  // Two rows of node 1 both add their weight: 0.5 + 0.5 from 1, 0.6 from 2.
  const NodeSet rows = spread(g.store, {sim_row(2, 0.6f), sim_row(1, 0.5f), sim_row(1, 0.5f)}, 1);
  // Node 2 splits 0.6 over two out-edges of equal weight, so each carries 0.6 * 1/2 = 0.3, and the
  // inhibition label turns the share of 5 negative. Node 1 has a single out-edge, so 3 gets the
  // whole 1.0. Node 6 only points at a seed and gets no row.
  EXPECT_EQ(activations(rows),
            (std::vector<std::pair<NodeId, float>>{{1, 1.0f}, {2, 0.6f}, {3, 1.0f}, {4, 0.3f}, {5, -0.3f}}));
  for (const CandidateRow& r : rows) EXPECT_EQ(r.origin_ids.to_vector(), (std::vector<NodeId>{2, 1, 1}));
  // A label no edge carries, and the empty list: only the seeds come back.
  for (const Labels& labels : {Labels{std::vector<std::string>{"absent"}}, Labels{std::vector<std::string>{}}}) {
    EXPECT_EQ(ids_of(spread(g.store, {sim_row(2, 0.6f), sim_row(1, 0.5f)}, 2, 0.15f, labels)),
              (std::vector<NodeId>{1, 2}));
  }
  // Only the inhibition label: node 5 negative, 4 absent.
  EXPECT_EQ(ids_of(spread(g.store, {sim_row(2, 0.6f)}, 1, 0.0f, Labels{std::vector<std::string>{"inhibition"}})),
            (std::vector<NodeId>{2, 5}));
  // Weights all 0 or below: no spreading; the seeds come back with 0.
  EXPECT_EQ(activations(spread(g.store, {sim_row(2, 0.0f), sim_row(1, -1.0f)}, 3)),
            (std::vector<std::pair<NodeId, float>>{{1, 0.0f}, {2, 0.0f}}));
}

TEST(SaPprStageTest, HopsStopAtTheQueryLimitWhileDepthShowsTheStep) {
  TestGraph g;
  // Long enough that 64 hops from node 1 end at 65, before the chain runs out; otherwise its end
  // would hide the limit.
  g.chain(1, 80);
  // The last node is 1 + min(depth, max_depth): 100 with limit 64 gives 65, and 100 with limit 3
  // gives 4.
  struct Case {
    uint64_t depth;
    uint64_t max_depth;
    NodeId last;
  };
  for (const Case& c : {Case{100, 64, 65}, Case{64, 64, 65}, Case{10, 64, 11}, Case{100, 3, 4}}) {
    const NodeSet rows = spread(g.store, {row_of(1)}, c.depth, 0.0f, std::nullopt, c.max_depth);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().node_id, c.last) << c.depth << "/" << c.max_depth;
    // The row reports the requested depth, not the hops walked: 100 even where the walk stopped
    // after 3.
    EXPECT_EQ(rows.back().depth, c.depth);
  }
}

TEST(SaPprStageTest, RowsShareOneOriginListAndStopPastTheRowLimit) {
  // A chain 1 -> 2 -> ... -> 100,001 seeded at 1 .. 100,000 (every seed has
  // an out-edge, so nothing restarts at the seeds).
  MemTable<float> store(1);
  for (NodeId id = 1; id <= 100001; ++id) store.insert_node(id, std::vector<float>{0.0f}, Json::object());
  for (NodeId id = 1; id <= 100000; ++id) store.add_edge(id, id + 1, "e", 1.0f, nullptr);
  NodeSet input;
  // Descending, so that first[0] == 100000 below proves the list follows the input and not the
  // ascending rows.
  for (NodeId id = 100000; id >= 1; --id) input.push_back(row_of(id));
  // DEPTH 0: the 100,000 seeds, every row holding the one input list.
  const NodeSet rows = spread(store, input, 0);
  ASSERT_EQ(rows.size(), 100000u);
  const SharedIdList& first = rows.front().origin_ids;
  EXPECT_EQ(first.size(), 100000u);
  EXPECT_EQ(first[0], 100000u);
  // With a copy per row this would be 100,000 lists of 100,000 ids, so equal contents are not
  // enough: the storage itself has to be the same.
  for (const CandidateRow& r : rows) ASSERT_TRUE(r.origin_ids.shares_storage_with(first)) << r.node_id;
  // DEPTH 1 also reaches 100,001: the stage fails at that row.
  EXPECT_EQ(message_of([&] { spread(store, input, 1); }),
            kQueryError + fmt::format("管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds budget: {} nodes, {} bytes)",
                                      100001, 100001 * 345, 100001, 100001 * 345));
}

TEST(SaPprStageTest, EveryElementTypeGivesTheSameRows) {
  const std::vector<TestEdge> edges = random_edges(60, 240, 5);
  MemTable<float> f32(1);
  MemTable<F16> f16(1);
  MemTable<uint64_t> u64(1);
  fill_graph(f32, id_range(1, 60), edges);
  for (NodeId id = 1; id <= 60; ++id) {
    // The vectors are mere zero filler; ids and edges match the float table, leaving the element
    // type as the only difference.
    f16.insert_node(id, std::vector<F16>{F16{}}, Json::object());
    u64.insert_node(id, std::vector<uint64_t>{0}, Json::object());
  }
  for (const TestEdge& e : edges) {
    f16.add_edge(e.src, e.dst, e.label, e.weight, nullptr);
    u64.add_edge(e.src, e.dst, e.label, e.weight, nullptr);
  }
  const NodeSet input{sim_row(3, 0.8f), sim_row(17, 0.4f), graph_row(40, 0.2f)};
  const std::string expected = dump_rows(spread(f32, input, 3, 0.15f, Labels{std::vector<std::string>{"e"}}));
  EXPECT_EQ(dump_rows(spread(f16, input, 3, 0.15f, Labels{std::vector<std::string>{"e"}})), expected);
  EXPECT_EQ(dump_rows(spread(u64, input, 3, 0.15f, Labels{std::vector<std::string>{"e"}})), expected);
}

class SaPprSidecarTest : public zorvanedb::test::TempDirTest {};

TEST_F(SaPprSidecarTest, EdgesFromTheSidecarGiveTheSameRows) {
  const std::vector<TestEdge> edges = random_edges(400, 2000, 41);
  MemTable<float> memory(1), reopened(1);
  fill_graph(memory, id_range(1, 400), edges);
  fill_graph(reopened, id_range(1, 400), edges);
  // Has to hold before the comparison means anything, since the rows should come from edges read
  // through the sidecar.
  ASSERT_TRUE(read_edges_from_sidecar(memory, reopened, path("g.zdb")));
  NodeSet input;
  // Eleven seeds, 1, 38, ... 371, with weights falling from 1 to 1/371.
  for (NodeId s = 1; s <= 400; s += 37) input.push_back(sim_row(s, 1.0f / static_cast<float>(s)));
  // Labels{} is nullopt and filters nothing, unlike the empty list tested above, which lets no
  // edge through.
  for (const Labels& labels : {Labels{}, Labels{std::vector<std::string>{"x"}}}) {
    const NodeSet from_memory = spread(memory, input, 4, 0.15f, labels);
    // Guards against a hollow match: more rows than seeds means that edges were really followed.
    EXPECT_GT(from_memory.size(), input.size());
    EXPECT_EQ(dump_rows(spread(reopened, input, 4, 0.15f, labels)), dump_rows(from_memory));
  }
}

}  // namespace
}  // namespace zorvanedb::zql
