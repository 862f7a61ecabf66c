/*
 * Turns the parsed steps of a query into a list of executable stages. lower_steps walks the steps
 * in order, and a Lowerer dispatches each one on its variant type to an overload that appends
 * stages to the shared StepLowering or updates its names and aliases. That state carries over from
 * step to step, so the order of lowering matters, and the statement's own clauses come last to see
 * the final alias map. The plan steers the choices: which steps to skip, which filters to merge
 * and where an index filter goes in front.
 */
#include "query/run/step_lowering.hpp"

#include "common/statement_vector.hpp"
#include "query/run/dpp_diversify.hpp"
#include "query/run/exact_rerank.hpp"
#include "query/run/filter_stages.hpp"
#include "query/run/fista_residual_recall.hpp"
#include "query/run/graph_step_lowering.hpp"
#include "query/run/nmf_topics.hpp"
#include "query/run/node_source_stages.hpp"
#include "query/run/set_combine.hpp"

#include <fmt/format.h>

namespace zorvanedb::zql {
namespace {

// Indexed by the numeric value of InputCheck, so the entries must keep the order of that enum; a
// new enumerator needs its text at the same position.
constexpr const char* kInputCheckMessages[] = {
    "EXPAND 输入 {} 不是当前 NodeSet {} (EXPAND input {} is not current NodeSet {})",
    "图算法输入 {} 不是当前 NodeSet {} (Graph algorithm input {} is not current NodeSet {})",
    "ALL_PATHS 输入 {} 不是当前 NodeSet {} (ALL_PATHS input {} is not current NodeSet {})",
    "SHORTEST_PATHS 输入 {} 不是当前 NodeSet {} (SHORTEST_PATHS input {} is not current NodeSet {})",
    "WEIGHTED_PATHS 输入 {} 不是当前 NodeSet {}",
    "YEN_PATHS 输入 {} 不是当前 NodeSet {}",
    "NODE_SIMILARITY 输入 {} 不是当前 NodeSet {}",
    "集合运算输入 {} 不是当前 NodeSet {} (Set operation input {} is not current NodeSet {})",
    "ITERATE 输入 {} 不是当前 NodeSet {} (ITERATE input {} is not current NodeSet {})",
};

// The property index operators in the order of PropertyFilterKind.
std::optional<PropertyFilterKind> property_filter_kind(const PhysicalOperator* op) {
  // step_operator gives null for a step the plan has no operator for; such a step gets no index
  // filter.
  if (op == nullptr) return std::nullopt;
  switch (op->op) {
    case PhysicalOperatorKind::PropertyHashLookup: return PropertyFilterKind::Hash;
    case PhysicalOperatorKind::PropertyOrderedLookup: return PropertyFilterKind::Ordered;
    case PhysicalOperatorKind::PropertyCompositeLookup: return PropertyFilterKind::Composite;
    case PhysicalOperatorKind::PropertyBitmapLookup: return PropertyFilterKind::Bitmap;
    case PhysicalOperatorKind::PropertyIndexIntersection: return PropertyFilterKind::Intersection;
    default: return std::nullopt;
  }
}

template <typename T>
class Lowerer {
 public:
  Lowerer(const QueryStatement& statement, const CascadesPlan& plan, StepLowering& state)
      : statement_(statement), plan_(plan), state_(state) {}

  void step(uint64_t i) {
    // Set before the visit, because the lower overloads and add() read index_ instead of taking
    // the step number.
    index_ = i;
    std::visit([this](const auto& s) { lower(s); }, statement_.steps[i].node);
  }

  // The statement's WHERE and RANK after the last step.
  void final_clauses() {
    // WHERE goes in before RANK, so the top k are chosen among rows that passed the filter; the
    // other way round, the filter could cut the result below k.
    const uint64_t index = statement_.steps.size();
    if (statement_.where) {
      state_.append(std::make_unique<ZqlPipelineFilterStage>(resolve_predicate_aliases(*statement_.where,
                                                                                       state_.aliases)),
                    index);
    }
    if (statement_.rank) {
      state_.append(std::make_unique<ExactRerankStage<T>>(statement_.rank->top_k,
                                                          statement_vector_as<T>(statement_.rank->vector)),
                    index);
    }
  }

 private:
  void add(std::unique_ptr<PipelineStage> stage) { state_.append(std::move(stage), index_); }

  void lower(const PipelineStep::With& with) {
    // The old map is set aside so that the items resolve against the scope before this WITH, not
    // against each other. With p -> e1 in the map, the items "e2 AS p, p AS q" store q -> e1, not
    // e2.
    const AliasMap before = std::move(state_.aliases);
    state_.aliases.clear();
    for (const WithItem& item : with.items) {
      const auto* variable = std::get_if<Expression::Variable>(&item.expr.node);
      // Compared with the name as already changed by earlier items: after "_ AS a", an item "a AS
      // b" renames the NodeSet again, to b.
      if (variable != nullptr && (variable->name == state_.current || variable->name == "_")) {
        state_.current = item.alias;
        continue;
      }
      state_.aliases.insert_or_assign(item.alias, resolve_expr_aliases(item.expr, before));
    }
  }

  void lower(const PipelineStep::Where& where) {
    const uint64_t i = index_;
    std::optional<Predicate> merged;
    // For a pair {2, 3}, step 2 builds one filter from both predicates and marks step 3 as the
    // pending skip, so lower_steps passes over it and its predicate is not evaluated a second
    // time.
    if (plan_.merged_filter_pairs.contains({i, i + 1})) {
      const PipelineStep::Where* next =
          i + 1 < statement_.steps.size() ? std::get_if<PipelineStep::Where>(&statement_.steps[i + 1].node) : nullptr;
      if (next == nullptr) throw DatabaseError(err::QueryExecution{kMergedFilterMismatchMessage});
      merged.emplace(Predicate::And{where.predicate, next->predicate});
      state_.pending_skip = i + 1;
    }
    const Predicate& predicate = merged ? *merged : where.predicate;
    if (const std::optional<PropertyFilterKind> kind = property_filter_kind(step_operator(plan_, i))) {
      std::vector<EqualityPair> terms;
      predicate_equalities(predicate, terms);
      // The property filter only narrows the rows ahead of the full filter, which is still added
      // below and checks the whole predicate, including terms that are not equalities. Without
      // equality terms the full filter stands alone.
      if (!terms.empty()) {
        std::vector<EqualityCondition> conditions;
        conditions.reserve(terms.size());
        for (EqualityPair& term : terms) conditions.push_back({std::move(term.field), std::move(term.value)});
        add(std::make_unique<PropertyFilterStage>(std::move(conditions), *kind));
      }
    }
    add(std::make_unique<ZqlPipelineFilterStage>(resolve_predicate_aliases(predicate, state_.aliases)));
  }

  void lower(const PipelineStep::Rank& rank) {
    const uint64_t i = index_;
    if (step_has_operator(plan_, i, PhysicalOperatorKind::RankAlreadyOrdered)) return;
    // Looks one step back, where the expansion's operator already covers the rerank. The i > 0
    // test keeps i - 1 from wrapping to the largest uint64_t.
    if (i > 0 && step_has_operator(plan_, i - 1, PhysicalOperatorKind::ExpandExactRerank)) return;
    add(std::make_unique<ExactRerankStage<T>>(rank.clause.top_k, statement_vector_as<T>(rank.clause.vector)));
  }

  void lower(const PipelineStep::Diversify& step) {
    add(std::make_unique<DppDiversifyStage<T>>(step.top_k, step.quality_weight));
    // Later steps with an input check compare against this name; if it stayed at the old one, a
    // query that correctly names this output would be rejected.
    state_.current = step.output;
  }

  void lower(const PipelineStep::Residual& step) {
    const FistaConfig config{step.top_k, step.iterations, step.lambda, step.threshold};
    add(std::make_unique<FistaResidualRecallStage<T>>(statement_vector_as<T>(step.vector), config));
    state_.current = step.output;
  }

  void lower(const PipelineStep::Topics& step) {
    add(std::make_unique<NmfTopicsStage<T>>(step.k, step.iterations));
    state_.current = step.output;
  }

  void lower(const PipelineStep::SetOperation& step) {
    check_step_input(InputCheck::SetOperation, step.input, state_.current);
    add(std::make_unique<SetCombineStage>(step.ids, step.op));
    state_.current = step.output;
  }

  // The graph-shaped steps.
  template <class Step>
  void lower(const Step&) {
    // Overload resolution prefers the exact non-template overloads above, so this template
    // receives each remaining step type. A new step kind therefore compiles without a lowering of
    // its own and fails only here, at run time.
    const bool handled = lower_graph_step<T>(statement_, plan_, index_, state_);
    ZV_CHECK(handled, "pipeline step kind without a lowering");
  }

  const QueryStatement& statement_;
  const CascadesPlan& plan_;
  StepLowering& state_;
  uint64_t index_ = 0;
};

}  // namespace

void StepLowering::append(std::unique_ptr<PipelineStage> stage, std::optional<uint64_t> step_index) {
  // Tagged before the move, which leaves the pointer empty.
  stage->set_step_index(step_index);
  stages.push_back(std::move(stage));
}

void check_step_input(InputCheck step, const std::string& input, const std::string& current) {
  if (input == current) return;
  // The text is picked at run time, hence fmt::runtime. Four arguments are always passed; a text
  // with two places uses the first two, and fmt ignores the rest.
  throw DatabaseError(err::QueryExecution{
      fmt::format(fmt::runtime(kInputCheckMessages[static_cast<size_t>(step)]), input, current, input, current)});
}

// Several operators may share a stage index; a caller looking for a certain kind needs
// step_has_operator instead. The pointer refers into the plan and is valid only while the plan's
// operator list is unchanged.
const PhysicalOperator* step_operator(const CascadesPlan& plan, uint64_t index) {
  for (const PhysicalOperator& op : plan.pipeline_stages) {
    if (op.stage_index == index) return &op;
  }
  return nullptr;
}

bool step_has_operator(const CascadesPlan& plan, uint64_t index, PhysicalOperatorKind kind) {
  for (const PhysicalOperator& op : plan.pipeline_stages) {
    if (op.stage_index == index && op.op == kind) return true;
  }
  return false;
}

template <typename T>
void lower_steps(const QueryStatement& statement, const CascadesPlan& plan, StepLowering& state) {
  Lowerer<T> lowerer(statement, plan, state);
  for (uint64_t i = 0; i < statement.steps.size(); ++i) {
    // The skip is not cleared after use; i only grows, so a used value cannot match again.
    if (state.pending_skip == i) continue;
    // An eliminated step changes no state either: no rename and no alias reaches the steps after
    // it.
    if (plan.eliminated_with_stages.contains(i)) continue;
    lowerer.step(i);
  }
  lowerer.final_clauses();
}

// The template body is visible only in this file, so a further element type needs a line here and
// its extern counterpart in the header, or it will not link.
template void lower_steps<float>(const QueryStatement&, const CascadesPlan&, StepLowering&);
template void lower_steps<F16>(const QueryStatement&, const CascadesPlan&, StepLowering&);
template void lower_steps<uint64_t>(const QueryStatement&, const CascadesPlan&, StepLowering&);

}  // namespace zorvanedb::zql
