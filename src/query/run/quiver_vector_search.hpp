// The approximate vector search source stage ("quiver_vector_search").
//
// execute:
//   1. query length != store dimension: DimensionMismatch;
//   2. a store without a QuIVer index (a u64 store never has one): the
//      ExactVectorSearchStage of the same query and k, result and errors
//      unchanged;
//   3. otherwise, with an index of no entries or k = 0: no rows, nothing
//      charged; else the query widened to f32 is encoded
//      (encode_bq_query). ef is a recall size, as the database's vector
//      recall has one: with K = max(ef, k) and n the index's entries, the
//      candidates are found by quiver_search_candidates with width
//      vector_recall_width(K, n) = min(8K, n) (greedy descent, layer 0, the
//      dimension-384 form unless ZORVANE_DISABLE_384_KERNEL=1), and the
//      first vector_recall_candidate_cap(K, n) of them, in order, are
//      re-ranked by exact cosine (the walk over two-bit codes alone misses
//      most true neighbours at width K): skipped when tombstoned, when its
//      slot no longer holds its node (upkeep may lag behind a reused slot)
//      or when the slot's vector has another length; the dimension-384
//      path with AVX2 and FMA scores with cosine_384_with_norm;
//   4. the k best by score descending (total order), equal scores by id;
//   5. charge_vector_reads for the rows returned only;
//   6. one row per hit (candidate_row_from_similarity), best first.
#pragma once

#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <vector>

namespace zorvanedb::zql {

template <typename T>
class QuiverVectorSearchStage final : public PipelineStage {
 public:
  QuiverVectorSearchStage(std::vector<T> query, uint64_t k, uint64_t ef)
      : query_(std::move(query)), k_(k), ef_(ef) {}
  std::string_view name() const override { return "quiver_vector_search"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const std::vector<T>& query() const { return query_; }
  uint64_t k() const { return k_; }
  uint64_t ef() const { return ef_; }

 private:
  std::vector<T> query_;
  uint64_t k_;
  uint64_t ef_;
};

extern template class QuiverVectorSearchStage<float>;
extern template class QuiverVectorSearchStage<F16>;
extern template class QuiverVectorSearchStage<uint64_t>;

}  // namespace zorvanedb::zql
