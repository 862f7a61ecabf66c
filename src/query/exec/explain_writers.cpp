/*
 * Turns planner and statistics records into JSON, each written over the slot it is given so that
 * the slot's storage is reused. The public write_* functions open an ObjectWriter or ArrayWriter,
 * fill it and finish it, handing nested slots to the local helpers for orderings, string lists and
 * properties. The *_to_json functions at the end run the same writers on an empty value, so both
 * routes give equal results.
 */
#include "query/exec/explain_writers.hpp"

#include "query/exec/explain_slots.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace zorvanedb::zql {

namespace {

// Every writer gives its members in ascending key order (ObjectWriter's
// rule), so each member lands in place without a search or a shift.

void write_ordering(Json& slot, const OperatorOrdering& ordering) {
  // A property order needs its field, so it becomes an object such as {"property_asc": "age"}; the
  // other kinds are a bare name. The slot may therefore change between object and text from one
  // report to the next.
  switch (ordering.kind) {
    case OrderingKind::PropertyAsc:
    case OrderingKind::PropertyDesc: {
      ObjectWriter out(slot, 1);
      put_text(out.member(ordering.kind == OrderingKind::PropertyAsc ? "property_asc" : "property_desc"),
               ordering.field);
      out.finish();
      return;
    }
    case OrderingKind::Unordered:
    case OrderingKind::NodeId:
    case OrderingKind::SimilarityDesc: break;
  }
  put_text(slot, ordering_kind_name(ordering.kind));
}

// Keeps the order and any repeats of the input, which matters for field lists; write_column_set
// adds sorting on top.
void write_strings(Json& slot, const std::vector<std::string>& texts) {
  ArrayWriter out(slot, texts.size());
  for (const std::string& text : texts) put_text(out.next(), text);
  out.finish();
}

// The columns ascending, each once: written as they come, then sorted and
// deduplicated in place (the texts move, none is copied).
void write_column_set(Json& slot, const std::vector<std::string>& columns) {
  write_strings(slot, columns);
  Json::array_t& items = slot.get_ref<Json::array_t&>();
  const auto text = [](const Json& value) -> const std::string& { return value.get_ref<const std::string&>(); };
  // Must precede the unique() below, which drops only neighbouring repeats: "b", "a", "b" becomes
  // "a", "b", "b" and then "a", "b". The result no longer depends on the order in which columns
  // were collected.
  std::sort(items.begin(), items.end(), [&](const Json& a, const Json& b) { return text(a) < text(b); });
  items.erase(std::unique(items.begin(), items.end(), [&](const Json& a, const Json& b) { return text(a) == text(b); }),
              items.end());
}

// The two-way choices test for one value and give the other text for anything else, so a further
// enumerator would be reported under the second name until it is handled here.
void write_properties(Json& slot, const OperatorProperties& properties) {
  ObjectWriter m(slot, 6);
  write_column_set(m.member("available_columns"), properties.available_columns);
  put_text(m.member("exactness"), properties.exactness == Exactness::Approximate ? "approximate" : "exact");
  put_text(m.member("materialization"),
           properties.materialization == Materialization::Materialized ? "materialized" : "streaming");
  write_ordering(m.member("ordering"), properties.ordering);
  put_text(m.member("path"), properties.path == PathAvailability::Available ? "available" : "unavailable");
  put_text(m.member("score"), score_kind_name(properties.score));
  m.finish();
}

// Returns a reference, so the static string stands in when there is no field; calling front() on
// an empty vector would be undefined.
const std::string& first_or_empty(const std::vector<std::string>& fields) {
  static const std::string empty;
  return fields.empty() ? empty : fields.front();
}

// Runs a slot writer on a new null value, so each writer needs only its in-place form.
template <class Write, class Value>
Json fresh(Write write, const Value& value) {
  Json out;
  write(out, value);
  return out;
}

}  // namespace

Json finite_f64_to_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Without a measurement the slot becomes null rather than an object of zeros, which would read as
// a timing of 0 ns.
void write_planning_timing(Json& slot, const std::optional<PlanningTiming>& timing) {
  if (!timing) {
    put_null(slot);
    return;
  }
  ObjectWriter m(slot, 3);
  put_u64(m.member("memo_ns"), timing->memo_ns);
  put_u64(m.member("stats_ns"), timing->stats_ns);
  put_u64(m.member("total_ns"), timing->total_ns);
  m.finish();
}

// Keeps the order in which the rules were recorded; nothing is sorted or merged.
void write_rewrite_rules(Json& slot, const std::vector<RewriteRuleRecord>& rules) {
  ArrayWriter out(slot, rules.size());
  for (const RewriteRuleRecord& rule : rules) {
    ObjectWriter m(out.next(), 4);
    put_bool(m.member("applied"), rule.applied);
    put_text(m.member("name"), rule.name);
    put_text(m.member("reason"), rule.reason);
    put_u64(m.member("stage_index"), rule.stage_index);
    m.finish();
  }
  out.finish();
}

void write_physical_operators(Json& slot, const std::vector<PhysicalOperator>& operators) {
  ArrayWriter out(slot, operators.size());
  for (const PhysicalOperator& op : operators) {
    ObjectWriter m(out.next(), 14);
    put_u64(m.member("budget_bytes"), op.budget_bytes);
    // The "estimate_" keys come before the "estimated_" ones because the underscore (0x5F) sorts
    // below "d" (0x64) in byte order. The same order holds for the rest of the list, and a new
    // member must be put at its sorted place.
    put_finite_f64(m.member("estimate_confidence"), static_cast<double>(op.estimate_confidence));
    put_text(m.member("estimate_source"), estimate_source_name(op.estimate_source));
    put_finite_f64(m.member("estimated_cost"), op.estimated_cost);
    put_u64(m.member("estimated_rows"), op.estimated_rows);
    put_bool(m.member("exact"), op.exact);
    put_u64(m.member("graph_page_reads"), op.graph_page_reads);
    put_bool(m.member("materialized"), op.materialized);
    put_text(m.member("operator"), physical_operator_name(op.op));
    put_u64(m.member("payload_page_reads"), op.payload_page_reads);
    write_properties(m.member("properties"), op.properties);
    // Written in both cases so that each operator has the same 14 keys: null says the operator has
    // no stage, which differs from stage 0. The reference is used before the next member() call
    // can invalidate it.
    Json& stage_index = m.member("stage_index");
    if (op.stage_index) {
      put_u64(stage_index, *op.stage_index);
    } else {
      put_null(stage_index);
    }
    put_u64(m.member("temp_bytes"), op.temp_bytes);
    put_u64(m.member("vector_page_reads"), op.vector_page_reads);
    m.finish();
  }
  out.finish();
}

// The members depend on the kind. Those in the switch ("descending", "field", "fields", "id") all
// sort before "kind", so they are written first; an ordered index has the most, three.
// PropertyIndex with fields ["city"] gives "field": "city" followed by "kind".
void write_access_path(Json& slot, const AccessPath& path) {
  ObjectWriter m(slot, 3);
  switch (path.kind) {
    case AccessPath::Kind::PrimaryKey: put_u64(m.member("id"), path.id); break;
    case AccessPath::Kind::PropertyIndex:
    case AccessPath::Kind::NgramPropertyIndex: put_text(m.member("field"), first_or_empty(path.fields)); break;
    case AccessPath::Kind::OrderedPropertyIndex:
      put_bool(m.member("descending"), path.descending);
      put_text(m.member("field"), first_or_empty(path.fields));
      break;
    case AccessPath::Kind::CompositePropertyIndex:
    case AccessPath::Kind::BitmapPropertyIndex:
    case AccessPath::Kind::PropertyIndexIntersection: write_strings(m.member("fields"), path.fields); break;
    case AccessPath::Kind::EdgeLabelIndex:
    case AccessPath::Kind::ColdPayloadScan:
    case AccessPath::Kind::FullNodeScan: break;
  }
  put_text(m.member("kind"), access_path_name(path.kind));
  // "labels" sorts after "kind".
  if (path.kind == AccessPath::Kind::EdgeLabelIndex) write_strings(m.member("labels"), path.fields);
  m.finish();
}

void write_field_statistics(Json& slot, const FieldStats& stats) {
  ObjectWriter m(slot, 5);
  put_finite_f64(m.member("degree_skew"), stats.degree_skew);
  put_finite_f64(m.member("fanout_skew"), stats.fanout_skew);
  put_u64(m.member("generation"), stats.generation);
  put_u64(m.member("sampled"), stats.sampled);
  // Present even without a value, as null, so the record keeps its five keys and an unknown skew
  // is not mistaken for 0.
  Json& density = m.member("vector_density_skew");
  if (stats.vector_density_skew) {
    put_finite_f64(density, *stats.vector_density_skew);
  } else {
    put_null(density);
  }
  m.finish();
}

Json planning_timing_to_json(const std::optional<PlanningTiming>& timing) { return fresh(write_planning_timing, timing); }
Json rewrite_rules_to_json(const std::vector<RewriteRuleRecord>& rules) { return fresh(write_rewrite_rules, rules); }
Json physical_operators_to_json(const std::vector<PhysicalOperator>& operators) {
  return fresh(write_physical_operators, operators);
}
Json access_path_to_json(const AccessPath& path) { return fresh(write_access_path, path); }
Json field_statistics_to_json(const FieldStats& stats) { return fresh(write_field_statistics, stats); }

}  // namespace zorvanedb::zql
