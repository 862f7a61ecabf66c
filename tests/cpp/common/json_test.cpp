/*
 * Exercises JSON parsing, writing, float formatting, strict equality and depth counting, mostly
 * through tables of texts and expected results. Many tests chain the functions: a text is parsed,
 * the value is written with json_dump, and the output is compared or parsed again. The number kind
 * (unsigned, signed or float) must survive that trip, which is why floats are written with a point
 * or an exponent. Nesting is tested on both sides of the parser's limit, and far beyond it on
 * values built in code. Random inputs use fixed seeds, so a failure can be repeated.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed parse the
// test therefore goes on with whatever value the result holds.
Json parse_ok(std::string_view text) {
  JsonParseResult r = json_parse(text);
  EXPECT_EQ(r.status, JsonParseStatus::Ok) << "text: " << text << " message: " << r.message;
  return std::move(r.value);
}

std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Wraps the number 1 in `depth` objects, so the scalar adds no level: depth 2 gives {"a":{"a":1}},
// and depth 0 gives a bare 1.
std::string nested_objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// ---- parsing ------------------------------------------------------------------

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Json::value_t kind;
    double as_double;  // compared for every kind
  };
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned, 0.0},
      {"42", Json::value_t::number_unsigned, 42.0},
      {"18446744073709551615", Json::value_t::number_unsigned, 18446744073709551615.0},
      {"-7", Json::value_t::number_integer, -7.0},
      {"-9223372036854775808", Json::value_t::number_integer, -9223372036854775808.0},
      // Too large for 64 bits: a float.
      {"18446744073709551616", Json::value_t::number_float, 18446744073709551616.0},
      {"-9223372036854775809", Json::value_t::number_float, -9223372036854775809.0},
      {"123456789012345678901234567890", Json::value_t::number_float, 1.2345678901234568e29},
      {"1.0", Json::value_t::number_float, 1.0},
      {"1e2", Json::value_t::number_float, 100.0},
      {"-2.5E-3", Json::value_t::number_float, -0.0025},
      {"0.0", Json::value_t::number_float, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json v = parse_ok(c.text);
    // The kind has to be checked apart from the value: 18446744073709551615 and
    // 18446744073709551616 are the same double, yet the first must stay an unsigned integer.
    EXPECT_EQ(v.type(), c.kind);
    EXPECT_EQ(v.get<double>(), c.as_double);
  }
  // The exact integer values, beyond what a double shows.
  EXPECT_EQ(parse_ok("18446744073709551615").get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse_ok("-9223372036854775808").get<int64_t>(), std::numeric_limits<int64_t>::min());
  // 2^53 + 1 has no exact double, so a detour through one would show up here as 9007199254740992.
  EXPECT_EQ(parse_ok("9007199254740993").get<uint64_t>(), 9007199254740993u);
}

TEST(JsonParse, MinusZeroIsTheFloatNegativeZero) {
  // A signed integer only ever holds a negative value, so "-0" cannot be one.
  Json v = parse_ok("-0");
  ASSERT_TRUE(v.is_number_float());
  EXPECT_TRUE(std::signbit(v.get<double>()));
  EXPECT_EQ(json_dump(v), "-0.0");
  Json w = parse_ok("[-0.0, 0]");
  EXPECT_TRUE(std::signbit(w[0].get<double>()));
  // Without the minus sign, zero stays an unsigned integer, even next to a float zero.
  EXPECT_TRUE(w[1].is_number_unsigned());
}

TEST(JsonParse, NestingLimitCountsArraysAndObjects) {
  // The default limit is 128 levels, so these depths cover the smallest nesting, one below the
  // limit and the limit itself. json_depth must count the same levels as the parser.
  for (size_t depth : {size_t{1}, size_t{127}, size_t{128}}) {
    SCOPED_TRACE(depth);
    JsonParseResult a = json_parse(nested_arrays(depth));
    ASSERT_EQ(a.status, JsonParseStatus::Ok) << a.message;
    EXPECT_EQ(json_depth(a.value), depth);
    JsonParseResult o = json_parse(nested_objects(depth));
    ASSERT_EQ(o.status, JsonParseStatus::Ok) << o.message;
    EXPECT_EQ(json_depth(o.value), depth);
  }
  JsonParseResult a = json_parse(nested_arrays(129));
  EXPECT_EQ(a.status, JsonParseStatus::TooDeep);
  EXPECT_FALSE(a.message.empty());
  // A refused text leaves a null value, not the part that was built before the limit was hit.
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(json_parse(nested_objects(129)).status, JsonParseStatus::TooDeep);
  // Mixed nesting counts both kinds.
  EXPECT_EQ(json_parse("[" + nested_objects(128) + "]").status, JsonParseStatus::TooDeep);
  // Depth is checked while parsing, so a too deep prefix wins over a later syntax error.
  EXPECT_EQ(json_parse(std::string(129, '[') + "x").status, JsonParseStatus::TooDeep);
  // The 128 brackets are still within the limit, so here the parser reaches the x and reports it
  // instead.
  EXPECT_EQ(json_parse(std::string(128, '[') + "x").status, JsonParseStatus::Syntax);
}

TEST(JsonParse, CallerChosenLimit) {
  EXPECT_EQ(json_parse("[[1]]", 2).status, JsonParseStatus::Ok);
  EXPECT_EQ(json_parse("[[1]]", 1).status, JsonParseStatus::TooDeep);
  EXPECT_EQ(json_parse("{\"a\":[]}", 1).status, JsonParseStatus::TooDeep);
  // A limit of 0 still admits scalars, since only arrays and objects count as levels.
  EXPECT_EQ(json_parse("7", 0).status, JsonParseStatus::Ok);
  EXPECT_EQ(json_parse("[]", 0).status, JsonParseStatus::TooDeep);
  EXPECT_EQ(json_parse(nested_arrays(127), 127).status, JsonParseStatus::Ok);
  EXPECT_EQ(json_parse(nested_arrays(128), 127).status, JsonParseStatus::TooDeep);
}

TEST(JsonParse, HugeDeepInputsAreRefusedWithoutCrashing) {
  const size_t kSize = size_t{8} << 20;
  EXPECT_EQ(json_parse(std::string(kSize, '[')).status, JsonParseStatus::TooDeep);
  std::string objects;
  // The loop stops once kSize is reached, so the text can overshoot by at most four characters;
  // the spare eight avoid a reallocation.
  objects.reserve(kSize + 8);
  while (objects.size() < kSize) objects += "{\"k\":";
  EXPECT_EQ(json_parse(objects).status, JsonParseStatus::TooDeep);
  // With the limit lifted neither the parser nor the builder nor dropping
  // the partial value may recurse: a million levels are only a syntax error
  // (the text never closes).
  EXPECT_EQ(json_parse(std::string(size_t{1} << 20, '['), std::numeric_limits<size_t>::max()).status,
            JsonParseStatus::Syntax);
}

TEST(JsonParse, SyntaxErrors) {
  // Holds std::string so that the rows with a NUL byte can give their length. As a plain C string,
  // "1\0 2" would end after the 1 and be a valid text.
  const std::string cases[] = {
      "",
      "   ",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{'a':1}",
      "[1",
      "1 2",
      "[1] x",
      "{} {}",
      "nul",
      "True",
      "01",
      "1.",
      ".5",
      "+1",
      "NaN",
      "1e400",  // out of the double range
      "\"abc",
      "\"\\ud800\"",      // lone surrogate
      "\"a\x01z\"",       // raw control character
      "\"\xff\"",         // not UTF-8
      "\"\\x41\"",        // unknown escape
      "/* c */ 1",        // no comments
      "1 // c",
      std::string("1\0 2", 4),       // NUL byte ends nothing
      std::string("[1]\0", 4),
      "\xEF\xBB\xBF[1]",  // byte order mark
  };
  for (const std::string& text : cases) {
    // PrintToString escapes control and NUL bytes, so the trace stays readable for such rows.
    SCOPED_TRACE(::testing::PrintToString(text));
    JsonParseResult r = json_parse(text);
    EXPECT_EQ(r.status, JsonParseStatus::Syntax);
    // The message must give a position by line, and must not let the JSON library's own
    // "json.exception" prefix through.
    EXPECT_NE(r.message.find("line"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("json.exception"), std::string::npos) << r.message;
    EXPECT_TRUE(r.value.is_null());
  }
}

TEST(JsonParse, WhiteSpaceAroundTheValue) {
  EXPECT_TRUE(json_strict_equal(parse_ok(" \t\r\n[1, {\"a\" : true}]\n\t "),
                                Json::array({1u, Json::object({{"a", true}})})));
}

TEST(JsonParse, DuplicateKeysLastWins) {
  Json v = parse_ok(R"({"a":1,"b":{"x":1},"a":[3],"b":2})");
  // The later value replaces the earlier one even when its type differs: a goes from the number 1
  // to the array [3].
  EXPECT_EQ(json_dump(v), R"({"a":[3],"b":2})");
}

TEST(JsonParse, StringEscapesAndUnicode) {
  Json v = parse_ok(R"(["\u00e9\n\/\"\\", "\ud83d\ude00", "é"])");
  EXPECT_EQ(v[0].get<std::string>(), "\xC3\xA9\n/\"\\");
  // The two escapes form a surrogate pair and must become one code point: 0x10000 + (0x3d << 10) +
  // 0x200 = 0x1f600, four bytes in UTF-8.
  EXPECT_EQ(v[1].get<std::string>(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(v[2].get<std::string>(), "\xC3\xA9");
}

// ---- writing ------------------------------------------------------------------

TEST(JsonDump, CompactTextWithSortedKeys) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,-3,2.5,"x"]})", R"({"a":[true,null,-3,2.5,"x"],"b":1})"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {R"([[],{},[[]],{"a":{}}])", R"([[],{},[[]],{"a":{}}])"},
      // Keys in byte order: upper case before lower case, UTF-8 after ASCII.
      {R"({"b":1,"B":2,"é":3,"a":0,"":4})", R"({"":4,"B":2,"a":0,"b":1,"é":3})"},
      {"[18446744073709551615,-9223372036854775808,0]", "[18446744073709551615,-9223372036854775808,0]"},
      {"[1.0,1e16,0.1,-0.0,1E-7]", "[1.0,1e16,0.1,-0.0,1e-7]"},
      {R"({"a":[{"b":[1,{"c":null}]},2],"d":"e"})", R"({"a":[{"b":[1,{"c":null}]},2],"d":"e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(json_dump(parse_ok(c.input)), c.expected);
  }
}

TEST(JsonDump, StringEscaping) {
  std::string s = "a\"b\\c/d\b\f\n\r\t";
  // The explicit length keeps the leading NUL, which would otherwise end the literal and append
  // nothing.
  s += std::string("\0\x01\x1f\x7f", 4);
  s += " \xC3\xA9\xF0\x9F\x98\x80";
  std::string expected = "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f \xC3\xA9\xF0\x9F\x98\x80\"";
  EXPECT_EQ(json_dump(Json(s)), expected);
  // Every control character but the named ones uses the lower-case \u00XX form.
  EXPECT_EQ(json_dump(Json(std::string("\x0b\x1a"))), "\"\\u000b\\u001a\"");
  // Keys are escaped the same way.
  EXPECT_EQ(json_dump(Json::object({{"k\n\"", 1u}})), "{\"k\\n\\\"\":1}");
  // What is written reads back as the same string.
  EXPECT_EQ(parse_ok(expected).get<std::string>(), s);
}

TEST(JsonDump, NonFiniteFloatsAreNull) {
  // Such values can only be built in code, as the parser refuses NaN and out-of-range numbers.
  // They do not round trip: null reads back as null.
  Json v = Json::array({std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 1.5});
  EXPECT_EQ(json_dump(v), "[null,null,null,1.5]");
}

TEST(JsonDump, AppendKeepsExistingText) {
  std::string out = "x=";
  // Both append functions add to the end of the string and never clear it, so a caller can build
  // one text from several calls.
  json_dump_append(out, Json::array({1u, "a"}));
  EXPECT_EQ(out, "x=[1,\"a\"]");
  format_f64_append(out, 0.5);
  EXPECT_EQ(out, "x=[1,\"a\"]0.5");
}

TEST(JsonDump, RoundTripThroughParse) {
  const char* text =
      R"({"arr":[1,-2,3.25,1e300,-1.5e-300,"s\u0001"],"b":false,"n":null,"nested":{"x":{"y":[[],{}]}},"u":18446744073709551615})";
  Json v = parse_ok(text);
  Json again = parse_ok(json_dump(v));
  EXPECT_TRUE(json_strict_equal(v, again));
  EXPECT_EQ(json_dump(again), json_dump(v));
  // Strict equality treats signed and unsigned integers of equal value as equal, so it would miss
  // a changed integer kind. These two lines check the kinds directly.
  EXPECT_EQ(again["u"].type(), Json::value_t::number_unsigned);
  EXPECT_EQ(again["arr"][1].type(), Json::value_t::number_integer);
}

// Values built in code are not bound by the parser's limit; none of the
// helpers may recurse on them, and destroying them must not either.
TEST(JsonDump, VeryDeepValueBuiltInCode) {
  const size_t kDepth = 200000;
  // Builds the value from the outside in, with `cur` pointing at the innermost array. Each array
  // gets a single child, so no later push_back can move the element that `cur` points to.
  auto build = [&] {
    Json root = Json::array();
    Json* cur = &root;
    for (size_t i = 1; i < kDepth; ++i) {
      cur->push_back(Json::array());
      cur = &cur->back();
    }
    cur->push_back(Json::object({{"k", 1u}}));
    return root;
  };
  Json a = build();
  Json b = build();
  // The root and the kDepth - 1 arrays added by the loop make kDepth levels, and the object at the
  // bottom adds one more.
  EXPECT_EQ(json_depth(a), kDepth + 1);
  EXPECT_TRUE(json_strict_equal(a, b));
  std::string text = json_dump(a);
  // Compared as text and not by parsing, since this depth is far beyond the parser's default
  // limit.
  EXPECT_EQ(text, std::string(kDepth, '[') + "{\"k\":1}" + std::string(kDepth, ']'));
}

TEST(JsonDump, MaximallyNestedParsedValue) {
  Json v = parse_ok(nested_objects(kMaxJsonDepth));
  std::string text = json_dump(v);
  EXPECT_EQ(text, nested_objects(kMaxJsonDepth));
  EXPECT_EQ(json_parse(text).status, JsonParseStatus::Ok);
}

// ---- float format ---------------------------------------------------------------

TEST(FormatF64, GoldenTable) {
  struct Case {
    double value;
    const char* text;
  };
  // Magnitudes from 1e-5 up to but not including 1e16 are written in plain decimal and others with
  // an exponent; zero is plain too. Digits are the fewest that read back as the same double:
  // 1234567890123456.7 is stored as ...456.75, and one decimal, .8, is enough to identify it.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {12.34, "12.34"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {2.0 / 3, "0.6666666666666666"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},  // nearest double to 2^53 + 1
      {9999999999999998.0, "9999999999999998.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {1e308, "1e308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000012345, "0.000012345"},
      {9.999e-6, "9.999e-6"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.2345e-7, "1.2345e-7"},
      {2.220446049250313e-16, "2.220446049250313e-16"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f64(c.value), c.text);
    EXPECT_EQ(json_dump(Json(c.value)), c.text);
  }
  EXPECT_EQ(format_f64(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "null");
}

void expect_round_trip(double x) {
  std::string text = format_f64(x);
  JsonParseResult r = json_parse(text);
  ASSERT_EQ(r.status, JsonParseStatus::Ok) << text << ": " << r.message;
  // An integral float must keep its point or exponent. A bare "1" would have the right value but
  // would read back as an integer.
  ASSERT_TRUE(r.value.is_number_float()) << text;
  // Comparing bits catches a lost sign of zero as well as an error in the last place.
  ASSERT_EQ(std::bit_cast<uint64_t>(r.value.get<double>()), std::bit_cast<uint64_t>(x))
      << text << " read back as " << r.value.get<double>();
  // The same bits once more through the C library's reader.
  ASSERT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<uint64_t>(x))
      << text;
}

TEST(FormatF64, RandomValuesReadBackBitExact) {
  std::mt19937_64 rng(0x5EED'2026);
  // Arbitrary bit patterns cover every exponent; the uniform ranges cover the
  // values that sit near the layout boundaries.
  for (int i = 0; i < 200000; ++i) {
    double x = std::bit_cast<double>(rng());
    // Infinities and NaN are written as null, so they cannot read back as numbers.
    if (!std::isfinite(x)) continue;
    expect_round_trip(x);
    // A failed ASSERT returns only from expect_round_trip, so the loop has to stop itself to avoid
    // a flood of repeats.
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // These powers spread the values across both layout boundaries, 1e-5 and 1e16.
  std::uniform_int_distribution<int> exp10(-8, 18);
  for (int i = 0; i < 100000; ++i) {
    double x = unit(rng) * std::pow(10.0, exp10(rng));
    if (i % 2) x = -x;
    expect_round_trip(x);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (int e = -323; e <= 308; ++e) {
    double p = std::pow(10.0, e);
    // The doubles next to a power of ten are where the number of digits and the exponent change,
    // as with 9999999999999998.0 and 1e16. The lowest powers are subnormal.
    for (double x : {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL)}) {
      expect_round_trip(x);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(FormatF64, IntegralFloatsKeepThePointUpTo1e16) {
  // Every integral double below 1e16 is written in plain decimal with ".0",
  // and nothing written has an exponent before 1e16.
  std::mt19937_64 rng(7);
  // Above 2^53 doubles are two apart, so 9999999999999999 would round to 1e16 and break the bound
  // checked below.
  std::uniform_int_distribution<uint64_t> ints(0, 9999999999999998u);
  for (int i = 0; i < 10000; ++i) {
    double x = static_cast<double>(ints(rng));
    ASSERT_LT(x, 1e16);
    std::string text = format_f64(x);
    // The expected digits come from x and not from the integer drawn, which may have been rounded:
    // 9007199254740993 becomes 9007199254740992.
    ASSERT_EQ(text, std::to_string(static_cast<uint64_t>(x)) + ".0");
  }
}

// ---- equality and depth ---------------------------------------------------------

TEST(JsonStrictEqual, KindsAndStructure) {
  struct Case {
    Json a;
    Json b;
    bool equal;
  };
  // Integers compare by value across signedness, but never equal a float or a bool. The row with
  // -1 and the largest uint64 matters because both have the same 64 bits, so a comparison by cast
  // would call them equal.
  const Case cases[] = {
      {Json(1u), Json(1u), true},
      {Json(1u), Json(1.0), false},
      {Json(1u), Json(true), false},
      {Json(1.0), Json(true), false},
      {Json(0u), Json(false), false},
      {Json(0u), Json(nullptr), false},
      {Json(false), Json(nullptr), false},
      {Json(int64_t{5}), Json(uint64_t{5}), true},  // both kinds of integer
      {Json(int64_t{-1}), Json(std::numeric_limits<uint64_t>::max()), false},
      {Json(int64_t{-3}), Json(int64_t{-3}), true},
      {Json(int64_t{-3}), Json(-3.0), false},
      {Json(0.0), Json(-0.0), true},  // floats compare by value
      {Json(0.1 + 0.2), Json(0.3), false},
      {Json("a"), Json("a"), true},
      {Json("a"), Json("A"), false},
      {Json("1"), Json(1u), false},
      {Json::array(), Json::object(), false},
      {Json::array({1u, 2u}), Json::array({1u, 2u}), true},
      {Json::array({1u, 2u}), Json::array({2u, 1u}), false},
      {Json::array({1u}), Json::array({1u, 1u}), false},
      {Json::array({1u}), Json::array({1.0}), false},
      {Json::object({{"a", 1u}}), Json::object({{"a", 1u}}), true},
      {Json::object({{"a", 1u}}), Json::object({{"a", 1.0}}), false},
      {Json::object({{"a", 1u}}), Json::object({{"b", 1u}}), false},
      {Json::object({{"a", 1u}}), Json::object({{"a", 1u}, {"b", 1u}}), false},
      {Json::object({{"a", nullptr}}), Json::object(), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(json_dump(c.a) + " vs " + json_dump(c.b));
    EXPECT_EQ(json_strict_equal(c.a, c.b), c.equal);
    // Swapped operands must give the same answer, which matters for rows where one side has an
    // extra element or key.
    EXPECT_EQ(json_strict_equal(c.b, c.a), c.equal);
  }
}

TEST(JsonStrictEqual, DifferenceDeepInside) {
  const char* base = R"({"a":[1,{"b":[null,{"c":[true,"x",2.5]}]}],"z":-1})";
  // Each variant changes one thing: a float, a string, true to 1, a key name, or an integer to the
  // equal float. Apart from the last two, the change lies five levels down, so the comparison has
  // to reach the bottom.
  const char* variants[] = {
      R"({"a":[1,{"b":[null,{"c":[true,"x",2.0]}]}],"z":-1})",
      R"({"a":[1,{"b":[null,{"c":[true,"y",2.5]}]}],"z":-1})",
      R"({"a":[1,{"b":[null,{"c":[1,"x",2.5]}]}],"z":-1})",
      R"({"a":[1,{"b":[null,{"d":[true,"x",2.5]}]}],"z":-1})",
      R"({"a":[1,{"b":[null,{"c":[true,"x",2.5]}]}],"z":-1.0})",
      R"({"a":[1.0,{"b":[null,{"c":[true,"x",2.5]}]}],"z":-1})",
  };
  Json b = parse_ok(base);
  // Shows that two separate parses of the same text are equal, so the failures below come from the
  // changed part alone.
  EXPECT_TRUE(json_strict_equal(b, parse_ok(base)));
  for (const char* v : variants) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(json_strict_equal(b, parse_ok(v)));
  }
}

TEST(JsonDepth, Table) {
  struct Case {
    const char* text;
    size_t depth;
  };
  // Depth is that of the deepest branch, wherever it lies, and an empty container still counts as
  // a level. In [[],[[{}]]] the first child reaches 2 and the second runs through two arrays to
  // the empty object at 4.
  const Case cases[] = {
      {"1", 0},           {"\"s\"", 0},      {"null", 0},
      {"[]", 1},          {"[1]", 1},        {"{}", 1},
      {"{\"a\":1}", 1},   {"[[],[[{}]]]", 4}, {R"({"a":[{"b":1}],"c":2})", 3},
      {R"([1,[2,[3]],{"x":{"y":[]}}])", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_depth(parse_ok(c.text)), c.depth);
  }
}

}  // namespace
}  // namespace zorvanedb
