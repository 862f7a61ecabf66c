/*
 * Turns a caller's search options into values the pipeline can use directly, or throws. Validation
 * first refuses values that no clamp can repair, then fills in and limits the sizes and weights in
 * place. The two size functions serve it but also work alone on a record that was never
 * normalised.
 */
#include "cognitive/search_config.hpp"

#include "common/error.hpp"
#include "common/finite_floats.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace zorvanedb {
namespace {

// Finite means a magnitude of at most the largest finite f32.
bool finite_f32(float x) { return std::fabs(x) <= 3.4028235e38f; }

}  // namespace

uint64_t effective_recall_size(const SearchConfig& config) {
  const uint64_t top_k = std::max<uint64_t>(config.top_k, 1);
  // An explicit size below top_k is raised to it, so recall can still fill the result.
  if (config.recall_k != 0) return std::max(config.recall_k, top_k);
  // With top_k 5 this gives max(64, 40) = 64; with top_k 10 it gives 80.
  return std::max<uint64_t>(64, saturating_mul(8, top_k));
}

uint64_t effective_rerank_size(const SearchConfig& config) {
  const uint64_t top_k = std::max<uint64_t>(config.top_k, 1);
  if (config.rerank_k != 0) return std::max(config.rerank_k, top_k);
  return std::max<uint64_t>(32, saturating_mul(4, top_k));
}

void validate_search_config(SearchConfig& config, uint64_t dim) {
  const std::pair<const char*, float> finite_fields[] = {
      {"min_score", config.min_score},           {"fista_lambda", config.fista_lambda},
      {"teleport_alpha", config.teleport_alpha}, {"dpp_quality_weight", config.dpp_quality_weight},
      {"fista_threshold", config.fista_threshold}, {"text_boost", config.text_boost},
      {"bm25_k1", config.bm25_k1},               {"bm25_b", config.bm25_b},
      {"min_edge_weight", config.min_edge_weight},
  };
  // This must come before the clamps: std::clamp returns a NaN unchanged, because every comparison
  // with it is false.
  for (const auto& [name, value] : finite_fields) {
    if (!finite_f32(value)) {
      throw DatabaseError::invalid_input(
          fmt::format("检索配置 {} 必须是有限数值 (Search config {} must be finite)", name, name));
    }
  }
  if (config.diffusion_bias) {
    const std::vector<float>& bias = *config.diffusion_bias;
    if (bias.size() != dim) throw DatabaseError(err::DimensionMismatch{dim, bias.size()});
    if (!all_finite(bias)) throw DatabaseError(err::InvalidVector{kDiffusionBiasNotFinite});
  }
  config.top_k = std::max<uint64_t>(config.top_k, 1);
  // Computed before the rerank size, which is cut to it. With top_k 10 and both sizes 0, recall_k
  // becomes 80 and rerank_k 40; a second run finds them non-zero and keeps them.
  config.recall_k = effective_recall_size(config);
  config.rerank_k = std::min(effective_rerank_size(config), config.recall_k);
  config.teleport_alpha = std::clamp(config.teleport_alpha, 0.0f, 1.0f);
  config.fista_lambda = std::clamp(config.fista_lambda, 1e-5f, 100.0f);
  config.fista_threshold = std::clamp(config.fista_threshold, 0.0f, 3.4028235e38f);
  config.dpp_quality_weight = std::clamp(config.dpp_quality_weight, 0.0f, 10.0f);
  // More hops than this never end while activation keeps returning to the
  // seeds, and the caller holds the store read lock all along.
  config.expand_depth = std::min(config.expand_depth, kMaxExpandDepth);
  // A weight of -0.0 passes, since it does not compare below zero.
  if (config.min_edge_weight < 0.0f) throw DatabaseError::invalid_input(kMinEdgeWeightNegative);
}

void check_hook_query_vector(std::span<const float> query, uint64_t dim) {
  if (query.size() != dim) throw DatabaseError(err::DimensionMismatch{dim, query.size()});
  if (!all_finite(query)) throw DatabaseError(err::InvalidVector{kHookQueryNotFinite});
}

}  // namespace zorvanedb
