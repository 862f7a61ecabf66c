// The JSON forms of the plan records, compared as json_dump text byte for
// byte: number texts, null conversions, key orders and the access-path
// objects.
#include "query/exec/explain_writers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace zorvanedb::zql {
namespace {

// Pins the JSON form of each plan record kind to literal texts written out by hand, with no second
// implementation to compare against. A test fills a record, passes it to the matching converter
// that returns a fresh value, and compares the dumped text, so key order, number form and escaping
// all count. Two helpers supply the records, and tables of cases vary them a little per row. The
// enum name functions are checked directly at the end. The tests share only constants and these
// helpers, so they can run in any order.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The defaults let a row give only the members its kind writes. An id of 0 or an unset direction
// passed for another kind must not show up in the text, since the expected objects have no key for
// it.
AccessPath path_of(AccessPath::Kind kind, std::vector<std::string> fields = {}, NodeId id = 0,
                   bool descending = false) {
  AccessPath p;
  p.kind = kind;
  p.fields = std::move(fields);
  p.id = id;
  p.descending = descending;
  return p;
}

TEST(ExplainWriters, AccessPathObjects) {
  using K = AccessPath::Kind;
  // The shape depends on the kind: one name under "field", a list under "fields", or "labels" for
  // edge labels. A bitmap path keeps the list form even for one name, so {"tier"} gives ["tier"].
  // Lists stay in the order given: "tier","city" and "b","a" are not sorted, unlike an operator's
  // available columns.
  const struct {
    AccessPath path;
    const char* expected;
  } cases[] = {
      {path_of(K::PrimaryKey, {}, 7), R"({"id":7,"kind":"primary_key"})"},
      {path_of(K::PropertyIndex, {"city"}), R"({"field":"city","kind":"property_index"})"},
      {path_of(K::OrderedPropertyIndex, {"age"}), R"({"descending":false,"field":"age","kind":"ordered_property_index"})"},
      {path_of(K::OrderedPropertyIndex, {"age"}, 0, true),
       R"({"descending":true,"field":"age","kind":"ordered_property_index"})"},
      {path_of(K::CompositePropertyIndex, {"city", "age"}),
       R"({"fields":["city","age"],"kind":"composite_property_index"})"},
      {path_of(K::CompositePropertyIndex, {"tier", "city"}),
       R"({"fields":["tier","city"],"kind":"composite_property_index"})"},
      {path_of(K::BitmapPropertyIndex, {"tier"}), R"({"fields":["tier"],"kind":"bitmap_property_index"})"},
      {path_of(K::NgramPropertyIndex, {"name"}), R"({"field":"name","kind":"ngram_property_index"})"},
      {path_of(K::PropertyIndexIntersection, {"b", "a"}),
       R"({"fields":["b","a"],"kind":"property_index_intersection"})"},
      {path_of(K::EdgeLabelIndex, {"knows"}), R"({"kind":"edge_label_index","labels":["knows"]})"},
      {path_of(K::ColdPayloadScan), R"({"kind":"cold_payload_scan"})"},
      {path_of(K::FullNodeScan), R"({"kind":"full_node_scan"})"},
      // The primary key of the largest id keeps its exact value.
      {path_of(K::PrimaryKey, {}, UINT64_MAX), R"({"id":18446744073709551615,"kind":"primary_key"})"},
  };
  for (const auto& c : cases) {
    // A failed row does not stop the loop. The kind name in the message can belong to several
    // rows, so the printed texts tell those apart.
    EXPECT_EQ(json_dump(access_path_to_json(c.path)), c.expected) << access_path_name(c.path.kind);
  }
}

// Leaves the stage, ordering, exactness, materialization, score and path at their defaults, which
// the tests expect as null, "unordered", "exact", "streaming", "none" and "unavailable". The
// columns are listed as payload, node_id but expected as node_id, payload, which shows that the
// writer sorts them. Changing a value here also changes the literals in the tests below.
PhysicalOperator base_operator() {
  PhysicalOperator op;
  op.op = PhysicalOperatorKind::PropertyHashLookup;
  op.properties.available_columns = {"payload", "node_id"};
  op.estimated_rows = 40;
  op.estimated_cost = 2.5;
  op.temp_bytes = 320;
  op.vector_page_reads = 1;
  op.payload_page_reads = 40;
  op.graph_page_reads = 0;
  op.budget_bytes = 4096;
  op.estimate_source = EstimateSource::IndexStatistics;
  op.estimate_confidence = 0.9f;
  return op;
}

TEST(ExplainWriters, OperatorObjectWithEveryKey) {
  PhysicalOperator op = base_operator();
  // The confidence is a float written with the digits of a double: 0.9f has no exact binary form
  // and widens to 0.8999999761581421. The cost 2.5 is exact and stays short.
  EXPECT_EQ(json_dump(physical_operators_to_json({op})),
            R"([{"budget_bytes":4096,"estimate_confidence":0.8999999761581421,"estimate_source":"index_statistics",)"
            R"("estimated_cost":2.5,"estimated_rows":40,"exact":true,"graph_page_reads":0,"materialized":false,)"
            R"("operator":"property_hash_lookup","payload_page_reads":40,"properties":{"available_columns":)"
            R"(["node_id","payload"],"exactness":"exact","materialization":"streaming","ordering":"unordered",)"
            R"("path":"unavailable","score":"none"},"stage_index":null,"temp_bytes":320,"vector_page_reads":1}])");
}

// One field changed per row; the expected text is the changed key's value
// (or the properties object), found in the operator object.
TEST(ExplainWriters, OperatorFieldConversions) {
  // Each row edits a fresh base operator through its callback, then looks up one key. NaN and both
  // infinities must become null, as JSON has no number for them, while the largest 64-bit count
  // must keep every digit. Stage 0 is a set value and must give 0, not the null of an unset stage.
  const struct {
    const char* what;
    std::function<void(PhysicalOperator&)> change;
    const char* key;
    const char* expected;
  } cases[] = {
      {"confidence 0.35", [](PhysicalOperator& o) { o.estimate_confidence = 0.35f; }, "estimate_confidence",
       "0.3499999940395355"},
      {"confidence 0.8", [](PhysicalOperator& o) { o.estimate_confidence = 0.8f; }, "estimate_confidence",
       "0.800000011920929"},
      {"confidence 1", [](PhysicalOperator& o) { o.estimate_confidence = 1.0f; }, "estimate_confidence", "1.0"},
      {"confidence NaN", [](PhysicalOperator& o) { o.estimate_confidence = std::numeric_limits<float>::quiet_NaN(); },
       "estimate_confidence", "null"},
      {"confidence inf", [](PhysicalOperator& o) { o.estimate_confidence = std::numeric_limits<float>::infinity(); },
       "estimate_confidence", "null"},
      {"cost 12", [](PhysicalOperator& o) { o.estimated_cost = 12.0; }, "estimated_cost", "12.0"},
      {"cost NaN", [](PhysicalOperator& o) { o.estimated_cost = kNaN; }, "estimated_cost", "null"},
      {"cost -inf", [](PhysicalOperator& o) { o.estimated_cost = -kInf; }, "estimated_cost", "null"},
      {"saturated rows", [](PhysicalOperator& o) { o.estimated_rows = UINT64_MAX; }, "estimated_rows",
       "18446744073709551615"},
      {"stage 3", [](PhysicalOperator& o) { o.stage_index = 3; }, "stage_index", "3"},
      {"stage 0", [](PhysicalOperator& o) { o.stage_index = 0; }, "stage_index", "0"},
      {"source cached", [](PhysicalOperator& o) { o.estimate_source = EstimateSource::CachedColumnPair; },
       "estimate_source", "\"cached_column_pair\""},
      {"kind", [](PhysicalOperator& o) { o.op = PhysicalOperatorKind::ReturnProjection; }, "operator",
       "\"return_projection\""},
      {"flags", [](PhysicalOperator& o) { o.materialized = true; }, "materialized", "true"},
      {"exact false", [](PhysicalOperator& o) { o.exact = false; }, "exact", "false"},
      {"property_desc",
       [](PhysicalOperator& o) {
         // An ordering by a property turns from a plain string into an object with one key, the
         // direction, holding the field: {"property_desc":"age"}.
         o.properties.ordering = {OrderingKind::PropertyDesc, "age"};
       },
       "properties",
       R"({"available_columns":["node_id","payload"],"exactness":"exact","materialization":"streaming",)"
       R"("ordering":{"property_desc":"age"},"path":"unavailable","score":"none"})"},
      {"property_asc and the other enum texts",
       [](PhysicalOperator& o) {
         // Replaces the whole properties value, so the base operator's columns are gone and the
         // list is written as [] instead of being left out. The initialisers are positional and
         // depend on the member order of the struct.
         o.properties = {{OrderingKind::PropertyAsc, "name"}, Exactness::Approximate, Materialization::Materialized,
                         {}, ScoreKind::ApproximateSimilarity, PathAvailability::Available};
       },
       "properties",
       R"({"available_columns":[],"exactness":"approximate","materialization":"materialized",)"
       R"("ordering":{"property_asc":"name"},"path":"available","score":"approximate_similarity"})"},
      {"similarity order",
       [](PhysicalOperator& o) {
         // This ordering has a direction but no field to name, so it stays a plain string.
         o.properties.ordering = {OrderingKind::SimilarityDesc, ""};
         o.properties.available_columns = {"similarity", "node_id", "payload", "vector"};
       },
       "properties",
       R"({"available_columns":["node_id","payload","similarity","vector"],"exactness":"exact",)"
       R"("materialization":"streaming","ordering":"similarity_desc","path":"unavailable","score":"none"})"},
  };
  for (const auto& c : cases) {
    PhysicalOperator op = base_operator();
    c.change(op);
    const Json out = physical_operators_to_json({op});
    // Fatal, because the checks after it index the first element.
    ASSERT_EQ(out.size(), 1u) << c.what;
    // A converted null must keep its key: the count stays at fourteen whichever field the row
    // changed.
    EXPECT_EQ(out[0].size(), 14u) << c.what;
    EXPECT_EQ(out[0]["properties"].size(), 6u) << c.what;
    // Comparing dumped text rather than values keeps 12.0 distinct from 12, and means expected
    // strings carry their own quotes.
    EXPECT_EQ(json_dump(out[0][c.key]), c.expected) << c.what;
  }
}

TEST(ExplainWriters, OperatorListKeepsOrderAndKeySet) {
  EXPECT_EQ(json_dump(physical_operators_to_json({})), "[]");
  std::vector<PhysicalOperator> ops(3, base_operator());
  ops[0].op = PhysicalOperatorKind::NodeScan;
  ops[1].stage_index = 0;
  ops[1].op = PhysicalOperatorKind::ScalarFilter;
  ops[1].estimated_cost = kNaN;
  ops[2].stage_index = 1;
  ops[2].op = PhysicalOperatorKind::GraphExpandSerial;
  const Json out = physical_operators_to_json(ops);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(json_dump(out[0]["operator"]), "\"node_scan\"");
  EXPECT_TRUE(out[0]["stage_index"].is_null());
  EXPECT_EQ(json_dump(out[1]["operator"]), "\"scalar_filter\"");
  EXPECT_EQ(json_dump(out[2]["stage_index"]), "1");
  // A null cost keeps all fourteen keys, in the same order as the others.
  std::vector<std::string> keys0, keys1;
  // Collects the keys in iteration order, so comparing the two vectors checks both the set and the
  // sequence.
  for (const auto& [k, v] : out[0].items()) keys0.push_back(k);
  for (const auto& [k, v] : out[1].items()) keys1.push_back(k);
  EXPECT_EQ(keys0, keys1);
  EXPECT_EQ(keys1.size(), 14u);
  EXPECT_TRUE(out[1]["estimated_cost"].is_null());
}

TEST(ExplainWriters, RewriteRulesAndTiming) {
  EXPECT_EQ(json_dump(rewrite_rules_to_json({})), "[]");
  // Positional order is name, stage, applied, reason, while the output is sorted by key. The quote
  // inside the second reason must come out escaped.
  const std::vector<RewriteRuleRecord> rules = {{"merge_where", 2, true, "adjacent filters"},
                                                {"eliminate_with", UINT64_MAX, false, "ne\"eded"}};
  EXPECT_EQ(json_dump(rewrite_rules_to_json(rules)),
            R"([{"applied":true,"name":"merge_where","reason":"adjacent filters","stage_index":2},)"
            R"({"applied":false,"name":"eliminate_with","reason":"ne\"eded","stage_index":18446744073709551615}])");
  // An absent timing is null, not an object of zeros.
  EXPECT_EQ(json_dump(planning_timing_to_json(std::nullopt)), "null");
  // The values are total, stats, memo in that order: 900, 300 and 500 land under total_ns,
  // stats_ns and memo_ns.
  EXPECT_EQ(json_dump(planning_timing_to_json(PlanningTiming{900, 300, 500})),
            R"({"memo_ns":500,"stats_ns":300,"total_ns":900})");
}

TEST(ExplainWriters, FieldStatistics) {
  // Positional order is degree skew, fanout skew, the optional density skew, sampled, generation,
  // so 12 and 7 in the first row are sampled and generation. An unset density skew and one holding
  // NaN both end as null and cannot be told apart in the text.
  const struct {
    FieldStats stats;
    const char* expected;
  } cases[] = {
      {{1.0, 2.25, std::nullopt, 12, 7},
       R"({"degree_skew":1.0,"fanout_skew":2.25,"generation":7,"sampled":12,"vector_density_skew":null})"},
      {{kNaN, kInf, 0.5, 0, 0},
       R"({"degree_skew":null,"fanout_skew":null,"generation":0,"sampled":0,"vector_density_skew":0.5})"},
      {{3.0, 1e-7, kNaN, 1024, UINT64_MAX},
       R"({"degree_skew":3.0,"fanout_skew":1e-7,"generation":18446744073709551615,"sampled":1024,)"
       R"("vector_density_skew":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_dump(field_statistics_to_json(c.stats)), c.expected);
}

TEST(ExplainWriters, StatusAndSourceNames) {
  const std::pair<PlanStatus, const char*> statuses[] = {
      {PlanStatus::Complete, "complete"}, {PlanStatus::Fallback, "fallback"},
      {PlanStatus::BudgetExceeded, "budget_exceeded"}};
  for (const auto& [status, name] : statuses) EXPECT_EQ(plan_status_name(status), name);
  // Ties the name to the numeric value 2 as well as to the enumerator, so reordering the enum
  // fails here even though the table above would still pass.
  EXPECT_EQ(plan_status_name(static_cast<PlanStatus>(2)), "budget_exceeded");
  const std::pair<EstimateSource, const char*> sources[] = {
      {EstimateSource::Exact, "exact"}, {EstimateSource::IndexStatistics, "index_statistics"},
      {EstimateSource::CachedColumnPair, "cached_column_pair"}, {EstimateSource::Sampled, "sampled"},
      {EstimateSource::Heuristic, "heuristic"}};
  for (const auto& [source, name] : sources) EXPECT_EQ(estimate_source_name(source), name);
  EXPECT_EQ(estimate_source_name(static_cast<EstimateSource>(2)), "cached_column_pair");
}

}  // namespace
}  // namespace zorvanedb::zql
