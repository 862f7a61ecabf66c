// The bounded_iterate stage over an inner expand stage: iteration counts,
// the stop after an iteration without new ids, unions, limits, errors.
#include "query/run/expand_stage.hpp"
#include "graph/graph_test_util.hpp"
#include "query/run/graph/bounded_iterate_stage.hpp"
#include "query/run/run_test_util.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zorvanedb::zql {
namespace {

using namespace test;
using zorvanedb::test::TestGraph;

// An inner stage that counts its runs and delegates to an expansion.
class CountingStage final : public PipelineStage {
 public:
  CountingStage(ExpandConfig config, uint64_t* runs) : expand_(std::move(config)), runs_(runs) {}
  std::string_view name() const override { return "counting"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override {
    ++*runs_;
    return expand_.execute(std::move(rows), context);
  }

 private:
  ExpandStage expand_;
  uint64_t* runs_;
};

ExpandConfig one_hop() { return ExpandConfig{std::nullopt, 1, 1, false, TraversalDirection::Outgoing}; }

struct IterateRun {
  NodeSet rows;
  uint64_t iterations = 0;
};

IterateRun iterate(const MemTable<float>& store, NodeSet input, uint64_t times, bool fixed,
            const std::function<void(PipelineContext&)>& setup = {}) {
  IterateRun run;
  StageList inner;
  inner.push_back(std::make_unique<CountingStage>(one_hop(), &run.iterations));
  const BoundedIterateStage stage(std::move(inner), times, fixed);
  PipelineContext ctx(store);
  if (setup) setup(ctx);
  run.rows = run_one(stage, ctx, std::move(input));
  return run;
}

TEST(BoundedIterateStageTest, ChainAToDUnderEveryIterationCount) {
  // a -> b -> c -> d as 1 -> 2 -> 3 -> 4.
  TestGraph g;
  g.chain(1, 4);
  struct Case {
    uint64_t times;
    bool fixed;
    std::vector<NodeId> ids;
    uint64_t iterations;
  };
  const uint64_t most = std::numeric_limits<int64_t>::max();  // 9223372036854775807
  for (const Case& c : {Case{1, false, {1, 2}, 1}, Case{2, false, {1, 2, 3}, 2}, Case{3, false, {1, 2, 3, 4}, 3},
                        Case{10, true, {1, 2, 3, 4}, 4}, Case{10, false, {1, 2, 3, 4}, 4},
                        Case{most, false, {1, 2, 3, 4}, 4}, Case{most, true, {1, 2, 3, 4}, 4}}) {
    const IterateRun run = iterate(g.store, {row_of(1)}, c.times, c.fixed);
    EXPECT_EQ(ids_of(run.rows), c.ids) << c.times << (c.fixed ? " FIXED" : "");
    EXPECT_EQ(run.iterations, c.iterations) << c.times << (c.fixed ? " FIXED" : "");
  }
  // Every iteration expands everything held: d's row comes from c at depth
  // 1, and c's row merged its later sightings (origins b).
  const IterateRun three = iterate(g.store, {row_of(1)}, 3, false);
  EXPECT_EQ(three.rows[3].origin_ids.to_vector(), std::vector<NodeId>{3});
  EXPECT_EQ(three.rows[3].depth, 1u);
  EXPECT_EQ(three.rows[2].origin_ids.to_vector(), std::vector<NodeId>{2});
}

TEST(BoundedIterateStageTest, ZeroIterationsFailBeforeAnyInnerRun) {
  TestGraph g;
  g.chain(1, 2);
  uint64_t runs = 0;
  StageList inner;
  inner.push_back(std::make_unique<CountingStage>(one_hop(), &runs));
  const BoundedIterateStage stage(std::move(inner), 0, true);
  PipelineContext ctx(g.store);
  EXPECT_EQ(message_of([&] { run_one(stage, ctx, {row_of(1)}); }),
            kInvalidInput + "ITERATE 最大轮数必须大于 0 (ITERATE max_iterations must be greater than zero)");
  EXPECT_EQ(runs, 0u);
}

TEST(BoundedIterateStageTest, AnIterationWithoutNewIdsIsTheLast) {
  TestGraph g;
  g.edge(1, 2);
  g.edge(2, 1);
  g.node(4);
  // Empty input: one iteration, with or without FIXED.
  for (bool fixed : {false, true}) {
    const IterateRun empty = iterate(g.store, {}, 5, fixed);
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_EQ(empty.iterations, 1u);
  }
  // TIMES 3 without FIXED where the first iteration finds nothing: it runs
  // once and returns the input, one row per node id, in id order.
  const IterateRun nothing = iterate(g.store, {row_of(4), sim_row(4, 0.9f)}, 3, false);
  EXPECT_EQ(ids_of(nothing.rows), std::vector<NodeId>{4});
  EXPECT_EQ(nothing.iterations, 1u);
  EXPECT_EQ(nothing.rows[0].similarity, (Score{0.9f, ScoreGrade::High}));  // the last row of a node is kept
  // The last iteration reaches only known nodes; its merges stay.
  const IterateRun cycle = iterate(g.store, {sim_row(2, 0.2f), sim_row(1, 0.9f)}, 4, true);
  ASSERT_EQ(ids_of(cycle.rows), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(cycle.iterations, 1u);
  EXPECT_EQ(cycle.rows[0].origin_ids.to_vector(), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(cycle.rows[0].depth, 1u);
  EXPECT_EQ(cycle.rows[0].graph_score, (Score{1.0f, ScoreGrade::High}));
  EXPECT_EQ(cycle.rows[0].similarity, (Score{0.9f, ScoreGrade::High}));
}

TEST(BoundedIterateStageTest, NodeSetLimitsAfterInnerStagesAndUnions) {
  // A star 1 -> 2..6: the first iteration's rows are 5, the union 6.
  TestGraph g;
  for (NodeId t = 2; t <= 6; ++t) g.edge(1, t);
  auto text = [](uint64_t rows, uint64_t bytes) {
    return kQueryError + fmt::format("管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds budget: {} nodes, {} bytes)",
                                     rows, bytes, rows, bytes);
  };
  struct Case {
    uint64_t max_rows;
    uint64_t max_bytes;
    std::string expected;
  };
  // The expansion's own result budget is the row limit: an inner expand
  // never hands on more rows than it, and fails first.
  for (const Case& c : {Case{4, kPipelineMaxNodeSetBytes,
                             kQueryError + "图扩展结果数超过预算 (Graph expansion result budget exceeded)"},
                        Case{5, kPipelineMaxNodeSetBytes, text(6, 6 * 304)}, Case{100, 1823, text(6, 1824)},
                        Case{100, 1519, text(5, 1520)}, Case{6, 1824, "no error"}}) {
    EXPECT_EQ(message_of([&] {
                iterate(g.store, {row_of(1)}, 2, false, [&](PipelineContext& ctx) {
                  ctx.max_rows = c.max_rows;
                  ctx.max_nodeset_bytes = c.max_bytes;
                });
              }),
              c.expected)
        << c.max_rows << " " << c.max_bytes;
  }
}

TEST(BoundedIterateStageTest, InnerErrorsPassUnchanged) {
  TestGraph g;
  g.chain(1, 3);
  const DatabaseError e = error_of([&] { iterate(g.store, {row_of(1), row_of(99)}, 3, true); });
  EXPECT_EQ(e.kind(), ErrorKind::NodeNotFound);
  // A budget met in the second iteration, which expands 1 and 2 (one edge
  // each) against a budget of one.
  EXPECT_EQ(message_of([&] { iterate(g.store, {row_of(1)}, 3, true, [](PipelineContext& ctx) { ctx.max_edges = 1; }); }),
            kQueryError + kMultiSourceBudgetMessage);
}

}  // namespace
}  // namespace zorvanedb::zql
