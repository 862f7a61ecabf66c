// The FISTA residual recall stage ("fista_residual_recall"): explains a
// query vector by the stored vectors of the input rows (fista_solve) and
// recalls the stored nodes nearest to what is left, the residual.
//
// execute, with n input rows; checks in this order, before any read:
//   1. InvalidInput "FISTA 参数或候选预算无效" when n is 0 or above 512, top
//      is 0, iterations is outside 1..256, lambda is not finite and > 0, or
//      threshold is not finite and >= 0 (-0.0 passes);
//   2. n x n x 4 above max_nodeset_bytes: QueryExecution
//      "FISTA Gram 矩阵超过临时内存预算 (FISTA Gram matrix exceeds temporary memory budget)";
//   3. charge_vector_reads for (live node count + n) vectors of the store's
//      dimension.
// The query may have any length: each candidate contributes to the residual
// over the query's length only. Candidates are the input rows' vectors in
// input order (rows without one add none), all as f32 (f16 widened, u64
// words as their nearest floats). When threshold >= the residual norm the
// result is empty (a NaN norm never is). Otherwise every live node with a
// vector is scored by cosine_similarity(residual, vector), the top best kept
// by score descending (total order), equal scores by id; a kept node that
// was an input row (the last such row in input order) keeps its columns and
// gets residual_score (High), any other comes as a new row with only its id
// and residual_score. Rows come out in normalize_hit_order's order.
#pragma once

#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <vector>

namespace zorvanedb::zql {

struct FistaConfig {
  uint64_t top = 0;
  uint64_t iterations = 0;
  float lambda = 0.0f;
  float threshold = 0.0f;
};

template <typename T>
class FistaResidualRecallStage final : public PipelineStage {
 public:
  FistaResidualRecallStage(std::vector<T> query, FistaConfig config) : query_(std::move(query)), config_(config) {}
  std::string_view name() const override { return "fista_residual_recall"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const std::vector<T>& query() const { return query_; }
  const FistaConfig& config() const { return config_; }

 private:
  std::vector<T> query_;
  FistaConfig config_;
};

extern template class FistaResidualRecallStage<float>;
extern template class FistaResidualRecallStage<F16>;
extern template class FistaResidualRecallStage<uint64_t>;

}  // namespace zorvanedb::zql
