// The NMF topics stage ("nmf_topics"): labels every input row with its
// dominant topic of a non-negative matrix factorisation (nmf_factorize) of
// the rows' stored vectors.
//
// execute, with n input rows and dim the store's dimension; checks in this
// order:
//   1. InvalidInput "NMF 参数或矩阵预算无效" when n is 0 or above 512, k is 0,
//      above 32 or above n, or iterations is outside 1..256;
//   2. elements = n x dim + k x n + k x dim: an overflowing step is
//      QueryExecution "NMF 矩阵预算溢出", elements >= 2^62 "NMF 矩阵字节预算溢出",
//      elements x 4 above max_nodeset_bytes
//      "NMF 矩阵超过临时内存预算 (NMF matrices exceed temporary memory budget)";
//   3. charge_vector_reads for n vectors;
//   4. rows ordered by node id (stable); a row whose node has no vector:
//      NodeNotFound with the smallest such id (the charge stays).
// Row i gets topic = the index of its largest weight W[i][j] (total order,
// the lowest index on ties; 0 when k is 1) and topic_score = that weight
// (grade Low). Rows come back in node-id order, no row added or removed.
#pragma once

#include "query/run/pipeline_stage.hpp"

#include <cstdint>

namespace zorvanedb::zql {

template <typename T>
class NmfTopicsStage final : public PipelineStage {
 public:
  NmfTopicsStage(uint64_t k, uint64_t iterations) : k_(k), iterations_(iterations) {}
  std::string_view name() const override { return "nmf_topics"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  uint64_t k() const { return k_; }
  uint64_t iterations() const { return iterations_; }

 private:
  uint64_t k_;
  uint64_t iterations_;
};

extern template class NmfTopicsStage<float>;
extern template class NmfTopicsStage<F16>;
extern template class NmfTopicsStage<uint64_t>;

}  // namespace zorvanedb::zql
