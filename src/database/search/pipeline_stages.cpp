// gather_candidate_vectors and dpp_rerank_stage (sparse_residual_recall,
// which needs the vector recall, is in pipeline_sparse_residual.cpp).
#include "database/search/pipeline_stages.hpp"

#include "cognitive/dpp.hpp"
#include "cognitive/ranking.hpp"
#include "common/saturating.hpp"
#include "storage/memtable/vec_pool.hpp"

#include <algorithm>

namespace zorvanedb {

// Selects first and widens afterwards, so only the survivors' vectors are converted to f32,
// however many entries `fused` holds.
template <typename T>
std::vector<std::vector<float>> gather_candidate_vectors(const FusedMap& fused, const MemTable<T>& store,
                                                         const PayloadFilter* filter, uint64_t limit) {
  // The k best admitted entries, kept in a bounded heap so a large map costs
  // no more than `limit` entries of memory.
  TopKHeap best;
  for (const auto& [id, score] : fused) {
    // Both checks come before the push, so a node that is filtered out or has no vector never
    // pushes a usable one out of the bounded heap.
    if (!node_passes_filter(store, filter, id) || !store.vector_of(id)) continue;
    best.push(id, score, limit);
  }
  std::vector<std::vector<float>> atoms;
  atoms.reserve(best.size());
  for (const TopKHeap::Entry& e : std::move(best).into_sorted()) {
    atoms.emplace_back();
    // The dereference relies on the vector check made before the push, and on the caller's read
    // lock keeping the store unchanged since then.
    widen_to_f32(*store.vector_of(e.id), atoms.back());
  }
  return atoms;
}

template <typename T>
std::optional<std::vector<SearchHit>> dpp_rerank_stage(const MemTable<T>& store, uint64_t top_k,
                                                       float quality_weight, std::span<const SearchHit> hits) {
  // With top_k 10 and 100 hits the window is 30; with top_k 2000 and 10000 hits, 6000 is cut to
  // 4096. Saturation keeps a huge top_k from wrapping to a small window. A top_k of 0 gives window
  // 0 and returns below.
  const uint64_t window = std::min<uint64_t>({saturating_mul(3, top_k), hits.size(), kDppPoolLimit});
  if (window <= top_k) return std::nullopt;  // the pool can only be smaller still
  std::vector<std::vector<float>> vectors;
  std::vector<float> qualities;
  // The three lists run in parallel: index i means the same hit in each. The pointers refer to the
  // caller's `hits`, so nothing is copied until the choice is made.
  std::vector<const SearchHit*> pool;
  for (uint64_t i = 0; i < window; ++i) {
    const SearchHit& hit = hits[static_cast<size_t>(i)];
    const std::optional<std::span<const T>> v = store.vector_of(hit.id);
    if (!v) continue;  // no later hit takes its place
    vectors.emplace_back();
    widen_to_f32(*v, vectors.back());
    qualities.push_back(hit.score);
    pool.push_back(&hit);
  }
  // Tested again because skipped hits shrink the pool: top_k 10 with a window of 30, of which 21
  // lack a vector, leaves 9.
  if (pool.size() <= top_k) return std::nullopt;
  const std::vector<uint64_t> chosen = dpp_select(vectors, qualities, top_k, quality_weight);
  std::vector<SearchHit> out;
  out.reserve(chosen.size());
  // The indices count positions in `pool`, which differ from positions in `hits` once a hit was
  // skipped.
  for (uint64_t index : chosen) out.push_back(*pool[static_cast<size_t>(index)]);
  sort_by_rank(out);
  return out;
}

#define ZORVANEDB_INSTANTIATE_PIPELINE_STAGES(T)                                                           \
  template std::vector<std::vector<float>> gather_candidate_vectors<T>(const FusedMap&, const MemTable<T>&, \
                                                                       const PayloadFilter*, uint64_t);     \
  template std::optional<std::vector<SearchHit>> dpp_rerank_stage<T>(const MemTable<T>&, uint64_t, float,   \
                                                                     std::span<const SearchHit>);

ZORVANEDB_INSTANTIATE_PIPELINE_STAGES(float)
ZORVANEDB_INSTANTIATE_PIPELINE_STAGES(F16)
ZORVANEDB_INSTANTIATE_PIPELINE_STAGES(uint64_t)

#undef ZORVANEDB_INSTANTIATE_PIPELINE_STAGES

}  // namespace zorvanedb
