/*
 * Copies the stored vectors of the input rows into one dense matrix, factorises it, and writes the
 * winning column and its weight back to each row. Matrix row i and rows[i] must stand for the same
 * node, so the sort precedes the copy and nothing reorders the rows afterwards. The size limits
 * and the read charge come before the first vector is fetched.
 */
#include "query/run/nmf_topics.hpp"

#include "cognitive/nmf.hpp"
#include "cognitive/ranking.hpp"
#include "query/run/dpp_diversify.hpp"
#include "query/run/hit_order.hpp"

#include <algorithm>

namespace zorvanedb::zql {

template <typename T>
NodeSet NmfTopicsStage<T>::execute(NodeSet rows, PipelineContext& context) const {
  const uint64_t n = rows.size();
  if (n == 0 || n > kDenseStageMaxRows || k_ == 0 || k_ > 32 || k_ > n || iterations_ == 0 || iterations_ > 256) {
    throw DatabaseError::invalid_input("NMF 参数或矩阵预算无效");
  }
  const MemTable<T>& store = context.typed_store<T>();
  const uint64_t dim = store.dim();
  uint64_t x_cells = 0, w_cells = 0, h_cells = 0, elements = 0;
  if (__builtin_mul_overflow(n, dim, &x_cells) || __builtin_mul_overflow(k_, n, &w_cells) ||
      __builtin_mul_overflow(k_, dim, &h_cells) || __builtin_add_overflow(x_cells, w_cells, &elements) ||
      __builtin_add_overflow(elements, h_cells, &elements)) {
    throw DatabaseError(err::QueryExecution{"NMF 矩阵预算溢出"});
  }
  // Below 2^62 the product elements * 4 fits in 64 bits; at exactly 2^62 it would wrap to 0 and
  // pass the budget test that follows.
  if (elements >= (uint64_t{1} << 62)) throw DatabaseError(err::QueryExecution{"NMF 矩阵字节预算溢出"});
  if (elements * 4 > context.max_nodeset_bytes) {
    throw DatabaseError(err::QueryExecution{"NMF 矩阵超过临时内存预算 (NMF matrices exceed temporary memory budget)"});
  }
  charge_vector_reads(context, n, dim, ElementTraits<T>::width);

  stable_sort_by_node_id(rows);
  std::vector<float> x;
  x.reserve(static_cast<size_t>(x_cells));
  std::vector<float> widened;
  for (const CandidateRow& row : rows) {
    const std::optional<std::span<const T>> v = store.vector_of(row.node_id);
    if (!v) throw DatabaseError(err::NodeNotFound{row.node_id});
    widen_to_f32(*v, widened);
    x.insert(x.end(), widened.begin(), widened.end());
  }
  const NmfFactors factors = nmf_factorize(x, n, dim, k_, iterations_);
  for (size_t i = 0; i < rows.size(); ++i) {
    // The weights of row i start at i * k_: with k_ = 3, row 2 begins at index 6.
    const float* w = factors.w.data() + i * k_;
    uint64_t topic = 0;
    for (uint64_t j = 1; j < k_; ++j) {
      // The strict comparison keeps the earlier column on a tie: weights 0.2, 0.7, 0.7 give topic
      // 1.
      if (score_order_key(w[j]) > score_order_key(w[topic])) topic = j;
    }
    rows[i].edit_extras().topic = topic;
    rows[i].edit_extras().topic_score = Score{w[topic], ScoreGrade::Low};
  }
  return rows;
}

template class NmfTopicsStage<float>;
template class NmfTopicsStage<F16>;
template class NmfTopicsStage<uint64_t>;

}  // namespace zorvanedb::zql
