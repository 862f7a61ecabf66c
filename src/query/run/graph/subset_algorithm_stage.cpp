#include "query/run/graph/subset_algorithm_stage.hpp"

#include "common/check.hpp"
#include "graph/algorithm_errors.hpp"
#include "graph/workspace_reuse.hpp"
#include "query/run/graph/subset_frame.hpp"
#include "query/run/graph/subset_scope.hpp"
#include "query/run/hit_order.hpp"

#include <algorithm>

namespace zorvanedb::zql {

std::string_view subset_algorithm_name(SubsetAlgorithm algorithm) {
  switch (algorithm) {
    case SubsetAlgorithm::Scc: return "subset_scc";
    case SubsetAlgorithm::KCore: return "subset_k_core";
    case SubsetAlgorithm::ArticulationPoints: return "subset_articulation_points";
    case SubsetAlgorithm::TriangleCount: return "subset_triangle_count";
    case SubsetAlgorithm::Hits: return "subset_hits";
    case SubsetAlgorithm::HarmonicCentrality: return "subset_harmonic_centrality";
  }
  ZV_CHECK(false, "unknown subset algorithm");
  return {};
}

namespace {

// Writes a metric and graph_score (both High) from one value, rounded to
// the nearest f32 (a count directly, not through f64).
void set_metric(CandidateRow& row, GraphMetricKind kind, float value) {
  const Score s{value, ScoreGrade::High};
  row.graph_metrics.set(kind, s);
  row.graph_score = s;
}
void set_metric(CandidateRow& row, GraphMetricKind kind, double value) {
  set_metric(row, kind, static_cast<float>(value));
}
void set_metric(CandidateRow& row, GraphMetricKind kind, uint64_t count) {
  set_metric(row, kind, static_cast<float>(count));
}

}  // namespace

NodeSet SubsetAlgorithmStage::execute(NodeSet rows, PipelineContext& context) const {
  const std::vector<NodeId> ids = row_ids(rows);
  const SubsetSets sets(ids, scope_, context);
  if (sets.analysed().size() > context.max_rows) throw graph_error(GraphError::SubsetNodeBudget);
  const std::shared_ptr<const GraphWorkspace> shared =
      shared_graph_workspace(context.store, sets.analysed(),
                             label_ ? std::optional<std::string_view>(*label_) : std::nullopt, context.max_edges,
                             context.max_nodeset_bytes);
  const GraphWorkspace& ws = *shared;

  // The kernel first (building rows cannot fail), then one row per
  // reported node with the kernel's values; workspace index i is the i-th
  // analysed node, the position the rows are written from.
  // The rows come strictly ascending by id, so the hit order has nothing to
  // fold: it only reorders when every row has a similarity, which the
  // writers note on the way.
  bool every_similarity = true;
  auto rows_from = [&](auto&& write) {
    return reported_rows_at(std::move(rows), ids, sets, [&](CandidateRow& row, size_t position) {
      if (!write(row, position)) return false;
      every_similarity &= row.similarity.has_value();
      return true;
    });
  };
  NodeSet out;
  switch (algorithm_) {
    case SubsetAlgorithm::Scc: {
      const std::vector<NodeId> root = strongly_connected_components(ws);
      out = rows_from([&, at = root.data()](CandidateRow& row, size_t i) {
        row.community = at[i];
        return true;
      });
      break;
    }
    case SubsetAlgorithm::KCore: {
      const std::vector<uint64_t> core = k_core_numbers(ws);
      out = rows_from([&, at = core.data()](CandidateRow& row, size_t i) {
        set_metric(row, kMetricCoreNumber, at[i]);
        return true;
      });
      break;
    }
    case SubsetAlgorithm::ArticulationPoints: {
      const std::vector<NodeId> cut = articulation_points(ws);
      out = rows_from([&](CandidateRow&, size_t i) {
        return std::binary_search(cut.begin(), cut.end(), ws.id(static_cast<GraphWorkspace::Index>(i)));
      });
      break;
    }
    case SubsetAlgorithm::TriangleCount: {
      const std::vector<TriangleStats> stats = triangle_counts(ws, context.max_edges);
      out = rows_from([&, at = stats.data()](CandidateRow& row, size_t i) {
        const TriangleStats& s = at[i];
        set_metric(row, kMetricTriangleCount, s.triangle_count);
        set_metric(row, kMetricClusteringCoefficient, s.clustering_coefficient);
        return true;
      });
      break;
    }
    case SubsetAlgorithm::Hits: {
      const std::vector<HitsScore> scores = hits_scores(ws, hits_, context.max_edges);
      out = rows_from([&](CandidateRow& row, size_t i) {
        const HitsScore& s = scores[i];
        set_metric(row, kMetricAuthorityScore, s.authority);
        set_metric(row, kMetricHubScore, s.hub);
        return true;
      });
      break;
    }
    case SubsetAlgorithm::HarmonicCentrality: {
      const std::vector<double> harmonic = harmonic_centrality(ws, context.max_edges);
      out = rows_from([&](CandidateRow& row, size_t i) {
        set_metric(row, kMetricHarmonicCentrality, harmonic[i]);
        return true;
      });
      break;
    }
  }
  if (every_similarity && out.size() >= 2) normalize_hit_order(out);
  return out;
}

}  // namespace zorvanedb::zql
