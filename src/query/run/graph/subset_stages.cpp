#include "query/run/graph/subset_stages.hpp"

#include "common/check.hpp"
#include "query/run/graph/subset_frame.hpp"
#include "query/run/graph/subset_scope.hpp"

#include <algorithm>

namespace zorvanedb::zql {

NodeSet SubsetPageRankStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::vector<NodeId> ids = row_ids(rows);
  const ResolvedSubset sets = resolve_subset_ids(ids, scope_, context);
  const auto pool = subset_stage_pool(context, sets.analysed.size());
  const PageRankResult result = subset_pagerank(subset_input(context, sets.analysed, label_), config_, pool.get());
  const AnalysedIndex position(sets.analysed);
  std::vector<double> rank(sets.analysed.size());
  for (const auto& [id, score] : result.scores) rank[position.at(id)] = score;
  AnalysedCursor cursor(sets.analysed);
  return reported_rows_ascending(std::move(rows), ids, sets.reported, [&](CandidateRow& row) {
    set_pagerank_score(row, rank[cursor.at(row.node_id)]);
    return true;
  });
}

NodeSet SubsetDegreeCentralityStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::vector<NodeId> ids = row_ids(rows);
  const ResolvedSubset sets = resolve_subset_ids(ids, scope_, context);
  const auto pool = subset_stage_pool(context, sets.analysed.size());
  const std::vector<DegreeCentralityRow> records =
      subset_degree_centrality(subset_input(context, sets.analysed, label_), pool.get());
  // Rows follow the records (degree descending), so the index is searched.
  const bool all_reported = sets.reported.size() == sets.analysed.size();
  std::vector<bool> reported;
  std::optional<AnalysedIndex> position;
  if (!all_reported) {
    position.emplace(sets.analysed);
    reported.assign(sets.analysed.size(), false);
    for (const NodeId id : sets.reported) reported[position->at(id)] = true;
  }
  auto kept = [&](const DegreeCentralityRow& record) {
    return all_reported || reported[position->at(record.node_id)];
  };
  InputRowIndex index(std::move(rows), ids, sets.reported);
  if (index.in_place()) {
    // The i-th row is the input row of the i-th reported node: the rows are
    // put in record order where they stand (no second array of rows).
    NodeSet& out = index.rows();
    const AnalysedIndex row_at(sets.reported);
    std::vector<size_t> from;
    from.reserve(out.size());
    for (const DegreeCentralityRow& record : records) {
      if (kept(record)) from.push_back(row_at.at(record.node_id));
    }
    ZV_CHECK(from.size() == out.size(), "subset_degree_centrality: one record per reported node");
    gather_in_place(out, std::move(from));
    size_t k = 0;
    for (const DegreeCentralityRow& record : records) {
      if (kept(record)) out[k++].graph_score = high_score(record.centrality);
    }
    return std::move(out);
  }
  NodeSet out;
  out.reserve(sets.reported.size());
  for (const DegreeCentralityRow& record : records) {
    if (!kept(record)) continue;
    out.push_back(index.take(record.node_id));
    out.back().graph_score = high_score(record.centrality);
  }
  return out;
}

NodeSet SubsetWccStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::vector<NodeId> ids = row_ids(rows);
  const ResolvedSubset sets = resolve_subset_ids(ids, scope_, context);
  const auto pool = subset_stage_pool(context, sets.analysed.size());
  const WccResult result = subset_wcc(subset_input(context, sets.analysed, label_), pool.get());
  const AnalysedIndex position(sets.analysed);
  std::vector<uint64_t> number(sets.analysed.size(), 0);
  for (size_t c = 0; c < result.components.size(); ++c) {
    for (const NodeId id : result.components[c]) number[position.at(id)] = c + 1;
  }
  AnalysedCursor cursor(sets.analysed);
  return reported_rows_ascending(std::move(rows), ids, sets.reported, [&](CandidateRow& row) {
    const uint64_t component = number[cursor.at(row.node_id)];
    ZV_CHECK(component != 0, "subset_wcc: node outside every component");
    row.community = component;
    return true;
  });
}

NodeSet LabelPropagationStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::vector<NodeId> ids = row_ids(rows);
  const ResolvedSubset sets = resolve_subset_ids(ids, scope_, context);
  const auto pool = subset_stage_pool(context, sets.analysed.size());
  const LabelPropagationResult result =
      subset_label_propagation(subset_input(context, sets.analysed, label_), config_, pool.get());
  // Both lists ascend by id: walk them together.
  auto community = result.communities.begin();
  return reported_rows_ascending(std::move(rows), ids, sets.reported, [&](CandidateRow& row) {
    while (community != result.communities.end() && community->first < row.node_id) ++community;
    if (community == result.communities.end() || community->first != row.node_id) return false;
    row.community = community->second;
    return true;
  });
}

}  // namespace zorvanedb::zql
