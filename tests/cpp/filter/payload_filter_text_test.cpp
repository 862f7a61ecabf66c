// The text road of payload filters (matches_text over stored text) against
// the value road (matches over the parsed value): the same verdict for every
// filter kind, on edge cases and on random filters over random payloads
// written in every shape a stored text may take.
#include "common/json.hpp"
#include "filter/payload_filter.hpp"
#include "filter/stored_filter.hpp"
#include "storage/memtable/payload_store.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

// A refused filter records a non-fatal failure and yields a default-constructed filter, so the
// calling test keeps running but is already marked failed.
PayloadFilter parsed_filter(const Json& filter) {
  auto r = PayloadFilter::parse(filter);
  if (!r) ADD_FAILURE() << json_dump(filter) << ": " << r.error;
  return r ? std::move(*r.value) : PayloadFilter{};
}

// The parsed value gives the reference verdict. A text that does not parse ends only this helper,
// because ASSERT_EQ returns from the function it stands in, so the loops in EdgeCases go on to the
// next pair.
void expect_same_verdict(const PayloadFilter& f, const std::string& text) {
  const JsonParseResult value = json_parse(text);
  ASSERT_EQ(value.status, JsonParseStatus::Ok) << text;
  EXPECT_EQ(f.matches_text(text), f.matches(value.value)) << f.debug_text() << " on " << text;
}

// Texts a user may store: escapes in keys and values, repeated keys (the
// last wins), white space, numbers of every kind and their edges.
TEST(PayloadFilterText, EdgeCases) {
  const std::vector<std::string> payloads = {
      R"({})", R"([])", R"("a")", R"(null)", R"(7)",
      R"({"a":1})", R"({"a":1.0})", R"({"a":-0.0})", R"({"a":0})", R"({"a":-0})", R"({"a":0.0})",
      R"({"a":9007199254740993})", R"({"a":9007199254740992.0})", R"({"a":18446744073709551615})",
      R"({"a":18446744073709551616})", R"({"a":-9223372036854775808})", R"({"a":-9223372036854775809})",
      R"({"a":1e300})", R"({"a":1E2})", R"({"a":-1.5e-7})", R"({"a":1e-400})",
      R"({"a":"x"})", R"({"a":"x\"y"})", R"({"a":"caf\u00e9"})", R"({"a":"café"})", R"({"a":"\ud83d\ude00"})",
      R"({"a":"2024-06-01T00:00:00Z"})", R"({"a":"2024-06-01T02:00:00+02:00"})", R"({"a":"2024-05-31T23:59:59.999999999Z"})",
      R"({"a":"2024-06-01T00:00:00.0000000001Z"})", R"({"a":"not a time"})",
      R"({"a":true})", R"({"a":false})", R"({"a":null})",
      R"({"a":[1,2,"x"]})", R"({"a":[]})", R"({"a":["x","y"]})", R"({"a":[1.0,2]})", R"({"a":{"k":[1]}})",
      R"({"a":{"k":[1.0]}})", R"({"a":{}})",
      R"({"a":1,"a":"x"})", R"({"a":"x","a":1})", R"({"\u0061":2})", R"({"a":1,"\u0061":"x"})",
      R"(  { "b" : [ {"a":1} ] ,	"a" : "v" }  )", R"({"b":{"a":1}})", R"({"a\"b":1,"a":3})",
      R"({"a":"\\","b":"]}"})", R"({"b":"\"a\":1","a":0})",
  };
  // Many operands sit on the edge of a payload above: 9007199254740993 is 2^53 + 1, which no
  // double holds, so a comparison that went through double would take it for 9007199254740992.
  const std::vector<std::string> filters = {
      R"({"a":1})", R"({"a":1.0})", R"({"a":0.0})", R"({"a":-0.0})", R"({"a":0})", R"({"a":9007199254740993})",
      R"({"a":9007199254740992})", R"({"a":18446744073709551615})", R"({"a":-9223372036854775808})",
      R"({"a":"x"})", R"({"a":"café"})", R"({"a":"\ud83d\ude00"})", R"({"a":"x\"y"})", R"({"a":true})",
      R"({"a":null})", R"({"a":["x","y"]})", R"({"a":{"$eq":{"k":[1]}}})", R"({"a":{"$ne":1}})",
      R"({"a":{"$gt":0}})", R"({"a":{"$gte":0}})", R"({"a":{"$lt":0}})", R"({"a":{"$lte":1e300}})",
      R"({"a":{"$gt":9007199254740992}})", R"({"a":{"$lt":"y"}})", R"({"a":{"$gte":"x"}})",
      R"({"a":{"$in":[1,"x",null]}})", R"({"a":{"$in":[1.0,[1,2,"x"]]}})", R"({"a":{"$nin":["x",true]}})",
      R"({"a":{"$all":["x"]}})", R"({"a":{"$all":[1,2]}})", R"({"a":{"$size":0}})", R"({"a":{"$size":3}})",
      R"({"a":{"$exists":true}})", R"({"a":{"$exists":false}})", R"({"a":{"$type":"number"}})",
      R"({"a":{"$type":"string"}})", R"({"a":{"$type":"array"}})", R"({"a":{"$type":"object"}})",
      R"({"a":{"$type":"null"}})", R"({"a":{"$type":"boolean"}})", R"({"a":{"$startsWith":"ca"}})",
      R"({"a":{"$contains":"f"}})", R"({"a":{"$contains":"é"}})", R"({"a":{"$after":"2024-05-31T23:59:59Z"}})",
      R"({"a":{"$beforeEq":"2024-06-01T00:00:00Z"}})", R"({"a":{"$before":"2024-06-01T00:00:00Z"}})",
      R"({"$or":[{"a":1},{"b":{"$exists":true}}]})", R"({"$and":[{"a":{"$ne":"x"}},{"b":{"$size":1}}]})",
      R"({"a\"b":1})", R"({"b":"]}"})",
  };
  for (const std::string& filter : filters) {
    const PayloadFilter f = parsed_filter(Json::parse(filter));
    for (const std::string& payload : payloads) expect_same_verdict(f, payload);
  }
}

// ---- random filters over random payloads ----------------------------------------

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must not be zero, since the remainder would be undefined.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool coin() { return rng_() % 2 == 0; }

  std::string field() {
    // Payloads and filters draw from the same five names, so a filter often names a field that the
    // payload has.
    static const char* kFields[] = {"a", "b", "c", "é", "a b"};
    return kFields[pick(std::size(kFields))];
  }

  Json scalar() {
    // The quote and the tab have to be escaped in JSON text, so the stored bytes of these strings
    // differ from their values.
    static const char* kStrings[] = {"",     "x",     "xy",   "café", "2024-06-01T00:00:00Z",
                                     "2024-06-01T01:30:00+01:00", "2023-12-31T23:59:60Z", "q\"uote", "tab\t",
                                     "\xF0\x9F\x98\x80", "ab"};
    // Cases 0 to 9 each take one draw in twelve; 10 and 11 both fall to the default, which makes
    // strings twice as likely as any other case.
    switch (pick(12)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return static_cast<uint64_t>(pick(4));
      case 3: return -static_cast<int64_t>(1 + pick(3));
      case 4: return static_cast<double>(pick(4)) * (coin() ? 1.0 : -1.0);  // 0.0, -0.0, 1.0, ...
      case 5: return 0.5 * static_cast<double>(pick(5));
      case 6: return uint64_t{9007199254740992} + pick(3);  // beyond 2^53
      // Doubles from 2^53 upward lie 2 apart, so the step of 2 keeps both results exact and equal
      // to integers that case 6 can give.
      case 7: return static_cast<double>(uint64_t{9007199254740992} + 2 * pick(2));
      // Each arm is wrapped in Json to keep its own number type. Bare operands would be converted
      // to a common unsigned type, turning INT64_MIN into 2^63.
      case 8: return coin() ? Json(UINT64_MAX) : Json(INT64_MIN);
      case 9: return 1e300 * (coin() ? 1 : -1);
      default: return kStrings[pick(std::size(kStrings))];
    }
  }

  // Kinds 0 to 3 are scalars, 4 an array, 5 an object. From depth 2 on only scalars are made,
  // which ends the recursion and limits nesting to two containers.
  Json value(int depth = 0) {
    const size_t kind = depth >= 2 ? 0 : pick(6);
    if (kind == 4) {
      Json arr = Json::array();
      for (size_t i = pick(4); i > 0; --i) arr.push_back(value(depth + 1));
      return arr;
    }
    if (kind == 5) {
      Json obj = Json::object();
      for (size_t i = pick(3); i > 0; --i) obj[field()] = value(depth + 1);
      return obj;
    }
    return scalar();
  }

  // A stored text of a payload: keys in any order, repeated keys, escapes
  // and white space, as a user's text may be.
  std::string payload_text() {
    // One text in twelve is a dumped value of any kind, so the top level is not necessarily an
    // object.
    if (pick(12) == 0) return json_dump(value());
    std::string text = "{";
    // Up to five members are written with no check for a name already used, which is where
    // repeated keys come from.
    for (size_t i = pick(6); i > 0; --i) {
      // The text starts as a lone brace, so a size above 1 means a member is already there and a
      // separator is due.
      if (text.size() > 1) text += coin() ? "," : " ,\n";
      const std::string key = field();
      if (pick(5) == 0 && key == "a") {
        text += "\"\\u0061\"";
      } else {
        text += json_dump(Json(key));
      }
      text += coin() ? ":" : " : ";
      text += spaced(json_dump(value()));
    }
    return text + (coin() ? "}" : " }");
  }

  // Only a call at depth 0 may build $or or $and, and it passes 1 to its parts, so these never
  // nest.
  Json filter(int depth = 0) {
    if (depth == 0 && pick(4) == 0) {
      Json parts = Json::array();
      for (size_t i = 1 + pick(3); i > 0; --i) parts.push_back(filter(1));
      return Json{{coin() ? "$or" : "$and", parts}};
    }
    Json f = Json::object();
    // A name drawn twice overwrites its first condition, so the filter may end up with one field
    // instead of two.
    for (size_t i = 1 + pick(2); i > 0; --i) f[field()] = condition();
    return f;
  }

 private:
  std::string spaced(std::string text) {
    if (pick(3) == 0) text = " " + text + "\t";
    // An escaped character inside a string value.
    if (pick(4) == 0 && text.find("\"x") != std::string::npos) text.replace(text.find("\"x"), 2, "\"\\u0078");
    return text;
  }

  Json list() {
    Json arr = Json::array();
    for (size_t i = pick(4); i > 0; --i) arr.push_back(coin() ? scalar() : value(1));
    return arr;
  }

  Json condition() {
    static const char* kTypes[] = {"null", "boolean", "number", "string", "array", "object", "integer"};
    // The second time is 23:30 UTC on the previous day, so it precedes the first although its text
    // sorts after it.
    static const char* kTimes[] = {"2024-06-01T00:00:00Z", "2024-06-01T00:30:00+01:00", "2023-12-31T23:59:59Z"};
    // The last entry matches q"uote by value, while the stored text has a backslash before the
    // quote, so a plain byte search would miss it.
    static const char* kTexts[] = {"x", "ca", "é", "", "20", "q\""};
    switch (pick(16)) {
      case 0: return value();  // an equality
      case 1: return {{"$eq", value()}};
      case 2: return {{"$ne", value()}};
      case 3: return {{coin() ? "$gt" : "$lte", scalar()}};
      case 4: return {{coin() ? "$gte" : "$lt", scalar()}};
      case 5: return {{"$in", list()}};
      case 6: return {{"$nin", list()}};
      case 7: return {{"$all", list()}};
      case 8: return {{"$size", pick(3)}};
      case 9: return {{"$exists", coin()}};
      case 10: return {{"$type", kTypes[pick(std::size(kTypes))]}};
      case 11: return {{coin() ? "$after" : "$beforeEq", kTimes[pick(std::size(kTimes))]}};
      case 12: return {{coin() ? "$afterEq" : "$before", kTimes[pick(std::size(kTimes))]}};
      case 13: return {{"$startsWith", kTexts[pick(std::size(kTexts))]}};
      case 14: return {{"$contains", kTexts[pick(std::size(kTexts))]}};
      default: return scalar();
    }
  }

  // Every method draws from this one engine, so adding, removing or reordering a draw changes all
  // texts and filters that follow for a given seed.
  std::mt19937 rng_;
};

TEST(PayloadFilterText, RandomFiltersOverRandomPayloads) {
  Generator gen(20240601);
  std::vector<std::string> texts;
  // The texts are made once and reused for each filter, giving 600 x 400 = 240,000 comparisons.
  for (int i = 0; i < 400; ++i) texts.push_back(gen.payload_text());
  int filters = 0, matched = 0, unmatched = 0;
  // Only accepted filters are counted, so refused ones do not shrink the comparison.
  while (filters < 600) {
    const Json spec = gen.filter();
    auto parsed = PayloadFilter::parse(spec);
    if (!parsed) continue;  // an operand the parser refuses: nothing to compare
    ++filters;
    const PayloadFilter& f = *parsed.value;
    for (const std::string& text : texts) {
      const JsonParseResult value = json_parse(text);
      ASSERT_EQ(value.status, JsonParseStatus::Ok) << text;
      const bool by_value = f.matches(value.value);
      ASSERT_EQ(f.matches_text(text), by_value) << json_dump(spec) << " on " << text;
      (by_value ? matched : unmatched) += 1;
    }
  }
  // Both verdicts must occur often, or the comparison proves little.
  EXPECT_GT(matched, 5000);
  EXPECT_GT(unmatched, 5000);
}

// The store's reader: the verdict of the cached value or of the text, and
// the cache untouched by a miss.
TEST(PayloadFilterText, StoredPayloadMatchesReadsWithoutFillingTheCache) {
  PayloadStore store;
  // Stored as text and not cached, unlike node 2, so its lookup below is a miss answered from the
  // bytes.
  store.put_bytes(1, R"({"a": "x", "n": 2})");
  store.put_json(2, Json{{"a", "y"}, {"n", 3}});  // cached by the write
  const PayloadFilter f = parsed_filter(Json{{"a", "x"}});
  EXPECT_TRUE(stored_payload_matches(store, 1, f));
  EXPECT_FALSE(stored_payload_matches(store, 2, f));
  EXPECT_FALSE(stored_payload_matches(store, 3, f));  // no such node
  const PayloadStoreStats s = store.stats();
  // Still only node 2: the misses on nodes 1 and 3 added no entry.
  EXPECT_EQ(s.cached_entries, 1u);
  EXPECT_EQ(s.lookups, 3u);
  EXPECT_EQ(s.hits, 1u);
  // Node 1, present but uncached, and node 3, absent, both count as misses.
  EXPECT_EQ(s.misses, 2u);
  // Node 1's text alone is counted, 18 bytes; the cached node and the absent one add nothing.
  EXPECT_EQ(s.parsed_bytes, std::string(R"({"a": "x", "n": 2})").size());
}

}  // namespace
}  // namespace zorvanedb
