/*
 * Plans a statement front to back, feeding the row estimate of each chosen alternative into the
 * costing of the next step, so an early choice shifts later estimates. Alternatives and their
 * costs come from the cost model; the choice, the limits and the bookkeeping are made here. The
 * memo forms a chain of groups, while pipeline_stages also receives re-rank and fallback operators
 * that have no group, so positions in the two lists need not match. Budget shares and totals come
 * last because they need the complete operator list.
 */
#include "query/plan/cascades.hpp"

#include "common/saturating.hpp"
#include "query/plan/cost_model.hpp"
#include "query/plan/operator_properties.hpp"
#include "query/plan/rewrite_rules.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <tuple>

namespace zorvanedb::zql {

namespace {

using S = PipelineStep;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// A key whose integer order is the IEEE total order of the double.
int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<int64_t>(value);
  // For a negative double the shifted sign gives a mask of 63 ones, so the xor flips every bit but
  // the sign and larger magnitudes sort lower. Positive values stay as they are. -0.0 gets the key
  // -1, just below the 0 of 0.0.
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

uint64_t elapsed_ns(Clock::time_point from) {
  const auto now = Clock::now();
  if (now < from) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - from).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// An override whose position is past the list falls back to the cheapest. The root group is
// inserted without this call, so an override for group 0 has no effect.
size_t chosen_alternative(const std::vector<PhysicalAlternative>& alternatives, uint64_t group,
                          const PlanOverrides* overrides) {
  if (overrides) {
    auto it = overrides->group_alternative.find(group);
    if (it != overrides->group_alternative.end() && it->second < alternatives.size()) return it->second;
  }
  return cheapest_alternative(alternatives);
}

// Splits the budget in proportion to weight, rounding down. With 67108864 bytes and two operators
// of temp_bytes 0 and 12288, the weights are 4096 and 12288 and the shares 16777216 and 50331648.
void share_budget(std::vector<PhysicalOperator>& ops, uint64_t budget) {
  uint64_t total = 0;
  for (const PhysicalOperator& op : ops) total = saturating_add(total, std::max<uint64_t>(op.temp_bytes, 4096));
  total = std::max<uint64_t>(total, 1);
  for (PhysicalOperator& op : ops) {
    // The product can pass 64 bits, as 2^26 times 2^40 does, so it is formed in 128 bits and
    // capped before the division.
    const unsigned __int128 weighted =
        static_cast<unsigned __int128>(budget) * std::max<uint64_t>(op.temp_bytes, 4096);
    const uint64_t capped = weighted > kU64Max ? kU64Max : static_cast<uint64_t>(weighted);
    op.budget_bytes = capped / total;
  }
}

}  // namespace

// Returns 0 for an empty list as well, so callers may index with the result only when the list has
// an element. The integer keys also give NaN a fixed place, where a plain `<` on doubles would
// not.
size_t cheapest_alternative(const std::vector<PhysicalAlternative>& alternatives) {
  size_t best = 0;
  for (size_t i = 1; i < alternatives.size(); ++i) {
    if (total_order_key(alternatives[i].cost) < total_order_key(alternatives[best].cost)) best = i;
  }
  return best;
}

std::optional<uint64_t> Memo::insert_group(LogicalExpr expr, std::vector<PhysicalAlternative> alternatives,
                                           uint64_t max_groups, uint64_t max_explored, uint64_t& explored,
                                           uint64_t& pruned) {
  if (groups.size() >= max_groups || explored >= max_explored) {
    pruned = saturating_add(pruned, 1);
    return std::nullopt;
  }
  // The count here and the best index below must be taken before the list is moved into the group.
  explored = saturating_add(explored, alternatives.size());
  MemoGroup group;
  group.best = cheapest_alternative(alternatives);
  group.id = groups.size();
  group.exprs.push_back(std::move(expr));
  group.alternatives = std::move(alternatives);
  groups.push_back(std::move(group));
  return groups.back().id;
}

// Step types without a line here, such as graph algorithms and path searches, share
// GraphOperation; a new step type lands there too until it gets its own line.
LogicalKind logical_kind_of(const PipelineStep& step) {
  return std::visit(
      [](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, S::With>) return LogicalKind::Projection;
        if constexpr (std::is_same_v<N, S::Expand>) return LogicalKind::Expand;
        if constexpr (std::is_same_v<N, S::Where>) return LogicalKind::Filter;
        if constexpr (std::is_same_v<N, S::Rank>) return LogicalKind::Rank;
        if constexpr (std::is_same_v<N, S::Diversify>) return LogicalKind::Diversify;
        if constexpr (std::is_same_v<N, S::Residual>) return LogicalKind::Residual;
        if constexpr (std::is_same_v<N, S::Topics>) return LogicalKind::Topics;
        if constexpr (std::is_same_v<N, S::SaPprConfig>) return LogicalKind::SpreadingActivation;
        return LogicalKind::GraphOperation;
      },
      step.node);
}

CascadesPlan cascades_optimize(const QueryStatement& statement, const MemTableBase& store, uint64_t element_size,
                               const OptimizerLimits& limits, bool profile, const PlanOverrides* overrides) {
  CascadesPlan plan;
  const Clock::time_point t0 = Clock::now();
  const StatisticsNeeds needs = summarize_pipeline_filters(statement.steps);
  const Clock::time_point t1 = Clock::now();
  const PlannerStatistics stats = gather_planner_statistics(statement.steps, store, needs);
  uint64_t stats_ns = profile ? elapsed_ns(t1) : 0;
  const Clock::time_point t2 = Clock::now();

  const CostInputs in{statement, store, element_size, stats};
  const uint64_t n = store.node_count();

  // Root group: the entry.
  const PhysicalAlternative root = entry_alternative(in);
  // With a limit of 0 the root is refused and previous stays empty. Its operator is still appended
  // below, so pipeline_stages.back() is valid from the first step on.
  std::optional<uint64_t> previous = plan.memo.insert_group(
      LogicalExpr{std::nullopt, {}, LogicalKind::Source}, {root}, limits.max_memo_groups,
      limits.max_explored_expressions, plan.explored_expressions, plan.pruned_expressions);
  plan.pipeline_stages.push_back(describe_physical_operator(std::nullopt, root));

  uint64_t rows_in = root.rows;
  const size_t steps = statement.steps.size();
  size_t i = 0;
  for (; i < steps; ++i) {
    // Tested before a step, not within it, so the explored count can end above its limit: at 511
    // of 512, a step with two alternatives is still planned and brings it to 513.
    if (plan.memo.groups.size() >= limits.max_memo_groups ||
        plan.explored_expressions >= limits.max_explored_expressions) {
      break;
    }
    const PipelineStep& step = statement.steps[i];
    // The last operator is passed so that a RANK can tell whether its rows are already in order.
    // After an EXPAND this may be the added re-rank operator.
    std::vector<PhysicalAlternative> alternatives = step_alternatives(in, i, rows_in, plan.pipeline_stages.back());
    plan.explored_expressions = saturating_add(plan.explored_expressions, alternatives.size());
    const uint64_t id = plan.memo.groups.size();
    const size_t best = chosen_alternative(alternatives, id, overrides);
    // A copy, because the list it comes from is moved into the group a few lines below while the
    // chosen entry is still needed.
    const PhysicalAlternative chosen = alternatives[best];
    MemoGroup group;
    group.exprs.push_back(LogicalExpr{i, previous ? std::vector<uint64_t>{*previous} : std::vector<uint64_t>{},
                                      logical_kind_of(step)});
    group.alternatives = std::move(alternatives);
    group.id = id;
    group.best = best;
    plan.memo.groups.push_back(std::move(group));
    previous = id;

    PhysicalOperator op = describe_physical_operator(i, chosen);
    if (const auto* where = std::get_if<S::Where>(&step.node)) {
      std::tie(op.estimate_source, op.estimate_confidence) = where_estimate_source(where->predicate, stats);
    }
    plan.pipeline_stages.push_back(std::move(op));
    // The added operator carries the EXPAND's own stage index and passes on the same number of
    // rows, so rows_in is unaffected.
    if (std::holds_alternative<S::Expand>(step.node) && later_steps_use_similarity(statement, i + 1)) {
      plan.exact_rerank_after.insert(i);
      plan.pipeline_stages.push_back(
          describe_physical_operator(i, exact_rerank_after_expand(chosen.rows, store.dim(), element_size)));
    }
    rows_in = chosen.rows;
  }
  if (i < steps) {
    plan.status = (limits.max_memo_groups == 0 || limits.max_explored_expressions == 0) ? PlanStatus::BudgetExceeded
                                                                                        : PlanStatus::Fallback;
    // Each unplanned step counts as one. With 130 steps of one alternative each and the default
    // limits, the root and 127 steps fill the 128 groups and 3 are pruned. A refused root has
    // already added one of its own.
    plan.pruned_expressions = saturating_add(plan.pruned_expressions, steps - i);
    for (; i < steps; ++i) {
      plan.pipeline_stages.push_back(describe_physical_operator(i, fallback_alternative(statement.steps[i], n)));
    }
  }

  // Must follow the last push to pipeline_stages, since each share depends on the weights of all
  // operators.
  share_budget(plan.pipeline_stages, limits.temp_budget_bytes);

  plan.rewrite_rules = enumerate_rewrite_rules(statement.steps);
  for (const RewriteRuleRecord& r : plan.rewrite_rules) {
    // Rules that were not applied stay in rewrite_rules as records but must not reach the two sets
    // below, which change what is executed.
    if (!r.applied) continue;
    if (r.name == "eliminate_identity_with") plan.eliminated_with_stages.insert(r.stage_index);
    if (r.name == "merge_adjacent_filters") plan.merged_filter_pairs.emplace(r.stage_index, r.stage_index + 1);
  }

  double total = 0.0;
  // Capped at each addition, so the sum stops at the largest double instead of becoming infinite.
  for (const PhysicalOperator& op : plan.pipeline_stages) total = finite_cost(total + op.estimated_cost);
  plan.total_estimated_cost = total;
  // Built from fixed charges, not measured: a group with one expression and two alternatives
  // counts 64 + 48 + 112 = 224 bytes.
  uint64_t memo_bytes = 0;
  for (const MemoGroup& g : plan.memo.groups) {
    memo_bytes = saturating_add(memo_bytes, 64);
    memo_bytes = saturating_add(memo_bytes, saturating_mul(48, g.exprs.size()));
    memo_bytes = saturating_add(memo_bytes, saturating_mul(56, g.alternatives.size()));
  }
  plan.estimated_memo_bytes = memo_bytes;
  if (profile) {
    // The first figure covers the whole call, the second gathering the statistics, the third
    // everything after that. Summarizing the filters shows up only in the first.
    plan.planning_timing = PlanningTiming{elapsed_ns(t0), stats_ns, elapsed_ns(t2)};
  }
  return plan;
}

}  // namespace zorvanedb::zql
