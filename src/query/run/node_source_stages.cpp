/*
 * Two of these stages discard the incoming rows and build bare ones from the store, while the
 * third narrows the rows it is given. The stages that read payloads install the context's meter
 * before their first read.
 */
#include "query/run/node_source_stages.hpp"

#include "query/eval/eval_expr.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/set_combine.hpp"

#include <algorithm>

namespace zorvanedb::zql {

NodeSet NodeIdsStage::execute(NodeSet rows, PipelineContext& context) const {
  rows.clear();
  if (node_ids_.empty() || context.store.node_count() == 0) return rows;
  std::vector<NodeId> kept;
  for (const NodeId id : node_ids_) {
    if (context.store.contains_node(id)) kept.push_back(id);
  }
  // std::unique drops only adjacent repeats, so the sort has to come first: 7, 3, 7 becomes 3, 7,
  // 7 and then 3, 7.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  rows.reserve(kept.size());
  for (const NodeId id : kept) rows.push_back(bare_candidate_row(id));
  return rows;
}

NodeSet FilteredNodeScanStage::execute(NodeSet rows, PipelineContext& context) const {
  rows.clear();
  PayloadMeterScope meter_scope(&context.payload_meter);
  const PayloadStore& payloads = context.store.payloads();
  for (const NodeId id : context.store.live_ids()) {
    if (context.payload_meter.lookups() > context.max_payload_lookups) break;
    const PayloadRef payload = payloads.get(id);
    if (payload != nullptr && filter_.matches(*payload)) rows.push_back(bare_candidate_row(id));
  }
  return rows;
}

NodeSet ZqlPipelineFilterStage::execute(NodeSet rows, PipelineContext& context) const {
  PayloadMeterScope meter_scope(&context.payload_meter);
  retain_rows(rows, [&](const CandidateRow& row) { return eval_predicate_on_row(predicate_, row, context.store); });
  // Runs on the survivors, so a dropped row can neither be folded into a kept one nor, by lacking
  // a similarity, suppress the similarity sort.
  normalize_hit_order(rows);
  return rows;
}

}  // namespace zorvanedb::zql
