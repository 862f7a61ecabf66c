// run_composable_pipeline and run_planned_pipeline: the phases of one call
// (source, steps, final clauses, budgets, chain), the result and the profile.
#include "lowering_test_util.hpp"
#include "query/run/node_source_stages.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Nodes 1..6 of dimension 2; 1 -> 2 -> 3 -> 4 ("e"), 1 -> 5 ("f"); node 1
// and node 6 carry seed 1.
struct ComposablePipelineTest : ::testing::Test {
  MemTable<float> store{2};
  void SetUp() override {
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
  EXPECT_EQ(ids_of(out.rows), (std::vector<NodeId>{2, 3, 5}));
  EXPECT_EQ(out.nodeset_name, "n");
  EXPECT_TRUE(out.aliases.empty());
  EXPECT_FALSE(out.profile.has_value());
}

TEST_F(ComposablePipelineTest, ProfileCarriesThePlanAndOneActualPerExecutedStage) {
  QueryStatement st = statement_of(find_entry(filter_of(R"({"seed": 1})")),
                                   {with_step({{"x", prop("_", "w")}}), expand_named("_", "n", 1, 1),
                                    where_step(cmp(var("x"), CompareOp::Gt, lit(1)))});
  st.where = cmp(prop("n", "w"), CompareOp::Lt, lit(5));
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
  EXPECT_EQ(steps, (std::vector<std::optional<uint64_t>>{std::nullopt, 1, 2, 3}));
  EXPECT_EQ(out.profile->stage_actuals[0].output_rows, 2u);
  EXPECT_EQ(out.profile->stage_actuals[1].output_rows, 2u);
  EXPECT_EQ(out.profile->stage_actuals[3].output_rows, 1u);
}

TEST_F(ComposablePipelineTest, OptimizerPlansWhenNoPlanIsGiven) {
  const QueryStatement st = statement_of(find_entry(filter_of(R"({"seed": 1})")), {expand_named("_", "n", 1, 1)});
  RecordingRunner entry;
  entry.rows = {node_row({{"n", 1}}), node_row({{"n", 6}})};
  const PipelineOutput out = run_composable_pipeline<float>(st, store, true, entry.runner());
  EXPECT_EQ(ids_of(out.rows), (std::vector<NodeId>{2, 5}));
  EXPECT_EQ(out.nodeset_name, "n");
  ASSERT_TRUE(out.profile.has_value());
  EXPECT_TRUE(out.profile->plan.planning_timing.has_value());
  EXPECT_FALSE(out.profile->plan.pipeline_stages.empty());
  EXPECT_FALSE(run_composable_pipeline<float>(st, store, false, entry.runner()).profile.has_value());
}

}  // namespace
}  // namespace zorvanedb::zql
