/*
 * Answers a nearest-neighbour query in two passes: binary codes in the index propose a wide
 * candidate list, then exact cosine over the stored vectors ranks it and a bounded heap keeps the
 * k best. The index can lag behind the store, so each candidate is checked against the store
 * before it is scored. When there is no index to walk, the exact stage answers instead.
 */
#include "query/run/quiver_vector_search.hpp"

#include "cognitive/ranking.hpp"
#include "index/vector/bq_code.hpp"
#include "index/vector/bq_distance.hpp"
#include "index/vector/cosine.hpp"
#include "index/vector/quiver_thread_search.hpp"
#include "index/vector/vector_recall.hpp"
#include "query/run/exact_vector_search.hpp"

#include <algorithm>
#include <type_traits>

namespace zorvanedb::zql {

template <typename T>
NodeSet QuiverVectorSearchStage<T>::execute(NodeSet rows, PipelineContext& context) const {
  rows.clear();
  const MemTable<T>& store = context.typed_store<T>();
  if (query_.size() != store.dim()) throw DatabaseError(err::DimensionMismatch{store.dim(), query_.size()});
  const std::optional<QuiverIndex>& index = store.quiver_index();
  // A plain condition, not if constexpr, so the code below is still compiled for uint64_t and must
  // stay valid for it.
  if (!index || std::is_same_v<T, uint64_t>) {
    return ExactVectorSearchStage<T>(query_, k_).execute(std::move(rows), context);
  }
  if (index->empty() || k_ == 0) return rows;

  std::vector<float> query;
  widen_to_f32(std::span<const T>(query_), query);
  // The same widths as the database's vector recall for a recall size of
  // max(ef, k): the walk and the re-rank see 8 x that many candidates.
  const uint64_t recall = std::max(ef_, k_);
  // With ef 80, k 10 and 1000 entries, recall is 80 and the walk width 640; with 100 entries the
  // width is capped at 100.
  const uint64_t n = index->size();
  const std::vector<QuiverCandidate> candidates =
      quiver_search_candidates(*index, encode_bq_query(query), vector_recall_width(recall, n));

  // The query's norm is the same for each candidate, so it is computed once, outside the loop.
  const bool with_norm = use_bq_distance_384(index->dim) && avx2_cosine_available();
  const float query_norm = with_norm ? squared_norm_384(query.data()) : 0.0f;
  const std::span<const NodeId> slot_ids = store.slot_to_id();
  const size_t considered =
      static_cast<size_t>(std::min<uint64_t>(vector_recall_candidate_cap(recall, n), candidates.size()));
  TopKHeap best;
  std::vector<float> widened;
  for (size_t j = 0; j < considered; ++j) {
    const uint32_t i = candidates[j].index;
    if (index->is_deleted(i)) continue;
    const uint64_t slot = index->slot_indices[i];
    // The bounds test must come first. Without the id test, a slot reused by another node would
    // have that node's vector scored under the old id.
    if (slot >= slot_ids.size() || slot_ids[static_cast<size_t>(slot)] != index->external_ids[i]) continue;
    const std::optional<std::span<const T>> v = slot_vector_if_alive(store, nullptr, 0, slot);
    if (!v || v->size() != query.size()) continue;
    std::span<const float> vector;
    if constexpr (std::is_same_v<T, float>) {
      vector = *v;
    } else {
      // The buffer is reused, so the span over it holds only for this iteration.
      widen_to_f32(*v, widened);
      vector = widened;
    }
    const float score = with_norm ? cosine_384_with_norm(query.data(), vector.data(), query_norm)
                                  : cosine_similarity(query, vector);
    best.push(index->external_ids[i], score, k_);
  }
  std::vector<TopKHeap::Entry> hits = std::move(best).into_sorted();
  charge_vector_reads(context, hits.size(), store.dim(), ElementTraits<T>::width);
  for (const TopKHeap::Entry& e : hits) rows.push_back(candidate_row_from_similarity(e.id, e.score));
  return rows;
}

template class QuiverVectorSearchStage<float>;
template class QuiverVectorSearchStage<F16>;
template class QuiverVectorSearchStage<uint64_t>;

}  // namespace zorvanedb::zql
