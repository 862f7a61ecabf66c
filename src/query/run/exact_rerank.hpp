// The exact rerank stage ("exact_rerank"): rescores the input rows by the
// exact similarity of their node's stored vector with a query and keeps the
// best k (all without k).
//
// execute, with n input rows:
//   1. query length != store dimension: DimensionMismatch, nothing charged;
//   2. charge_vector_reads for all n rows before any is read;
//   3. every row whose node has a vector gets similarity = ExactScorer's
//      score (f32 cosine, f16 widened cosine, u64 equal-bit count) with
//      grade High; a row without one is dropped;
//   4. k absent: all rows; k = 0: none; otherwise the k first by
//      row_ranks_before (similarity descending under the total order, node
//      id, the rest of the identity key), sorted by it, stably.
// Other columns pass through. Scoring runs on the query pool when n reaches
// the parallel threshold and the thread rule gives more than one thread;
// the rows are the same either way.
//
// rerank_rows<T> is the same work over rows already in hand (the fused
// expand-and-rerank stage calls it).
#pragma once

#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace zorvanedb::zql {

template <typename T>
NodeSet rerank_rows(NodeSet rows, std::span<const T> query, std::optional<uint64_t> k, PipelineContext& context);

template <typename T>
class ExactRerankStage final : public PipelineStage {
 public:
  ExactRerankStage(std::optional<uint64_t> k, std::vector<T> query) : k_(k), query_(std::move(query)) {}
  std::string_view name() const override { return "exact_rerank"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override {
    return rerank_rows<T>(std::move(rows), query_, k_, context);
  }

  std::optional<uint64_t> k() const { return k_; }
  const std::vector<T>& query() const { return query_; }

 private:
  std::optional<uint64_t> k_;
  std::vector<T> query_;
};

extern template NodeSet rerank_rows<float>(NodeSet, std::span<const float>, std::optional<uint64_t>, PipelineContext&);
extern template NodeSet rerank_rows<F16>(NodeSet, std::span<const F16>, std::optional<uint64_t>, PipelineContext&);
extern template NodeSet rerank_rows<uint64_t>(NodeSet, std::span<const uint64_t>, std::optional<uint64_t>,
                                              PipelineContext&);

}  // namespace zorvanedb::zql
