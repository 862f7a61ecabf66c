// SearchConfig: the options record of one search, its standard values and
// its validation; SearchResults: the pipeline's result record.
//
// Contract
// - A default-constructed SearchConfig holds the standard values every
//   search method starts from (top_k and expand_depth 0: each method sets
//   its own).
// - `validate_search_config` checks and normalises a record in place; it is
//   idempotent (a second run over its own output changes nothing). On
//   failure it throws DatabaseError and the record may already be partly
//   normalised: callers discard it.
// - After validation `top_k`, `recall_k` and `rerank_k` may be as large as
//   2^64 - 1. Nothing may size or reserve a container from them; products of
//   them saturate.
// - `check_hook_query_vector` checks a query vector the pre-search hook may
//   have replaced.
//
// Threading and ownership: plain values. The payload filter is immutable and
// shared between copies of a record (the shadow options of the
// sparse-residual recall copy it).
#pragma once

#include "cognitive/search_hit.hpp"
#include "common/saturating.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvanedb {

class PayloadFilter;

// Edge directions of the graph expansion.
inline constexpr uint8_t kEdgeDirectionOut = 0;
inline constexpr uint8_t kEdgeDirectionIn = 1;
inline constexpr uint8_t kEdgeDirectionBoth = 2;

// The most hops any expansion runs (also the query stage's depth cap).
inline constexpr uint64_t kMaxExpandDepth = 64;

struct SearchConfig {
  std::optional<std::vector<std::string>> expand_labels;
  std::optional<std::vector<float>> diffusion_bias;
  std::shared_ptr<const PayloadFilter> payload_filter;  // null = no filter
  uint64_t top_k = 0;
  uint64_t recall_k = 0;
  uint64_t rerank_k = 0;
  uint64_t expand_depth = 0;
  uint64_t max_edges_per_node = 0;
  uint64_t max_frontier_per_hop = 0;
  float min_edge_weight = 0.0f;
  float min_score = 0.0f;
  float teleport_alpha = 0.0f;
  float fista_lambda = 0.1f;
  float fista_threshold = 0.3f;
  float dpp_quality_weight = 1.0f;
  float text_boost = 1.5f;
  float bm25_k1 = 1.2f;
  float bm25_b = 0.75f;
  bool enable_advanced_pipeline = false;
  bool enable_sparse_residual = false;
  bool enable_dpp = false;
  bool enable_refractory_fatigue = false;
  bool enable_degree_damping = false;
  bool force_brute_force = false;
  bool enable_text_hybrid_search = false;
  uint8_t edge_direction = kEdgeDirectionOut;
};

struct SearchResults {
  std::vector<SearchHit> hits;
  std::vector<SearchHit> semantic_hits;
  std::vector<SearchHit> graph_hits;
};

inline constexpr const char* kDiffusionBiasNotFinite =
    "扩散偏置向量包含 NaN 或 Infinity (Diffusion bias contains NaN or Infinity)";
inline constexpr const char* kHookQueryNotFinite =
    "Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or Infinity)";
inline constexpr const char* kMinEdgeWeightNegative =
    "min_edge_weight 不得为负数 (min_edge_weight must be non-negative)";

// Effective recall size R: recall_k raised to top_k when non-zero, else
// max(64, 8 x top_k) saturating. Applies to unnormalised records too.
uint64_t effective_recall_size(const SearchConfig& config);
// Effective rerank size K: rerank_k raised to top_k when non-zero, else
// max(32, 4 x top_k) saturating (not yet cut to R).
uint64_t effective_rerank_size(const SearchConfig& config);

// Throws InvalidInput (a non-finite field, a negative min_edge_weight),
// DimensionMismatch or InvalidVector (the diffusion bias).
void validate_search_config(SearchConfig& config, uint64_t dim);

// Throws DimensionMismatch or InvalidVector.
void check_hook_query_vector(std::span<const float> query, uint64_t dim);

}  // namespace zorvanedb
