#include "query/run/graph_step_lowering.hpp"

#include "common/statement_vector.hpp"
#include "query/run/exact_rerank.hpp"
#include "query/run/expand_stage.hpp"

namespace zorvanedb::zql {
namespace {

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

}  // namespace

template <typename T>
bool lower_graph_step(const QueryStatement& statement, const CascadesPlan& plan, uint64_t index,
                      StepLowering& state) {
  const PipelineStep::Node& node = statement.steps[index].node;
  if (const auto* expand = std::get_if<PipelineStep::Expand>(&node)) {
    lower_expand<T>(statement, plan, index, *expand, state);
    return true;
  }
  return false;
}

template bool lower_graph_step<float>(const QueryStatement&, const CascadesPlan&, uint64_t, StepLowering&);
template bool lower_graph_step<F16>(const QueryStatement&, const CascadesPlan&, uint64_t, StepLowering&);
template bool lower_graph_step<uint64_t>(const QueryStatement&, const CascadesPlan&, uint64_t, StepLowering&);

}  // namespace zorvanedb::zql
