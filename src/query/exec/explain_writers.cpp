#include "query/exec/explain_writers.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace zorvanedb::zql {

namespace {

// Writers build each object member by member into reserved storage, in
// ascending key order, so every member appends (a member given out of order
// would still land in its place, only slower).
Json reserved_object(size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

Json::object_t& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

Json ordering_to_json(const OperatorOrdering& ordering) {
  switch (ordering.kind) {
    case OrderingKind::PropertyAsc:
    case OrderingKind::PropertyDesc: {
      Json out = reserved_object(1);
      members_of(out).emplace(ordering.kind == OrderingKind::PropertyAsc ? "property_asc" : "property_desc",
                              ordering.field);
      return out;
    }
    case OrderingKind::Unordered:
    case OrderingKind::NodeId:
    case OrderingKind::SimilarityDesc: break;
  }
  return Json(ordering_kind_name(ordering.kind));
}

Json strings_to_json(const std::vector<std::string>& texts) {
  Json out = Json::array();
  Json::array_t& items = out.get_ref<Json::array_t&>();
  items.reserve(texts.size());
  for (const std::string& text : texts) items.emplace_back(text);
  return out;
}

Json properties_to_json(const OperatorProperties& properties) {
  std::vector<std::string> columns = properties.available_columns;
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  Json out = reserved_object(6);
  Json::object_t& m = members_of(out);
  m.emplace("available_columns", strings_to_json(columns));
  m.emplace("exactness", properties.exactness == Exactness::Approximate ? "approximate" : "exact");
  m.emplace("materialization",
            properties.materialization == Materialization::Materialized ? "materialized" : "streaming");
  m.emplace("ordering", ordering_to_json(properties.ordering));
  m.emplace("path", properties.path == PathAvailability::Available ? "available" : "unavailable");
  m.emplace("score", score_kind_name(properties.score));
  return out;
}

const std::string& first_or_empty(const std::vector<std::string>& fields) {
  static const std::string empty;
  return fields.empty() ? empty : fields.front();
}

}  // namespace

Json finite_f64_to_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json planning_timing_to_json(const std::optional<PlanningTiming>& timing) {
  if (!timing) return nullptr;
  Json out = reserved_object(3);
  Json::object_t& m = members_of(out);
  m.emplace("memo_ns", timing->memo_ns);
  m.emplace("stats_ns", timing->stats_ns);
  m.emplace("total_ns", timing->total_ns);
  return out;
}

Json rewrite_rules_to_json(const std::vector<RewriteRuleRecord>& rules) {
  Json out = Json::array();
  Json::array_t& items = out.get_ref<Json::array_t&>();
  items.reserve(rules.size());
  for (const RewriteRuleRecord& rule : rules) {
    Json record = reserved_object(4);
    Json::object_t& m = members_of(record);
    m.emplace("applied", rule.applied);
    m.emplace("name", rule.name);
    m.emplace("reason", rule.reason);
    m.emplace("stage_index", rule.stage_index);
    items.push_back(std::move(record));
  }
  return out;
}

Json physical_operators_to_json(const std::vector<PhysicalOperator>& operators) {
  Json out = Json::array();
  Json::array_t& items = out.get_ref<Json::array_t&>();
  items.reserve(operators.size());
  for (const PhysicalOperator& op : operators) {
    Json record = reserved_object(14);
    Json::object_t& m = members_of(record);
    m.emplace("budget_bytes", op.budget_bytes);
    m.emplace("estimate_confidence", finite_f64_to_json(static_cast<double>(op.estimate_confidence)));
    m.emplace("estimate_source", estimate_source_name(op.estimate_source));
    m.emplace("estimated_cost", finite_f64_to_json(op.estimated_cost));
    m.emplace("estimated_rows", op.estimated_rows);
    m.emplace("exact", op.exact);
    m.emplace("graph_page_reads", op.graph_page_reads);
    m.emplace("materialized", op.materialized);
    m.emplace("operator", physical_operator_name(op.op));
    m.emplace("payload_page_reads", op.payload_page_reads);
    m.emplace("properties", properties_to_json(op.properties));
    m.emplace("stage_index", op.stage_index ? Json(*op.stage_index) : Json(nullptr));
    m.emplace("temp_bytes", op.temp_bytes);
    m.emplace("vector_page_reads", op.vector_page_reads);
    items.push_back(std::move(record));
  }
  return out;
}

Json access_path_to_json(const AccessPath& path) {
  Json out = reserved_object(3);
  Json::object_t& m = members_of(out);
  switch (path.kind) {
    case AccessPath::Kind::PrimaryKey: m.emplace("id", path.id); break;
    case AccessPath::Kind::PropertyIndex:
    case AccessPath::Kind::NgramPropertyIndex: m.emplace("field", first_or_empty(path.fields)); break;
    case AccessPath::Kind::OrderedPropertyIndex:
      m.emplace("descending", path.descending);
      m.emplace("field", first_or_empty(path.fields));
      break;
    case AccessPath::Kind::CompositePropertyIndex:
    case AccessPath::Kind::BitmapPropertyIndex:
    case AccessPath::Kind::PropertyIndexIntersection: m.emplace("fields", strings_to_json(path.fields)); break;
    case AccessPath::Kind::EdgeLabelIndex:
    case AccessPath::Kind::ColdPayloadScan:
    case AccessPath::Kind::FullNodeScan: break;
  }
  m.emplace("kind", access_path_name(path.kind));
  // "labels" sorts after "kind".
  if (path.kind == AccessPath::Kind::EdgeLabelIndex) m.emplace("labels", strings_to_json(path.fields));
  return out;
}

Json field_statistics_to_json(const FieldStats& stats) {
  Json out = reserved_object(5);
  Json::object_t& m = members_of(out);
  m.emplace("degree_skew", finite_f64_to_json(stats.degree_skew));
  m.emplace("fanout_skew", finite_f64_to_json(stats.fanout_skew));
  m.emplace("generation", stats.generation);
  m.emplace("sampled", stats.sampled);
  m.emplace("vector_density_skew",
            stats.vector_density_skew ? finite_f64_to_json(*stats.vector_density_skew) : Json(nullptr));
  return out;
}

}  // namespace zorvanedb::zql
