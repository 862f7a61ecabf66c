// The evaluator against a plain reference (filter_reference_test_util.hpp):
// random filters of every operator over random payloads whose members
// move between positions (so remembered member positions are right, wrong
// and out of range), concurrent evaluation of one tree, $all over arrays,
// and date-times mutated around valid ones.
#include "filter/filter_reference_test_util.hpp"
#include "filter/payload_filter.hpp"
#include "filter/rfc3339.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zorvanedb {
namespace {

// Keys chosen so that a wrong guess often has the wanted key's length
// ("ab"/"ba"), a prefix of it ("a"/"ab"), or nothing ("").
const char* kKeys[] = {"a", "ab", "ba", "b", "", "é", "abc", "k0", "k1", "k2", "zz"};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool coin() { return rng_() % 2 == 0; }

  std::string key() { return kKeys[pick(std::size(kKeys))]; }

  Json scalar() {
    static const char* kStrings[] = {"", "x", "xy", "café", "2024-06-01T00:00:00Z", "2024-06-01T01:30:00+01:00",
                                     "2023-12-31T23:59:60Z", "2024-06-01t00:00:00.5z", "2024-02-30T00:00:00Z",
                                     "ab", "é"};
    switch (pick(12)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return static_cast<uint64_t>(pick(4));
      case 3: return -static_cast<int64_t>(1 + pick(3));
      case 4: return static_cast<double>(pick(4)) * (coin() ? 1.0 : -1.0);  // 0.0, -0.0, 1.0, ...
      case 5: return 0.5 * static_cast<double>(pick(5));
      case 6: return uint64_t{9007199254740992} + pick(3);  // beyond 2^53
      case 7: return static_cast<double>(uint64_t{9007199254740992} + 2 * pick(2));
      case 8: return coin() ? Json(UINT64_MAX) : Json(INT64_MIN);
      case 9: return 1e300 * (coin() ? 1 : -1);
      default: return kStrings[pick(std::size(kStrings))];
    }
  }

  Json value(int depth = 0) {
    const size_t kind = depth >= 2 ? 0 : pick(6);
    if (kind == 4) {
      Json arr = Json::array();
      for (size_t i = pick(5); i > 0; --i) arr.push_back(value(depth + 1));
      return arr;
    }
    if (kind == 5) {
      Json obj = Json::object();
      for (size_t i = pick(3); i > 0; --i) obj[key()] = value(depth + 1);
      return obj;
    }
    return scalar();
  }

  // Mostly objects of 0-10 members; some of 20-40 (searched by bisection),
  // some no object at all.
  Json payload() {
    if (pick(20) == 0) return value();
    Json obj = Json::object();
    for (size_t i = pick(11); i > 0; --i) obj[key()] = value();
    if (pick(8) == 0) {
      for (size_t i = 20 + pick(21); i > 0; --i) obj["m" + std::to_string(pick(60))] = scalar();
    }
    return obj;
  }

  Json filter(int depth = 0) {
    if (depth == 0 && pick(4) == 0) {
      Json parts = Json::array();
      for (size_t i = 1 + pick(3); i > 0; --i) parts.push_back(filter(1));
      return Json{{coin() ? "$or" : "$and", parts}};
    }
    Json f = Json::object();
    for (size_t i = 1 + pick(2); i > 0; --i) {
      Json c = condition();
      // Sometimes several operators on one field (leaves side by side on it).
      for (size_t more = pick(3) == 0 ? 1 + pick(2) : 0; more > 0; --more) {
        const Json extra = condition();
        if (c.is_object() && extra.is_object() && !c.empty() && c.begin().key().starts_with("$") &&
            !extra.empty() && extra.begin().key().starts_with("$")) {
          c[extra.begin().key()] = extra.begin().value();
        }
      }
      f[pick(10) == 0 ? "m" + std::to_string(pick(60)) : key()] = c;
    }
    return f;
  }

 private:
  Json list() {
    Json arr = Json::array();
    for (size_t i = pick(5); i > 0; --i) arr.push_back(coin() ? scalar() : value(1));
    return arr;
  }

  Json condition() {
    static const char* kTypes[] = {"null", "boolean", "number", "string", "array", "object", "integer"};
    static const char* kTimes[] = {"2024-06-01T00:00:00Z", "2024-06-01T00:30:00+01:00", "2023-12-31T23:59:59Z"};
    static const char* kTexts[] = {"x", "ca", "é", "", "20", "a"};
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

  std::mt19937 rng_;
};

std::vector<PayloadFilter> random_filters(Generator& gen, int count) {
  std::vector<PayloadFilter> filters;
  while (static_cast<int>(filters.size()) < count) {
    auto parsed = PayloadFilter::parse(gen.filter());
    if (parsed) filters.push_back(std::move(*parsed.value));  // a refused operand: nothing to compare
  }
  return filters;
}

// Each filter runs over the whole payload list in order, so the position it
// remembers from one payload meets the next one's members.
TEST(PayloadFilterReference, RandomFiltersOverRandomPayloads) {
  Generator gen(51);
  std::vector<Json> payloads;
  for (int i = 0; i < 500; ++i) payloads.push_back(gen.payload());
  int matched = 0, unmatched = 0;
  for (const PayloadFilter& f : random_filters(gen, 800)) {
    for (int round = 0; round < 2; ++round) {  // the second round starts from the last payload's guess
      for (const Json& payload : payloads) {
        const bool expected = filter_reference::matches(f, payload);
        ASSERT_EQ(f.matches(payload), expected) << f.debug_text() << " on " << json_dump(payload);
        (expected ? matched : unmatched) += 1;
      }
    }
  }
  // Both verdicts must occur often, or the comparison proves little.
  EXPECT_GT(matched, 50000);
  EXPECT_GT(unmatched, 50000);
}

// A guess from one payload meets another whose member at that position has
// another key: of the same length, a prefix, or past the end.
TEST(PayloadFilterReference, RememberedPositionNeverDecides) {
  struct Case {
    const char* filter;
    const char* first;   // evaluated first, to leave a guess
    const char* second;  // then this one
    bool holds;          // the verdict on `second`
  };
  const Case cases[] = {
      {R"({"ab": 1})", R"({"a": 0, "ab": 1})", R"({"a": 0, "ba": 1})", false},
      {R"({"ab": 1})", R"({"a": 0, "ab": 1})", R"({"ab": 1})", true},
      {R"({"ab": 1})", R"({"a": 0, "b": 0, "c": 0, "ab": 1})", R"({"a": 0, "ab": 1})", true},
      {R"({"ab": {"$ne": 1}})", R"({"x": 0, "ab": 1})", R"({"x": 0, "ac": 1})", true},
      {R"({"ab": {"$exists": false}})", R"({"x": 0, "ab": 1})", R"({"x": 0, "a": 1})", true},
      {R"({"ab": {"$exists": true}})", R"({"x": 0, "ab": 1})", R"({"x": 0, "a": 1, "abc": 2})", false},
      {R"({"a": 1})", R"({"a": 1})", R"({"": 1, "a": 1})", true},
      {R"({"a": 1})", R"({"0": 1, "a": 1})", R"([0, 1])", false},
      {R"({"a": 1})", R"({"0": 1, "a": 1})", R"({})", false},
  };
  for (const Case& c : cases) {
    const PayloadFilter f = *PayloadFilter::parse(Json::parse(c.filter)).value;
    const Json first = Json::parse(c.first), second = Json::parse(c.second);
    EXPECT_EQ(f.matches(first), filter_reference::matches(f, first)) << c.filter << " on " << c.first;
    EXPECT_EQ(f.matches(second), c.holds) << c.filter << " on " << c.second << " after " << c.first;
    const PayloadFilter copy = f;  // a copy carries the guess
    EXPECT_EQ(copy.matches(second), c.holds) << c.filter << " (copy) on " << c.second;
    EXPECT_EQ(copy, f);  // and the guess takes no part in equality
  }
}

// One tree, several threads, payloads whose layouts keep changing the guess.
TEST(PayloadFilterReference, ConcurrentEvaluationAgrees) {
  Generator gen(77);
  std::vector<Json> payloads;
  for (int i = 0; i < 300; ++i) payloads.push_back(gen.payload());
  const std::vector<PayloadFilter> filters = random_filters(gen, 60);
  std::vector<std::vector<char>> expected(filters.size());
  for (size_t i = 0; i < filters.size(); ++i) {
    for (const Json& p : payloads) expected[i].push_back(filter_reference::matches(filters[i], p));
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < filters.size(); ++i) {
          for (size_t k = 0; k < payloads.size(); ++k) {
            const size_t j = (k * (t + 1) + round) % payloads.size();  // each thread in its own order
            mismatches[t] += filters[i].matches(payloads[j]) != static_cast<bool>(expected[i][j]);
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < mismatches.size(); ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// $all: duplicates among the wanted values, elements equal to several of
// them, kinds that must not meet (1, 1.0, true), and long lists.
TEST(PayloadFilterReference, AllOverElements) {
  Json many = Json::array(), many_but_one = Json::array(), elements = Json::array();
  for (uint64_t i = 0; i < 70; ++i) {
    many.push_back(i);
    if (i != 65) many_but_one.push_back(i);
    elements.push_back(69 - i);
  }
  struct Case {
    Json wanted;
    Json array;
    bool holds;
  };
  const Case cases[] = {
      {Json::array(), Json::array(), true},
      {Json::array(), Json::array({1}), true},
      {Json::array({1}), Json::array(), false},
      {Json::array({1, 1}), Json::array({1}), true},
      {Json::array({1, 1.0}), Json::array({1}), false},
      {Json::array({1, 1.0, true}), Json::array({true, 1.0, 1}), true},
      {Json::array({0.0}), Json::array({-0.0}), true},
      {Json::array({"t3", "t7"}), Json::array({"t7", "t1", "t3"}), true},
      {Json::array({"t3", "t7"}), Json::array({"t3", "t3"}), false},
      {Json::array({Json::array({1})}), Json::array({Json::array({1}), 2}), true},
      {many, elements, true},
      {many_but_one, elements, true},
      {many, many_but_one, false},
  };
  for (const Case& c : cases) {
    const PayloadFilter f = PayloadFilter::list(FilterKind::All, "a", c.wanted.get<std::vector<Json>>());
    const Json payload = {{"a", c.array}};
    EXPECT_EQ(f.matches(payload), c.holds) << json_dump(c.wanted) << " in " << json_dump(c.array);
    EXPECT_EQ(filter_reference::matches(f, payload), c.holds) << json_dump(c.wanted) << " in " << json_dump(c.array);
  }
}

// Keys, values and prefixes around the 8- and 16-byte word bounds, equal
// up to a last differing byte, and strings whose buffers hold stale bytes
// past their size (cut short from longer texts) or a NUL inside.
TEST(PayloadFilterReference, TextsAroundWordBounds) {
  // A string of `size` bytes whose buffer, past the size, holds other bytes.
  auto stale = [](const std::string& text, char junk) {
    std::string s = text + std::string(40, junk);
    s.resize(text.size());
    return s;
  };
  std::vector<std::string> texts;
  for (size_t size : {0, 1, 7, 8, 9, 15, 16, 17, 24, 33}) {
    std::string t;
    for (size_t i = 0; i < size; ++i) t.push_back(static_cast<char>('a' + i % 26));
    texts.push_back(t);
    if (size > 0) {
      std::string last = t;
      last.back() = 'Z';
      texts.push_back(last);
      std::string nul = t;
      nul[size / 2] = '\0';
      texts.push_back(nul);
    }
  }
  int matched = 0;
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      for (char junk : {'x', '\0'}) {
        Json payload = Json::object();
        payload[stale(a, junk)] = stale(b, junk);
        payload["zz"] = 1;
        const PayloadFilter filters[] = {
            PayloadFilter::eq(a, Json(b)),
            PayloadFilter::eq(stale(a, 'q'), Json(stale(b, 'q'))),
            PayloadFilter::list(FilterKind::In, a, {Json(b), Json(a)}),
            PayloadFilter::text_match(FilterKind::StartsWith, a, b),
            PayloadFilter::text_match(FilterKind::StartsWith, a, stale(b.substr(0, b.size() / 2), 'q')),
            PayloadFilter::eq(b, Json(a)),
        };
        for (const PayloadFilter& f : filters) {
          const bool expected = filter_reference::matches(f, payload);
          ASSERT_EQ(f.matches(payload), expected) << f.debug_text() << " on " << json_dump(payload);
          matched += expected;
        }
      }
    }
  }
  EXPECT_GT(matched, 200);
}

// Date-times: edge cases by value, then random mutations of valid texts
// (a character replaced, inserted or dropped, the text cut short) against
// the reference reader.
TEST(PayloadFilterReference, DateTimes) {
  const int64_t s = 1'000'000'000;
  struct Case {
    const char* text;
    std::optional<int64_t> nanos;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:00z", 0},
      {"1970-01-01 00:00:00Z", 0},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T23:00:00-01:00", 0},
      {"1969-12-31T23:59:59.5Z", -s / 2},
      {"1970-01-01T00:00:00.1234567899Z", 123456789},
      {"1970-01-01T00:00:60Z", 60 * s},
      {"2024-02-29T00:00:00Z", 1709164800 * s},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01T00:00:00+00:60", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00ZZ", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00+01:000", std::nullopt},
      {"2024-01-01X00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00Y", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_rfc3339_nanos(c.text), c.nanos) << c.text;
    EXPECT_EQ(filter_reference::parse_time(c.text), c.nanos) << c.text;
  }

  const char* kValid[] = {"2024-06-01T00:00:00Z", "2024-06-01T01:30:00+01:00", "1999-12-31t23:59:60.123z",
                          "2000-02-29 12:00:00-08:00", "0000-01-01T00:00:00Z", "2024-06-01T00:00:00.000000001+05:30"};
  const char kChars[] = "0123456789-:Tt Zz+.x/\x7f\x80";
  std::mt19937 rng(3339);
  int valid = 0, invalid = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text = kValid[rng() % std::size(kValid)];
    for (int edits = static_cast<int>(rng() % 3); edits > 0; --edits) {
      const size_t at = rng() % (text.size() + 1);
      const char c = kChars[rng() % (sizeof(kChars) - 1)];
      switch (rng() % 4) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 2:
          if (at < text.size()) text.erase(at, 1);
          break;
        default: text.resize(at); break;
      }
    }
    const std::optional<int64_t> expected = filter_reference::parse_time(text);
    ASSERT_EQ(parse_rfc3339_nanos(text), expected) << text;
    (expected ? valid : invalid) += 1;
  }
  EXPECT_GT(valid, 20000);
  EXPECT_GT(invalid, 20000);
}

}  // namespace
}  // namespace zorvanedb
