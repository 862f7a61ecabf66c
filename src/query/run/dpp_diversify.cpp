#include "query/run/dpp_diversify.hpp"

#include "cognitive/dpp.hpp"
#include "query/run/hit_order.hpp"

#include <algorithm>
#include <cmath>

namespace zorvanedb::zql {

template <typename T>
NodeSet DppDiversifyStage<T>::execute(NodeSet rows, PipelineContext& context) const {
  const uint64_t n = rows.size();
  if (top_ == 0 || n > kDenseStageMaxRows || top_ > n) {
    throw DatabaseError::invalid_input("DPP 要求 1 <= TOP <= 候选数且候选池不超过 512 (DPP candidate bounds violated)");
  }
  if (!std::isfinite(quality_weight_) || quality_weight_ < 0.0f || quality_weight_ > 10.0f) {
    throw DatabaseError::invalid_input("DPP quality_weight 无效");
  }
  // top <= n <= 512 here, so the product is small; the checks keep their
  // order for any bound a caller might set.
  const uint64_t cells = top_ * n;
  if (cells >= (uint64_t{1} << 62)) throw DatabaseError(err::QueryExecution{"DPP 临时字节预算溢出"});
  if (cells * 4 > context.max_nodeset_bytes) {
    throw DatabaseError(err::QueryExecution{"DPP 超过临时内存预算 (DPP exceeds temporary memory budget)"});
  }
  const MemTable<T>& store = context.typed_store<T>();
  charge_vector_reads(context, n, store.dim(), ElementTraits<T>::width);

  stable_sort_by_node_id(rows);
  // The rows with a vector stay where they are, moved forward over the
  // dropped ones (no second array of rows).
  std::vector<std::vector<float>> vectors;
  std::vector<float> qualities;
  vectors.reserve(rows.size());
  qualities.reserve(rows.size());
  retain_rows(rows, [&](const CandidateRow& row) {
    const std::optional<std::span<const T>> v = store.vector_of(row.node_id);
    if (!v) return false;
    vectors.emplace_back();
    widen_to_f32(*v, vectors.back());
    const std::optional<Score>& quality =
        row.similarity ? row.similarity : (row.text_score ? row.text_score : row.graph_score);
    qualities.push_back(quality ? quality->value : 1.0f);
    return true;
  });
  const std::vector<uint64_t> picks = dpp_select(vectors, qualities, top_, quality_weight_);
  NodeSet out;
  out.reserve(picks.size());
  uint64_t position = 0;
  for (const uint64_t i : picks) {
    ++position;
    if (i >= rows.size()) continue;
    // dpp_select picks an index at most once, so a picked row is moved out.
    CandidateRow& row = out.emplace_back(std::move(rows[static_cast<size_t>(i)]));
    row.edit_extras().diversity_score = Score{1.0f / static_cast<float>(position), ScoreGrade::Low};
  }
  return out;
}

template class DppDiversifyStage<float>;
template class DppDiversifyStage<F16>;
template class DppDiversifyStage<uint64_t>;

}  // namespace zorvanedb::zql
