// The composable pipeline between a statement's entry and its WHERE: step
// groups opened by WITH or by a bare AS rename.
//
//   pipeline := { AS name | WITH item {"," item} group-steps }
//   item     := expression [AS alias]        (alias required unless a variable)
//   group-steps, each at most once and in this order:
//     EXPAND input [direction] "[" ... "]" AS output
//     algorithm-word input [mode scope] [label name] AS output
//     all_paths | shortest_paths | weighted_paths | yen_paths | node_similarity
//     union|intersect|except | iterate | diversify | residual | topics | sa_ppr_config
//     WHERE predicate
//     RANK var BY VECTOR "[" numbers "]" TOP k
//
// Contract
// - parse_pipeline_clauses reads the step groups at the cursor and returns
//   their steps in written order; it consumes nothing when the current token
//   is neither WITH nor AS. A word that starts no step ends the group and is
//   left for the statement parser (which then reports it).
// - Step and option words are identifiers matched ignoring ASCII case; the
//   reserved words (WITH, AS, EXPAND, WHERE, RANK, TOP, BY, VECTOR and the
//   directions) are matched as tokens.
// - The parser checks syntax and literal forms only: names, counts of zero
//   and weights are judged by the scope check and the stages.
// - The steps add no nesting of their own; expressions and predicates in
//   them raise the shared counter as everywhere.
// Failures are thrown as ParseFailure. Threading: one Parser per thread.
#pragma once

#include "query/parse/cursor.hpp"
#include "query/parse/pipeline_step.hpp"

#include <vector>

namespace zorvanedb::zql {

std::vector<PipelineStep> parse_pipeline_clauses(Parser& parser);

// The scope clause of a graph algorithm step, the cursor at the word mode
// (Induced, consuming nothing, when it is absent).
SubsetScope parse_subset_scope(Parser& parser);

}  // namespace zorvanedb::zql
