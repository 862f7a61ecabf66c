// sparse_residual_recall (see database/search/pipeline_stages.hpp).
#include "database/search/pipeline_query.hpp"
#include "database/search/pipeline_stages.hpp"

#include "cognitive/fista.hpp"
#include "common/log.hpp"
#include "index/vector/vector_recall.hpp"
#include "storage/memtable/vec_pool.hpp"

namespace zorvanedb {

template <typename T>
void sparse_residual_recall(const MemTable<T>& store, const SearchConfig& config, std::span<const T> query,
                            FusedMap& fused) {
  if (!config.enable_advanced_pipeline || !config.enable_sparse_residual || fused.empty()) return;
  // The atoms are read before the shadow recall adds anything to `fused`, so they reflect only the
  // earlier stages' candidates.
  const std::vector<std::vector<float>> atoms =
      gather_candidate_vectors(fused, store, config.payload_filter.get(), kSparseResidualAtoms);
  // With the map not empty this still happens when the filter admits no candidate or none has a
  // vector.
  if (atoms.empty()) return;
  std::vector<float> x;
  widen_to_f32(query, x);
  const FistaSolution solution = fista_solve(x, atoms, config.fista_lambda, kSparseResidualIterations);
  if (!(solution.residual_norm > config.fista_threshold)) return;  // a NaN norm never is
  log::logf(log::Level::Debug, "zorvanedb::database::pipeline",
            "FISTA 残差较高 (FISTA residual high) ({} > {})，触发影子查询 (shadow query triggered)",
            solution.residual_norm, config.fista_threshold);
  std::vector<T> residual;
  // The recall takes elements of the store's type, so the residual loses detail here: for u64
  // words 2.7 becomes 2 and -1.5 becomes 0.
  narrow_from_f32<T>(solution.residual, residual);
  VectorRecallOptions shadow;
  shadow.top_k = config.rerank_k;
  shadow.recall_k = config.rerank_k;
  shadow.min_score = -1.0f;
  shadow.payload_filter = config.payload_filter.get();
  shadow.force_brute_force = config.force_brute_force;
  std::vector<std::pair<NodeId, float>> hits;
  // The span only views `residual`, which therefore has to live until the call returns.
  vector_recall(store, shadow, std::optional<std::span<const T>>(residual), hits);
  for (size_t r = 0; r < hits.size(); ++r) {
    // The first hit adds 30 / 61, about 0.492, and the second 30 / 62, about 0.484. Only the rank
    // counts, not the hit's own score.
    fused[hits[r].first] += 30.0f / (static_cast<float>(r) + 61.0f);
  }
}

// The template body lives in this source file, so another element type needs its own instantiation
// here to link.
template void sparse_residual_recall<float>(const MemTable<float>&, const SearchConfig&, std::span<const float>,
                                            FusedMap&);
template void sparse_residual_recall<F16>(const MemTable<F16>&, const SearchConfig&, std::span<const F16>,
                                          FusedMap&);
template void sparse_residual_recall<uint64_t>(const MemTable<uint64_t>&, const SearchConfig&,
                                               std::span<const uint64_t>, FusedMap&);

}  // namespace zorvanedb
