// The DPP diversify stage ("dpp_diversify"): at most `top` rows that are of
// high quality and unlike one another, chosen by dpp_select over the rows'
// stored vectors.
//
// execute, with n input rows; checks in this order, nothing read before all
// pass:
//   1. top = 0, n > 512 or top > n: InvalidInput
//      "DPP 要求 1 <= TOP <= 候选数且候选池不超过 512 (DPP candidate bounds violated)";
//   2. quality_weight not finite or outside [0, 10]: InvalidInput
//      "DPP quality_weight 无效";
//   3. top x n >= 2^62: QueryExecution "DPP 临时字节预算溢出"; top x n x 4
//      above max_nodeset_bytes: QueryExecution
//      "DPP 超过临时内存预算 (DPP exceeds temporary memory budget)";
//   4. charge_vector_reads for all n rows.
// Then the rows are ordered by node id (stable); a row without a vector is
// dropped; each kept row's vector (as f32: f16 widened, u64 words as their
// nearest floats) and quality (similarity, else text_score, else
// graph_score, else 1.0) go to dpp_select; the p-th pick comes out as a copy
// of its row with diversity_score 1/p (grade Low), in pick order.
#pragma once

#include "query/run/pipeline_stage.hpp"

#include <cstdint>

namespace zorvanedb::zql {

template <typename T>
class DppDiversifyStage final : public PipelineStage {
 public:
  DppDiversifyStage(uint64_t top, float quality_weight) : top_(top), quality_weight_(quality_weight) {}
  std::string_view name() const override { return "dpp_diversify"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  uint64_t top() const { return top_; }
  float quality_weight() const { return quality_weight_; }

 private:
  uint64_t top_;
  float quality_weight_;
};

// At most this many rows enter the DPP, FISTA and NMF stages.
inline constexpr uint64_t kDenseStageMaxRows = 512;

extern template class DppDiversifyStage<float>;
extern template class DppDiversifyStage<F16>;
extern template class DppDiversifyStage<uint64_t>;

}  // namespace zorvanedb::zql
