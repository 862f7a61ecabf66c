/*
 * Maps the enumerations of the plan records to the snake_case names that reports print. Each
 * function casts its value to an index into its own constant array and shares one bounds-checked
 * lookup, so array order has to match the enum's numeric values. The returned views point at
 * string literals and stay valid for the whole program.
 */
#include "query/plan/plan_records.hpp"

#include <array>

namespace zorvanedb::zql {

namespace {
// N is deduced from the array passed in, so the bound always matches that caller's table.
template <size_t N>
std::string_view name_at(const std::array<std::string_view, N>& names, size_t index) {
  // A value past the end yields "unknown" instead of an out-of-bounds read: PlanStatus 1 gives
  // "fallback", 3 gives "unknown".
  return index < N ? names[index] : std::string_view("unknown");
}
}  // namespace

std::string_view plan_status_name(PlanStatus status) {
  static constexpr std::array<std::string_view, 3> kNames = {"complete", "fallback", "budget_exceeded"};
  return name_at(kNames, static_cast<size_t>(status));
}

std::string_view estimate_source_name(EstimateSource source) {
  static constexpr std::array<std::string_view, 5> kNames = {"exact", "index_statistics", "cached_column_pair",
                                                             "sampled", "heuristic"};
  return name_at(kNames, static_cast<size_t>(source));
}

std::string_view physical_operator_name(PhysicalOperatorKind kind) {
  // Sized by the shared kind count, not by the names listed. If the count grows without a name
  // here, the last entry is an empty view, and the lookup returns that empty text, not "unknown".
  // Position matters too: SaPprDepthBounded is 24 and so reads the 25th name.
  static constexpr std::array<std::string_view, kPhysicalOperatorKindCount> kNames = {
      "exact_vector_search",
      "quiver_vector_search",
      "node_scan",
      "property_hash_lookup",
      "property_ordered_lookup",
      "property_composite_lookup",
      "property_bitmap_lookup",
      "property_index_intersection",
      "graph_first_source",
      "text_first_source",
      "scope_projection",
      "graph_expand_serial",
      "graph_expand_parallel",
      "graph_expand_incoming",
      "graph_expand_label_directory",
      "expand_exact_rerank",
      "payload_filter_scan",
      "scalar_filter",
      "exact_rerank_heap",
      "rank_already_ordered",
      "ann_exact_rerank",
      "dpp_diversify",
      "fista_residual_recall",
      "nmf_topics",
      "sa_ppr_depth_bounded",
      "graph_algorithm",
      "weighted_dijkstra",
      "yen_k_shortest_paths",
      "node_similarity",
      "return_projection",
  };
  return name_at(kNames, static_cast<size_t>(kind));
}

std::string_view ordering_kind_name(OrderingKind kind) {
  // The size is written out by hand, so an added enumerator prints "unknown" until both the size
  // and the list grow.
  static constexpr std::array<std::string_view, 5> kNames = {"unordered", "node_id", "similarity_desc",
                                                             "property_asc", "property_desc"};
  return name_at(kNames, static_cast<size_t>(kind));
}

std::string_view exactness_name(Exactness value) {
  static constexpr std::array<std::string_view, 2> kNames = {"exact", "approximate"};
  return name_at(kNames, static_cast<size_t>(value));
}

std::string_view materialization_name(Materialization value) {
  static constexpr std::array<std::string_view, 2> kNames = {"streaming", "materialized"};
  return name_at(kNames, static_cast<size_t>(value));
}

std::string_view score_kind_name(ScoreKind value) {
  static constexpr std::array<std::string_view, 5> kNames = {"none", "approximate_similarity", "exact_similarity",
                                                             "graph", "path"};
  return name_at(kNames, static_cast<size_t>(value));
}

std::string_view path_availability_name(PathAvailability value) {
  static constexpr std::array<std::string_view, 2> kNames = {"unavailable", "available"};
  return name_at(kNames, static_cast<size_t>(value));
}

}  // namespace zorvanedb::zql
