#include "query/run/graph/subset_stages.hpp"

#include "common/check.hpp"
#include "query/run/graph/subset_frame.hpp"
#include "query/run/graph/subset_scope.hpp"

#include <algorithm>

namespace zorvanedb::zql {

namespace {

// The position of `id` in the ascending `ids`; a miss is a broken invariant.
size_t position_of(const std::vector<NodeId>& ids, NodeId id) {
  const auto it = std::lower_bound(ids.begin(), ids.end(), id);
  ZV_CHECK(it != ids.end() && *it == id, "subset stage: node missing from the analysed set");
  return static_cast<size_t>(it - ids.begin());
}

bool contains(const std::vector<NodeId>& ids, NodeId id) { return std::binary_search(ids.begin(), ids.end(), id); }

}  // namespace

NodeSet SubsetPageRankStage::execute(NodeSet rows, PipelineContext& context) const {
  const ResolvedSubset sets = resolve_subset_scope(rows, scope_, context);
  const auto pool = subset_stage_pool(context, sets.analysed.size());
  const PageRankResult result = subset_pagerank(subset_input(context, sets.analysed, label_), config_, pool.get());
  std::vector<double> rank(sets.analysed.size());
  for (const auto& [id, score] : result.scores) rank[position_of(sets.analysed, id)] = score;
  InputRowIndex index(std::move(rows));
  NodeSet out;
  out.reserve(sets.reported.size());
  for (const NodeId id : sets.reported) {
    CandidateRow row = index.take(id);
    set_pagerank_score(row, rank[position_of(sets.analysed, id)]);
    out.push_back(std::move(row));
  }
  return out;
}

NodeSet SubsetDegreeCentralityStage::execute(NodeSet rows, PipelineContext& context) const {
  const ResolvedSubset sets = resolve_subset_scope(rows, scope_, context);
  const auto pool = subset_stage_pool(context, sets.analysed.size());
  const std::vector<DegreeCentralityRow> records =
      subset_degree_centrality(subset_input(context, sets.analysed, label_), pool.get());
  const bool all_reported = sets.reported.size() == sets.analysed.size();
  InputRowIndex index(std::move(rows));
  NodeSet out;
  out.reserve(sets.reported.size());
  for (const DegreeCentralityRow& record : records) {
    if (!all_reported && !contains(sets.reported, record.node_id)) continue;
    CandidateRow row = index.take(record.node_id);
    row.graph_score = high_score(record.centrality);
    out.push_back(std::move(row));
  }
  return out;
}

NodeSet SubsetWccStage::execute(NodeSet rows, PipelineContext& context) const {
  const ResolvedSubset sets = resolve_subset_scope(rows, scope_, context);
  const auto pool = subset_stage_pool(context, sets.analysed.size());
  const WccResult result = subset_wcc(subset_input(context, sets.analysed, label_), pool.get());
  std::vector<uint64_t> number(sets.analysed.size(), 0);
  for (size_t c = 0; c < result.components.size(); ++c) {
    for (const NodeId id : result.components[c]) number[position_of(sets.analysed, id)] = c + 1;
  }
  InputRowIndex index(std::move(rows));
  NodeSet out;
  out.reserve(sets.reported.size());
  for (const NodeId id : sets.reported) {
    const uint64_t component = number[position_of(sets.analysed, id)];
    ZV_CHECK(component != 0, "subset_wcc: node outside every component");
    CandidateRow row = index.take(id);
    row.community = component;
    out.push_back(std::move(row));
  }
  return out;
}

NodeSet LabelPropagationStage::execute(NodeSet rows, PipelineContext& context) const {
  const ResolvedSubset sets = resolve_subset_scope(rows, scope_, context);
  const auto pool = subset_stage_pool(context, sets.analysed.size());
  const LabelPropagationResult result =
      subset_label_propagation(subset_input(context, sets.analysed, label_), config_, pool.get());
  InputRowIndex index(std::move(rows));
  NodeSet out;
  // Both lists ascend by id: walk them together.
  auto community = result.communities.begin();
  for (const NodeId id : sets.reported) {
    while (community != result.communities.end() && community->first < id) ++community;
    if (community == result.communities.end() || community->first != id) continue;
    CandidateRow row = index.take(id);
    row.community = community->second;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace zorvanedb::zql
