// A MATCH start served by a hash index through the WHERE: the probes of a
// value cover every stored value ZQL compares equal to it, and over random
// stores a bound WHERE equality gives exactly the rows (in order) of the
// same statement on the store without indexes.
#include "query/plan/where_start.hpp"

#include "../exec/entry_test_util.hpp"
#include "index/property/index_key.hpp"
#include "query/eval/alias_resolution.hpp"
#include "query/eval/eval_value.hpp"
#include "query/exec/match_entry.hpp"
#include "query/exec/zql_query.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/plan/start_paths.hpp"
#include "index/property/property_index_sidecar.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

namespace zorvanedb::zql {
namespace {

using namespace test;

constexpr double kTwo53 = 9007199254740992.0;

// Stored values at and around the places where numbers share or nearly
// share keys and f64 values.
const std::vector<Json>& stored_pool() {
  static const std::vector<Json> pool = {
      Json(0), Json(0.0), Json(-0.0), Json(1), Json(1u), Json(1.0), Json(std::nextafter(1.0, 2.0)),
      Json(std::nextafter(1.0, 0.0)), Json(std::nextafter(std::nextafter(1.0, 0.0), 0.0)), Json(2),
      Json(std::nextafter(2.0, 0.0)), Json(-1), Json(-1.0), Json(0.5), Json(1e-300), Json(5e-324),
      Json(uint64_t{9007199254740992}), Json(uint64_t{9007199254740993}), Json(kTwo53),
      Json(int64_t{-9007199254740993}), Json(-kTwo53), Json(uint64_t{9007199254740994}),
      Json(uint64_t{1} << 60), Json(static_cast<double>(uint64_t{1} << 60)), Json((uint64_t{1} << 60) + 1),
      Json(INT64_MAX), Json(uint64_t{9223372036854775808u}), Json(UINT64_MAX), Json(9223372036854775808.0),
      Json("a"), Json("1"), Json(""), Json(true), Json(false), Json(nullptr), Json::array({1}), Json{{"x", 1}}};
  return pool;
}

ParamValue as_param(const Json& v) {
  if (v.is_number_float()) return ParamValue::of_float(v.get<double>());
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? ParamValue::of_float(static_cast<double>(u))
                                                : ParamValue::of_int(static_cast<int64_t>(u));
  }
  if (v.is_number_integer()) return ParamValue::of_int(v.get<int64_t>());
  if (v.is_string()) return ParamValue::of_str(v.get<std::string>());
  if (v.is_boolean()) return ParamValue::of_bool(v.get<bool>());
  return ParamValue::null();
}

// Every bound value a parameter can hold, from the stored pool and a few
// of its own.
std::vector<ParamValue> bound_pool() {
  std::vector<ParamValue> out;
  for (const Json& v : stored_pool()) {
    if (!v.is_array() && !v.is_object()) out.push_back(as_param(v));
  }
  for (const double d : {kTwo53 + 2.0, 1.5, std::nextafter(0.5, 1.0), 1e17, 3.0, 123456789.0}) {
    out.push_back(ParamValue::of_float(d));
  }
  out.push_back(ParamValue::of_int(9007199254740993));
  out.push_back(ParamValue::of_int(INT64_MIN));
  out.push_back(ParamValue::of_str("b"));
  return out;
}

TEST(WhereStart, ProbesHoldEveryStoredValueThatComparesEqual) {
  size_t served = 0;
  for (const ParamValue& bound : bound_pool()) {
    const std::optional<std::vector<Json>> probes = equality_probe_values(bound);
    if (!probes) continue;
    ++served;
    EXPECT_LE(probes->size(), kMaxEqualityProbes);
    std::set<std::string> keys;
    for (const Json& p : *probes) {
      const std::optional<std::string> key = encode_index_key(p);
      ASSERT_TRUE(key.has_value()) << p.dump();
      keys.insert(*key);
    }
    for (const Json& stored : stored_pool()) {
      if (!compare_values(json_to_eval_value(stored), CompareOp::Eq, literal_value(bound))) continue;
      const std::optional<std::string> key = encode_index_key(stored);
      ASSERT_TRUE(key.has_value()) << stored.dump();
      EXPECT_TRUE(keys.contains(*key)) << "stored " << stored.dump() << " not probed for bound "
                                       << literal_to_json(bound).dump();
    }
  }
  EXPECT_GT(served, bound_pool().size() / 2);
}

TEST(WhereStart, ProbeTable) {
  struct Case {
    ParamValue value;
    std::optional<std::vector<Json>> probes;  // compared as sets of keys
  };
  const std::vector<Case> cases = {
      {ParamValue::of_int(5), std::vector<Json>{Json(5.0), Json(5)}},
      // 2^53 + 1 reads as the f64 2^53 beside a Float; Ints compare exactly.
      {ParamValue::of_int(9007199254740993), std::vector<Json>{Json(kTwo53), Json(uint64_t{9007199254740993})}},
      // A Float 2^53 meets the Ints 2^53 and 2^53 + 1 through their f64.
      {ParamValue::of_float(kTwo53),
       std::vector<Json>{Json(kTwo53), Json(uint64_t{9007199254740992}), Json(uint64_t{9007199254740993})}},
      // Near 0 every tiny double compares equal: no index plan.
      {ParamValue::of_int(0), std::nullopt},
      {ParamValue::of_float(-0.0), std::nullopt},
      // An Int near 2^63 meets 1,025 u64 values reading as 2^63.
      {ParamValue::of_int(INT64_MAX), std::nullopt},
      {ParamValue::of_float(1e19), std::nullopt},
      // From 2 in magnitude no other double lies within the tolerance; just
      // below it one does.
      {ParamValue::of_int(2), std::vector<Json>{Json(2.0), Json(2)}},
      {ParamValue::of_int(-2), std::vector<Json>{Json(-2.0), Json(-2)}},
      {ParamValue::of_int(1), std::vector<Json>{Json(1.0), Json(std::nextafter(1.0, 0.0)), Json(1)}},
      {ParamValue::of_int(-1), std::vector<Json>{Json(-1.0), Json(std::nextafter(-1.0, 0.0)), Json(-1)}},
      {ParamValue::of_int(INT64_MIN), std::vector<Json>{Json(-0x1p63), Json(INT64_MIN)}},
      {ParamValue::of_float(2.0), std::vector<Json>{Json(2.0), Json(2)}},
      {ParamValue::of_float(-3.0), std::vector<Json>{Json(-3.0), Json(-3)}},
      {ParamValue::of_float(2.5), std::vector<Json>{Json(2.5)}},
      {ParamValue::of_float(1.5), std::vector<Json>{Json(1.5)}},
      {ParamValue::of_float(kTwo53 - 1), std::vector<Json>{Json(kTwo53 - 1), Json(int64_t{9007199254740991})}},
      {ParamValue::of_str("x"), std::vector<Json>{Json("x")}},
      {ParamValue::of_bool(false), std::vector<Json>{Json(false)}},
      {ParamValue::null(), std::vector<Json>{Json(nullptr)}},
  };
  auto key_set = [](const std::vector<Json>& values) {
    std::set<std::string> keys;
    for (const Json& v : values) keys.insert(encode_index_key(v).value_or("?"));
    return keys;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(literal_to_json(c.value).dump());
    const std::optional<std::vector<Json>> got = equality_probe_values(c.value);
    ASSERT_EQ(got.has_value(), c.probes.has_value());
    if (got) {
      EXPECT_EQ(key_set(*got), key_set(*c.probes));
    }
  }
}

struct Rng {
  std::mt19937_64 gen;
  explicit Rng(uint64_t seed) : gen(seed) {}
  size_t below(size_t n) { return static_cast<size_t>(gen() % n); }
};

void fill_random(MemTable<float>& store, Rng& r) {
  const std::vector<Json>& pool = stored_pool();
  for (NodeId id = 1; id <= 200; ++id) {
    Json p = Json::object();
    if (r.below(8) != 0) p["f"] = pool[r.below(pool.size())];
    if (r.below(3) != 0) p["g"] = static_cast<int>(r.below(3));
    put_node(store, id, std::move(p));
  }
  for (int e = 0; e < 300; ++e) link(store, 1 + r.below(200), 1 + r.below(200), r.below(2) == 0 ? "L" : "M");
}

std::vector<QueryRow> run(const MemTable<float>& store, const QueryStatement& s) {
  return execute_zql_query(s, store, QueryContext::default_context());
}

TEST(WhereStart, BoundEqualityGivesTheScanRowsInOrder) {
  const std::vector<std::string> texts = {
      "MATCH (n) WHERE n.f == $u RETURN n",
      "MATCH (n) WHERE $u == n.f RETURN n.g AS g, n",
      "MATCH (n) WHERE n.g == 1 AND n.f == $u RETURN n",
      "MATCH (n)-[:L]->(m) WHERE n.f == $u RETURN n, m",
      "MATCH (n)-[]->(m) WHERE m.g == 2 AND n.f == $u RETURN n, m LIMIT 3",
      "MATCH (n {g: 1}) WHERE n.f == $u RETURN n",
      "MATCH (n) WHERE n.f == $u OR n.g == 2 RETURN n",
      "FIND {g: {$ne: 9}} WHERE n.f == $u RETURN *",
      "FIND {g: 1} WHERE _.f == $u AND _.g == 1 RETURN _",
  };
  const std::vector<ParamValue> bounds = bound_pool();
  size_t indexed_runs = 0;
  size_t non_empty = 0;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    Rng r(seed);
    MemTable<float> plain(1);
    fill_random(plain, r);
    Rng again(seed);
    MemTable<float> indexed(1);
    fill_random(indexed, again);
    indexed.property_indexes().build_hash_index("f", indexed.node_source());
    if (seed % 2 == 0) indexed.property_indexes().build_hash_index("g", indexed.node_source());
    for (const std::string& text : texts) {
      const PreparedZql prepared(parse(text));
      for (const ParamValue& bound : bounds) {
        SCOPED_TRACE(text + " with " + literal_to_json(bound).dump() + ", seed " + std::to_string(seed));
        const QueryStatement s = prepared.bind(ParameterMap{{"u", bound}});
        const std::vector<QueryRow> want = run(plain, s);
        const std::vector<QueryRow> got = run(indexed, s);
        ASSERT_EQ(rows_text(got), rows_text(want));
        non_empty += want.empty() ? 0 : 1;
        AccessPath path;
        if (const auto* find = std::get_if<QueryEntry::Find>(&s.entry.node)) {
          path = find_start_candidates(find->filter, indexed, &*s.where).access_path;
        } else {
          const auto& pattern = std::get<QueryEntry::Match>(s.entry.node).pattern;
          path = plan_match_candidates(pattern, indexed, false, StartPathOverride::None, &*s.where)
                     .candidates.access_path;
        }
        indexed_runs += path.kind == AccessPath::Kind::PropertyIndex ? 1 : 0;
      }
    }
  }
  // The fixture must take the index route often and find rows.
  EXPECT_GT(indexed_runs, 500u);
  EXPECT_GT(non_empty, 300u);
}

TEST(WhereStart, ExplainShowsTheIndexStartAndOnlyWhenUsable) {
  MemTable<float> store(1);
  for (NodeId id = 1; id <= 50; ++id) {
    put_node(store, id, Json{{"uid", id}, {"name", "n" + std::to_string(id % 5)}, {"grp", id % 3}});
  }
  for (const char* field : {"uid", "name", "grp"}) store.property_indexes().build_hash_index(field, store.node_source());
  struct Case {
    std::string text;
    std::string kind;
    std::string field;
    uint64_t estimated;
  };
  const std::vector<Case> cases = {
      {"EXPLAIN MATCH (n) WHERE n.uid == 7 RETURN n", "property_index", "uid", 1},
      {"EXPLAIN MATCH (n) WHERE n.name == 'n3' RETURN n", "property_index", "name", 10},
      // The smaller of two served terms.
      {"EXPLAIN MATCH (n) WHERE n.name == 'n3' AND n.uid == 8 RETURN n", "property_index", "uid", 1},
      // Near zero the probes are too many: with few keys they are walked,
      // else the start scans.
      {"EXPLAIN MATCH (n) WHERE n.grp == 0 RETURN n", "property_index", "grp", 16},
      {"EXPLAIN MATCH (n) WHERE n.grp == 0.0 RETURN n", "property_index", "grp", 16},
      {"EXPLAIN MATCH (n) WHERE n.uid == 0 RETURN n", "full_node_scan", "", 50},
      {"EXPLAIN MATCH (n) WHERE n.uid == 7 OR n.uid == 8 RETURN n", "full_node_scan", "", 50},
      {"EXPLAIN OPTIONAL MATCH (n) WHERE n.uid == 7 RETURN n", "full_node_scan", "", 50},
      // FIND: a WHERE on any variable, when the filter has no index.
      {"EXPLAIN FIND {grp: {$ne: 9}} WHERE n.uid == 7 RETURN *", "property_index", "uid", 1},
      {"EXPLAIN FIND {name: 'n1'} WHERE _.uid == 11 RETURN *", "property_index", "uid", 1},
      {"EXPLAIN FIND {grp: {$ne: 9}} WHERE n.uid > 7 RETURN *", "cold_payload_scan", "", 50},
      // The id equality of an inline filter stays the primary key.
      {"EXPLAIN MATCH (n {id: 9}) WHERE n.uid == 7 RETURN n", "primary_key", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<QueryRow> rows = run(store, parse(c.text));
    ASSERT_EQ(rows.size(), 1u);
    const Json& report = rows[0].node("plan")->payload_json();
    const Json& path = report.at("access_path");
    EXPECT_EQ(path.at("kind"), c.kind);
    if (!c.field.empty()) {
      EXPECT_EQ(path.at("field"), c.field) << path.dump();
    }
    EXPECT_EQ(report.at("estimated_rows"), c.estimated) << report.dump();
  }
}

// The start as the plain lookups give it: per term in written order, the
// union of the hash lookups of its probes (a lone ascending list as it is),
// the fewest ids winning, the first on a tie. Every term must have probes.
std::optional<IndexCandidates> start_by_lookups(const PropertyIndexSet& set,
                                                const std::vector<std::pair<std::string, ParamValue>>& terms) {
  std::optional<IndexCandidates> best;
  for (const auto& [field, value] : terms) {
    if (!set.has_hash_index(field)) continue;
    const std::optional<std::vector<Json>> probes = equality_probe_values(value);
    std::vector<NodeId> ids;
    for (const Json& probe : probes.value()) {
      const std::optional<IdList> found = set.hash_lookup(field, probe);
      ids.insert(ids.end(), found.value().begin(), found.value().end());
    }
    if (probes->size() > 1 || !std::is_sorted(ids.begin(), ids.end())) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    if (best && best->candidate_count <= ids.size()) continue;
    best = IndexCandidates{};
    best->access_path.kind = AccessPath::Kind::PropertyIndex;
    best->access_path.fields = {field};
    best->candidate_count = ids.size();
    best->ids = std::move(ids);
  }
  return best;
}

class WhereStartChoice : public zorvanedb::test::TempDirTest {};

// Over random stores, every pair of bound values with probes, and terms on
// two indexed fields, one unindexed field and a repeated field: the start
// equals the lookups' choice (ids, count, field), with the hash postings in
// memory and with them left in a mapped sidecar.
TEST_F(WhereStartChoice, SameStartAsTheLookupsInMemoryAndMapped) {
  struct Case {
    std::string where;
    std::vector<std::pair<std::string, std::string>> terms;  // field, parameter
  };
  const std::vector<Case> cases = {
      {"n.f == $u AND n.g == $v", {{"f", "u"}, {"g", "v"}}},
      {"$v == n.g AND n.f == $u", {{"g", "v"}, {"f", "u"}}},
      {"n.f == $u AND n.f == $v", {{"f", "u"}, {"f", "v"}}},
      {"n.h == $v AND n.f == $u AND m.g == $v", {{"h", "v"}, {"f", "u"}}},
  };
  const std::vector<ParamValue> bounds = bound_pool();
  const std::string variable = "n";
  size_t served = 0;
  size_t several_keys = 0;
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    Rng r(seed);
    MemTable<float> memory(1);
    fill_random(memory, r);
    for (const char* field : {"f", "g"}) memory.property_indexes().build_hash_index(field, memory.node_source());
    const std::string main = write_file("main" + std::to_string(seed), "main bytes");
    write_property_index_sidecar(memory.property_indexes(), main, memory.node_count());
    std::optional<PropertyIndexSidecarRead> read = read_property_index_sidecar(main, memory.node_count(), true);
    ASSERT_TRUE(read && read->set.loaded && read->set.hash.empty());
    Rng again(seed);
    MemTable<float> mapped(1);
    fill_random(mapped, again);
    mapped.replace_property_indexes(std::move(read->set));
    for (const Case& c : cases) {
      const PreparedZql prepared(parse("MATCH (n)-[]->(m) WHERE " + c.where + " RETURN n"));
      for (const ParamValue& u : bounds) {
        for (const ParamValue& v : bounds) {
          const ParameterMap parameters{{"u", u}, {"v", v}};
          std::vector<std::pair<std::string, ParamValue>> terms;
          bool probed = true;
          for (const auto& [field, name] : c.terms) {
            const ParamValue& value = parameters.at(name);
            probed = probed && equality_probe_values(value).has_value();
            several_keys += equality_probe_values(value).value_or(std::vector<Json>{}).size() > 1 ? 1 : 0;
            terms.emplace_back(field, value);
          }
          if (!probed) continue;  // a walk of the keys: checked against the scan's rows above
          SCOPED_TRACE(c.where + " with " + literal_to_json(u).dump() + ", " + literal_to_json(v).dump());
          const QueryStatement s = prepared.bind(parameters);
          const std::optional<IndexCandidates> want = start_by_lookups(memory.property_indexes(), terms);
          for (const MemTable<float>* store : {&memory, &mapped}) {
            const std::optional<IndexCandidates> got = where_equality_candidates(*s.where, &variable, *store);
            ASSERT_EQ(got.has_value(), want.has_value());
            if (!got) continue;
            EXPECT_EQ(got->access_path.fields, want->access_path.fields);
            EXPECT_EQ(got->candidate_count, want->candidate_count);
            EXPECT_EQ(got->ids, want->ids);
            EXPECT_TRUE(*got == *want);
          }
          served += want ? 1 : 0;
        }
      }
    }
  }
  // The fixture must reach the index route and the several-key probes.
  EXPECT_GT(served, 1000u);
  EXPECT_GT(several_keys, 100u);
}

}  // namespace
}  // namespace zorvanedb::zql
