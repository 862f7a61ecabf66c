// Graph step lowering over hand-built statements: the stage of every
// algorithm word with its fixed settings, the scope the step writes, and the
// path, similarity, spreading-activation and ITERATE steps.
#include "lowering_test_util.hpp"
#include "query/run/expand_stage.hpp"
#include "query/run/graph/bounded_iterate_stage.hpp"
#include "query/run/graph/leiden_stage.hpp"
#include "query/run/graph/node_similarity_stage.hpp"
#include "query/run/graph/spreading_activation_stage.hpp"
#include "query/run/graph/subset_algorithm_stage.hpp"
#include "query/run/graph/subset_stages.hpp"
#include "query/run/graph/traversal_path_stages.hpp"
#include "query/run/graph/weighted_path_stages.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zorvanedb::zql {
namespace {

using namespace test;
using Names = std::vector<std::string>;

// Lowers hand-built pipeline statements and reads the settings of the resulting stages back
// without running them. The helpers build a filtered scan entry, wrap one step around it and lower
// the pair under a plan that names the scan, so stage 0 is the scan and stage 1 belongs to the
// step under test. The tests first compare the list of stage names, then view stage 1 as its
// concrete type and compare its settings with what the step wrote or with the fixed values of the
// algorithm word. Output names are checked on the lowered pipeline, not on the stage.
constexpr std::nullopt_t kNone = std::nullopt;

// The tests expect this entry to lower to a stage named filtered_node_scan at index 0, which is
// why they look for the step's own stage at index 1.
QueryEntry scan_entry() { return find_entry(filter_of(R"({"k": 1})")); }

// The plan lists the entry's NodeScan and nothing for the step, so whatever stage 1 holds has to
// come from the step itself. A test that needs another plan operator calls lower_pipeline
// directly.
LoweredPipeline lower_one(PipelineStep step) {
  return lower_pipeline<float>(statement_of(scan_entry(), {std::move(step)}), plan_of({{kNone, K::NodeScan}}),
                               no_entry_run());
}

// The label "cites" and the output "g" are the same for every algorithm, so tests can check that
// they were carried over, or, for sa_ppr, that the label was left out.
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
  // Label propagation is the one row whose stage name has no subset_ prefix. Leiden and SaPpr are
  // checked in a separate test because their settings and stage types differ.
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
    // The index counts steps of the statement, not stages: stage 1 was made from step 0.
    EXPECT_EQ(out.stages[1]->step_index(), std::optional<uint64_t>(0));
    EXPECT_EQ(out.nodeset_name, "g");
    // This cast must succeed for all rows of the table, as each of these stages derives from the
    // base that holds label and scope. The casts further down pick out the rows with extra
    // settings and give null for the others.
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
      // The lowered step keeps communities of a single node. The kPropagation settings of the
      // stage test helpers use a minimum of 2 instead.
      EXPECT_EQ(lp->config().min_community_size, 1u);
    }
    // The hits settings are read from every stage of this class, whichever algorithm it runs, so
    // they must hold the fixed values even where the row is not Hits.
    if (const auto* ws = dynamic_cast<const SubsetAlgorithmStage*>(out.stages[1].get())) {
      EXPECT_EQ(ws->hits().iterations, 20u);
      EXPECT_EQ(ws->hits().tolerance, 1e-6);
      EXPECT_EQ(ws->name(), c.name);
    }
  }
}

// The three scopes differ in mode alone, so a difference in the lowered scope can come only from
// the mode.
TEST(GraphStepLoweringTest, ScopeCarriesDirectionHopsAndLabelsOnlyWhenItGrows) {
  const SubsetScope grown{SubsetMode::Boundary, TraversalDirection::Incoming, 3,
                          std::vector<std::string>{"a", "b"}};
  SubsetScope expand = grown;
  expand.mode = SubsetMode::Expand;
  // An Induced scope that still has direction Incoming, 3 hops and two labels written on it.
  // Lowering must drop all three, so the stage's scope equals a default one.
  SubsetScope induced = grown;
  induced.mode = SubsetMode::Induced;
  for (const SubsetScope& written : {grown, expand}) {
    const LoweredPipeline out = lower_one(algorithm_step(GraphAlgorithmKind::Wcc, written));
    EXPECT_EQ(stage_as<SubsetStageBase>(out.stages, 1).scope(), written);
  }
  const LoweredPipeline out = lower_one(algorithm_step(GraphAlgorithmKind::Hits, induced));
  EXPECT_EQ(stage_as<SubsetStageBase>(out.stages, 1).scope(), SubsetScope{});
}


TEST(GraphStepLoweringTest, LeidenAndSaPprWordsTakeTheirFixedSettings) {
  // The same scope goes to both words: Leiden must hand it on whole, while sa_ppr must show no
  // trace of it.
  const SubsetScope boundary{SubsetMode::Boundary, TraversalDirection::Both, 3, std::vector<std::string>{"x"}};
  const LoweredPipeline leiden = lower_one(algorithm_step(GraphAlgorithmKind::Leiden, boundary));
  ASSERT_EQ(stage_names(leiden.stages), (Names{"filtered_node_scan", "leiden_modularity"}));
  const auto& l = stage_as<LeidenModularityStage>(leiden.stages, 1);
  EXPECT_EQ(l.config().min_community_size, 1u);
  EXPECT_EQ(l.config().max_iterations, 32u);
  EXPECT_EQ(l.scope(), boundary);
  // sa_ppr ignores scope, label and hops: depth 4, 64 edges, alpha 0.15 as f32, weight 0.
  const LoweredPipeline sa = lower_one(algorithm_step(GraphAlgorithmKind::SaPpr, boundary));
  ASSERT_EQ(stage_names(sa.stages), (Names{"filtered_node_scan", "sa_ppr_depth_bounded"}));
  const auto& p = stage_as<SaPprDepthBoundedStage<float>>(sa.stages, 1);
  // Neither the step's label "cites" nor the scope's label "x" may appear here, and the depth
  // below is 4 although the scope asks for 3 hops.
  EXPECT_EQ(p.labels(), std::nullopt);
  EXPECT_EQ(p.depth(), 4u);
  EXPECT_EQ(p.max_edges(), 64u);
  // The f suffix matters: alpha is compared as a 32-bit float, and 0.15 as a 64-bit literal would
  // not equal it.
  EXPECT_EQ(p.alpha(), 0.15f);
  EXPECT_EQ(p.min_weight(), 0.0f);
  EXPECT_EQ(sa.nodeset_name, "g");
  EXPECT_EQ(sa.stages[1]->step_index(), std::optional<uint64_t>(0));
}

// The input is "elsewhere" where the other steps here write "_", and lowering still yields the
// stage. The numbers in the braces are depth 3, alpha 0.5, 8 edges and minimum weight 0.25, each
// unlike the fixed sa_ppr settings, so a default that slipped in would show.
TEST(GraphStepLoweringTest, SaPprConfigCopiesItsValuesWithoutInputCheck) {
  const LoweredPipeline out = lower_one(
      PipelineStep::SaPprConfig{"elsewhere", 3, 0.5f, 8, 0.25f, std::vector<std::string>{"knows", "cites"}, "s"});
  ASSERT_EQ(stage_names(out.stages), (Names{"filtered_node_scan", "sa_ppr_depth_bounded"}));
  const auto& p = stage_as<SaPprDepthBoundedStage<float>>(out.stages, 1);
  EXPECT_EQ(p.labels(), (std::optional<std::vector<std::string>>{{"knows", "cites"}}));
  EXPECT_EQ(p.depth(), 3u);
  EXPECT_EQ(p.max_edges(), 8u);
  EXPECT_EQ(p.alpha(), 0.5f);
  EXPECT_EQ(p.min_weight(), 0.25f);
  EXPECT_EQ(out.nodeset_name, "s");
}

TEST(GraphStepLoweringTest, PathStepsCopyTargetsLabelsAndLimits) {
  PipelineStep::AllPaths all;
  all.input = "_";
  // The same three ids go into both lists to show the different treatment: targets keep order and
  // repeats as 7, 3, 7, while avoid becomes the set 3, 7.
  all.targets = {7, 3, 7};
  all.avoid = {7, 3, 7};
  all.max_depth = 3;
  all.max_paths = 10;
  all.aggregation = PathAggregation::SumProduct;
  // An empty label list is not the same as no list: it must arrive as a present, empty vector and
  // not turn into nullopt.
  all.labels = std::vector<std::string>{};
  all.output = "p";
  const LoweredPipeline a = lower_one(all);
  ASSERT_EQ(stage_names(a.stages), (Names{"filtered_node_scan", "bounded_all_paths"}));
  const BoundedAllPathsStage& r = stage_as<AllPathsStage>(a.stages, 1).record();
  EXPECT_EQ(r.targets, (std::vector<NodeId>{7, 3, 7}));
  EXPECT_EQ(r.avoid, (std::set<NodeId>{3, 7}));
  EXPECT_EQ(r.labels, std::optional<std::vector<std::string>>(std::vector<std::string>{}));  // present, empty
  EXPECT_EQ(r.max_hops, 3u);
  EXPECT_EQ(r.max_paths, 10u);
  EXPECT_EQ(r.aggregate, PathAggregate::SumProduct);
  EXPECT_EQ(a.nodeset_name, "p");

  // The repeated target 5 must survive lowering, so the stage receives two entries for it.
  const LoweredPipeline s = lower_one(PipelineStep::ShortestPaths{"_", {5, 5}, "road", "s"});
  ASSERT_EQ(stage_names(s.stages), (Names{"filtered_node_scan", "batch_shortest_paths"}));
  EXPECT_EQ(stage_as<ShortestPathsStage>(s.stages, 1).record().targets, (std::vector<NodeId>{5, 5}));
  EXPECT_EQ(stage_as<ShortestPathsStage>(s.stages, 1).record().label, std::optional<std::string>("road"));

  const LoweredPipeline w = lower_one(PipelineStep::WeightedPaths{"_", {9, 4}, std::nullopt, "w"});
  ASSERT_EQ(stage_names(w.stages), (Names{"filtered_node_scan", "weighted_dijkstra"}));
  EXPECT_EQ(stage_as<WeightedDijkstraStage>(w.stages, 1).targets(), (std::vector<NodeId>{9, 4}));
  // A step written without a label leaves the stage's label absent, not an empty string.
  EXPECT_EQ(stage_as<WeightedDijkstraStage>(w.stages, 1).label(), std::nullopt);

  const LoweredPipeline y = lower_one(PipelineStep::YenPaths{"_", {2}, 3, "road", "y"});
  ASSERT_EQ(stage_names(y.stages), (Names{"filtered_node_scan", "yen_k_shortest_paths"}));
  EXPECT_EQ(stage_as<YenKShortestPathsStage>(y.stages, 1).k(), 3u);
  EXPECT_EQ(stage_as<YenKShortestPathsStage>(y.stages, 1).label(), std::optional<std::string>("road"));
  EXPECT_EQ(y.nodeset_name, "y");

  const LoweredPipeline n = lower_one(PipelineStep::NodeSimilarity{"_", 4, 0.25, "knows", "n"});
  ASSERT_EQ(stage_names(n.stages), (Names{"filtered_node_scan", "node_similarity"}));
  const auto& ns = stage_as<NodeSimilarityStage>(n.stages, 1);
  EXPECT_EQ(ns.k(), 4u);
  EXPECT_EQ(ns.cutoff(), 0.25);
  EXPECT_EQ(ns.label(), std::optional<std::string>("knows"));
}

// The expansion inside ITERATE becomes a stage nested in bounded_iterate, so it appears in inner()
// and not in the pipeline's own list of stage names.
TEST(GraphStepLoweringTest, IterateHoldsOneExpansionWithoutLabelsWhenNoneAreWritten) {
  PipelineStep::Iterate step;
  step.input = "_";
  step.spec = ExpandSpec{{}, 1, 2, TraversalDirection::Incoming};
  // This is 2^63 - 1, the largest signed 64-bit value. It must reach the stage unchanged, neither
  // clamped nor wrapped.
  step.max_iterations = 9223372036854775807u;
  step.fixed = true;
  step.output = "i";
  // The optimizer is not consulted: an expand_exact_rerank operator changes nothing.
  const LoweredPipeline out = lower_pipeline<float>(
      statement_of(scan_entry(), {step}), plan_of({{kNone, K::NodeScan}, {0, K::ExpandExactRerank}}), no_entry_run());
  ASSERT_EQ(stage_names(out.stages), (Names{"filtered_node_scan", "bounded_iterate"}));
  const auto& it = stage_as<BoundedIterateStage>(out.stages, 1);
  EXPECT_EQ(it.max_iterations(), 9223372036854775807u);
  EXPECT_TRUE(it.until_fixed_point());
  ASSERT_EQ(it.inner().size(), 1u);
  const ExpandConfig& config = stage_as<ExpandStage>(it.inner(), 0).config();
  // With no labels written the config holds nullopt, in contrast to the all-paths step above,
  // where a list written as empty stays present.
  EXPECT_EQ(config.labels, std::nullopt);
  EXPECT_EQ(config.min_depth, 1u);
  EXPECT_EQ(config.max_depth, 2u);
  EXPECT_EQ(config.direction, TraversalDirection::Incoming);
  EXPECT_FALSE(config.include_input);
  EXPECT_EQ(out.nodeset_name, "i");
}

}  // namespace
}  // namespace zorvanedb::zql
