// Subset scope resolution: how a graph-algorithm stage turns the node ids of
// its input rows (the seeds) into the set its algorithm runs on (analysed)
// and the set that receives rows (reported).
//
//   induced   analysed = seeds                      reported = seeds
//   expand    analysed = seeds + what the expansion reaches, reported = analysed
//   boundary  analysed as for expand                reported = seeds
//
// The expansion is the pipeline's "expand" (expand_rows) over one bare row
// per input row, in input order (same sources, budgets and errors as the
// input rows themselves would give): scope labels (absent: every label),
// depth 1 to hops (capped by the context's max_depth), scope direction,
// the context's traversal budgets. Seeds are always in the analysed set.
//
// Contract: no error of its own; in expand and boundary modes every error
// of the expansion comes back unchanged (NodeNotFound for a seed that is no
// stored node; InvalidInput "Reachability min_depth 不能大于 max_depth" for
// hops 0 or a context max_depth of 0; the traversal budget errors). Induced
// mode reads nothing and cannot fail; its sets may hold ids of no stored
// node. No input rows give two empty sets in every mode, without checks.
// Both sets are ascending, each id once; reported is within analysed.
// Threading: runs on the caller's thread (the expansion may use the query
// pool); the caller holds the store read lock.
#pragma once

#include "query/eval/candidate_row.hpp"
#include "query/parse/pipeline_step.hpp"
#include "query/run/pipeline_context.hpp"

#include <span>
#include <vector>

namespace zorvanedb::zql {

struct ResolvedSubset {
  std::vector<NodeId> analysed;  // ascending, each id once
  std::vector<NodeId> reported;  // ascending, each id once, within analysed
  friend bool operator==(const ResolvedSubset&, const ResolvedSubset&) = default;
};

ResolvedSubset resolve_subset_scope(std::span<const CandidateRow> rows, const SubsetScope& scope,
                                    PipelineContext& context);

// The same from the rows' node ids, in row order (one id per row).
ResolvedSubset resolve_subset_ids(std::span<const NodeId> row_ids, const SubsetScope& scope,
                                  PipelineContext& context);

// The node id of every row, in row order.
std::vector<NodeId> row_ids(std::span<const CandidateRow> rows);

}  // namespace zorvanedb::zql
