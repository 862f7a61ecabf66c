// The EXPLAIN writers and the index listing against straightforward
// reference writers (one Json member assigned after another, in any order,
// objects from initializer lists): over seeded random records of every kind
// the serialised texts must be equal byte for byte. The writers under test
// build their objects in place for speed; these references are the plain
// way of writing the same records.
#include "index/property/property_index_set.hpp"
#include "query/exec/explain_writers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb::zql {
namespace {

// ---- reference writers ------------------------------------------------------------

Json ref_f64(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json ref_ordering(const OperatorOrdering& ordering) {
  if (ordering.kind == OrderingKind::PropertyAsc) return Json{{"property_asc", ordering.field}};
  if (ordering.kind == OrderingKind::PropertyDesc) return Json{{"property_desc", ordering.field}};
  return std::string(ordering_kind_name(ordering.kind));
}

Json ref_strings(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

Json ref_properties(const OperatorProperties& properties) {
  Json out = Json::object();
  out["ordering"] = ref_ordering(properties.ordering);
  out["exactness"] = properties.exactness == Exactness::Approximate ? "approximate" : "exact";
  out["materialization"] =
      properties.materialization == Materialization::Materialized ? "materialized" : "streaming";
  std::vector<std::string> columns = properties.available_columns;
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  out["available_columns"] = ref_strings(columns);
  out["score"] = std::string(score_kind_name(properties.score));
  out["path"] = properties.path == PathAvailability::Available ? "available" : "unavailable";
  return out;
}

Json ref_operators(const std::vector<PhysicalOperator>& operators) {
  Json out = Json::array();
  for (const PhysicalOperator& op : operators) {
    Json record = Json::object();
    record["stage_index"] = op.stage_index ? Json(*op.stage_index) : Json(nullptr);
    record["operator"] = std::string(physical_operator_name(op.op));
    record["properties"] = ref_properties(op.properties);
    record["estimated_rows"] = op.estimated_rows;
    record["estimated_cost"] = ref_f64(op.estimated_cost);
    record["temp_bytes"] = op.temp_bytes;
    record["vector_page_reads"] = op.vector_page_reads;
    record["payload_page_reads"] = op.payload_page_reads;
    record["graph_page_reads"] = op.graph_page_reads;
    record["budget_bytes"] = op.budget_bytes;
    record["exact"] = op.exact;
    record["materialized"] = op.materialized;
    record["estimate_source"] = std::string(estimate_source_name(op.estimate_source));
    record["estimate_confidence"] = ref_f64(static_cast<double>(op.estimate_confidence));
    out.push_back(std::move(record));
  }
  return out;
}

Json ref_access_path(const AccessPath& path) {
  using K = AccessPath::Kind;
  const std::string first = path.fields.empty() ? "" : path.fields.front();
  Json out = Json::object();
  out["kind"] = std::string(access_path_name(path.kind));
  if (path.kind == K::PrimaryKey) out["id"] = path.id;
  if (path.kind == K::PropertyIndex || path.kind == K::NgramPropertyIndex) out["field"] = first;
  if (path.kind == K::OrderedPropertyIndex) {
    out["field"] = first;
    out["descending"] = path.descending;
  }
  if (path.kind == K::CompositePropertyIndex || path.kind == K::BitmapPropertyIndex ||
      path.kind == K::PropertyIndexIntersection) {
    out["fields"] = ref_strings(path.fields);
  }
  if (path.kind == K::EdgeLabelIndex) out["labels"] = ref_strings(path.fields);
  return out;
}

Json ref_rules(const std::vector<RewriteRuleRecord>& rules) {
  Json out = Json::array();
  for (const RewriteRuleRecord& rule : rules) {
    out.push_back(Json{{"name", rule.name}, {"stage_index", rule.stage_index}, {"applied", rule.applied},
                       {"reason", rule.reason}});
  }
  return out;
}

Json ref_timing(const std::optional<PlanningTiming>& timing) {
  if (!timing) return nullptr;
  return Json{{"total_ns", timing->total_ns}, {"stats_ns", timing->stats_ns}, {"memo_ns", timing->memo_ns}};
}

Json ref_field_statistics(const FieldStats& stats) {
  Json out = Json::object();
  out["degree_skew"] = ref_f64(stats.degree_skew);
  out["fanout_skew"] = ref_f64(stats.fanout_skew);
  out["vector_density_skew"] = stats.vector_density_skew ? ref_f64(*stats.vector_density_skew) : Json(nullptr);
  out["sampled"] = stats.sampled;
  out["generation"] = stats.generation;
  return out;
}

Json ref_index_infos(const std::vector<PropertyIndexInfo>& infos) {
  Json out = Json::array();
  for (const PropertyIndexInfo& info : infos) {
    out.push_back(Json{{"field", info.field},
                       {"fields", info.fields},
                       {"kind", std::string(property_index_kind_name(info.kind))},
                       {"unique", info.unique},
                       {"entry_count", info.entry_count},
                       {"distinct_count", info.distinct_count},
                       {"null_count", info.null_count}});
  }
  return out;
}

// ---- random records --------------------------------------------------------------

struct Gen {
  std::mt19937_64 rng{20261213};
  uint64_t below(uint64_t n) { return rng() % n; }
  uint64_t count() {
    switch (below(4)) {
      case 0: return 0;
      case 1: return std::numeric_limits<uint64_t>::max();
      case 2: return below(10);
      default: return rng();
    }
  }
  double number() {
    switch (below(7)) {
      case 0: return std::numeric_limits<double>::quiet_NaN();
      case 1: return std::numeric_limits<double>::infinity();
      case 2: return -0.0;
      case 3: return 12.0;
      case 4: return std::numeric_limits<double>::max();
      case 5: return 1e-7;
      default: return std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(below(60)));
    }
  }
  // Short texts, texts longer than a short-string buffer, an empty one,
  // escapes and non-ASCII bytes.
  std::string text() {
    static const std::vector<std::string> texts = {"",  "a", "city", "a,b", "a field name longer than sixteen",
                                                   "q\"uo\\te", "tab\there", "\xc3\xa9t\xc3\xa9", "z"};
    return texts[below(texts.size())];
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out(below(4));
    for (std::string& t : out) t = text();
    return out;
  }
  PhysicalOperator op() {
    PhysicalOperator o;
    if (below(3) != 0) o.stage_index = count();
    o.op = static_cast<PhysicalOperatorKind>(below(kPhysicalOperatorKindCount));
    o.properties.ordering.kind = static_cast<OrderingKind>(below(5));
    o.properties.ordering.field = text();
    o.properties.exactness = static_cast<Exactness>(below(2));
    o.properties.materialization = static_cast<Materialization>(below(2));
    o.properties.available_columns = texts();
    o.properties.score = static_cast<ScoreKind>(below(5));
    o.properties.path = static_cast<PathAvailability>(below(2));
    o.estimated_rows = count();
    o.estimated_cost = number();
    o.temp_bytes = count();
    o.vector_page_reads = count();
    o.payload_page_reads = count();
    o.graph_page_reads = count();
    o.budget_bytes = count();
    o.exact = below(2) == 0;
    o.materialized = below(2) == 0;
    o.estimate_source = static_cast<EstimateSource>(below(5));
    o.estimate_confidence = static_cast<float>(number());
    return o;
  }
  AccessPath path() {
    AccessPath p;
    p.kind = static_cast<AccessPath::Kind>(below(10));
    p.id = count();
    p.fields = texts();
    p.descending = below(2) == 0;
    return p;
  }
  PropertyIndexInfo info() {
    PropertyIndexInfo i{text(), texts(), static_cast<PropertyIndexKind>(below(5)), below(2) == 0};
    i.entry_count = count();
    i.distinct_count = count();
    i.null_count = count();
    return i;
  }
};

TEST(ExplainWritersDifferential, SameBytesAsReferenceWriters) {
  Gen g;
  for (int round = 0; round < 400; ++round) {
    std::vector<PhysicalOperator> ops(g.below(5));
    for (PhysicalOperator& o : ops) o = g.op();
    ASSERT_EQ(json_dump(physical_operators_to_json(ops)), json_dump(ref_operators(ops))) << "round " << round;

    const AccessPath path = g.path();
    ASSERT_EQ(json_dump(access_path_to_json(path)), json_dump(ref_access_path(path))) << "round " << round;

    std::vector<RewriteRuleRecord> rules(g.below(4));
    for (RewriteRuleRecord& r : rules) r = RewriteRuleRecord{g.text(), g.count(), g.below(2) == 0, g.text()};
    ASSERT_EQ(json_dump(rewrite_rules_to_json(rules)), json_dump(ref_rules(rules))) << "round " << round;

    std::optional<PlanningTiming> timing;
    if (g.below(2) == 0) timing = PlanningTiming{g.count(), g.count(), g.count()};
    ASSERT_EQ(json_dump(planning_timing_to_json(timing)), json_dump(ref_timing(timing))) << "round " << round;

    FieldStats stats{g.number(), g.number(), std::nullopt, g.count(), g.count()};
    if (g.below(2) == 0) stats.vector_density_skew = g.number();
    ASSERT_EQ(json_dump(field_statistics_to_json(stats)), json_dump(ref_field_statistics(stats)))
        << "round " << round;

    std::vector<PropertyIndexInfo> infos(g.below(12));
    for (PropertyIndexInfo& i : infos) i = g.info();
    ASSERT_EQ(json_dump(index_infos_to_json(infos)), json_dump(ref_index_infos(infos))) << "round " << round;
  }
}

}  // namespace
}  // namespace zorvanedb::zql
