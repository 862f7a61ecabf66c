#include "query/eval/candidate_row.hpp"

#include "common/saturating.hpp"

#include <algorithm>
#include <array>

namespace zorvanedb::zql {

std::optional<GraphMetricKind> graph_metric_kind(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, GraphMetricKind>, 8> kNames{{
      {"harmonic_centrality", kMetricHarmonicCentrality},
      {"weighted_distance", kMetricWeightedDistance},
      {"node_similarity", kMetricNodeSimilarity},
      {"core_number", kMetricCoreNumber},
      {"triangle_count", kMetricTriangleCount},
      {"clustering_coefficient", kMetricClusteringCoefficient},
      {"authority_score", kMetricAuthorityScore},
      {"hub_score", kMetricHubScore},
  }};
  for (const auto& [n, kind] : kNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

SharedIdList SharedIdList::of(std::vector<NodeId> ids) {
  if (ids.size() == 1) return one(ids[0]);
  SharedIdList l;
  l.size_ = ids.size();
  if (!ids.empty()) l.shared_ = std::make_shared<const std::vector<NodeId>>(std::move(ids));
  return l;
}

namespace {

// The first entry whose kind is not below `kind`.
template <class Entries>
auto position_of(Entries& entries, GraphMetricKind kind) {
  return std::lower_bound(entries.begin(), entries.end(), kind,
                          [](const MetricEntry& e, GraphMetricKind k) { return e.kind < k; });
}

}  // namespace

const Score* GraphMetrics::find(GraphMetricKind kind) const {
  auto it = position_of(entries_, kind);
  return it != entries_.end() && it->kind == kind ? &it->score : nullptr;
}

void GraphMetrics::set(GraphMetricKind kind, Score score) {
  auto it = position_of(entries_, kind);
  if (it != entries_.end() && it->kind == kind) {
    it->score = score;
  } else {
    entries_.insert(it, MetricEntry{kind, score});
  }
}

bool GraphMetrics::erase(GraphMetricKind kind) {
  auto it = position_of(entries_, kind);
  if (it == entries_.end() || it->kind != kind) return false;
  entries_.erase(it);
  return true;
}

namespace {

// A row made from the node itself, with `column` set to (score, High).
CandidateRow hit_row(NodeId node_id, std::optional<Score> CandidateRow::*column, float score) {
  CandidateRow row;
  row.node_id = node_id;
  row.origin_ids = SharedIdList::one(node_id);
  row.*column = Score{score, ScoreGrade::High};
  return row;
}

}  // namespace

CandidateRow candidate_row_from_similarity(NodeId node_id, float score) {
  return hit_row(node_id, &CandidateRow::similarity, score);
}

CandidateRow candidate_row_from_text_score(NodeId node_id, float score) {
  return hit_row(node_id, &CandidateRow::text_score, score);
}

uint64_t candidate_row_bytes(const CandidateRow& row) {
  return saturating_add(kCandidateRowBytes, saturating_mul(kMetricEntryBytes, row.graph_metrics.size()));
}

uint64_t node_set_bytes(std::span<const CandidateRow> rows) {
  uint64_t metrics = 0;
  for (const CandidateRow& r : rows) metrics = saturating_add(metrics, r.graph_metrics.size());
  return saturating_add(saturating_mul(kCandidateRowBytes, rows.size()), saturating_mul(kMetricEntryBytes, metrics));
}

}  // namespace zorvanedb::zql
