// A prepared point read executed again and again (its statement kept bound
// and rewritten in place between executions, as the Python binding keeps
// it) must give what the same statement gives as text with the value
// written in: the same rows and the same payload-cache figures, whatever
// the value's kind, with and without a hash index on the member, and with
// the index created or dropped between two executions.
#include "entry_test_util.hpp"
#include "query/eval/alias_resolution.hpp"
#include "query/exec/zql_query.hpp"
#include "query/parse/parameter_program.hpp"
#include "query/parse/prepared_zql.hpp"
#include "storage/memtable/payload_store.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Members of every kind a value may meet: several nodes share 5, others
// hold 5.0, "5", true, null, a long text or nothing.
void fill(MemTable<float>& store) {
  const std::vector<Json> uids = {Json(5),   Json(5),  Json(5.0), Json("5"), Json(7),   Json(true), Json(),
                                  Json(-1),  Json(2.5), Json(5),  Json(1),   Json(1.0), Json(0),    Json(-0.0),
                                  Json("a text longer than the inline room")};
  NodeId id = 1;
  for (const Json& uid : uids) put_node(store, id++, Json{{"uid", uid}, {"k", "a"}});
  put_node(store, id++, Json{{"k", "b"}});
  put_node(store, id++, Json::array({5}));
}

std::string figures(const MemTable<float>& store) {
  const PayloadStoreStats s = store.payloads().stats();
  return fmt::format("lookups {} hits {} misses {} parsed {} cached {} evictions {}", s.lookups, s.hits, s.misses,
                     s.parsed_bytes, s.cached_entries, s.evictions);
}

// The value as ZQL text (a whole Float keeps its ".0": 5.0 is no Int).
std::string literal_text(const ParamValue& value) {
  if (const auto* f = std::get_if<double>(&value.value)) {
    return fmt::format("{:.17g}", *f) + (*f == std::trunc(*f) ? ".0" : "");
  }
  if (value.kind() == ParamValue::Kind::Str) return "'" + std::get<std::string>(value.value) + "'";
  return literal_to_json(value).dump();
}

// The values bound in turn: kinds that compare equal to 5 and kinds that do
// not, a miss, several hits, texts in and beyond the inline room, 5 again.
std::vector<ParamValue> values() {
  return {ParamValue::of_int(5),   ParamValue::of_float(5.0), ParamValue::of_str("5"), ParamValue::of_int(404),
          ParamValue::of_int(7),   ParamValue::of_bool(true), ParamValue::null(),      ParamValue::of_int(-1),
          ParamValue::of_float(2.5), ParamValue::of_int(1),   ParamValue::of_int(0),   ParamValue::of_str(""),
          ParamValue::of_str("a text longer than the inline room"), ParamValue::of_int(5)};
}

TEST(PreparedPointRead, RebindsGiveTheRowsAndCacheFiguresOfTheText) {
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"MATCH (n) WHERE n.uid == $u RETURN n", "MATCH (n) WHERE n.uid == {} RETURN n"},
      // No text puts the literal first: the reference is a fresh binding.
      {"MATCH (n) WHERE $u == n.uid RETURN n.k", ""},
      {"MATCH (n) WHERE n.uid == $u AND n.k == 'a' RETURN n", "MATCH (n) WHERE n.uid == {} AND n.k == 'a' RETURN n"},
      {"MATCH (n) WHERE n.uid != $u RETURN count(n)", "MATCH (n) WHERE n.uid != {} RETURN count(n)"},
      {"FIND {k: 'a'} WHERE n.uid == $u RETURN *", "FIND {{k: 'a'}} WHERE n.uid == {} RETURN *"},
  };
  // Index state before each execution: none, built, or changed in between.
  enum class Index { None, Built, BuiltThenDropped, DroppedThenBuilt };
  for (const Index index : {Index::None, Index::Built, Index::BuiltThenDropped, Index::DroppedThenBuilt}) {
    for (const auto& [prepared_text, text_form] : shapes) {
      // A cold cache with ample room, so that the executions fill it alike.
      MemTable<float> ours(1);
      MemTable<float> theirs(1);
      for (MemTable<float>* s : {&ours, &theirs}) {
        fill(*s);
        s->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
        s->payloads().set_cache_limits(1 << 20, kDefaultPayloadCacheEntryLimit);
        if (index != Index::None && index != Index::DroppedThenBuilt) {
          s->property_indexes().build_hash_index("uid", s->node_source());
        }
      }
      const PreparedZql prepared(parse(prepared_text));
      std::optional<QueryStatement> kept;
      size_t round = 0;
      for (const ParamValue& value : values()) {
        if (round == values().size() / 2) {
          for (MemTable<float>* s : {&ours, &theirs}) {
            if (index == Index::BuiltThenDropped) s->property_indexes().drop_hash_index("uid");
            if (index == Index::DroppedThenBuilt) s->property_indexes().build_hash_index("uid", s->node_source());
          }
        }
        ++round;
        const std::string text =
            text_form.empty() ? prepared_text : fmt::format(fmt::runtime(text_form), literal_text(value));
        SCOPED_TRACE(fmt::format("{} with {} (index state {}, round {})", text, literal_text(value),
                                 static_cast<int>(index), round));
        const ParamValue* slots[] = {&value};
        if (!kept) {
          kept = prepared.bind_matched(slots);
        } else {
          prepared.bind_matched_into(slots, *kept);
        }
        const QueryStatement written = text_form.empty() ? prepared.bind_matched(slots) : parse(text);
        ASSERT_TRUE(*kept == written);
        const std::vector<QueryRow> got = execute_zql_query(*kept, ours, QueryContext::default_context());
        const std::vector<QueryRow> want = execute_zql_query(written, theirs, QueryContext::default_context());
        EXPECT_EQ(rows_text(got), rows_text(want));
        EXPECT_EQ(figures(ours), figures(theirs));
        EXPECT_EQ(ours.payloads().cache_recency_order(), theirs.payloads().cache_recency_order());
      }
    }
  }
}

// The in-place rewrite serves exactly a comparison of a subtree without
// parameters with a lone parameter; any other predicate is rebuilt.
TEST(PreparedPointRead, OnlyALoneComparisonIsRewrittenInPlace) {
  struct Case {
    std::string where;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"n.uid == $u", true},          {"$u < n.uid", true},           {"n.a + 1 == $u", true},
      {"n.uid == $u + 1", false},     {"n.uid == $u AND n.k == 'a'", false},
      {"NOT n.uid == $u", false},     {"n.uid == $u OR n.uid == $u", false},
  };
  const std::vector<std::string> names = {"u"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const QueryStatement s = parse("MATCH (n) WHERE " + c.where + " RETURN n");
    const ParameterProgram program = ParameterProgram::of_predicate(*s.where, names);
    const ParamValue first = ParamValue::of_int(3);
    const ParamValue second = ParamValue::of_str("three");
    const ParamValue* first_slots[] = {&first};
    const ParamValue* second_slots[] = {&second};
    ParameterProgram::Stacks stacks;
    std::optional<Predicate> built;
    program.build_predicate(first_slots, stacks, nullptr, built);
    std::optional<Predicate> fresh;
    program.build_predicate(second_slots, stacks, nullptr, fresh);
    const Predicate before = *built;
    ASSERT_EQ(program.rewrite_predicate(second_slots, *built), c.rewritten);
    if (c.rewritten) {
      EXPECT_TRUE(*built == *fresh);
    } else {
      EXPECT_TRUE(*built == before);  // left as it was
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
