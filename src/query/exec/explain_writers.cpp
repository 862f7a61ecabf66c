#include "query/exec/explain_writers.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace zorvanedb::zql {

namespace {

Json ordering_to_json(const OperatorOrdering& ordering) {
  switch (ordering.kind) {
    case OrderingKind::PropertyAsc: return Json{{"property_asc", ordering.field}};
    case OrderingKind::PropertyDesc: return Json{{"property_desc", ordering.field}};
    case OrderingKind::Unordered:
    case OrderingKind::NodeId:
    case OrderingKind::SimilarityDesc: break;
  }
  return std::string(ordering_kind_name(ordering.kind));
}

Json properties_to_json(const OperatorProperties& properties) {
  Json out = Json::object();
  out["ordering"] = ordering_to_json(properties.ordering);
  out["exactness"] = properties.exactness == Exactness::Approximate ? "approximate" : "exact";
  out["materialization"] =
      properties.materialization == Materialization::Materialized ? "materialized" : "streaming";
  std::vector<std::string> columns = properties.available_columns;
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  Json column_array = Json::array();
  for (std::string& column : columns) column_array.push_back(std::move(column));
  out["available_columns"] = std::move(column_array);
  out["score"] = std::string(score_kind_name(properties.score));
  out["path"] = properties.path == PathAvailability::Available ? "available" : "unavailable";
  return out;
}

Json strings_to_json(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

std::string first_or_empty(const std::vector<std::string>& fields) { return fields.empty() ? "" : fields.front(); }

}  // namespace

Json finite_f64_to_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json planning_timing_to_json(const std::optional<PlanningTiming>& timing) {
  if (!timing) return nullptr;
  Json out = Json::object();
  out["total_ns"] = timing->total_ns;
  out["stats_ns"] = timing->stats_ns;
  out["memo_ns"] = timing->memo_ns;
  return out;
}

Json rewrite_rules_to_json(const std::vector<RewriteRuleRecord>& rules) {
  Json out = Json::array();
  for (const RewriteRuleRecord& rule : rules) {
    Json record = Json::object();
    record["name"] = rule.name;
    record["stage_index"] = rule.stage_index;
    record["applied"] = rule.applied;
    record["reason"] = rule.reason;
    out.push_back(std::move(record));
  }
  return out;
}

Json physical_operators_to_json(const std::vector<PhysicalOperator>& operators) {
  Json out = Json::array();
  for (const PhysicalOperator& op : operators) {
    Json record = Json::object();
    record["stage_index"] = op.stage_index ? Json(*op.stage_index) : Json(nullptr);
    record["operator"] = std::string(physical_operator_name(op.op));
    record["properties"] = properties_to_json(op.properties);
    record["estimated_rows"] = op.estimated_rows;
    record["estimated_cost"] = finite_f64_to_json(op.estimated_cost);
    record["temp_bytes"] = op.temp_bytes;
    record["vector_page_reads"] = op.vector_page_reads;
    record["payload_page_reads"] = op.payload_page_reads;
    record["graph_page_reads"] = op.graph_page_reads;
    record["budget_bytes"] = op.budget_bytes;
    record["exact"] = op.exact;
    record["materialized"] = op.materialized;
    record["estimate_source"] = std::string(estimate_source_name(op.estimate_source));
    record["estimate_confidence"] = finite_f64_to_json(static_cast<double>(op.estimate_confidence));
    out.push_back(std::move(record));
  }
  return out;
}

Json access_path_to_json(const AccessPath& path) {
  Json out = Json::object();
  out["kind"] = std::string(access_path_name(path.kind));
  switch (path.kind) {
    case AccessPath::Kind::PrimaryKey: out["id"] = path.id; break;
    case AccessPath::Kind::PropertyIndex:
    case AccessPath::Kind::NgramPropertyIndex: out["field"] = first_or_empty(path.fields); break;
    case AccessPath::Kind::OrderedPropertyIndex:
      out["field"] = first_or_empty(path.fields);
      out["descending"] = path.descending;
      break;
    case AccessPath::Kind::CompositePropertyIndex:
    case AccessPath::Kind::BitmapPropertyIndex:
    case AccessPath::Kind::PropertyIndexIntersection: out["fields"] = strings_to_json(path.fields); break;
    case AccessPath::Kind::EdgeLabelIndex: out["labels"] = strings_to_json(path.fields); break;
    case AccessPath::Kind::ColdPayloadScan:
    case AccessPath::Kind::FullNodeScan: break;
  }
  return out;
}

Json field_statistics_to_json(const FieldStats& stats) {
  Json out = Json::object();
  out["degree_skew"] = finite_f64_to_json(stats.degree_skew);
  out["fanout_skew"] = finite_f64_to_json(stats.fanout_skew);
  out["vector_density_skew"] = stats.vector_density_skew ? finite_f64_to_json(*stats.vector_density_skew) : Json(nullptr);
  out["sampled"] = stats.sampled;
  out["generation"] = stats.generation;
  return out;
}

}  // namespace zorvanedb::zql
