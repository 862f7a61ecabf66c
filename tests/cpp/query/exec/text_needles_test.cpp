// The needles a FIND looks for in a stored text before it tests the filter
// on it: a text they rule out never passes the filter, and a FIND that looks
// for them gives the rows, counts, errors, payload counters and cache
// recency of the road without them.
#include "query/exec/text_needles.hpp"

#include "query/exec/find_entry.hpp"
#include "query/exec/result_projection.hpp"
#include "query/exec/statement_execution.hpp"
#include "query/exec/zql_query.hpp"

#include "entry_test_util.hpp"
#include "find_outcome_test_util.hpp"

#include <algorithm>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

TEST(TextNeedlesTest, NeedlesOfTheConditionsThatMustHold) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"name": {"$startsWith": "qu"}})", {"\"qu"}},
      {R"({"name": {"$contains": "ua"}})", {"ua"}},
      {R"({"name": "quill"})", {"\"quill\""}},
      {R"({"name": {"$startsWith": "a"}, "s": "b"})", {"\"a", "\"b\""}},
      {R"({"$and": [{"w": {"$contains": "x"}}, {"n": {"$gt": 1}}]})", {"x"}},
      // Nothing that must hold, or nothing a string leaves in the text.
      {R"({"name": {"$startsWith": ""}})", {}},
      {R"({"name": {"$contains": ""}})", {}},
      {R"({"$or": [{"name": "a"}, {"name": "b"}]})", {}},
      {R"({"name": {"$ne": "a"}})", {}},
      {R"({"name": {"$in": ["a"]}})", {}},
      {R"({"n": 1})", {}},
      {R"({"n": {"$gte": 1, "$lt": 3}})", {}},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(TextNeedles(filter_of(json)).needles(), want);
  }
}

// Payload texts as writers send them, around the needles: escaped values
// and keys (a backslash anywhere), raw UTF-8, needles in keys, arrays,
// nested objects and numbers, repeated keys (the later one wins), white
// space, non-object payloads.
std::string random_text(std::mt19937_64& rng) {
  static const std::vector<std::string> keys = {"name", "w", "s", "quiz", R"(n\u0061me)"};
  static const std::vector<std::string> values = {
      R"("qu")",       R"("quill")",         R"("aqua")",       R"("Qu")",           R"("q")",
      R"("")",         R"("qu\"x")",         R"("\u0071uack")", R"("qu\\")",         "\"qu\xc3\xa9\"",
      "\"\xc3\xa9-q\"", R"("ll")",           R"(1)",            R"(-0.0)",           R"(1e3)",
      R"(true)",       R"(null)",            R"(["quill"])",    R"({"name": "quill"})", R"("b")",
      R"("a b")",      R"("x\ty")",          R"("xyz")",          R"("a quill\", \"x")",
  };
  switch (rng() % 12) {
    case 0: return R"("quill")";
    case 1: return R"(["quill", "qu"])";
    case 2: return "7";
    default: break;
  }
  std::string out = rng() % 2 ? "{" : " { ";
  const size_t members = rng() % 6;
  for (size_t i = 0; i < members; ++i) {
    if (i) out += rng() % 2 ? "," : " , ";
    out += '"' + keys[rng() % keys.size()] + '"' + (rng() % 2 ? ":" : " : ") + values[rng() % values.size()];
  }
  return out + "}";
}

const std::vector<std::string> kFilters = {
    R"({"name": {"$startsWith": "qu"}})",
    R"({"name": {"$startsWith": "q"}})",
    R"({"name": {"$startsWith": "qu\"x"}})",
    R"({"name": {"$startsWith": "qu\\"}})",
    R"({"name": {"$startsWith": "é"}})",
    R"({"name": {"$startsWith": "x\ty"}})",
    R"({"name": {"$contains": "ua"}})",
    R"({"name": {"$contains": "u"}})",
    R"({"name": {"$contains": "quill\", \"x"}})",
    R"({"name": "quill"})",
    R"({"name": "quack"})",
    R"({"name": ""})",
    R"({"s": "b", "name": {"$startsWith": "a"}})",
    R"({"name": {"$startsWith": "qu"}, "w": {"$exists": false}})",
    R"({"$and": [{"name": {"$contains": "ll"}}, {"w": {"$ne": "x"}}]})",
    R"({"quiz": {"$startsWith": "qu"}})",
};

// The verdict of the filter over the text (the road without needles) and
// over its parsed value: a text the needles rule out passes neither.
TEST(TextNeedlesTest, NeverRulesOutATextTheFilterPasses) {
  std::mt19937_64 rng(61);
  std::vector<std::string> texts;
  for (size_t i = 0; i < 4000; ++i) texts.push_back(random_text(rng));
  for (const std::string& json : kFilters) {
    SCOPED_TRACE(json);
    const PayloadFilter filter = filter_of(json);
    const TextNeedles needles(filter);
    size_t passed = 0, ruled_out = 0;
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      const bool verdict = filter.matches_text(text);
      ASSERT_EQ(filter.matches(json_parse(text).value), verdict);
      if (!needles.may_pass(text)) {
        ++ruled_out;
        ASSERT_FALSE(verdict);
      }
      passed += verdict;
    }
    // The texts hold passing and failing payloads, and the needles decide
    // some of the failing ones.
    EXPECT_GT(passed, 0u);
    if (!needles.empty()) {
      EXPECT_GT(ruled_out, 0u);
    }
  }
}

// Texts long enough for the wide steps, the needle across a step's end,
// at the very end, and a backslash after the place the needle would be.
TEST(TextNeedlesTest, EveryPlaceOfTheNeedle) {
  const PayloadFilter filter = filter_of(R"({"name": {"$startsWith": "qu"}})");
  const TextNeedles needles(filter);
  for (size_t pad = 0; pad < 70; ++pad) {
    SCOPED_TRACE(pad);
    const std::string filler(pad, 'x');
    const std::string with = R"({"a":")" + filler + R"(","name":"qu"})";
    const std::string without = R"({"a":")" + filler + R"(","name":"uq"})";
    const std::string escaped = R"({"a":")" + filler + R"(","name":"\u0071u"})";
    const std::string late_backslash = R"({"name":"uq","a":")" + filler + R"(\n"})";
    EXPECT_TRUE(needles.may_pass(with));
    EXPECT_FALSE(needles.may_pass(without));
    EXPECT_TRUE(needles.may_pass(escaped));
    EXPECT_TRUE(filter.matches_text(escaped));
    EXPECT_TRUE(needles.may_pass(late_backslash));
  }
}

// FIND statements whose filter has needles, against the same statement
// with the filter wrapped in a one-child $or, which has none (the same
// verdicts, the same members read, the same unindexed scan), run by the
// statement road (one candidate read and tested at a time, result cells
// projected from its rows after): on twin
// stores with deleted and rewritten nodes and a cold, a partly and a fully
// warm cache, the rows cell for cell, the errors, the payload counters and
// the cache recency must agree after every statement.
TEST(TextNeedlesTest, FindAgreesWithTheRoadWithoutNeedles) {
  constexpr NodeId kNodes = 300;
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"FIND ", " RETURN _.name, _.s, _.id"},
      {"FIND ", " RETURN count(*) AS c"},
      {"FIND ", " RETURN *"},
      {"FIND ", " RETURN _.name ORDER BY _.s DESC LIMIT 4"},
      {"FIND ", " WHERE _.s == \"b\" RETURN _.name"},
      {"FIND ", " RETURN _.name LIMIT 3"},
  };
  const std::vector<std::string> filters = {
      R"({name: {$startsWith: "qu"}})", R"({name: {$contains: "ua"}})", R"({name: "quill"})",
      R"({name: "quack"})",             R"({s: "b", name: {$startsWith: "a"}})",
      R"({name: {$startsWith: "é"}})",
  };
  size_t rows_seen = 0;
  for (const int warmth : {0, 1, 2}) {
    SCOPED_TRACE("warmth " + std::to_string(warmth));
    MemTable<float> mine{1};
    MemTable<float> theirs{1};
    for (MemTable<float>* s : {&mine, &theirs}) {
      fill_find_store(*s, kNodes, 67, random_text, Json::object({{"name", "quill"}, {"s", "b"}}),
                      warmth == 1 ? 4000 : kDefaultPayloadCacheBudget, warmth);
    }
    for (const std::string& filter : filters) {
      for (const auto& [head, tail] : shapes) {
        const std::string text = head + filter + tail;
        const std::string reference = head + "{$or: [" + filter + "]}" + tail;
        SCOPED_TRACE(text);
        const QueryStatement s = parse(text);
        const QueryStatement r = parse(reference);
        ASSERT_FALSE(TextNeedles(std::get<QueryEntry::Find>(s.entry.node).filter).empty());
        ASSERT_TRUE(TextNeedles(std::get<QueryEntry::Find>(r.entry.node).filter).empty());
        // The reference's result cells come from the statement road, row by
        // row, which reads one candidate at a time.
        const std::vector<std::string> got = find_outcome(s, mine, false);
        const std::vector<std::string> want = find_outcome(r, theirs, find_result_cells(r));
        EXPECT_EQ(got, want);
        rows_seen += static_cast<size_t>(std::count_if(got.begin(), got.end(), [](const std::string& line) {
          return !line.starts_with("lookups ") && !line.starts_with("recent ") && !line.starts_with("error: ");
        }));
      }
    }
  }
  EXPECT_GT(rows_seen, 500u);
}

// The first look for an equality of a member with an integer rules out only
// texts whose every member of that name (a key in a text without a
// backslash) holds a value that cannot be a number equal to it.
TEST(TextNeedlesTest, IntegerMemberTestRulesOutOnlyValuesThatCannotBeEqual) {
  struct Case {
    const char* text;
    int64_t value;
    bool may_pass;
  };
  const std::vector<Case> cases = {
      {R"({"k":5})", 5, true},
      {R"({"k":6})", 5, false},
      {R"({ "k" : 6 , "uid" : 5 })", 5, false},
      {R"({"k":-5})", -5, true},
      {R"({"k":-5})", 5, false},
      // Numbers equal to 5 (or 0) in other spellings, and one the parser
      // rounds to 5.0: never ruled out.
      {R"({"k":5.0})", 5, true},
      {R"({"k":0.5e1})", 5, true},
      {R"({"k":50E-1})", 5, true},
      {R"({"k":4.99999999999999999999})", 5, true},
      {R"({"k":-0})", 0, true},
      {R"({"k":1e-400})", 0, true},
      {R"({"k":1234567890123456789})", 1234567890123456789, true},
      {R"({"k":123456789012345678})", 123456789012345678, true},
      {R"({"k":123456789012345678})", 123456789012345679, false},
      // A repeated key, a nested member of the name: any of them may be the
      // member, so each one must be ruled out.
      {R"({"k":6,"k":5})", 5, true},
      {R"({"k":5,"k":6})", 5, true},
      {R"({"k":6,"n":{"k":5}})", 5, true},
      {R"({"n":{"k":6},"k":7})", 5, false},
      // Values that are no number, the name as a string value or inside a
      // longer key, no such member, no object.
      {R"({"k":"5"})", 5, false},
      {R"({"k":[5],"j":{"k":true},"m":null,"o":false})", 5, false},
      {R"({"a":"k","b":5})", 5, false},
      {R"({"kk":5,"k2":5})", 5, false},
      {R"({})", 5, false},
      {R"(5)", 5, false},
      {R"(["k",5])", 5, false},
      // A backslash anywhere: undecided.
      {R"({"\u006b":6})", 5, true},
      {R"({"k":6,"s":"\""})", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " == " + std::to_string(c.value));
    EXPECT_EQ(IntegerMemberTest("k", c.value).may_pass(c.text), c.may_pass);
  }
}

}  // namespace
}  // namespace zorvanedb::zql
