// The stage chain: its budgets in their order, the run's own payload meter,
// the vector-read charge and the stage actuals.
#include "query/run/stage_chain.hpp"

#include "run_test_util.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Builds rows for nodes 1 to n and puts the requested metric entries on the first row alone. A
// nonzero second argument therefore needs n to be at least 1, because rows[0] is written without a
// check.
NodeSet rows_of(size_t n, size_t metric_entries_on_first = 0) {
  NodeSet rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) rows.push_back(row_of(i + 1));
  for (size_t k = 0; k < metric_entries_on_first; ++k) {
    rows[0].graph_metrics.set(static_cast<GraphMetricKind>(k), Score{1.0f, ScoreGrade::High});
  }
  return rows;
}

struct ChainFixture : ::testing::Test {
  // Two dimensions of four-byte floats and three nodes: the vector budget arithmetic below (3 * 2
  // * 4) rests on these sizes.
  MemTable<float> store{2};
  void SetUp() override {
    for (NodeId id = 1; id <= 3; ++id) store.insert_node(id, std::vector<float>{1.0f, 0.0f}, Json{{"n", id}});
  }
};

// The counter is raised inside the stages themselves, so 16 shows that the budget is tested as the
// chain advances, not against the length of the list up front.
TEST_F(ChainFixture, SixteenStagesRunAndTheSeventeenthFailsBeforeItRuns) {
  PipelineContext ctx(store);
  int executed = 0;
  StageList stages;
  for (int i = 0; i < 17; ++i) stages.push_back(fixed({row_of(1)}, [&](PipelineContext&) { ++executed; }));
  const DatabaseError e = error_of([&] { run_stage_chain(ctx, stages); });
  EXPECT_EQ(e.kind(), ErrorKind::QueryExecution);
  EXPECT_EQ(e.message(), kQueryError + "管线阶段数超过预算 16 (Pipeline stage count exceeds budget 16)");
  EXPECT_EQ(executed, 16);

  // The number of stages run is kept in the context, so the passing run gets a fresh one. The
  // remaining 16 stage objects are reused.
  PipelineContext fresh(store);
  stages.pop_back();
  EXPECT_EQ(ids_of(run_stage_chain(fresh, stages)), std::vector<NodeId>{1});
  EXPECT_EQ(fresh.stages_run, 16u);
}

TEST_F(ChainFixture, NodeSetRowAndByteBudgets) {
  struct Case {
    size_t rows;
    size_t metrics;
    std::string error;  // empty: passes
  };
  // A plain row counts 304 bytes, so 100000 rows come to exactly 30400000, the byte limit, and
  // still pass. One more row breaks both limits at once (30400304). The last case keeps the row
  // count at its limit and adds a single metric entry of 41 bytes, so only the byte limit can
  // reject it.
  const std::vector<Case> cases = {
      {100000, 0, ""},
      {100001, 0,
       "管线 NodeSet 超过预算：100001 个节点，30400304 字节 (Pipeline NodeSet exceeds budget: 100001 nodes, 30400304 bytes)"},
      {100000, 1,
       "管线 NodeSet 超过预算：100000 个节点，30400041 字节 (Pipeline NodeSet exceeds budget: 100000 nodes, 30400041 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows + c.metrics);
    PipelineContext ctx(store);
    ctx.profile = true;
    const StageList stages = stage_list(fixed(rows_of(c.rows, c.metrics)));
    if (c.error.empty()) {
      EXPECT_EQ(run_stage_chain(ctx, stages).size(), c.rows);
      ASSERT_EQ(ctx.stage_actuals.size(), 1u);
      EXPECT_EQ(ctx.stage_actuals[0].node_set_bytes, 30400000u);
    } else {
      EXPECT_EQ(message_of([&] { run_stage_chain(ctx, stages); }), kQueryError + c.error);
      // The stage did run, but its output broke the budget, so no actual is recorded for it.
      EXPECT_TRUE(ctx.stage_actuals.empty());
    }
  }
}

TEST_F(ChainFixture, LookupsAreTestedBeforeParsedBytes) {
  // A stage that makes `n` payload lookups (the first one parses).
  auto reads = [&](uint64_t n) {
    // n is captured by value because the returned lambda runs after the call to reads has ended
    // and its parameter is gone.
    return [this, n](PipelineContext&) {
      // Without the eviction an earlier block could leave node 1 cached, and the parsed byte count
      // would then depend on the order of the blocks.
      store.payloads().evict_cached(1);
      for (uint64_t i = 0; i < n; ++i) ASSERT_NE(store.payloads().get(1), nullptr);
    };
  };
  {
    PipelineContext ctx(store);
    // With a parsed-byte limit of 0 the first parse already breaks that budget too, so the error
    // naming lookups proves which test comes first.
    ctx.max_payload_parsed_bytes = 0;
    const StageList stages = stage_list(fixed({row_of(1)}, reads(100001)));
    const DatabaseError e = error_of([&] { run_stage_chain(ctx, stages); });
    EXPECT_EQ(e.kind(), ErrorKind::PayloadQueryBudgetExceeded);
    EXPECT_EQ(e.message(), "Payload 查询预算耗尽 (Payload query budget exceeded): lookups，已使用 100001，上限 100000");
  }
  {
    PipelineContext ctx(store);
    const StageList stages = stage_list(fixed({row_of(1)}, reads(100000)));
    EXPECT_EQ(run_stage_chain(ctx, stages).size(), 1u);
    EXPECT_EQ(ctx.payload_meter.lookups(), 100000u);
  }
  {
    PipelineContext ctx(store);
    // Node 1's payload, {"n":1}, is 7 bytes of text. One lookup is far within its own limit, which
    // leaves the byte budget as the one to fail.
    ctx.max_payload_parsed_bytes = 3;
    const StageList stages = stage_list(fixed({row_of(1)}, reads(1)));
    EXPECT_EQ(message_of([&] { run_stage_chain(ctx, stages); }),
              "Payload 查询预算耗尽 (Payload query budget exceeded): parsed_bytes，已使用 7，上限 3");
  }
}

// The other thread makes 150000 lookups, more than the run's limit of 100000, so the run could not
// succeed if they were charged to it.
TEST_F(ChainFixture, AnotherThreadsPayloadReadsDoNotCountAgainstTheRun) {
  PipelineContext ctx(store);
  ctx.profile = true;
  const uint64_t before = store.payloads().stats().lookups;
  auto reader = [this](PipelineContext&) {
    std::thread other([this] {
      for (int i = 0; i < 150000; ++i) (void)store.payloads().get(2);
    });
    // Joining here puts all the foreign reads inside the stage's running time, where a meter taken
    // from store-wide counters would pick them up.
    other.join();
    (void)store.payloads().get(3);
  };
  const StageList stages = stage_list(fixed({row_of(1)}, reader));
  EXPECT_EQ(run_stage_chain(ctx, stages).size(), 1u);
  // The store's own statistics do see both threads: 150000 + 1.
  EXPECT_EQ(store.payloads().stats().lookups - before, 150001u);
  ASSERT_EQ(ctx.stage_actuals.size(), 1u);
  EXPECT_EQ(ctx.stage_actuals[0].payload_lookups, 1u);
}

TEST_F(ChainFixture, VectorChargeUpToTheBudgetPassesAndTheFailedChargeStays) {
  PipelineContext ctx(store);
  // Three vectors of two four-byte elements are 24 bytes. The first charge meets the limit exactly
  // and passes; one byte more is added to the counter before the error is raised, so it stays at
  // 25.
  ctx.max_vector_read_bytes = 3 * 2 * 4;
  charge_vector_reads(ctx, 3, 2, 4);
  EXPECT_EQ(ctx.vector_read_bytes, 24u);
  EXPECT_EQ(message_of([&] { charge_vector_reads(ctx, 1, 1, 1); }),
            kQueryError + "管线向量读取 25 字节超过预算 24 (Pipeline vector reads 25 bytes exceed budget 24)");
  EXPECT_EQ(ctx.vector_read_bytes, 25u);

  PipelineContext other(store);
  other.max_vector_read_bytes = UINT64_MAX;
  // The product is 2^62 * 2 * 2 = 2^64, one past what uint64_t holds. The limit is UINT64_MAX, so
  // only an overflow check can catch this, and it must act before the counter changes.
  EXPECT_EQ(message_of([&] { charge_vector_reads(other, uint64_t{1} << 62, 2, 2); }), kQueryError + "管线向量读取字节溢出");
  EXPECT_EQ(other.vector_read_bytes, 0u);
  // A store without nodes has a budget of 0, which a stage reading nothing meets.
  MemTable<float> empty(4);
  EXPECT_EQ(pipeline_vector_read_budget(empty, 3), 0u);
  // Nodes * dimension * element size * the factor passed in: 3 * 2 * 4 * 3 = 72.
  EXPECT_EQ(pipeline_vector_read_budget(store, 3), 3u * 2 * 4 * 3);
}

TEST_F(ChainFixture, StageActualsOnePerCompletedStageWithItsStepIndex) {
  PipelineContext ctx(store);
  ctx.profile = true;
  ctx.max_vector_read_bytes = 100;
  StageList stages;
  stages.push_back(fixed({row_of(3), row_of(1), row_of(1)}));
  stages.push_back(fixed({row_of(2)}, [](PipelineContext& c) { charge_vector_reads(c, 2, 2, 4); }));
  stages.back()->set_step_index(4);
  // This charge of 100 would fit the limit alone. It fails because the stage before it already
  // used 16, making 116, and a stage that throws leaves no actual.
  stages.push_back(fixed({}, [](PipelineContext& c) { charge_vector_reads(c, 100, 1, 1); }));
  stages.back()->set_step_index(5);
  EXPECT_FALSE(error_of([&] { run_stage_chain(ctx, stages); }).message().empty());
  ASSERT_EQ(ctx.stage_actuals.size(), 2u);
  const StageActual& first = ctx.stage_actuals[0];
  EXPECT_EQ(first.stage_name, "fixed");
  EXPECT_EQ(first.step_index, std::nullopt);
  EXPECT_EQ(first.input_rows, 0u);
  EXPECT_EQ(first.output_rows, 2u);  // the fold merged the two rows of node 1
  // Two rows of 304 bytes, so the size is taken after the fold and not from the three rows the
  // stage returned.
  EXPECT_EQ(first.node_set_bytes, 608u);
  const StageActual& second = ctx.stage_actuals[1];
  EXPECT_EQ(second.step_index, 4u);
  EXPECT_EQ(second.input_rows, 2u);
  EXPECT_EQ(second.output_rows, 1u);
  EXPECT_EQ(second.vector_read_bytes, 16u);

  // With the failing stage removed the chain completes, but profile is off by default and so
  // nothing is recorded.
  PipelineContext quiet(store);
  stages.pop_back();
  quiet.max_vector_read_bytes = 100;
  EXPECT_EQ(run_stage_chain(quiet, stages).size(), 1u);
  EXPECT_TRUE(quiet.stage_actuals.empty());

  // An empty chain is valid: it gives an empty NodeSet and, even when profiling, no actuals.
  PipelineContext none(store);
  none.profile = true;
  EXPECT_TRUE(run_stage_chain(none, StageList{}).empty());
  EXPECT_TRUE(none.stage_actuals.empty());
}

// The byte default is the row default times 304, so changing one limit or the size of a row moves
// the boundary cases above. The element type is taken from the store, which is why this test
// builds an F16 one.
TEST(PipelineContextTest, DefaultsAreTheDriversBudgets) {
  MemTable<F16> store(3);
  PipelineContext ctx(store);
  EXPECT_EQ(ctx.max_stages, 16u);
  EXPECT_EQ(ctx.max_rows, 100000u);
  EXPECT_EQ(ctx.max_nodeset_bytes, 30400000u);
  EXPECT_EQ(ctx.max_payload_lookups, 100000u);
  EXPECT_EQ(ctx.max_payload_parsed_bytes, 268435456u);
  EXPECT_EQ(ctx.max_visited_nodes, 100000u);
  EXPECT_EQ(ctx.max_edges, 100000u);
  EXPECT_EQ(ctx.max_frontier, 100000u);
  EXPECT_EQ(ctx.max_depth, 64u);
  EXPECT_EQ(ctx.parallel_threshold, 4096u);
  EXPECT_EQ(ctx.threads, 0u);
  EXPECT_FALSE(ctx.allow_partial);
  EXPECT_FALSE(ctx.profile);
  EXPECT_EQ(ctx.element_type, ElementType::F16);
  EXPECT_EQ(pipeline_no_query_vector_error().message(),
            kQueryError + "当前管线没有查询向量，不能计算 similarity() (Pipeline has no query vector for similarity())");
}

}  // namespace
}  // namespace zorvanedb::zql
