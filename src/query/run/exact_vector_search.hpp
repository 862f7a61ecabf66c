// The exact vector search source stage ("exact_vector_search") and
// build_vector_search_stages, the stage list of a vector search statement.
//
// ExactVectorSearchStage<T>::execute:
//   1. a query whose length differs from the store's dimension:
//      DimensionMismatch (expected the dimension, actual the length),
//      nothing charged;
//   2. charge_vector_reads for every live node (n x dim x element size),
//      whether or not k is 0;
//   3. every live node with a vector is scored (ExactScorer: f32 cosine, f16
//      widened cosine, u64 equal-bit count; the slot walk and scoring of the
//      database's exact scan, the pool's kept squared norms used while valid,
//      bit-identical to the plain cosine) and the k best kept by score
//      descending under the total order of floats (a NaN score keeps its
//      place in that order), equal scores by ascending id (each piece of
//      the scan keeps them in a ranked fixed array, SmallTopK, for k up to
//      kSmallTopK, in a TopKHeap above: the same entries either way);
//   4. one row per hit (candidate_row_from_similarity), best first.
// Nothing is sized from k. The scan runs on the query pool when the store's
// live count reaches the parallel threshold and the thread rule gives more
// than one thread; the hits are the same either way.
//
// build_vector_search_stages<T>(query values, k, expansion): the query
// converted to the element type (statement_vector_as), one
// ExactVectorSearchStage, then, with expansion options, one ExpandStage with
// the options' labels (none: every label), depths and direction and
// include_input set.
#pragma once

#include "query/parse/shared_clauses.hpp"
#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvanedb::zql {

template <typename T>
class ExactVectorSearchStage final : public PipelineStage {
 public:
  ExactVectorSearchStage(std::vector<T> query, uint64_t k) : query_(std::move(query)), k_(k) {}
  std::string_view name() const override { return "exact_vector_search"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const std::vector<T>& query() const { return query_; }
  uint64_t k() const { return k_; }

 private:
  std::vector<T> query_;
  uint64_t k_;
};

template <typename T>
StageList build_vector_search_stages(std::span<const double> query, uint64_t k,
                                     const std::optional<ExpandSpec>& expansion);

extern template class ExactVectorSearchStage<float>;
extern template class ExactVectorSearchStage<F16>;
extern template class ExactVectorSearchStage<uint64_t>;

}  // namespace zorvanedb::zql
