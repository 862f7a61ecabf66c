// run_composable_pipeline and run_planned_pipeline: the phases of one call
// (source, steps, final clauses, budgets, chain), the result and the profile.
#include "lowering_test_util.hpp"
#include "query/exec/statement_execution.hpp"
#include "query/run/node_source_stages.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Nodes 1..6 of dimension 2; 1 -> 2 -> 3 -> 4 ("e"), 1 -> 5 ("f"); node 1
// and node 6 carry seed 1.
struct ComposablePipelineTest : ::testing::Test {
  MemTable<float> store{2};
  void SetUp() override {
    // Both the w property and the first vector component equal the id, so a filter on w picks
    // nodes by id, and expected rows can be read off the edges.
    for (NodeId id = 1; id <= 6; ++id) {
      const float x = static_cast<float>(id);
      store.insert_node(id, std::vector<float>{x, 1.0f},
                        id == 1 || id == 6 ? Json{{"seed", 1}, {"w", id}} : Json{{"seed", 0}, {"w", id}});
    }
    store.add_edge(1, 2, "e", 1.0f, nullptr);
    store.add_edge(2, 3, "e", 1.0f, nullptr);
    store.add_edge(3, 4, "e", 1.0f, nullptr);
    store.add_edge(1, 5, "f", 1.0f, nullptr);
  }
};

// Follows outgoing edges only, between lo and hi hops, reading the rows named in and naming its
// result out. With no labels given, edges of any label are followed, so one hop from node 1
// reaches both 2 ("e") and 5 ("f").
PipelineStep expand_named(std::string in, std::string out, uint64_t lo, uint64_t hi,
                          std::vector<std::string> labels = {}) {
  return PipelineStep::Expand{std::move(in), ExpandSpec{std::move(labels), lo, hi, TraversalDirection::Outgoing},
                              std::move(out)};
}

TEST_F(ComposablePipelineTest, FindScanRenameExpandReturnsRowsNameAndNoProfile) {
  const QueryStatement st =
      statement_of(find_entry(filter_of(R"({"seed": 1})")),
                   {with_step({{"s", var("_")}}), expand_named("s", "n", 1, 2)});
  const PipelineOutput out =
      run_planned_pipeline<float>(st, plan_of({{std::nullopt, K::NodeScan}}), store, false, no_entry_run());
  // The filter seeds 1 and 6. One hop from 1 gives 2 and 5, a second gives 3; 4 is three hops away
  // and 6 has no edges.
  EXPECT_EQ(ids_of(out.rows), (std::vector<NodeId>{2, 3, 5}));
  // The WITH only renames the row set, so it leaves no alias behind; the name returned is the one
  // the last expansion gave its output.
  EXPECT_EQ(out.nodeset_name, "n");
  EXPECT_TRUE(out.aliases.empty());
  EXPECT_FALSE(out.profile.has_value());
}

TEST_F(ComposablePipelineTest, ProfileCarriesThePlanAndOneActualPerExecutedStage) {
  QueryStatement st = statement_of(find_entry(filter_of(R"({"seed": 1})")),
                                   {with_step({{"x", prop("_", "w")}}), expand_named("_", "n", 1, 1),
                                    where_step(cmp(var("x"), CompareOp::Gt, lit(1)))});
  // The final WHERE belongs to the statement, not to its step list, yet it runs as a stage of its
  // own after the three written steps.
  st.where = cmp(prop("n", "w"), CompareOp::Lt, lit(5));
  // Step 0, the WITH, has no plan stage. Indexes 1 and 2 are positions in the statement's step
  // list, and the source carries no index.
  CascadesPlan plan = plan_of({{std::nullopt, K::NodeScan}, {1, K::GraphExpandSerial}, {2, K::ScalarFilter}});
  plan.total_estimated_cost = 42.0;
  const PipelineOutput out = run_planned_pipeline<float>(st, plan, store, true, no_entry_run());
  // x stands for _.w: only node 2 (w 2 > 1, < 5) of the expansion {2, 5} passes both filters.
  EXPECT_EQ(ids_of(out.rows), (std::vector<NodeId>{2}));
  ASSERT_TRUE(out.aliases.contains("x"));
  EXPECT_EQ(out.aliases.at("x"), prop("_", "w"));
  ASSERT_TRUE(out.profile.has_value());
  EXPECT_EQ(out.profile->plan.total_estimated_cost, 42.0);
  std::vector<std::string> names;
  std::vector<std::optional<uint64_t>> steps;
  for (const StageActual& a : out.profile->stage_actuals) {
    names.emplace_back(a.stage_name);
    steps.push_back(a.step_index);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"filtered_node_scan", "expand", "zql_pipeline_filter",
                                             "zql_pipeline_filter"}));
  // Index 0 is missing because the WITH runs no stage, and the final WHERE takes 3, one past the
  // last written step.
  EXPECT_EQ(steps, (std::vector<std::optional<uint64_t>>{std::nullopt, 1, 2, 3}));
  // Rows shrink along the chain: the source gives 1 and 6, the expansion gives 2 and 5, and the
  // final filter w < 5 drops node 5.
  EXPECT_EQ(out.profile->stage_actuals[0].output_rows, 2u);
  EXPECT_EQ(out.profile->stage_actuals[1].output_rows, 2u);
  EXPECT_EQ(out.profile->stage_actuals[3].output_rows, 1u);
}

TEST_F(ComposablePipelineTest, OptimizerPlansWhenNoPlanIsGiven) {
  const QueryStatement st = statement_of(find_entry(filter_of(R"({"seed": 1})")), {expand_named("_", "n", 1, 1)});
  RecordingRunner entry;
  // The runner offers the same ids that the filter matches, so the seeds are 1 and 6, and the
  // result is 2 and 5, whether the chosen plan reads them by a scan or through the runner.
  entry.rows = {node_row({{"n", 1}}), node_row({{"n", 6}})};
  const PipelineOutput out = run_composable_pipeline<float>(st, store, true, entry.runner());
  EXPECT_EQ(ids_of(out.rows), (std::vector<NodeId>{2, 5}));
  EXPECT_EQ(out.nodeset_name, "n");
  ASSERT_TRUE(out.profile.has_value());
  EXPECT_TRUE(out.profile->plan.planning_timing.has_value());
  EXPECT_FALSE(out.profile->plan.pipeline_stages.empty());
  // The same statement without the profile flag must return no profile, even though planning still
  // takes place.
  EXPECT_FALSE(run_composable_pipeline<float>(st, store, false, entry.runner()).profile.has_value());
}


TEST_F(ComposablePipelineTest, OnlyEliminatedWithStepsGiveTheSourceRows) {
  CascadesPlan plan = plan_of({{std::nullopt, K::NodeScan}});
  // These are step indexes: both WITHs are marked as eliminated. No alias is then reported, unlike
  // the profile test above, where a WITH that stays in force leaves x in the result.
  plan.eliminated_with_stages = {0, 1};
  const QueryStatement st = statement_of(find_entry(filter_of(R"({"seed": 1})")),
                                         {with_step({{"a", var("_")}}), with_step({{"b", prop("a", "w")}})});
  const PipelineOutput out = run_planned_pipeline<float>(st, plan, store, false, no_entry_run());
  EXPECT_EQ(ids_of(out.rows), (std::vector<NodeId>{1, 6}));
  // With no step left to rename the rows, the source's default name stays.
  EXPECT_EQ(out.nodeset_name, "_");
  EXPECT_TRUE(out.aliases.empty());
}

TEST_F(ComposablePipelineTest, SeventeenStagesAreBuiltButOnlySixteenRun) {
  std::vector<PipelineStep> steps;
  // Sixteen filters that every stored node passes, since w is at least 1. Together with the source
  // they make seventeen stages, so only the stage count can stop the run.
  for (int i = 0; i < 16; ++i) steps.push_back(where_step(cmp(prop("n", "w"), CompareOp::Gt, lit(0))));
  const QueryStatement st = statement_of(find_entry(filter_of(R"({"seed": 1})")), steps);
  const CascadesPlan plan = plan_of({{std::nullopt, K::NodeScan}});
  // Lowering itself has no limit on stages; the limit is applied when the pipeline runs, which is
  // why the same plan lowers here and fails below.
  EXPECT_EQ(lower_pipeline<float>(st, plan, no_entry_run()).stages.size(), 17u);
  EXPECT_EQ(message_of([&] { run_planned_pipeline<float>(st, plan, store, true, no_entry_run()); }),
            kQueryError + "管线阶段数超过预算 16 (Pipeline stage count exceeds budget 16)");
  // Fifteen WHEREs: sixteen stages run.
  QueryStatement fifteen = st;
  // Dropping one WHERE leaves fifteen filters and the source, exactly the sixteen stages allowed.
  fifteen.steps.edit().pop_back();
  const PipelineOutput out = run_planned_pipeline<float>(fifteen, plan, store, true, no_entry_run());
  EXPECT_EQ(out.profile->stage_actuals.size(), 16u);
  EXPECT_EQ(ids_of(out.rows), (std::vector<NodeId>{1, 6}));
}

TEST_F(ComposablePipelineTest, AFailingStageReturnsItsErrorAndNoRows) {
  // DIVERSIFY TOP 0 is refused when the stage runs, after two stages gave rows.
  const QueryStatement st = statement_of(find_entry(filter_of(R"({"seed": 1})")),
                                         {expand_named("_", "n", 1, 1), PipelineStep::Diversify{"n", 0, 1.0f, "d"}});
  const DatabaseError e =
      error_of([&] { run_planned_pipeline<float>(st, plan_of({{std::nullopt, K::NodeScan}}), store, false, no_entry_run()); });
  // The stage's own error kind must reach the caller, so that invalid input stays distinguishable
  // from a budget error.
  EXPECT_NE(e.get_if<err::InvalidInput>(), nullptr) << e.message();
}

TEST_F(ComposablePipelineTest, VectorBudgetCountsEveryWrittenStepPlusOne) {
  // Six nodes of dimension 2 in f32: 48 bytes a full read. One step gives a
  // budget of 96: the exact search reads 48, the RANK step's re-rank of
  // three rows 24, the final RANK's re-rank 24 more (96, equal passes).
  // With TOP 4 at the entry the RANK step reads 32: 104 in all.
  QueryStatement st = statement_of(search_entry({1.0, 0.0}, 3), {rank_step({0.0, 1.0}, 3)});
  st.rank = RankClause{"n", {1.0, 1.0}, 3};
  const CascadesPlan plan = plan_of({{std::nullopt, K::ExactVectorSearch}, {0, K::ExactRerankHeap}});
  EXPECT_EQ(composable_vector_read_budget(store, st), 96u);
  EXPECT_EQ(run_planned_pipeline<float>(st, plan, store, false, no_entry_run()).rows.size(), 3u);
  // Only the entry's TOP changes. The budget depends on the node count, dimension, element width
  // and number of steps, so it stays 96 while the reads grow by one vector of 8 bytes.
  st.entry = search_entry({1.0, 0.0}, 4);
  EXPECT_EQ(message_of([&] { run_planned_pipeline<float>(st, plan, store, false, no_entry_run()); }),
            kQueryError + "管线向量读取 104 字节超过预算 96 (Pipeline vector reads 104 bytes exceed budget 96)");
}

TEST(ComposableBudgetTest, VectorBudgetByElementTypeAndSaturation) {
  // What the filters test does not matter here: the budget uses only how many steps there are,
  // three, plus one.
  const QueryStatement three = statement_of(match_entry(), {where_step(cmp(var("n"), CompareOp::Eq, lit(1))),
                                                            where_step(cmp(var("n"), CompareOp::Eq, lit(1))),
                                                            where_step(cmp(var("n"), CompareOp::Eq, lit(1)))});
  MemTable<F16> halves(128);
  MemTable<uint64_t> words(128);
  for (NodeId id = 1; id <= 1000; ++id) {
    halves.insert_node(id, std::vector<F16>(128, F16{0x3C00}), Json::object());
    words.insert_node(id, std::vector<uint64_t>(128, id), Json::object());
  }
  // 1000 nodes x 128 elements x 2 bytes is 256,000 for a full read, times four passes gives
  // 1,024,000. The u64 store below needs 8 bytes an element, so 4,096,000.
  EXPECT_EQ(composable_vector_read_budget(halves, three), 1000u * 128 * 2 * 4);
  EXPECT_EQ(composable_vector_read_budget(words, three), 1000u * 128 * 8 * 4);
  // 2^50 nodes x 2^16 elements x 2^3 bytes x 2^2 passes is 2^71. A wrapped product would be 0 and
  // refuse any read, so the result must stick at the maximum.
  EXPECT_EQ(pipeline_vector_read_budget(uint64_t{1} << 50, 65536, 8, 4), std::numeric_limits<uint64_t>::max());
}

TEST_F(ComposablePipelineTest, EntryIdsPastTheRowBudgetStopBeforeAnyStage) {
  RecordingRunner entry;
  // The runner may hand over ids that the store does not hold: only 1..6 exist, yet the full list
  // counts against the row budget.
  for (NodeId id = 1; id <= kPipelineMaxRows; ++id) entry.rows.push_back(node_row({{"n", id}}));
  const QueryStatement st = statement_of(match_entry(), {expand_named("_", "m", 1, 1)});
  const CascadesPlan plan = plan_of({{std::nullopt, K::NodeScan}});
  // 100,000 ids: the nodes 1..6 of the store seed the expansion.
  EXPECT_EQ(ids_of(run_planned_pipeline<float>(st, plan, store, false, entry.runner()).rows),
            (std::vector<NodeId>{2, 3, 4, 5}));
  entry.rows.push_back(node_row({{"n", kPipelineMaxRows + 1}}));
  // One id past the limit fails the call. The byte figure in the message is 304 bytes a row:
  // 100,001 x 304 = 30,400,304.
  EXPECT_EQ(message_of([&] { run_planned_pipeline<float>(st, plan, store, false, entry.runner()); }),
            kQueryError +
                "管线 NodeSet 超过预算：100001 个节点，30400304 字节 (Pipeline NodeSet exceeds budget: 100001 nodes, "
                "30400304 bytes)");
}

// The entry-only run under statement execution's defaults: a hop MATCH keeps
// its 5,000-row cap (an error, never a cut); a hop-less MATCH has no cap and
// the driver stops past 100,000 distinct ids.
TEST(ComposableEntryRunTest, HopMatchOfFiveThousandRowsPassesAndOneMoreFails) {
  MemTable<float> store(1);
  // Node 5002 is stored from the start but has no edge yet, so adding a single edge later is
  // enough to produce row 5001.
  for (NodeId id = 1; id <= 5002; ++id) store.insert_node(id, std::vector<float>{1.0f}, Json::object());
  for (NodeId id = 2; id <= 5001; ++id) store.add_edge(1, id, "e", 1.0f, nullptr);
  const QueryStatement st = statement_of(match_entry(path_of({node("a"), node("b")}, {edge({"e"})})),
                                         {expand_step({"e"})});
  const CascadesPlan plan = plan_of({{std::nullopt, K::GraphFirstSource}});
  // 5,000 rows: every node seeds the expansion, which reaches 2..5001 from 1.
  EXPECT_EQ(run_planned_pipeline<float>(st, plan, store, false, entry_only_runner(store)).rows.size(), 5000u);
  // The optimizer's own plan must give the same row count as the fixed plan at the cap.
  EXPECT_EQ(run_composable_pipeline<float>(st, store, false, entry_only_runner(store)).rows.size(), 5000u);
  store.add_edge(1, 5002, "e", 1.0f, nullptr);
  // The error is the entry query's row limit, not the pipeline's NodeSet budget, which 5,001 rows
  // would not reach.
  EXPECT_EQ(message_of([&] { run_planned_pipeline<float>(st, plan, store, false, entry_only_runner(store)); }),
            kQueryError + "ZQL 结果超过 5000 行上限 (ZQL result exceeds row limit 5000)");
}

TEST(ComposableEntryRunTest, NodeMatchOfAHundredThousandIdsPassesAndOneMoreFails) {
  MemTable<float> store(1);
  for (NodeId id = 1; id <= kPipelineMaxRows; ++id) store.insert_node(id, std::vector<float>{1.0f}, Json::object());
  // No node has this property, so the WHERE removes each row. An empty result without an error
  // shows that the full 100,000 ids got through the entry.
  const QueryStatement st =
      statement_of(match_entry(), {where_step(cmp(prop("n", "missing"), CompareOp::Eq, lit(1)))});
  const CascadesPlan plan = plan_of({{std::nullopt, K::NodeScan}});
  EXPECT_TRUE(run_planned_pipeline<float>(st, plan, store, false, entry_only_runner(store)).rows.empty());
  store.insert_node(kPipelineMaxRows + 1, std::vector<float>{1.0f}, Json::object());
  // The entry itself does not refuse 100,001 rows, so the failure is the NodeSet budget, with the
  // same message as for ids handed over by a runner.
  EXPECT_EQ(message_of([&] { run_planned_pipeline<float>(st, plan, store, false, entry_only_runner(store)); }),
            kQueryError +
                "管线 NodeSet 超过预算：100001 个节点，30400304 字节 (Pipeline NodeSet exceeds budget: 100001 nodes, "
                "30400304 bytes)");
}

}  // namespace
}  // namespace zorvanedb::zql
