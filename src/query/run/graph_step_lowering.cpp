#include "query/run/graph_step_lowering.hpp"

#include "common/statement_vector.hpp"
#include "query/run/exact_rerank.hpp"
#include "query/run/expand_stage.hpp"
#include "query/run/graph/subset_algorithm_stage.hpp"
#include "query/run/graph/subset_stages.hpp"

#include <type_traits>

namespace zorvanedb::zql {
namespace {

constexpr const char* kStepNotLoweredMessage = "ZQL 管线步骤尚不能运行 (Pipeline step cannot run yet)";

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
  const PipelineStep::Rank* next_rank =
      i + 1 < statement.steps.size() ? std::get_if<PipelineStep::Rank>(&statement.steps[i + 1].node) : nullptr;
  if (op != nullptr && op->op == PhysicalOperatorKind::ExpandExactRerank && next_rank != nullptr) {
    state.append(std::make_unique<ExpandExactRerankStage<T>>(statement_vector_as<T>(next_rank->clause.vector),
                                                             expand_config(step.spec), next_rank->clause.top_k),
                 i);
  } else {
    state.append(std::make_unique<ExpandStage>(expand_config(step.spec)), i);
    if (plan.exact_rerank_after.contains(i)) {
      const auto* search = std::get_if<QueryEntry::Search>(&statement.entry.node);
      if (search == nullptr) throw pipeline_no_query_vector_error();
      state.append(std::make_unique<ExactRerankStage<T>>(std::nullopt, statement_vector_as<T>(search->vector)), i);
    }
  }
  state.current = step.output;
}

// The scope as the step writes it: mode, then direction, hops and labels for
// expand and boundary only.
SubsetScope step_scope(const SubsetScope& written) {
  SubsetScope scope;
  scope.mode = written.mode;
  if (written.mode == SubsetMode::Induced) return scope;
  scope.direction = written.direction;
  scope.hops = written.hops;
  scope.labels = written.labels;
  return scope;
}

// The fixed settings of the algorithm words.
constexpr PageRankConfig kStepPageRank{0.85, 100, 1e-6};
constexpr LabelPropagationConfig kStepLabelPropagation{32, 1};
constexpr HitsConfig kStepHits{20, 1e-6};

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

// The stage of one algorithm word, or null for the words whose stages are
// not built yet.
std::unique_ptr<PipelineStage> algorithm_stage(const PipelineStep::GraphAlgorithm& step) {
  const SubsetScope scope = step_scope(step.scope);
  switch (step.algorithm) {
    case GraphAlgorithmKind::Pagerank:
      return std::make_unique<SubsetPageRankStage>(step.label, scope, kStepPageRank);
    case GraphAlgorithmKind::Wcc: return std::make_unique<SubsetWccStage>(step.label, scope);
    case GraphAlgorithmKind::Degree: return std::make_unique<SubsetDegreeCentralityStage>(step.label, scope);
    case GraphAlgorithmKind::LabelPropagation:
      return std::make_unique<LabelPropagationStage>(step.label, scope, kStepLabelPropagation);
    default: break;
  }
  if (const std::optional<SubsetAlgorithm> algorithm = workspace_algorithm(step.algorithm)) {
    return std::make_unique<SubsetAlgorithmStage>(step.label, scope, kStepHits, *algorithm);
  }
  return nullptr;
}

void lower_graph_algorithm(const PipelineStep::GraphAlgorithm& step, uint64_t i, StepLowering& state) {
  check_step_input(InputCheck::GraphAlgorithm, step.input, state.current);
  std::unique_ptr<PipelineStage> stage = algorithm_stage(step);
  if (stage == nullptr) throw DatabaseError(err::QueryExecution{kStepNotLoweredMessage});
  state.append(std::move(stage), i);
  state.current = step.output;
}

// The input check of each graph step that has one (EXPAND's is in
// lower_expand).
template <class Step>
struct GraphStepCheck {};
template <>
struct GraphStepCheck<PipelineStep::AllPaths> {
  static constexpr InputCheck check = InputCheck::AllPaths;
};
template <>
struct GraphStepCheck<PipelineStep::ShortestPaths> {
  static constexpr InputCheck check = InputCheck::ShortestPaths;
};
template <>
struct GraphStepCheck<PipelineStep::WeightedPaths> {
  static constexpr InputCheck check = InputCheck::WeightedPaths;
};
template <>
struct GraphStepCheck<PipelineStep::YenPaths> {
  static constexpr InputCheck check = InputCheck::YenPaths;
};
template <>
struct GraphStepCheck<PipelineStep::NodeSimilarity> {
  static constexpr InputCheck check = InputCheck::NodeSimilarity;
};
template <>
struct GraphStepCheck<PipelineStep::Iterate> {
  static constexpr InputCheck check = InputCheck::Iterate;
};

}  // namespace

template <typename T>
bool lower_graph_step(const QueryStatement& statement, const CascadesPlan& plan, uint64_t index,
                      StepLowering& state) {
  return std::visit(
      [&](const auto& step) -> bool {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, PipelineStep::Expand>) {
          lower_expand<T>(statement, plan, index, step, state);
          return true;
        } else if constexpr (std::is_same_v<Step, PipelineStep::GraphAlgorithm>) {
          lower_graph_algorithm(step, index, state);
          return true;
        } else if constexpr (std::is_same_v<Step, PipelineStep::SaPprConfig>) {
          throw DatabaseError(err::QueryExecution{kStepNotLoweredMessage});
        } else if constexpr (requires { GraphStepCheck<Step>::check; }) {
          check_step_input(GraphStepCheck<Step>::check, step.input, state.current);
          throw DatabaseError(err::QueryExecution{kStepNotLoweredMessage});
        } else {
          return false;
        }
      },
      statement.steps[index].node);
}

template bool lower_graph_step<float>(const QueryStatement&, const CascadesPlan&, uint64_t, StepLowering&);
template bool lower_graph_step<F16>(const QueryStatement&, const CascadesPlan&, uint64_t, StepLowering&);
template bool lower_graph_step<uint64_t>(const QueryStatement&, const CascadesPlan&, uint64_t, StepLowering&);

}  // namespace zorvanedb::zql
