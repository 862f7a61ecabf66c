/*
 * Turns the current rows into weighted seeds, lets sa_ppr_expand spread activation from them along
 * outgoing edges, and folds the hits into new rows. The input rows are released before the
 * expansion; only their ids, kept as a shared origin list, and the seed weights live on.
 */
#include "query/run/graph/spreading_activation_stage.hpp"

#include "cognitive/search_config.hpp"
#include "cognitive/spreading_activation.hpp"
#include "query/run/graph/row_fold.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace zorvanedb::zql {
namespace {

// Similarity takes precedence over graph_score even when it is the lower one. A value of 0.7 stays
// 0.7, -0.2 and NaN become 0, and a row with neither score weighs 1.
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
  // Swapping with an empty set gives up the row buffer itself, where clear could keep its capacity
  // during the expansion.
  NodeSet().swap(rows);

  std::optional<std::span<const std::string>> labels;
  if (labels_) labels = std::span<const std::string>(*labels_);
  // The hop bound is clamped but the depth column below is not: depth 9 under a max_depth of 4
  // walks at most 4 hops and still writes 9.
  const std::vector<RecallHit> hits =
      sa_ppr_expand(store, std::move(seeds), std::min(depth_, context.max_depth), alpha_, false, context.max_rows,
                    false, std::nullopt, labels, max_edges_, min_weight_, kEdgeDirectionOut);

  const SharedIdList origins = SharedIdList::of(std::move(input_ids));
  // Rows of one node (seeds returned unchanged) fold into one whose origin
  // list becomes the input ids ascending without repeats.
  RowFold fold(context.max_rows);
  for (const RecallHit& hit : hits) {
    CandidateRow row;
    row.node_id = hit.id;
    const Score activation{hit.score, ScoreGrade::Medium};
    row.graph_score = activation;
    row.graph_metrics.set(kMetricActivation, activation);
    row.depth = depth_;
    row.origin_ids = origins;
    fold.add(std::move(row));
  }
  return std::move(fold).finish();
}

template class SaPprDepthBoundedStage<float>;
template class SaPprDepthBoundedStage<F16>;
template class SaPprDepthBoundedStage<uint64_t>;

}  // namespace zorvanedb::zql
