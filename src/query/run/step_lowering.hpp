// Step lowering: the stages of a statement's pipeline steps, appended after
// the source stages, and the statement-level WHERE and RANK after them.
//
// State of one driver call (StepLowering): the stage list, the current
// NodeSet name ("_" at the start), the WITH alias map (probed by WHERE,
// rebuilt by WITH, never iterated) and a pending skip (the WHERE a merged
// WHERE absorbed).
//
// lower_steps<T>(statement, plan, state), for each step i in order:
//   - i is the pending skip: nothing; else i in eliminated_with_stages:
//     nothing (whatever the step's kind);
//   - else the step is lowered by its kind. Steps with an input check
//     (EXPAND, graph algorithm, ALL_PATHS, SHORTEST_PATHS, WEIGHTED_PATHS,
//     YEN_PATHS, NODE_SIMILARITY, set operation, ITERATE) compare their
//     input name with the current NodeSet byte for byte before building
//     anything and fail with their QueryExecution text (input, current,
//     and again both where the text has four places). Every stage built for
//     step i carries step index i.
//   - WITH: no stage. A copy of the map is taken and the map cleared; an
//     item that is the bare current name or "_" renames the current
//     NodeSet; any other item enters alias -> its expression resolved
//     through the copy (a later item of the same alias replaces it).
//   - WHERE: with (i, i+1) in merged_filter_pairs, step i+1 must be a WHERE
//     (else QueryExecution "Cascades 相邻过滤计划与 AST 不一致") and the
//     predicate is And(step i, step i+1), i+1 becoming the pending skip.
//     Under a property index operator (hash, ordered, composite, bitmap,
//     intersection) the equality terms of the predicate as written give a
//     property filter of that kind when there is one; then
//     zql_pipeline_filter with the predicate resolved through the aliases.
//   - RANK: nothing when an operator of step i is rank_already_ordered or
//     an operator of step i-1 is expand_exact_rerank; else exact_rerank
//     (TOP, the vector converted to T).
//   - DIVERSIFY, RESIDUAL, TOPICS: dpp_diversify, fista_residual_recall,
//     nmf_topics with the step's values; the current NodeSet takes the
//     output name. No input check.
//   - set operation: zql_set_combine (ids as written, the operation); the
//     output name.
//   - the graph steps: graph_step_lowering.hpp.
// Then the statement's own WHERE (zql_pipeline_filter, resolved through the
// final alias map, no index filter) and RANK (exact_rerank with its TOP and
// vector, no input check), in this order, each with step index
// steps.size(), which no plan operator has.
// The operator of step i is the first plan operator with stage index i.
// No step parameter is validated here; the stages check their own values.
// On an error the state is left as it was at the failing step (the driver
// drops it).
//
// Threading: pure; one state per call.
#pragma once

#include "query/eval/alias_resolution.hpp"
#include "query/parse/statement.hpp"
#include "query/plan/cascades.hpp"
#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zorvanedb::zql {

inline constexpr const char* kMergedFilterMismatchMessage = "Cascades 相邻过滤计划与 AST 不一致";

struct StepLowering {
  StageList stages;
  std::string current = "_";
  AliasMap aliases;
  std::optional<uint64_t> pending_skip;

  // Appends `stage` tagged with `step_index`.
  void append(std::unique_ptr<PipelineStage> stage, std::optional<uint64_t> step_index);
};

// The steps whose input must name the current NodeSet.
enum class InputCheck : uint8_t {
  Expand, GraphAlgorithm, AllPaths, ShortestPaths, WeightedPaths, YenPaths, NodeSimilarity, SetOperation, Iterate,
};

// Throws the step's QueryExecution text when `input` differs from `current`.
void check_step_input(InputCheck step, const std::string& input, const std::string& current);

// The first operator of `plan` with stage index `index`, or null.
const PhysicalOperator* step_operator(const CascadesPlan& plan, uint64_t index);
// Whether some operator with stage index `index` has kind `kind`.
bool step_has_operator(const CascadesPlan& plan, uint64_t index, PhysicalOperatorKind kind);

template <typename T>
void lower_steps(const QueryStatement& statement, const CascadesPlan& plan, StepLowering& state);

extern template void lower_steps<float>(const QueryStatement&, const CascadesPlan&, StepLowering&);
extern template void lower_steps<F16>(const QueryStatement&, const CascadesPlan&, StepLowering&);
extern template void lower_steps<uint64_t>(const QueryStatement&, const CascadesPlan&, StepLowering&);

}  // namespace zorvanedb::zql
