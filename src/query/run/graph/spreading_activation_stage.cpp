#include "query/run/graph/spreading_activation_stage.hpp"

#include "cognitive/search_config.hpp"
#include "cognitive/spreading_activation.hpp"
#include "query/run/graph/row_fold.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace zorvanedb::zql {
namespace {

float seed_weight(const CandidateRow& row) {
  const std::optional<Score>& score = row.similarity ? row.similarity : row.graph_score;
  if (!score) return 1.0f;
  const float v = score->value;
  return std::isnan(v) || v < 0.0f ? 0.0f : v;
}

}  // namespace

template <typename T>
NodeSet SaPprDepthBoundedStage<T>::execute(NodeSet rows, PipelineContext& context) const {
  const MemTable<T>& store = context.typed_store<T>();
  std::vector<NodeId> input_ids;
  input_ids.reserve(rows.size());
  std::vector<RecallHit> seeds;
  for (const CandidateRow& row : rows) {
    input_ids.push_back(row.node_id);
    if (store.payloads().get(row.node_id)) seeds.push_back(RecallHit{row.node_id, seed_weight(row)});
  }
  NodeSet().swap(rows);

  std::optional<std::span<const std::string>> labels;
  if (labels_) labels = std::span<const std::string>(*labels_);
  const std::vector<RecallHit> hits =
      sa_ppr_expand(store, std::move(seeds), std::min(depth_, context.max_depth), alpha_, false, context.max_rows,
                    false, std::nullopt, labels, max_edges_, min_weight_, kEdgeDirectionOut);

  const SharedIdList origins = SharedIdList::of(std::move(input_ids));
  RowFold fold(context.max_rows);
  std::vector<NodeId> folded;  // nodes that received more than one row
  for (const RecallHit& hit : hits) {
    CandidateRow row;
    row.node_id = hit.id;
    const Score activation{hit.score, ScoreGrade::Medium};
    row.graph_score = activation;
    row.graph_metrics.set(kMetricActivation, activation);
    row.depth = depth_;
    row.origin_ids = origins;
    if (!fold.add(std::move(row))) folded.push_back(hit.id);
  }
  NodeSet out = std::move(fold).finish();
  if (!folded.empty()) {
    // A merged row's origin list is the sorted union of its rows' lists,
    // which are all the same input list.
    std::vector<NodeId> ascending = origins.to_vector();
    std::sort(ascending.begin(), ascending.end());
    ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
    const SharedIdList unique = SharedIdList::of(std::move(ascending));
    std::sort(folded.begin(), folded.end());
    for (CandidateRow& row : out) {
      if (std::binary_search(folded.begin(), folded.end(), row.node_id)) row.origin_ids = unique;
    }
  }
  return out;
}

template class SaPprDepthBoundedStage<float>;
template class SaPprDepthBoundedStage<F16>;
template class SaPprDepthBoundedStage<uint64_t>;

}  // namespace zorvanedb::zql
