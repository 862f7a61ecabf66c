/*
 * Turns a statistics snapshot into one JSON object, building the per-label table first and then
 * placing it beside the scalar fields and the two converted degree histograms.
 */
#include "graph/graph_stats_json.hpp"

namespace zorvanedb {
namespace {

// Appends buckets in array order, so a bucket's position in the output matches its index in the
// snapshot.
Json histogram_to_json(const std::array<DegreeBucket, kDegreeBucketCount>& buckets) {
  Json out = Json::array();
  for (const DegreeBucket& b : buckets) {
    out.push_back(Json{{"upper_bound", b.upper_bound}, {"node_count", b.node_count}});
  }
  return out;
}

}  // namespace

Json graph_stats_to_json(const GraphStats& stats) {
  // Starts as an explicit object so that a snapshot without labels still yields an empty object
  // here.
  Json labels = Json::object();
  for (const auto& [label, ls] : stats.label_stats) {
    labels[label] = Json{{"edge_count", ls.edge_count},
                         {"distinct_source_count", ls.distinct_source_count},
                         {"distinct_target_count", ls.distinct_target_count}};
  }
  // The label table is moved in, so it must not be read afterwards.
  return Json{{"node_count", stats.node_count},
              {"edge_count", stats.edge_count},
              {"isolated_node_count", stats.isolated_node_count},
              {"label_count", stats.label_count},
              {"avg_out_degree", stats.avg_out_degree},
              {"avg_in_degree", stats.avg_in_degree},
              {"max_out_degree", stats.max_out_degree},
              {"max_in_degree", stats.max_in_degree},
              {"label_stats", std::move(labels)},
              {"out_degree_histogram", histogram_to_json(stats.out_degree_histogram)},
              {"in_degree_histogram", histogram_to_json(stats.in_degree_histogram)}};
}

}  // namespace zorvanedb
