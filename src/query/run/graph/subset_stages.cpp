#include "query/run/graph/subset_stages.hpp"

#include "common/check.hpp"
#include "query/run/graph/subset_frame.hpp"
#include "query/run/graph/subset_scope.hpp"

#include <algorithm>

namespace zorvanedb::zql {

NodeSet SubsetPageRankStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::vector<NodeId> ids = row_ids(rows);
  const SubsetSets sets(ids, scope_, context);
  const auto pool = subset_stage_pool(context, sets.analysed().size());
  const PageRankRanks result =
      subset_pagerank_ranks(subset_input(context, sets.analysed(), label_), config_, pool.get());
  return reported_rows_at(std::move(rows), ids, sets,
                          [&](CandidateRow& row, size_t position) {
                            set_pagerank_score(row, result.rank[position]);
                            return true;
                          });
}

NodeSet SubsetDegreeCentralityStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::vector<NodeId> ids = row_ids(rows);
  const SubsetSets sets(ids, scope_, context);
  const std::span<const NodeId> analysed = sets.analysed();
  const std::span<const NodeId> reported = sets.reported();
  const auto pool = subset_stage_pool(context, analysed.size());
  const std::vector<DegreeCentralityRow> records =
      subset_degree_records(subset_input(context, analysed, label_), pool.get());
  // The analysed positions in the kernel's order, keeping the reported ones.
  const size_t n = analysed.size();
  const bool all_reported = reported.size() == n;
  std::vector<uint32_t> order = degree_order(records);
  // The scores by output place, read while the records are still in the
  // cache: a gather that moves the rows around would fetch a record from
  // memory for every row.
  auto scores_in = [&](std::span<const uint32_t> positions) {
    std::vector<float> score(positions.size());
    for (size_t k = 0; k < positions.size(); ++k) score[k] = high_score(records[positions[k]].centrality).value;
    return score;
  };
  if (sets.direct()) {
    // The k-th row is the input row of the k-th analysed node: row
    // positions are analysed positions and the kernel order is the gather's
    // permutation as it is.
    ZV_CHECK(order.size() == rows.size(), "subset_degree_centrality: one record per reported node");
    const std::vector<float> score = scores_in(order);
    gather_in_place(rows, std::move(order), [&, at = score.data()](CandidateRow& row, size_t k, size_t) {
      row.graph_score = Score{at[k], ScoreGrade::High};
    });
    return rows;
  }
  // rank[p]: the place of analysed position p among the reported nodes.
  std::vector<uint32_t> rank;
  if (!all_reported) {
    constexpr uint32_t kUnreported = UINT32_MAX;
    rank.assign(n, kUnreported);
    AnalysedCursor cursor(analysed);
    for (size_t r = 0; r < reported.size(); ++r) rank[cursor.at(reported[r])] = static_cast<uint32_t>(r);
    std::erase_if(order, [&](uint32_t p) { return rank[p] == kUnreported; });
  }
  InputRowIndex index(std::move(rows), ids, reported);
  if (index.in_place()) {
    // The r-th row is the input row of the r-th reported node: the rows are
    // put in record order where they stand (no second array of rows). With
    // every node reported, row positions are analysed positions and the
    // kernel order is the gather's permutation as it is.
    NodeSet& out = index.rows();
    ZV_CHECK(order.size() == out.size(), "subset_degree_centrality: one record per reported node");
    const std::vector<float> score = scores_in(order);
    if (!all_reported) {
      for (uint32_t& p : order) p = rank[p];
    }
    gather_in_place(out, std::move(order), [&, at = score.data()](CandidateRow& row, size_t k, size_t) {
      row.graph_score = Score{at[k], ScoreGrade::High};
    });
    return std::move(out);
  }
  NodeSet out;
  out.reserve(order.size());
  for (const uint32_t p : order) {
    out.push_back(index.take(analysed[p]));
    out.back().graph_score = high_score(records[p].centrality);
  }
  return out;
}

NodeSet SubsetWccStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::vector<NodeId> ids = row_ids(rows);
  const SubsetSets sets(ids, scope_, context);
  const auto pool = subset_stage_pool(context, sets.analysed().size());
  const WccNumbers result = subset_wcc_numbers(subset_input(context, sets.analysed(), label_), pool.get());
  return reported_rows_at(std::move(rows), ids, sets,
                          [&](CandidateRow& row, size_t position) {
                            row.community = result.number[position];
                            return true;
                          });
}

NodeSet LabelPropagationStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::vector<NodeId> ids = row_ids(rows);
  const SubsetSets sets(ids, scope_, context);
  const auto pool = subset_stage_pool(context, sets.analysed().size());
  const LabelPropagationResult result =
      subset_label_propagation(subset_input(context, sets.analysed(), label_), config_, pool.get());
  // Both lists ascend by id: walk them together.
  auto community = result.communities.begin();
  return reported_rows_at(std::move(rows), ids, sets,
                          [&](CandidateRow& row, size_t position) {
                            const NodeId id = sets.analysed()[position];
                            while (community != result.communities.end() && community->first < id) ++community;
                            if (community == result.communities.end() || community->first != id) return false;
                            row.community = community->second;
                            return true;
                          });
}

}  // namespace zorvanedb::zql
