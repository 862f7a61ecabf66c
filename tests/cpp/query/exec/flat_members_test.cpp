// Member texts found by their bytes in flat stored texts, and integer
// verdicts, against the roads they replace: json_member_texts and the
// filter's own test of the member texts (PayloadFilter::matches_text).
#include "query/exec/flat_members.hpp"

#include "common/json_scan.hpp"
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

// Numbers in every spelling, around the bounds the filters below use, and
// values of the other kinds.
const std::vector<std::string> kValues = {
    "1", "1.0", "1e0", "-0", "0", "-0.0", "1E+2", "100", "100000", "99999", "200000", "199999", "100000.0",
    "1e5", "2E5", "-5", "-100000", "123456789012345678", "999999999999999999", "1234567890123456789",
    "18446744073709551615", "99999999999999999999", "9007199254740993", "-9223372036854775808", "100000.5",
    R"("100000")", R"("n")", R"("\"n\":1")", R"("{")", R"("a\\b")", "true", "false", "null", "[100000]",
    R"([{"n":150000}])", R"({"n":150000})", R"({"n":{"n":1}})", R"("n: 150000")",
};

// Payload texts as writers send them: flat objects, nested objects and
// arrays holding the same keys, repeated keys (the later one wins), escaped
// keys and values, braces in strings, white space, non-object payloads.
std::string random_text(std::mt19937_64& rng) {
  static const std::vector<std::string> keys = {"n", "n", "tenant", "name", "s", R"(\u006e)", "nn", "tenant"};
  switch (rng() % 16) {
    case 0: return "150000";
    case 1: return R"([{"n":150000}])";
    case 2: return R"("n")";
    default: break;
  }
  std::string out = rng() % 3 ? "{" : " { ";
  const size_t members = rng() % 7;
  for (size_t i = 0; i < members; ++i) {
    if (i) out += rng() % 2 ? "," : " ,\n ";
    out += '"' + keys[rng() % keys.size()] + '"' + (rng() % 2 ? ":" : " :\t") + kValues[rng() % kValues.size()];
  }
  return out + (rng() % 4 ? "}" : " }\n");
}

TEST(FlatMembersTest, PlainKeys) {
  for (const std::string_view key : {"n", "tenant", "a b", "é", "n}"}) EXPECT_TRUE(FlatMembers::plain_key(key)) << key;
  for (const std::string_view key : {"", " n", ":x", ",x", "]x", "}x", "a\"b", "a\\b", "a\nb", "\t"}) {
    EXPECT_FALSE(FlatMembers::plain_key(key)) << key;
  }
}

// Every key set, plain or not, finds exactly the texts json_member_texts
// finds, on random texts and on texts long enough for the wide steps with
// the key at every place.
TEST(FlatMembersTest, FindsWhatTheMemberScanFinds) {
  const std::vector<std::vector<std::string_view>> key_sets = {
      {"n"}, {"n", "tenant"}, {"name", "n", "s"}, {"tenant"}, {" n"}, {"n", ":x"}, {"nn", "n"}, {"absent"}, {"n", "tenant", "n"},
  };
  std::mt19937_64 rng(58);
  std::vector<std::string> texts;
  for (size_t i = 0; i < 6000; ++i) texts.push_back(random_text(rng));
  for (size_t pad = 0; pad < 70; ++pad) {
    const std::string filler(pad, 'x');
    texts.push_back(R"({"a":")" + filler + R"(","n":150000})");
    texts.push_back(R"({"n":1,"a":")" + filler + R"(","n" : 2 })");
    texts.push_back(R"({"a":")" + filler + R"(","b":{"n":3}})");
    texts.push_back(R"({"a":")" + filler + R"(\n","n":4})");
    texts.push_back(R"({"a":")" + filler + R"({","n":5})");
    texts.push_back(R"({"a":")" + filler + R"(","tenant":"n","n")" + (pad % 2 ? ":" : " :") + "6}");
  }
  size_t found = 0;
  for (const std::vector<std::string_view>& keys : key_sets) {
    const FlatMembers members(keys);
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      std::vector<std::string_view> got(keys.size(), "stale"), want(keys.size(), "stale");
      members.find(text, got);
      json_member_texts(text, keys, want);
      ASSERT_EQ(got, want);
      found += static_cast<size_t>(std::count_if(got.begin(), got.end(), [](std::string_view v) { return !v.empty(); }));
    }
  }
  EXPECT_GT(found, 10000u);
}

// A decided verdict is the filter's own verdict on the text; the plain
// integers around the bounds are decided.
TEST(FlatMembersTest, IntegerVerdictIsTheFiltersVerdict) {
  std::vector<PayloadFilter> filters;
  for (const char* json : {
           R"({"n": {"$gte": 100000, "$lt": 200000}})",
           R"({"n": {"$gt": 99999, "$lte": 199999}})",
           R"({"n": {"$gte": 100000.0, "$lt": 2e5}})",
           R"({"n": {"$gt": -0.0}})",
           R"({"n": {"$lt": 0.0}})",
           R"({"n": {"$gt": 9007199254740992.0}})",
           R"({"n": {"$gte": -9223372036854775808, "$lte": 18446744073709551615}})",
           R"({"n": {"$lt": -5}})",
           R"({"n": 100000})",
           R"({"n": -5})",
           R"({"n": 18446744073709551615})",
           R"({"n": 100000.0})",
           R"({"n": "100000"})",
           R"({"tenant": 100, "n": {"$gte": 100000}})",
           R"({"n": {"$gte": "1"}})",
           R"({"$or": [{"n": 1}, {"n": 100000}]})",
       }) {
    filters.push_back(filter_of(json));
  }
  filters.push_back(PayloadFilter::compare(FilterKind::Gt, "n", 99999.5));
  filters.push_back(PayloadFilter::compare(FilterKind::Gte, "n", 100000));
  filters.push_back(PayloadFilter::compare(FilterKind::Lt, "n", -0.0));
  filters.push_back(PayloadFilter::compare(FilterKind::Lte, "n", 9007199254740993.0));
  std::mt19937_64 rng(59);
  std::vector<std::string> texts;
  for (size_t i = 0; i < 6000; ++i) texts.push_back(random_text(rng));
  size_t decided_true = 0, decided_false = 0;
  for (const PayloadFilter& filter : filters) {
    SCOPED_TRACE(filter.debug_text());
    std::vector<std::string_view> fields = {"name"};  // a field the filter does not read
    filter.collect_text_fields(fields);
    const IntegerVerdict integers(filter, fields);
    const FlatMembers members(fields);
    std::vector<std::string_view> values(fields.size());
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      members.find(text, values);
      const bool want = filter.matches_text(text);
      ASSERT_EQ(filter.matches_member_texts(fields, values), want);
      if (const std::optional<bool> verdict = integers.verdict(values)) {
        ASSERT_EQ(*verdict, want);
        ++(*verdict ? decided_true : decided_false);
      }
    }
  }
  EXPECT_GT(decided_true, 1000u);
  EXPECT_GT(decided_false, 1000u);
}

// FIND statements with integer filters, against the same statement with
// the filter wrapped in a one-child $or, which takes the filter's own test
// of the member texts, run by the statement road: on twin stores with
// deleted and rewritten nodes and a cold, a partly and a fully warm cache,
// and a warm cache too small for them (evicting), the rows cell for cell,
// the errors, the payload counters and the cache recency must agree after
// every statement. An ORDER BY ... LIMIT, which the entry walks ranked,
// must also agree with the same statement under a row cap, which hands
// every row to the statement's sort: the sort values are mixed (integers,
// floats, strings with and without escapes, booleans, null, arrays,
// objects, missing members) and tie often.
TEST(FlatMembersTest, FindAgreesWithTheFiltersOwnTest) {
  constexpr NodeId kNodes = 300;
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"FIND ", " RETURN _.n, _.tenant, _.id"},
      {"FIND ", " RETURN count(*) AS c"},
      {"FIND ", " RETURN *"},
      {"FIND ", " RETURN _.n ORDER BY _.tenant DESC LIMIT 4"},
      {"FIND ", " RETURN _.n, _.tenant ORDER BY _.n LIMIT 5"},
      {"FIND ", " RETURN _.tenant ORDER BY _.n DESC, _.tenant LIMIT 3 OFFSET 2"},
      {"FIND ", " RETURN _.n ORDER BY _.tenant, _.n DESC LIMIT 1"},
      {"FIND ", " RETURN _.n ORDER BY _.n LIMIT 0"},
      {"FIND ", " RETURN _.n, _.name ORDER BY _.name DESC LIMIT 10000"},
      {"FIND ", " RETURN _.n ORDER BY _.n LIMIT 9999 OFFSET 1"},
      {"FIND ", " RETURN _.n ORDER BY _.n LIMIT 10000 OFFSET 1"},
      {"FIND ", " RETURN _.id, _.n ORDER BY _.id DESC LIMIT 3"},
      {"FIND ", " RETURN _.n ORDER BY x.tenant, _.id DESC LIMIT 6"},
      {"FIND ", " RETURN m.n ORDER BY x.n, m.tenant LIMIT 6"},
      {"FIND ", " RETURN _.n, _.s ORDER BY _.s DESC LIMIT 7"},
      {"FIND ", " WHERE _.tenant == 100 RETURN _.n"},
      {"FIND ", " RETURN _.n LIMIT 3"},
  };
  QueryContext capped = QueryContext::default_context();
  capped.max_query_rows = uint64_t{1} << 40;
  const std::vector<std::string> filters = {
      R"({n: {$gte: 100000, $lt: 200000}})", R"({n: {$gte: 100000.0, $lte: 2e5}})", R"({n: 100000})",
      R"({n: -5})", R"({tenant: 100, n: {$gt: 99999}})", R"({n: {$lt: 0}})",
  };
  size_t rows_seen = 0;
  for (const int warmth : {0, 1, 2, 3}) {
    SCOPED_TRACE("warmth " + std::to_string(warmth));
    MemTable<float> mine{1};
    MemTable<float> theirs{1};
    MemTable<float> sorted{1};
    const uint64_t budget = warmth == 1 ? 4000 : warmth == 3 ? 600 : kDefaultPayloadCacheBudget;
    for (MemTable<float>* s : {&mine, &theirs, &sorted}) {
      fill_find_store(*s, kNodes, 71, random_text, Json::object({{"n", 150000}, {"tenant", 100}}), budget, warmth);
    }
    for (const std::string& filter : filters) {
      for (const auto& [head, tail] : shapes) {
        const std::string text = head + filter + tail;
        const std::string reference = head + "{$or: [" + filter + "]}" + tail;
        SCOPED_TRACE(text);
        const QueryStatement s = parse(text);
        const QueryStatement r = parse(reference);
        const std::vector<std::string> got = find_outcome(s, mine, false);
        const std::vector<std::string> want = find_outcome(r, theirs, find_result_cells(r));
        EXPECT_EQ(got, want);
        // The third twin runs every statement, so that its counters keep
        // in step.
        const std::vector<std::string> whole =
            find_outcome(s, sorted, false, s.order_by.empty() ? QueryContext::default_context() : capped);
        if (!s.order_by.empty()) {
          EXPECT_EQ(got, whole);
        }
        rows_seen += static_cast<size_t>(std::count_if(got.begin(), got.end(), [](const std::string& line) {
          return !line.starts_with("lookups ") && !line.starts_with("recent ") && !line.starts_with("error: ");
        }));
      }
    }
  }
  EXPECT_GT(rows_seen, 300u);
}

}  // namespace
}  // namespace zorvanedb::zql
