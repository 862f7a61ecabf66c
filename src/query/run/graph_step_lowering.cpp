/*
 * Translates one parsed graph step into the pipeline stages that execute it. lower_graph_step
 * visits the step's variant: EXPAND goes to lower_expand, which may append two stages, and other
 * kinds with a graph_stage overload get one stage from it. Both routes share the StepLowering
 * state, whose current name must still be the previous step's output while the input is checked
 * and is replaced once the stages are appended. The element type T matters to the stages that work
 * on vectors and is passed through the other overloads unused.
 */
#include "query/run/graph_step_lowering.hpp"

#include "common/statement_vector.hpp"
#include "query/run/exact_rerank.hpp"
#include "query/run/expand_stage.hpp"
#include "query/run/graph/bounded_iterate_stage.hpp"
#include "query/run/graph/leiden_stage.hpp"
#include "query/run/graph/node_similarity_stage.hpp"
#include "query/run/graph/spreading_activation_stage.hpp"
#include "query/run/graph/subset_algorithm_stage.hpp"
#include "query/run/graph/subset_stages.hpp"
#include "query/run/graph/traversal_path_stages.hpp"
#include "query/run/graph/weighted_path_stages.hpp"

#include <set>

#include <type_traits>

namespace zorvanedb::zql {
namespace {

// Used for EXPAND and for the stage inside ITERATE, so a change here alters both.
ExpandConfig expand_config(const ExpandSpec& spec) {
  ExpandConfig config;
  if (!spec.labels.empty()) config.labels = spec.labels;
  config.min_depth = spec.min_hops;
  config.max_depth = spec.max_hops;
  config.include_input = false;
  config.direction = spec.direction;
  return config;
}

template <typename T>
void lower_expand(const QueryStatement& statement, const CascadesPlan& plan, uint64_t i,
                  const PipelineStep::Expand& step, StepLowering& state) {
  check_step_input(InputCheck::Expand, step.input, state.current);
  const PhysicalOperator* op = step_operator(plan, i);
  // The bounds test comes first because the last step has no successor; get_if then yields null
  // when the next step is not a RANK.
  const PipelineStep::Rank* next_rank =
      i + 1 < statement.steps.size() ? std::get_if<PipelineStep::Rank>(&statement.steps[i + 1].node) : nullptr;
  // The plan's choice alone is not enough: the fused stage takes its vector and top_k from the
  // RANK clause, so without a RANK right behind it the step falls back to the plain expansion
  // below.
  if (op != nullptr && op->op == PhysicalOperatorKind::ExpandExactRerank && next_rank != nullptr) {
    state.append(std::make_unique<ExpandExactRerankStage<T>>(statement_vector_as<T>(next_rank->clause.vector),
                                                             expand_config(step.spec), next_rank->clause.top_k),
                 i);
  } else {
    state.append(std::make_unique<ExpandStage>(expand_config(step.spec)), i);
    if (plan.exact_rerank_after.contains(i)) {
      // Reranking needs a query vector, and here it is taken from a Search entry alone. The check
      // runs after the expand stage is appended, so on this error the state already holds that
      // stage.
      const auto* search = std::get_if<QueryEntry::Search>(&statement.entry.node);
      if (search == nullptr) throw pipeline_no_query_vector_error();
      state.append(std::make_unique<ExactRerankStage<T>>(std::nullopt, statement_vector_as<T>(search->vector)), i);
    }
  }
  // Assigned last, since check_step_input above has to compare the step's input with the name the
  // previous step left.
  state.current = step.output;
}

// The scope as the step writes it: mode, then direction, hops and labels for
// expand and boundary only.
SubsetScope step_scope(const SubsetScope& written) {
  SubsetScope scope;
  scope.mode = written.mode;
  // An induced scope keeps the defaults for direction, hops and labels, so values written there do
  // not reach the stage.
  if (written.mode == SubsetMode::Induced) return scope;
  scope.direction = written.direction;
  scope.hops = written.hops;
  scope.labels = written.labels;
  return scope;
}

// The fixed settings of the algorithm words.
constexpr PageRankConfig kStepPageRank{0.85, 100, 1e-6};
// Iterations first, then the minimum community size.
constexpr LabelPropagationConfig kStepLabelPropagation{32, 1};
constexpr HitsConfig kStepHits{20, 1e-6};
// The reverse order of kStepLabelPropagation: minimum community size first, then iterations, so
// the two initializers cannot be copied from one another.
constexpr LeidenConfig kStepLeiden{1, 32};
// sa_ppr as an algorithm word: every label, depth 4, 64 edges per node.
constexpr uint64_t kStepSaPprDepth = 4;
constexpr uint64_t kStepSaPprMaxEdges = 64;
constexpr float kStepSaPprAlpha = 0.15f;
constexpr float kStepSaPprMinWeight = 0.0f;

// Maps the algorithms that share SubsetAlgorithmStage. Kinds with a stage class of their own give
// nullopt, as does a newly added kind, which then fails the ZV_CHECK in algorithm_stage when it is
// lowered rather than at build time.
std::optional<SubsetAlgorithm> workspace_algorithm(GraphAlgorithmKind kind) {
  switch (kind) {
    case GraphAlgorithmKind::Scc: return SubsetAlgorithm::Scc;
    case GraphAlgorithmKind::KCore: return SubsetAlgorithm::KCore;
    case GraphAlgorithmKind::ArticulationPoints: return SubsetAlgorithm::ArticulationPoints;
    case GraphAlgorithmKind::TriangleCount: return SubsetAlgorithm::TriangleCount;
    case GraphAlgorithmKind::Hits: return SubsetAlgorithm::Hits;
    case GraphAlgorithmKind::HarmonicCentrality: return SubsetAlgorithm::HarmonicCentrality;
    default: return std::nullopt;
  }
}

// The stage of one algorithm word.
template <typename T>
std::unique_ptr<PipelineStage> algorithm_stage(const PipelineStep::GraphAlgorithm& step) {
  const SubsetScope scope = step_scope(step.scope);
  switch (step.algorithm) {
    case GraphAlgorithmKind::Leiden: return std::make_unique<LeidenModularityStage>(scope, kStepLeiden);
    case GraphAlgorithmKind::SaPpr:
      // The scope, label and hops of the step do not apply.
      return std::make_unique<SaPprDepthBoundedStage<T>>(std::nullopt, kStepSaPprDepth, kStepSaPprMaxEdges,
                                                         kStepSaPprAlpha, kStepSaPprMinWeight);
    case GraphAlgorithmKind::Pagerank:
      return std::make_unique<SubsetPageRankStage>(step.label, scope, kStepPageRank);
    case GraphAlgorithmKind::Wcc: return std::make_unique<SubsetWccStage>(step.label, scope);
    case GraphAlgorithmKind::Degree: return std::make_unique<SubsetDegreeCentralityStage>(step.label, scope);
    case GraphAlgorithmKind::LabelPropagation:
      return std::make_unique<LabelPropagationStage>(step.label, scope, kStepLabelPropagation);
    default: break;
  }
  // Reached only by kinds the switch above did not return for, so a new algorithm needs a case
  // either there or in workspace_algorithm.
  const std::optional<SubsetAlgorithm> algorithm = workspace_algorithm(step.algorithm);
  ZV_CHECK(algorithm.has_value(), "graph algorithm word without a stage");
  // The HITS settings are passed for all six shared algorithms; the last argument selects which
  // one runs.
  return std::make_unique<SubsetAlgorithmStage>(step.label, scope, kStepHits, *algorithm);
}

// The graph_stage overloads form the list of supported steps: lower_graph_step asks at compile
// time whether a call with the step's type is valid, so adding an overload is enough to have a new
// kind lowered. T cannot be deduced from the step and must be named in the call, which is why
// overloads that do not use it are templates too.
template <typename T>
std::unique_ptr<PipelineStage> graph_stage(const PipelineStep::GraphAlgorithm& step) {
  return algorithm_stage<T>(step);
}
template <typename T>
std::unique_ptr<PipelineStage> graph_stage(const PipelineStep::SaPprConfig& step) {
  return std::make_unique<SaPprDepthBoundedStage<T>>(step.labels, step.depth, step.max_edges, step.alpha,
                                                     step.min_weight);
}
template <typename T>
std::unique_ptr<PipelineStage> graph_stage(const PipelineStep::AllPaths& step) {
  // The set sorts the ids and drops repeats: an avoid list of 9, 4, 9 becomes 4, 9.
  const std::set<NodeId> avoid(step.avoid.begin(), step.avoid.end());
  return std::make_unique<AllPathsStage>(step.targets, step.labels, step.max_depth, step.max_paths, avoid,
                                         step.aggregation);
}
template <typename T>
std::unique_ptr<PipelineStage> graph_stage(const PipelineStep::ShortestPaths& step) {
  // The step is const, so targets and label are copied and the stage does not depend on the
  // statement staying alive.
  return std::make_unique<ShortestPathsStage>(step.targets, step.label);
}
template <typename T>
std::unique_ptr<PipelineStage> graph_stage(const PipelineStep::WeightedPaths& step) {
  return std::make_unique<WeightedDijkstraStage>(step.targets, step.label);
}
template <typename T>
std::unique_ptr<PipelineStage> graph_stage(const PipelineStep::YenPaths& step) {
  // k is passed on unchecked; a k of 0 is reported by the search when the stage runs, not during
  // lowering.
  return std::make_unique<YenKShortestPathsStage>(step.targets, step.label, step.k);
}
template <typename T>
std::unique_ptr<PipelineStage> graph_stage(const PipelineStep::NodeSimilarity& step) {
  return std::make_unique<NodeSimilarityStage>(step.label, step.top_k, step.cutoff);
}
template <typename T>
std::unique_ptr<PipelineStage> graph_stage(const PipelineStep::Iterate& step) {
  // One expansion, built as EXPAND builds it; the optimizer is not consulted.
  StageList inner;
  // The inner stage goes into the iterate stage's own list, not through state.append, so the
  // pipeline gains a single stage for this step.
  inner.push_back(std::make_unique<ExpandStage>(expand_config(step.spec)));
  return std::make_unique<BoundedIterateStage>(std::move(inner), step.max_iterations, step.fixed);
}

// The input check of a graph step; none for SA_PPR_CONFIG.
template <class Step>
constexpr std::optional<InputCheck> graph_step_check() {
  // The step types are distinct, so at most one line returns a check. A type missing from this
  // chain is lowered without an input check and without a build error, so a new graph_stage
  // overload usually needs a line here as well.
  if constexpr (std::is_same_v<Step, PipelineStep::GraphAlgorithm>) return InputCheck::GraphAlgorithm;
  if constexpr (std::is_same_v<Step, PipelineStep::AllPaths>) return InputCheck::AllPaths;
  if constexpr (std::is_same_v<Step, PipelineStep::ShortestPaths>) return InputCheck::ShortestPaths;
  if constexpr (std::is_same_v<Step, PipelineStep::WeightedPaths>) return InputCheck::WeightedPaths;
  if constexpr (std::is_same_v<Step, PipelineStep::YenPaths>) return InputCheck::YenPaths;
  if constexpr (std::is_same_v<Step, PipelineStep::NodeSimilarity>) return InputCheck::NodeSimilarity;
  if constexpr (std::is_same_v<Step, PipelineStep::Iterate>) return InputCheck::Iterate;
  return std::nullopt;
}

}  // namespace

template <typename T>
bool lower_graph_step(const QueryStatement& statement, const CascadesPlan& plan, uint64_t index,
                      StepLowering& state) {
  return std::visit(
      [&](const auto& step) -> bool {
        using Step = std::decay_t<decltype(step)>;
        // Tested ahead of the overloads because lower_expand also needs the statement and plan,
        // and updates state.current itself.
        if constexpr (std::is_same_v<Step, PipelineStep::Expand>) {
          lower_expand<T>(statement, plan, index, step, state);
          return true;
        } else if constexpr (requires { graph_stage<T>(step); }) {
          // Decided at compile time, so step.input is only required of step types that have a
          // check.
          if constexpr (graph_step_check<Step>().has_value()) {
            check_step_input(*graph_step_check<Step>(), step.input, state.current);
          }
          state.append(graph_stage<T>(step), index);
          state.current = step.output;
          return true;
        } else {
          // Nothing has been appended or renamed at this point, so the caller can still try
          // another lowering.
          return false;
        }
      },
      statement.steps[index].node);
}

// The template's body is visible only in this file, and the header declares these same three
// instantiations extern; a further element type needs a line in both places or it will not link.
template bool lower_graph_step<float>(const QueryStatement&, const CascadesPlan&, uint64_t, StepLowering&);
template bool lower_graph_step<F16>(const QueryStatement&, const CascadesPlan&, uint64_t, StepLowering&);
template bool lower_graph_step<uint64_t>(const QueryStatement&, const CascadesPlan&, uint64_t, StepLowering&);

}  // namespace zorvanedb::zql
