// Graph step lowering over hand-built statements: the stage of every
// algorithm word with its fixed settings, the scope the step writes, and the
// path, similarity, spreading-activation and ITERATE steps.
#include "lowering_test_util.hpp"
#include "query/run/graph/subset_algorithm_stage.hpp"
#include "query/run/graph/subset_stages.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace test;
using Names = std::vector<std::string>;

constexpr std::nullopt_t kNone = std::nullopt;

QueryEntry scan_entry() { return find_entry(filter_of(R"({"k": 1})")); }

LoweredPipeline lower_one(PipelineStep step) {
  return lower_pipeline<float>(statement_of(scan_entry(), {std::move(step)}), plan_of({{kNone, K::NodeScan}}),
                               no_entry_run());
}

PipelineStep::GraphAlgorithm algorithm_step(GraphAlgorithmKind kind, SubsetScope scope = {}) {
  PipelineStep::GraphAlgorithm step;
  step.algorithm = kind;
  step.input = "_";
  step.scope = std::move(scope);
  step.label = "cites";
  step.output = "g";
  return step;
}

TEST(GraphStepLoweringTest, SubsetAlgorithmWordsGetTheirStagesAndFixedSettings) {
  struct Case {
    GraphAlgorithmKind kind;
    std::string name;
  };
  const Case cases[] = {
      {GraphAlgorithmKind::Pagerank, "subset_pagerank"},
      {GraphAlgorithmKind::Wcc, "subset_wcc"},
      {GraphAlgorithmKind::Degree, "subset_degree_centrality"},
      {GraphAlgorithmKind::LabelPropagation, "deterministic_label_propagation"},
      {GraphAlgorithmKind::Scc, "subset_scc"},
      {GraphAlgorithmKind::KCore, "subset_k_core"},
      {GraphAlgorithmKind::ArticulationPoints, "subset_articulation_points"},
      {GraphAlgorithmKind::TriangleCount, "subset_triangle_count"},
      {GraphAlgorithmKind::Hits, "subset_hits"},
      {GraphAlgorithmKind::HarmonicCentrality, "subset_harmonic_centrality"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoweredPipeline out = lower_one(algorithm_step(c.kind));
    ASSERT_EQ(stage_names(out.stages), (Names{"filtered_node_scan", c.name}));
    EXPECT_EQ(out.stages[1]->step_index(), std::optional<uint64_t>(0));
    EXPECT_EQ(out.nodeset_name, "g");
    const auto& base = stage_as<SubsetStageBase>(out.stages, 1);
    EXPECT_EQ(base.label(), std::optional<std::string>("cites"));
    EXPECT_EQ(base.scope(), SubsetScope{});
    if (const auto* pr = dynamic_cast<const SubsetPageRankStage*>(out.stages[1].get())) {
      // The 64-bit floats 0.85 and 1e-6, not their 32-bit roundings.
      EXPECT_EQ(pr->config().damping, 0.85);
      EXPECT_EQ(pr->config().iterations, 100u);
      EXPECT_EQ(pr->config().tolerance, 1e-6);
    }
    if (const auto* lp = dynamic_cast<const LabelPropagationStage*>(out.stages[1].get())) {
      EXPECT_EQ(lp->config().max_iterations, 32u);
      EXPECT_EQ(lp->config().min_community_size, 1u);
    }
    if (const auto* ws = dynamic_cast<const SubsetAlgorithmStage*>(out.stages[1].get())) {
      EXPECT_EQ(ws->hits().iterations, 20u);
      EXPECT_EQ(ws->hits().tolerance, 1e-6);
      EXPECT_EQ(ws->name(), c.name);
    }
  }
}

TEST(GraphStepLoweringTest, ScopeCarriesDirectionHopsAndLabelsOnlyWhenItGrows) {
  const SubsetScope grown{SubsetMode::Boundary, TraversalDirection::Incoming, 3,
                          std::vector<std::string>{"a", "b"}};
  SubsetScope expand = grown;
  expand.mode = SubsetMode::Expand;
  SubsetScope induced = grown;
  induced.mode = SubsetMode::Induced;
  for (const SubsetScope& written : {grown, expand}) {
    const LoweredPipeline out = lower_one(algorithm_step(GraphAlgorithmKind::Wcc, written));
    EXPECT_EQ(stage_as<SubsetStageBase>(out.stages, 1).scope(), written);
  }
  const LoweredPipeline out = lower_one(algorithm_step(GraphAlgorithmKind::Hits, induced));
  EXPECT_EQ(stage_as<SubsetStageBase>(out.stages, 1).scope(), SubsetScope{});
}

}  // namespace
}  // namespace zorvanedb::zql
