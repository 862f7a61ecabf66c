// The EXPLAIN writers and the index listing against the straightforward
// reference writers (explain_reference.hpp): over seeded random records of
// every kind the serialised texts must be equal byte for byte, both built
// fresh and written in place over the previous round's value (another shape,
// other kinds, longer or shorter texts and lists) the way a reused report
// tree is.
#include "index/property/property_index_set.hpp"
#include "query/exec/explain_reference.hpp"
#include "query/exec/explain_writers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb::zql::testing {
namespace {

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

// The slots the in-place writers write over, round after round; one random
// slot is also written with another record kind in between, so every writer
// meets foreign shapes as well as its own.
struct Slots {
  Json ops, path, rules, timing, stats;
  Json& any(uint64_t k) {
    Json* all[] = {&ops, &path, &rules, &timing, &stats};
    return *all[k % 5];
  }
};

TEST(ExplainWritersDifferential, SameBytesAsReferenceWriters) {
  Gen g;
  Slots slots;
  for (int round = 0; round < 400; ++round) {
    std::vector<PhysicalOperator> ops(g.below(5));
    for (PhysicalOperator& o : ops) o = g.op();
    const std::string ops_ref = json_dump(ref_operators(ops));
    ASSERT_EQ(json_dump(physical_operators_to_json(ops)), ops_ref) << "round " << round;
    write_physical_operators(slots.ops, ops);
    ASSERT_EQ(json_dump(slots.ops), ops_ref) << "round " << round;

    const AccessPath path = g.path();
    const std::string path_ref = json_dump(ref_access_path(path));
    ASSERT_EQ(json_dump(access_path_to_json(path)), path_ref) << "round " << round;
    write_access_path(slots.path, path);
    ASSERT_EQ(json_dump(slots.path), path_ref) << "round " << round;

    std::vector<RewriteRuleRecord> rules(g.below(4));
    for (RewriteRuleRecord& r : rules) r = RewriteRuleRecord{g.text(), g.count(), g.below(2) == 0, g.text()};
    const std::string rules_ref = json_dump(ref_rules(rules));
    ASSERT_EQ(json_dump(rewrite_rules_to_json(rules)), rules_ref) << "round " << round;
    write_rewrite_rules(slots.rules, rules);
    ASSERT_EQ(json_dump(slots.rules), rules_ref) << "round " << round;

    std::optional<PlanningTiming> timing;
    if (g.below(2) == 0) timing = PlanningTiming{g.count(), g.count(), g.count()};
    const std::string timing_ref = json_dump(ref_timing(timing));
    ASSERT_EQ(json_dump(planning_timing_to_json(timing)), timing_ref) << "round " << round;
    write_planning_timing(slots.timing, timing);
    ASSERT_EQ(json_dump(slots.timing), timing_ref) << "round " << round;

    FieldStats stats{g.number(), g.number(), std::nullopt, g.count(), g.count()};
    if (g.below(2) == 0) stats.vector_density_skew = g.number();
    const std::string stats_ref = json_dump(ref_field_statistics(stats));
    ASSERT_EQ(json_dump(field_statistics_to_json(stats)), stats_ref) << "round " << round;
    write_field_statistics(slots.stats, stats);
    ASSERT_EQ(json_dump(slots.stats), stats_ref) << "round " << round;

    // A record of another kind over one slot: the next round writes its own
    // kind over that.
    Json& foreign = slots.any(g.below(5));
    switch (g.below(3)) {
      case 0: write_physical_operators(foreign, ops); break;
      case 1: write_access_path(foreign, path); break;
      default: write_field_statistics(foreign, stats); break;
    }

    std::vector<PropertyIndexInfo> infos(g.below(12));
    for (PropertyIndexInfo& i : infos) i = g.info();
    ASSERT_EQ(json_dump(index_infos_to_json(infos)), json_dump(ref_index_infos(infos))) << "round " << round;
  }
}

}  // namespace
}  // namespace zorvanedb::zql::testing
