/*
 * Turns a graph algorithm's failure code into the error value its caller throws. A constant table
 * pairs each code with its text and a flag for the error variant, and the code's numeric value is
 * the table position, so a lookup is one index with no search. That shortcut holds only while the
 * table follows the enum's order, which is checked during compilation.
 */
#include "graph/algorithm_errors.hpp"

#include <array>

namespace zorvanedb {

namespace {

struct Entry {
  // Read only by the order check; the lookup goes by position and never compares this field.
  GraphError error;
  bool invalid_input;  // InvalidInput; otherwise QueryExecution
  // Points at a string literal, which lives for the whole program, so an entry owns nothing and
  // the table can be constexpr.
  const char* text;
};

// The array's size is deduced from the list, so a new enumerator needs its entry at the same
// position here. For example, SimilarityParameters is the sixth enumerator, value 5, and its entry
// sits at index 5.
constexpr std::array kMessages{
    Entry{GraphError::WorkspaceSizeOverflow, false, "图算法工作区大小溢出"},
    Entry{GraphError::WorkspaceOverMemory, false,
          "图算法工作区超过临时内存预算 (Graph workspace exceeds temporary memory budget)"},
    Entry{GraphError::WorkspaceEdgeBudget, false,
          "图算法超过边访问预算 (Graph algorithm exceeds edge examination budget)"},
    Entry{GraphError::AdjacencySizeOverflow, false, "图算法邻接工作区大小溢出"},
    Entry{GraphError::AdjacencyOverMemory, false,
          "图算法邻接表超过临时内存预算 (Graph adjacency exceeds temporary memory budget)"},
    Entry{GraphError::SimilarityParameters, true, "节点相似度参数无效 (Invalid node similarity parameters)"},
    Entry{GraphError::PairCountOverflow, false, "节点对数量溢出"},
    Entry{GraphError::SimilarityComparisonBudget, false,
          "节点相似度超过比较预算 (Node similarity exceeds comparison budget)"},
    Entry{GraphError::PairSetSizeOverflow, false, "PairSet 大小溢出"},
    Entry{GraphError::PairSetOverMemory, false, "PairSet 超过临时内存预算 (PairSet exceeds temporary memory budget)"},
    Entry{GraphError::SimilarityWorkOverflow, false, "节点相似度工作预算溢出"},
    Entry{GraphError::SimilarityIntersectionBudget, false,
          "节点相似度超过邻居交集预算 (Node similarity exceeds neighbor intersection budget)"},
    Entry{GraphError::TriangleWorkBudget, false,
          "三角计数超过交集工作预算 (Triangle count exceeds intersection work budget)"},
    Entry{GraphError::LeidenEdgeBudget, false, "Leiden 检查边数量超过预算 (Leiden examined-edge budget exceeded)"},
    Entry{GraphError::SubsetNodeBudget, false, "图算法节点数超过预算 (Graph algorithm node count exceeds budget)"},
    Entry{GraphError::WeightedGraphNodeBudget, false,
          "加权最短路径全图节点数超过预算 (Weighted shortest path graph exceeds node budget)"},
    Entry{GraphError::WeightedRequestCountOverflow, false, "加权最短路径请求数量溢出"},
    Entry{GraphError::YenGraphNodeBudget, false, "Yen 全图节点数超过预算 (Yen graph exceeds node budget)"},
    Entry{GraphError::YenParameters, true, "Yen 的 K 和候选上限必须大于 0 (Yen K and candidate limit must be positive)"},
    Entry{GraphError::YenCandidateBudget, false, "Yen 候选路径超过预算 (Yen candidate paths exceed budget)"},
    Entry{GraphError::YenCandidateMemory, false,
          "Yen 候选路径超过临时内存预算 (Yen candidate paths exceed temporary memory budget)"},
    Entry{GraphError::YenAcceptedInconsistent, false, "Yen 已接受路径状态不一致"},
    Entry{GraphError::WeightedPathWorkBudget, false, "加权路径超过工作预算 (Weighted path exceeds work budget)"},
    Entry{GraphError::WeightedPathWorkOverflow, false, "加权路径工作预算溢出"},
    Entry{GraphError::WeightedEdgeWeights, true,
          "加权算法要求非负有限边权 (Weighted algorithms require finite non-negative edge weights)"},
    Entry{GraphError::HitsParameters, true, "HITS 参数无效 (Invalid HITS parameters)"},
    Entry{GraphError::HitsEdgeBudget, false, "HITS 超过迭代边预算 (HITS exceeds iterative edge budget)"},
    Entry{GraphError::HitsWorkOverflow, false, "HITS 工作预算溢出"},
    Entry{GraphError::PageRankConfig, false,
          "PageRank 配置非法：damping 必须位于 [0,1)，迭代次数和 tolerance 必须为正 (Invalid PageRank configuration)"},
    Entry{GraphError::PageRankEdgeBudget, false, "PageRank 超过边访问预算 (PageRank exceeds edge examination budget)"},
    Entry{GraphError::DegreeEdgeBudget, false,
          "度中心性超过边访问预算 (Degree centrality exceeds edge examination budget)"},
    Entry{GraphError::WccEdgeBudget, false, "WCC 超过边访问预算 (WCC exceeds edge examination budget)"},
    Entry{GraphError::LabelPropagationLimits, false,
          "标签传播迭代次数和最小社区大小必须大于 0 (Label propagation limits must be positive)"},
    Entry{GraphError::LabelPropagationEdgeBudget, false,
          "标签传播超过边访问预算 (Label propagation exceeds edge examination budget)"},
};

// Compares each entry's code with its own index, so two swapped rows or a row left out of the
// middle give false at the first mismatch.
constexpr bool table_in_enum_order() {
  for (size_t i = 0; i < kMessages.size(); ++i) {
    if (static_cast<size_t>(kMessages[i].error) != i) return false;
  }
  return true;
}
// Stops the build on a misplaced row, which would otherwise pair a code with another code's text
// and variant.
static_assert(table_in_enum_order(), "graph messages must be listed in enum order");

}  // namespace

DatabaseError graph_error(GraphError e) {
  // at() checks the bound, so a value past the table's end throws std::out_of_range instead of
  // reading beyond the array.
  const Entry& entry = kMessages.at(static_cast<size_t>(e));
  // The flag alone picks the variant: SimilarityParameters becomes InvalidInput, while
  // PairCountOverflow falls through to QueryExecution.
  if (entry.invalid_input) return DatabaseError::invalid_input(entry.text);
  return err::QueryExecution{entry.text};
}

}  // namespace zorvanedb
