// The advanced stages of the search pipeline over the shared kernels.
//
// Sparse-residual recall (`sparse_residual_recall`, only when both
// enable_advanced_pipeline and enable_sparse_residual are set and the fused
// map is not empty): the vectors of the best kSparseResidualAtoms admitted
// candidates (`gather_candidate_vectors`) explain the query by FISTA (80
// iterations, fista_lambda); when the residual's norm is strictly above
// fista_threshold, a DEBUG event on "zorvanedb::database::pipeline" is
// emitted and the residual, converted to the element type, runs a shadow
// vector recall (top_k = recall_k = rerank_k, min_score -1, the payload
// filter kept) whose hit of rank r adds 30 / (r + 61) to its fused score.
//
// DPP re-ranking (`dpp_rerank_stage`): the pool is the first
// min(3 x top_k (saturating), hits, kDppPoolLimit) hits that have a vector;
// a pool of top_k or fewer entries gives nothing (the caller cuts its own
// list); otherwise `dpp_select` chooses top_k of them by vector diversity
// and score, returned in ranking order.
//
// Bounds: at most kSparseResidualAtoms atoms (a 512 x 512 Gram matrix) and a
// DPP pool of at most kDppPoolLimit vectors (factor rows of at most
// 4,096 x 4,096 floats), whatever the fused map or top_k.
//
// Conversions: vectors enter the kernels as f32 (f16 widened, u64 words as
// the nearest f32). Threading: the caller holds the store read lock; nothing
// is shared between calls. No stage reports an error.
#pragma once

#include "cognitive/recall.hpp"
#include "cognitive/search_config.hpp"
#include "cognitive/search_hit.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvanedb {

class PayloadFilter;

inline constexpr uint64_t kSparseResidualAtoms = 512;
inline constexpr uint64_t kSparseResidualIterations = 80;
inline constexpr uint64_t kDppPoolLimit = 4096;

// The vectors (as f32) of the best `limit` fused candidates in ranking order
// that `node_passes_filter` admits and that have a vector.
template <typename T>
std::vector<std::vector<float>> gather_candidate_vectors(const FusedMap& fused, const MemTable<T>& store,
                                                         const PayloadFilter* filter, uint64_t limit);

template <typename T>
void sparse_residual_recall(const MemTable<T>& store, const SearchConfig& config, std::span<const T> query,
                            FusedMap& fused);

template <typename T>
std::optional<std::vector<SearchHit>> dpp_rerank_stage(const MemTable<T>& store, uint64_t top_k,
                                                       float quality_weight, std::span<const SearchHit> hits);

}  // namespace zorvanedb
