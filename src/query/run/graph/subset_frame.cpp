#include "query/run/graph/subset_frame.hpp"

#include "query/run/set_combine.hpp"

namespace zorvanedb::zql {

InputRowIndex::InputRowIndex(NodeSet rows) : rows_(std::move(rows)) {
  position_.reserve(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i) position_[rows_[i].node_id] = i;
}

CandidateRow InputRowIndex::take(NodeId id) {
  const auto it = position_.find(id);
  if (it == position_.end()) return bare_candidate_row(id);
  CandidateRow row = std::move(rows_[it->second]);
  position_.erase(it);
  return row;
}

std::shared_ptr<GraphPool> subset_stage_pool(const PipelineContext& context, size_t analysed) {
  return subset_pool(context.threads, context.parallel_threshold, analysed);
}

void set_pagerank_score(CandidateRow& row, double score) {
  const Score s = high_score(score);
  row.graph_score = s;
  row.graph_metrics.set(kMetricPageRank, s);
}

}  // namespace zorvanedb::zql
