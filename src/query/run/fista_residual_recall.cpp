/*
 * Finds stored nodes close to the part of a query vector that the input rows cannot account for.
 * The rows' vectors become atoms for fista_solve, and its residual is compared with the vector in
 * each store slot while a bounded heap keeps the best scores. The input rows serve twice: in their
 * own order as atoms, then sorted by id so that a recalled node can take back its row.
 */
#include "query/run/fista_residual_recall.hpp"

#include "cognitive/fista.hpp"
#include "cognitive/ranking.hpp"
#include "common/saturating.hpp"
#include "index/vector/cosine.hpp"
#include "query/run/dpp_diversify.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/set_combine.hpp"

#include <algorithm>
#include <cmath>

namespace zorvanedb::zql {

template <typename T>
NodeSet FistaResidualRecallStage<T>::execute(NodeSet rows, PipelineContext& context) const {
  const FistaConfig& c = config_;
  const uint64_t n = rows.size();
  // isfinite turns away NaN as well as infinity; a zero threshold is allowed, a zero lambda is
  // not.
  const bool lambda_ok = std::isfinite(c.lambda) && c.lambda > 0.0f;
  const bool threshold_ok = std::isfinite(c.threshold) && c.threshold >= 0.0f;
  if (n == 0 || n > kDenseStageMaxRows || c.top == 0 || c.iterations == 0 || c.iterations > 256 || !lambda_ok ||
      !threshold_ok) {
    throw DatabaseError::invalid_input("FISTA 参数或候选预算无效");
  }
  // The row cap above keeps this product from wrapping: 512 rows need 512 x 512 x 4 = 1,048,576
  // bytes.
  if (n * n * 4 > context.max_nodeset_bytes) {
    throw DatabaseError(err::QueryExecution{
        "FISTA Gram 矩阵超过临时内存预算 (FISTA Gram matrix exceeds temporary memory budget)"});
  }
  const MemTable<T>& store = context.typed_store<T>();
  charge_vector_reads(context, saturating_add(store.node_count(), n), store.dim(), ElementTraits<T>::width);

  std::vector<std::vector<float>> atoms;
  for (const CandidateRow& row : rows) {
    const std::optional<std::span<const T>> v = store.vector_of(row.node_id);
    // Atoms can therefore be fewer than rows, and an atom's index is not a row position.
    if (!v) continue;
    atoms.emplace_back();
    widen_to_f32(*v, atoms.back());
  }
  std::vector<float> query;
  widen_to_f32(std::span<const T>(query_), query);
  const FistaSolution solution = fista_solve(query, atoms, c.lambda, c.iterations);
  atoms.clear();
  if (c.threshold >= solution.residual_norm) return {};

  // The input rows by node id, the last row of a node winning.
  stable_sort_by_node_id(rows);

  TopKHeap best;
  std::vector<float> vector;
  // Every live node with a vector, in slot order: the heap's order is total,
  // so the walk's order does not matter.
  for (uint64_t slot = 0; slot < store.slot_count(); ++slot) {
    const auto found = store.vector_at_slot(slot);
    if (!found) continue;
    float score = 0.0f;
    if constexpr (std::is_same_v<T, float>) {
      score = cosine_similarity(solution.residual, found->second);
    } else {
      widen_to_f32(found->second, vector);
      score = cosine_similarity(solution.residual, vector);
    }
    best.push(found->first, score, c.top);
  }
  NodeSet out;
  for (const TopKHeap::Entry& e : std::move(best).into_sorted()) {
    // The last input row of the node, if any.
    auto it = std::upper_bound(rows.begin(), rows.end(), e.id,
                               [](NodeId id, const CandidateRow& row) { return id < row.node_id; });
    CandidateRow row;
    // The stable sort kept input order within an id: with ids 3, 7, 7, 9 and e.id 7, the iterator
    // stands at index 3 and the row taken is index 2.
    if (it != rows.begin() && std::prev(it)->node_id == e.id) {
      row = std::move(*std::prev(it));
    } else {
      row = bare_candidate_row(e.id);
    }
    row.edit_extras().residual_score = Score{e.score, ScoreGrade::High};
    out.push_back(std::move(row));
  }
  normalize_hit_order(out);
  return out;
}

// The header declares these as extern templates, so an element type needs its line in both places.
template class FistaResidualRecallStage<float>;
template class FistaResidualRecallStage<F16>;
template class FistaResidualRecallStage<uint64_t>;

}  // namespace zorvanedb::zql
