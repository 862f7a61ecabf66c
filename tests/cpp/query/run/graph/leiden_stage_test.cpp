// The leiden_modularity stage: scopes, row copies, the examined-edge budget,
// the order after the chain and the graph-block sidecar.
#include "query/run/graph/leiden_stage.hpp"

#include "graph/graph_test_util.hpp"
#include "query/run/run_test_util.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace test;
using zorvanedb::test::fill_graph;
using zorvanedb::test::id_range;
using zorvanedb::test::random_edges;
using zorvanedb::test::read_edges_from_sidecar;
using zorvanedb::test::TestEdge;
using zorvanedb::test::TestGraph;

// Shared by leiden() and both chains in the ordering test, so a change here can move every
// community number expected below.
const LeidenConfig kLowered{1, 32};

SubsetScope induced() { return SubsetScope{}; }
SubsetScope scoped(SubsetMode mode, uint64_t hops) {
  return SubsetScope{mode, TraversalDirection::Outgoing, hops, std::nullopt};
}

// Builds a fresh context per call, so a budget lowered by setup cannot leak into the next call.
// setup has to run before run_one, because the stage reads its limits from the context during the
// run. Errors are not caught here; the tests wrap the call in message_of or error_of.
NodeSet leiden(const MemTable<float>& store, NodeSet rows, SubsetScope scope = induced(),
               const std::function<void(PipelineContext&)>& setup = {}) {
  const LeidenModularityStage stage(std::move(scope), kLowered);
  PipelineContext ctx(store);
  if (setup) setup(ctx);
  return run_one(stage, ctx, std::move(rows));
}

// A row without a community shows as 0. Expected numbers start at 1, so a row the stage failed to
// number breaks the comparison. Row order is kept, so the same comparison also checks the output
// order.
std::vector<std::pair<NodeId, uint64_t>> communities(const NodeSet& rows) {
  std::vector<std::pair<NodeId, uint64_t>> out;
  for (const CandidateRow& r : rows) out.emplace_back(r.node_id, r.community.value_or(0));
  return out;
}

using Communities = std::vector<std::pair<NodeId, uint64_t>>;

// The input is shuffled, so neither the numbers nor the row order can come from input order: {1,
// 2, 3} has smallest member 1 and is community 1, {10, 11} is 2 and {20} is 3.
TEST(LeidenStageTest, InducedCommunitiesNumberedBySmallestMember) {
  TestGraph g;
  g.edge(1, 2);
  g.edge(2, 3);
  g.edge(3, 1);
  g.edge(10, 11);
  g.edge(3, 50);  // leaves the analysed set
  g.node(20);
  NodeSet input{sim_row(11, 0.3f), sim_row(2, 0.9f), sim_row(10, 0.5f), sim_row(1, 0.1f), sim_row(3, 0.7f),
                sim_row(20, 0.2f)};
  input[1].community = 77;  // replaced
  // Node 4 is not in this graph; the path is only a payload that has to come out unchanged.
  // input[1] is node 2, which is also rows[1] once the result is in id order.
  input[1].edit_extras().path = SharedIdList::of({4, 2});
  const NodeSet rows = leiden(g.store, input);
  // 20 has no edge inside the set: a community of its own.
  EXPECT_EQ(communities(rows), (Communities{{1, 1}, {2, 1}, {3, 1}, {10, 2}, {11, 2}, {20, 3}}));
  // Every other column is the input row's.
  EXPECT_EQ(rows[1].similarity, (Score{0.9f, ScoreGrade::High}));
  EXPECT_EQ(rows[1].extras().path->to_vector(), (std::vector<NodeId>{4, 2}));
  EXPECT_EQ(rows[1].origin_ids.to_vector(), std::vector<NodeId>{2});
  // Empty input gives an empty result and no error, although the store holds nodes.
  EXPECT_TRUE(leiden(g.store, {}).empty());
}

TEST(LeidenStageTest, TheLaterOfTwoRowsOfOneNodeIsCopied) {
  TestGraph g;
  g.edge(1, 2);
  // Node 2 comes in twice but counts as one member and gives one row, holding 0.8 from its later
  // row.
  const NodeSet rows = leiden(g.store, {sim_row(2, 0.1f), sim_row(1, 0.4f), sim_row(2, 0.8f)});
  ASSERT_EQ(communities(rows), (Communities{{1, 1}, {2, 1}}));
  EXPECT_EQ(rows[1].similarity->value, 0.8f);
}

TEST(LeidenStageTest, ExpandAndBoundaryScopes) {
  // Seeds 5 and 6; one hop reaches 7 from 5 and 1 from 6.
  TestGraph g;
  g.edge(5, 7);
  // This edge turns the numbering round: alone, seed 5 has the smaller id and is community 1, but
  // once 6 is joined with 1, that pair has the smallest member and 5 drops to community 2.
  g.edge(6, 1);
  const NodeSet input{sim_row(5, 0.5f), sim_row(6, 0.6f)};
  // Induced: no edge between the seeds.
  EXPECT_EQ(communities(leiden(g.store, input)), (Communities{{5, 1}, {6, 2}}));
  // Expand: {1, 6} is community 1, {5, 7} community 2; reached nodes get
  // bare rows.
  const NodeSet expanded = leiden(g.store, input, scoped(SubsetMode::Expand, 1));
  EXPECT_EQ(communities(expanded), (Communities{{1, 1}, {5, 2}, {6, 1}, {7, 2}}));
  EXPECT_TRUE(expanded[0].origin_ids.empty());
  EXPECT_FALSE(expanded[0].similarity.has_value());
  EXPECT_TRUE(expanded[0].graph_metrics.empty());
  // Index 2 is node 6, a seed, so it keeps its input similarity where the reached node 1 has none.
  EXPECT_EQ(expanded[2].similarity->value, 0.6f);
  // Boundary: the seeds only, numbered over the larger subgraph.
  EXPECT_EQ(communities(leiden(g.store, input, scoped(SubsetMode::Boundary, 1))), (Communities{{5, 2}, {6, 1}}));
  // The expansion's errors pass.
  EXPECT_EQ(error_of([&] { leiden(g.store, {row_of(99)}, scoped(SubsetMode::Expand, 1)); }).kind(),
            ErrorKind::NodeNotFound);
}

TEST(LeidenStageTest, ExaminedEdgeBudgetCountsEveryOutEdge) {
  // Ten out-edges of the analysed nodes 1 and 2, six leading outside.
  TestGraph g;
  g.edge(1, 2, "a");
  g.edge(2, 1, "b");
  g.edge(1, 1, "a");
  g.edge(2, 2, "b");
  // Odd targets hang off 1 and even ones off 2, three each. With one link to the other node and
  // one self-loop, each node has five out-edges.
  for (NodeId t = 10; t < 16; ++t) g.edge(t % 2 ? 1 : 2, t);
  // Were this edge counted, the total would be 11 and the budget of 10 below would fail.
  g.edge(10, 1);  // into the set, from outside: never read
  struct Case {
    uint64_t budget;
    std::string expected;
  };
  // The budget is inclusive: exactly ten examined edges pass, and nine is one too few.
  for (const Case& c : {Case{10, "no error"},
                        Case{9, kQueryError + "Leiden 检查边数量超过预算 (Leiden examined-edge budget exceeded)"}}) {
    EXPECT_EQ(message_of([&] { leiden(g.store, {row_of(2), row_of(1)}, induced(), [&](PipelineContext& ctx) {
                                 ctx.max_edges = c.budget;
                               }); }),
              c.expected)
        << c.budget;
  }
}

TEST(LeidenStageTest, RowsWithSimilarityFollowItAfterTheChain) {
  TestGraph g;
  g.edge(1, 2);
  g.edge(3, 4);
  PipelineContext ctx(g.store);
  // Similarity falls 0.9, 0.7, 0.5, 0.2 over nodes 2, 4, 3, 1. That order interleaves the linked
  // pairs {1, 2} and {3, 4}, so a result grouped by community would fail.
  StageList stages =
      stage_list(fixed({sim_row(1, 0.2f), sim_row(2, 0.9f), sim_row(3, 0.5f), sim_row(4, 0.7f)}),
                 std::make_unique<LeidenModularityStage>(induced(), kLowered));
  EXPECT_EQ(ids_of(run_stage_chain(ctx, stages)), (std::vector<NodeId>{2, 4, 3, 1}));
  // One row without a similarity is enough to put the whole result in id order; by similarity, 3
  // would come before 1.
  StageList mixed = stage_list(fixed({sim_row(1, 0.2f), row_of(2), sim_row(3, 0.5f)}),
                               std::make_unique<LeidenModularityStage>(induced(), kLowered));
  PipelineContext ctx2(g.store);
  EXPECT_EQ(ids_of(run_stage_chain(ctx2, mixed)), (std::vector<NodeId>{1, 2, 3}));
}

class LeidenSidecarTest : public zorvanedb::test::TempDirTest {};

TEST_F(LeidenSidecarTest, EdgesFromTheSidecarGiveTheSameRows) {
  const std::vector<TestEdge> edges = random_edges(300, 900, 13);
  MemTable<float> memory(1), reopened(1);
  fill_graph(memory, id_range(1, 300), edges);
  fill_graph(reopened, id_range(1, 300), edges);
  // Must hold before anything is compared: both tables were filled with the same edges, so without
  // the sidecar read equal rows would prove nothing about it.
  ASSERT_TRUE(read_edges_from_sidecar(memory, reopened, path("g.zdb")));
  NodeSet input;
  // Every third node, 1 to 298, gives 100 seeds and leaves other nodes for the Expand and Boundary
  // scopes to reach.
  for (NodeId s = 1; s <= 300; s += 3) input.push_back(row_of(s));
  for (const SubsetScope& scope : {induced(), scoped(SubsetMode::Expand, 1), scoped(SubsetMode::Boundary, 2)}) {
    const NodeSet from_memory = leiden(memory, input, scope);
    // Two empty results would also compare equal, so the reference must have rows.
    EXPECT_FALSE(from_memory.empty());
    EXPECT_EQ(dump_rows(leiden(reopened, input, scope)), dump_rows(from_memory));
  }
}

}  // namespace
}  // namespace zorvanedb::zql
