// The payload filter parser: every refusal text, the shapes of the trees it
// builds (through their debug text), nesting bounds and RFC 3339 operands.
#include "filter/payload_filter.hpp"
#include "filter/rfc3339.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

// The debug text of the parsed tree, or "error: <text>".
std::string parse_text(const Json& filter) {
  // The success and failure sides of the parse result fold into one string, so a single equality
  // check covers both: an unexpected refusal shows up as a mismatch starting with "error: ", and
  // so does a tree where a refusal was due.
  auto parsed = PayloadFilter::parse(filter);
  return parsed ? parsed.value->debug_text() : "error: " + parsed.error;
}

// A string literal picks this overload and is read as JSON text. Without it, the literal would
// convert to a Json string value and come back as the not-an-object refusal. Json::parse throws on
// malformed text, so a typo in a row ends the test instead of passing as a refusal.
std::string parse_text(const char* json) { return parse_text(Json::parse(json)); }

// Key order is byte order, not the order written: "$gt" comes before "$lt", and "$" sorts before
// letters, so {"$or": [], "x": 1} lists the Or first.
TEST(PayloadFilterParse, TreesAndTheirDebugText) {
  struct Case {
    const char* filter;
    // Compared as a whole, so spacing counts: Eq prints an array operand as compact JSON, [1,2],
    // while In, Nin and All separate their elements with a comma and a space.
    const char* tree;
  };
  // Time operands appear as nanoseconds since 1970 in UTC. 2024-01-01T01:00:00+01:00 is midnight
  // UTC, 1704067200 seconds, hence 1704067200000000000; half a second before the epoch gives
  // -500000000. The largest $size row is 2^64 - 1, the top of the unsigned 64-bit range.
  const Case cases[] = {
      // A lone condition is not wrapped; several become one And in key order.
      {R"({"a": 1})", R"(Eq("a", 1))"},
      {R"({"b": 1, "a": 2})", R"(And([Eq("a", 2), Eq("b", 1)]))"},
      {R"({"a": {"$lt": 5, "$gt": 1}})", R"(And([Range("a", Gt, Number(1)), Range("a", Lt, Number(5))]))"},
      {R"({"$or": [], "x": 1})", R"(And([Or([]), Eq("x", 1)]))"},
      {R"({"$and": []})", R"(And([]))"},
      {R"({"$or": [{"a": 1}]})", R"(Or([Eq("a", 1)]))"},
      {R"({"$or": [{"a": 1}, {"b": {"$exists": false}}]})", R"(Or([Eq("a", 1), Exists("b", false)]))"},
      {R"({"$and": [{"a": 1, "b": 2}], "$or": [{"c": "x"}]})",
       R"(And([And([And([Eq("a", 1), Eq("b", 2)])]), Or([Eq("c", "x")])]))"},
      // Other "$" keys at the top level are ordinary fields.
      {R"({"$foo": 1})", R"(Eq("$foo", 1))"},
      {R"({"a": [1, 2]})", R"(Eq("a", [1,2]))"},
      {R"({"a": null})", R"(Eq("a", null))"},
      {R"({"a": 1.5})", R"(Eq("a", 1.5))"},
      {R"({"a": {"$eq": {"k": true}}})", R"(Eq("a", {"k":true}))"},
      {R"({"a": {"$ne": "x"}})", R"(Ne("a", "x"))"},
      {R"({"a": {"$gte": -1.5}})", R"(Range("a", Gte, Number(-1.5)))"},
      {R"({"a": {"$lte": -3}})", R"(Range("a", Lte, Number(-3)))"},
      {R"({"a": {"$gt": "m"}})", R"(Range("a", Gt, String("m")))"},
      {R"({"a": {"$in": [1, "x", null]}})", R"(In("a", [1, "x", null]))"},
      {R"({"a": {"$nin": []}})", R"(Nin("a", []))"},
      {R"({"a": {"$all": [[1], {"b": 2}]}})", R"(All("a", [[1], {"b":2}]))"},
      {R"({"a": {"$exists": true}})", R"(Exists("a", true))"},
      {R"({"a": {"$size": 0}})", R"(Size("a", 0))"},
      {R"({"a": {"$size": 18446744073709551615}})", R"(Size("a", 18446744073709551615))"},
      {R"({"a": {"$type": "integer"}})", R"(TypeMatch("a", "integer"))"},
      {R"({"a": {"$startsWith": "pre\"q"}})", R"(StartsWith("a", "pre\"q"))"},
      {R"({"a": {"$contains": ""}})", R"(Contains("a", ""))"},
      {R"({"t": {"$after": "2024-01-01T00:00:00Z"}})", R"(TimeRange("t", Gt, 1704067200000000000))"},
      {R"({"t": {"$afterEq": "2024-01-01T01:00:00+01:00"}})", R"(TimeRange("t", Gte, 1704067200000000000))"},
      {R"({"t": {"$before": "1970-01-01T00:00:00Z"}})", R"(TimeRange("t", Lt, 0))"},
      {R"({"t": {"$beforeEq": "1969-12-31T23:59:59.5Z"}})", R"(TimeRange("t", Lte, -500000000))"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.filter), c.tree) << c.filter;

  // The four one-sided kinds the grammar never builds still have a text.
  EXPECT_EQ(PayloadFilter::compare(FilterKind::Gte, "n", 2.5).debug_text(), R"(Gte("n", 2.5))");
  // The operand is a double and keeps its fraction in the text, 3.0, unlike the integer operands
  // of the Range rows above.
  EXPECT_EQ(PayloadFilter::compare(FilterKind::Lt, "n", 3.0).debug_text(), R"(Lt("n", 3.0))");
}

// An object given as a field's value is read as a set of operators, so {"size": 1} is refused as
// an unknown operator; equality with an object has to go through "$eq". Operand checks go by JSON
// type, not by value: 2.0 parses as a float, so $size refuses it.
TEST(PayloadFilterParse, RefusalTexts) {
  struct Case {
    const char* filter;
    const char* error;
  };
  // In the last row "a" is visited before "b" although it is written second, so the $nin text is
  // reported and not the $in one.
  const Case cases[] = {
      {R"([])", "过滤条件必须是 JSON 对象"},
      {R"("a")", "过滤条件必须是 JSON 对象"},
      {R"(null)", "过滤条件必须是 JSON 对象"},
      {R"({})", "过滤条件不能为空"},
      {R"({"a": {}})", "过滤条件不能为空"},
      {R"({"$or": {"a": 1}})", "$or 必须是数组"},
      {R"({"$and": 1})", "$and 必须是数组"},
      {R"({"$or": [1]})", "过滤条件必须是 JSON 对象"},
      {R"({"$or": [{}]})", "过滤条件不能为空"},
      {R"({"a": {"$or": []}})", "未知操作符: $or"},
      {R"({"a": {"$EQ": 1}})", "未知操作符: $EQ"},
      {R"({"a": {"size": 1}})", "未知操作符: size"},
      {R"({"a": {"$gt": true}})", "$gt 需要数字或字符串"},
      {R"({"a": {"$gte": null}})", "$gte 需要数字或字符串"},
      {R"({"a": {"$lt": []}})", "$lt 需要数字或字符串"},
      {R"({"a": {"$lte": {}}})", "$lte 需要数字或字符串"},
      {R"({"a": {"$in": 1}})", "$in 需要数组"},
      {R"({"a": {"$nin": "x"}})", "$nin 需要数组"},
      {R"({"a": {"$all": {}}})", "$all 需要数组"},
      {R"({"a": {"$exists": 1}})", "$exists 需要布尔值"},
      {R"({"a": {"$size": -1}})", "$size 需要正整数"},
      {R"({"a": {"$size": 2.0}})", "$size 需要正整数"},
      {R"({"a": {"$size": "3"}})", "$size 需要正整数"},
      {R"({"a": {"$type": 1}})", "$type 需要字符串"},
      {R"({"a": {"$startsWith": 1}})", "$startsWith 需要字符串"},
      {R"({"a": {"$contains": null}})", "$contains 需要字符串"},
      {R"({"a": {"$after": 5}})", "$after 需要 RFC3339 字符串"},
      {R"({"a": {"$afterEq": true}})", "$afterEq 需要 RFC3339 字符串"},
      {R"({"a": {"$before": []}})", "$before 需要 RFC3339 字符串"},
      {R"({"a": {"$beforeEq": null}})", "$beforeEq 需要 RFC3339 字符串"},
      {R"({"a": {"$after": "yesterday"}})", "$after 包含无效 RFC3339 时间: yesterday"},
      {R"({"a": {"$beforeEq": "1600-01-01T00:00:00Z"}})", "$beforeEq 包含无效 RFC3339 时间: 1600-01-01T00:00:00Z"},
      // An error inside "$or"/"$and" comes back unchanged.
      {R"({"$and": [{"a": 1}, {"b": {"$size": -1}}]})", "$size 需要正整数"},
      // The first failing entry in key order decides.
      {R"({"b": {"$in": 1}, "a": {"$nin": 1}})", "$nin 需要数组"},
  };
  // c.error carries no prefix, so the one parse_text adds is put in front here. The std::string is
  // needed because two character pointers cannot be added.
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.filter), std::string("error: ") + c.error) << c.filter;
}

// {"a": [[...[1]...]]}: an object around `arrays` nested arrays.
Json nested_eq(size_t arrays) {
  Json v = Json(uint64_t{1});
  // Each pass moves the value so far into a new one-element array, which keeps the 5000-level row
  // from copying the whole nest at each step.
  for (size_t i = 0; i < arrays; ++i) v = Json::array({std::move(v)});
  return Json::object({{"a", std::move(v)}});
}

// `levels` filter objects nested through "$or" (2 JSON levels each but the last).
Json nested_or(size_t levels) {
  Json f = Json::object({{"a", uint64_t{1}}});
  // Starts at 1 because the innermost object is already one level. Each pass adds an object and an
  // array, so the depth is 2 * levels - 1: 127 for 64 levels and 129 for 65.
  for (size_t i = 1; i < levels; ++i) f = Json::object({{"$or", Json::array({std::move(f)})}});
  return f;
}

// The bound counts JSON levels, objects and arrays alike, not filter objects: depth 128 is
// accepted and 129 refused. nested_or yields odd depths only, so the exact bound is reached by
// nested_eq(127), one object around 127 arrays.
TEST(PayloadFilterParse, NestingBound) {
  const std::string too_deep = "error: 过滤条件嵌套超过 128 层 (Filter nested deeper than 128 levels)";
  struct Case {
    Json filter;
    size_t depth;
    bool accepted;
  };
  const Case cases[] = {
      {nested_eq(127), 128, true},
      {nested_eq(128), 129, false},
      {nested_or(64), 127, true},
      {nested_or(65), 129, false},
      {nested_eq(5000), 5001, false},
  };
  for (const Case& c : cases) {
    // Pins the builders to the stated depth first; if they drifted, the verdicts below would no
    // longer be about the bound.
    ASSERT_EQ(json_depth(c.filter), c.depth);
    const std::string text = parse_text(c.filter);
    if (c.accepted) {
      // rfind with position 0 can match only at the very start, so this reads as "does not begin
      // with error".
      EXPECT_EQ(text.rfind("error", 0), std::string::npos) << c.depth;
    } else {
      EXPECT_EQ(text, too_deep) << c.depth;
    }
  }
  // A tree at the bound is evaluated and freed like any other.
  auto deep = PayloadFilter::parse(nested_or(64));
  ASSERT_TRUE(deep);
  // Every $or here has a single member, so the verdict of the innermost a = 1 passes up through
  // all 63 of them.
  EXPECT_TRUE(deep.value->matches(Json::parse(R"({"a": 1})")));
}

// A list is refused as a whole, and the first bad element in array order picks the text: swapping
// 5 and {} changes the error.
TEST(PayloadFilterParse, FilterList) {
  struct Case {
    const char* elements;
    std::vector<std::string> trees;
    // Empty means the list must parse; otherwise trees is left empty and not compared.
    std::string error;
  };
  const Case cases[] = {
      {"[]", {}, ""},
      {R"([{"a": 1}, {"b": 2, "c": 3}])", {R"(Eq("a", 1))", R"(And([Eq("b", 2), Eq("c", 3)]))"}, ""},
      {R"([{"a": 1}, 5, {}])", {}, "过滤条件必须是 JSON 对象"},
      {R"([{"a": 1}, {}, 5])", {}, "过滤条件不能为空"},
  };
  for (const Case& c : cases) {
    const Json elements = Json::parse(c.elements);
    // get_ref hands out a reference into elements, which is therefore a named local that outlives
    // the call.
    auto parsed = parse_filter_list(elements.get_ref<const Json::array_t&>());
    if (c.error.empty()) {
      // Fatal on failure, since the loop below dereferences the value.
      ASSERT_TRUE(parsed) << c.elements << ": " << parsed.error;
      std::vector<std::string> trees;
      for (const auto& f : *parsed.value) trees.push_back(f.debug_text());
      EXPECT_EQ(trees, c.trees) << c.elements;
    } else {
      EXPECT_FALSE(parsed) << c.elements;
      EXPECT_EQ(parsed.error, c.error) << c.elements;
    }
  }
}

TEST(Rfc3339, Instants) {
  // Being int64_t, it makes the products below 64-bit; 1704067200 * kSec would overflow an int.
  constexpr int64_t kSec = 1'000'000'000;
  struct Case {
    const char* text;
    // nullopt stands for a refused text, which keeps it distinct from the valid instant 0.
    std::optional<int64_t> nanos;
  };
  // An offset is subtracted from the local time: +23:59 is 86340 seconds, so that row lies that
  // far before midnight UTC. At the lower end the whole second is -9223372037, whose nanoseconds
  // alone fall below the int64_t range; only adding the fraction .145224192 brings the sum up to
  // the minimum.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:00z", 0},
      {"1970-01-01 00:00:00Z", 0},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T23:00:00-01:00", 0},
      {"2024-01-01T00:00:00+23:59", 1704067200 * kSec - 86340 * kSec},
      {"2024-01-01T00:00:00Z", 1704067200 * kSec},
      {"2024-01-01T01:00:00.25+01:00", 1704067200 * kSec + 250'000'000},
      // Second 60 is second 0 of the next minute.
      {"2016-12-31T23:59:60Z", 1483228800 * kSec},
      {"2024-02-29T00:00:00Z", 1709164800 * kSec},
      {"2000-02-29T00:00:00Z", 951782400 * kSec},
      {"1970-01-01T00:00:00.5Z", 500'000'000},
      // Digits after the ninth are dropped, never rounded.
      {"1970-01-01T00:00:00.1234567899Z", 123'456'789},
      {"1970-01-01T00:00:00.99999999999999999999Z", 999'999'999},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      // Both ends of the range, and one nanosecond beyond each.
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<int64_t>::min()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      // Calendar and clock checks.
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T23:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01T00:00:00+01:60", std::nullopt},
      // Syntax.
      {"2024-01-01", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-1-01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00ZZ", std::nullopt},
      {"2024-01-01X00:00:00Z", std::nullopt},
      {"+2024-01-01T00:00:00Z", std::nullopt},
      {" 2024-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339_nanos(c.text), c.nanos) << c.text;
}

}  // namespace
}  // namespace zorvanedb
