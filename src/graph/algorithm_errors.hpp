// The failure messages of the graph algorithms, in one table.
//
// Contract: graph_error(e) builds the DatabaseError of message e with its
// fixed variant (QueryExecution for exhausted budgets, count overflows and
// broken invariants; InvalidInput for bad parameters and edge weights). The
// texts are fixed; no message is built at run time. Never fails.
#pragma once

#include "common/error.hpp"

#include <cstdint>

namespace zorvanedb {

enum class GraphError : uint8_t {
  WorkspaceSizeOverflow,
  WorkspaceOverMemory,
  WorkspaceEdgeBudget,
  AdjacencySizeOverflow,
  AdjacencyOverMemory,
  SimilarityParameters,
  PairCountOverflow,
  SimilarityComparisonBudget,
  PairSetSizeOverflow,
  PairSetOverMemory,
  SimilarityWorkOverflow,
  SimilarityIntersectionBudget,
  TriangleWorkBudget,
  LeidenEdgeBudget,
  SubsetNodeBudget,
  WeightedGraphNodeBudget,
  WeightedRequestCountOverflow,
  YenGraphNodeBudget,
  YenParameters,
  YenCandidateBudget,
  YenCandidateMemory,
  YenAcceptedInconsistent,
  WeightedPathWorkBudget,
  WeightedPathWorkOverflow,
  WeightedEdgeWeights,
  HitsParameters,
  HitsEdgeBudget,
  HitsWorkOverflow,
  PageRankConfig,
  PageRankEdgeBudget,
  DegreeEdgeBudget,
  WccEdgeBudget,
  LabelPropagationLimits,
  LabelPropagationEdgeBudget,
};

// The DatabaseError of message `e`.
DatabaseError graph_error(GraphError e);

// Named forms used where the message's name is the clearer reading.
inline DatabaseError error_weighted_path_budget_overflow() { return graph_error(GraphError::WeightedPathWorkOverflow); }
inline DatabaseError error_hits_budget_overflow() { return graph_error(GraphError::HitsWorkOverflow); }

}  // namespace zorvanedb
