// The texts ZQL shows: the debug float form, quoted texts and their
// escape-class table, payload-filter and predicate renderings of trees the
// parser cannot build.
#include "index/text/text_lower_table.hpp"
#include "query/parse/debug_float.hpp"
#include "query/parse/escape_class_table.hpp"
#include "query/parse/filter_render.hpp"
#include "query/parse/predicate_render.hpp"
#include "query/parse/quoted_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace zorvanedb::zql {
namespace {

// Compares debug_f64 with exact texts at the points where its form changes and at the extremes of
// double.
TEST(DebugFloat, ShortestDigitsPositionalOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases lie on both sides of two switches. 0.0001 is positional but 9.999999999999999e-5 has
  // an exponent; 9999999999999998.0 is positional but 1e16 has an exponent. Whole numbers in
  // positional form keep ".0". Negative zero keeps its sign, which == on doubles could not tell
  // apart. 1.2f is widened first, so it shows the digits of the double, 1.2000000476837158.
  const Case cases[] = {
      {1e-5, "1e-5"},
      {0.0001, "0.0001"},
      {9.999999999999999e-5, "9.999999999999999e-5"},
      {5e-5, "5e-5"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {12.0, "12.0"},
      {30.0, "30.0"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1234567.25, "1234567.25"},
      {0.30000000000000004, "0.30000000000000004"},
      {2.5e20, "2.5e20"},
      {-2.5e20, "-2.5e20"},
      {1.5e-7, "1.5e-7"},
      {1.5e-5, "1.5e-5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(1.2f), "1.2000000476837158"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_f64(c.value), c.text) << c.text;
}

// append_quoted_text adds to the string it is given, so an empty one is passed to get the quoted
// form alone.
std::string quote_text(std::string_view text) {
  std::string out;
  append_quoted_text(out, text);
  return out;
}

TEST(QuotedText, EscapesOnlyTheEscapeClasses) {
  struct Case {
    // A std::string rather than a char pointer, because one case holds a zero byte in the middle
    // and is built with an explicit length of 3.
    std::string text;
    const char* rendered;
  };
  const Case cases[] = {
      {"plain 'single' quote", "\"plain 'single' quote\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\xc2\xa0", "\"\\u{a0}\""},                      // no-break space (Zs)
      {"e\xcc\x81", "\"e\\u{301}\""},                   // combining acute (Mn)
      {"\xe2\x80\x8c", "\"\\u{200c}\""},                // ZWNJ (Cf, Grapheme_Extend)
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u{2028}\\u{2029}\""},  // Zl, Zp
      {"\xee\x80\x80", "\"\\u{e000}\""},                // private use
      {"\xcd\xb8", "\"\\u{378}\""},                     // unassigned
      {"\xef\xbe\x9e", "\"\\u{ff9e}\""},                // Other_Grapheme_Extend (Lm)
      {"\xe0\xa6\xbe", "\"\\u{9be}\""},                 // Other_Grapheme_Extend (Mc)
      {"\xf3\xa0\x80\xa0", "\"\\u{e0020}\""},           // tag space
      {"\xe3\x80\x80", "\"\\u{3000}\""},                // ideographic space
      {"é中文😀", "\"é中文😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},             // U+FFFD itself stays
      {"a\xff" "b\xc3", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},  // bytes that are not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(quote_text(c.text), c.rendered) << c.rendered;
}

TEST(QuotedText, EscapeTableIsPinnedToTheTextIndexVersion) {
  // The two tables must come from the same Unicode version, because the loop over unassigned code
  // points below checks one against the other.
  EXPECT_STREQ(escape_tables::kUnicodeVersion, text_tables::kUnicodeVersion);
  // Sorted, disjoint, inclusive ranges.
  for (size_t i = 0; i < escape_tables::kEscapedCount; ++i) {
    EXPECT_LE(escape_tables::kEscaped[i].first, escape_tables::kEscaped[i].last);
    if (i) {
      // The +1 also rules out ranges that merely touch: 5 to 7 followed by 8 to 9 fails, as 8 < 8
      // is false, and has to be stored as 5 to 9.
      EXPECT_LT(escape_tables::kEscaped[i - 1].last + 1, escape_tables::kEscaped[i].first);
    }
  }
  // Every code point the lower-casing table knows as unassigned is escaped.
  char32_t next = 0;
  // Walks the gaps between assigned ranges. The loop runs one pass beyond the last range to cover
  // the gap after it, which ends at 0x110000, one past the highest code point.
  for (size_t i = 0; i <= text_tables::kAssignedCount; ++i) {
    const char32_t gap_end = i < text_tables::kAssignedCount ? text_tables::kAssigned[i].first : 0x110000;
    // ASSERT stops at the first code point that is not escaped; EXPECT could report a very large
    // number of them. The cast makes the message show the code point as a hex number.
    for (char32_t cp = next; cp < gap_end; ++cp) ASSERT_TRUE(escaped_in_quoted_text(cp)) << std::hex << static_cast<uint32_t>(cp);
    // The guard keeps the extra last pass from reading past the end of kAssigned.
    if (i < text_tables::kAssignedCount) next = text_tables::kAssigned[i].last + 1;
  }
  // These four must stay as they are; without them a function that escaped everything would pass
  // the loop above. The plain space differs here from U+00A0 and U+3000, which the quoting test
  // expects to be escaped.
  EXPECT_FALSE(escaped_in_quoted_text(U' '));
  EXPECT_FALSE(escaped_in_quoted_text(U'\''));
  EXPECT_FALSE(escaped_in_quoted_text(0x4E2D));
  EXPECT_FALSE(escaped_in_quoted_text(0xE9));
}

std::string filter_text(const PayloadFilter& f) {
  std::string out;
  render_payload_filter(out, f);
  return out;
}

TEST(PayloadFilterRendering, EveryKind) {
  // The kind says which of the two following members counts: the Json for Number, the string for
  // String. The other is left empty.
  RangeValue thirty{RangeValue::Kind::Number, Json(30), {}};
  RangeValue m{RangeValue::Kind::String, Json(), "m"};
  struct Case {
    PayloadFilter filter;
    const char* text;
  };
  // A range bound prints two layers, as in Number(Number(30)): the kind of the bound, then the
  // Json inside it. Comparison filters hold a double and print it in the debug float form, so 5e-5
  // appears there, while the same value as Json prints as 0.00005. Json 3 and 3.0 stay distinct.
  // Object keys come out sorted: {"b", "a"} prints a first.
  const Case cases[] = {
      {PayloadFilter::eq("status", Json("active")), "Eq(\"status\", String(\"active\"))"},
      {PayloadFilter::ne("n", Json(-4)), "Ne(\"n\", Number(-4))"},
      {PayloadFilter::exists("note", false), "Exists(\"note\", false)"},
      {PayloadFilter::size_of("items", 2), "Size(\"items\", 2)"},
      {PayloadFilter::all_of({PayloadFilter::range_of("age", RangeOp::Gte, thirty),
                              PayloadFilter::list(FilterKind::In, "items", {Json("a"), Json("b")})}),
       "And([Range(\"age\", Gte, Number(Number(30))), In(\"items\", [String(\"a\"), String(\"b\")])])"},
      {PayloadFilter::time_range("date", RangeOp::Lt, 1000), "TimeRange(\"date\", Lt, 1000)"},
      {PayloadFilter::time_range("date", RangeOp::Gte, -5), "TimeRange(\"date\", Gte, -5)"},
      {PayloadFilter::eq("meta", Json::parse(R"({"k": [1, null]})")), "Eq(\"meta\", Object {\"k\": Array [Number(1), Null]})"},
      {PayloadFilter::eq("o", Json::parse(R"({"b": true, "a": null})")), "Eq(\"o\", Object {\"a\": Null, \"b\": Bool(true)})"},
      {PayloadFilter::eq("o", Json::object()), "Eq(\"o\", Object {})"},
      {PayloadFilter::compare(FilterKind::Gt, "score", 0.5), "Gt(\"score\", 0.5)"},
      {PayloadFilter::compare(FilterKind::Gt, "score", 1e-5), "Gt(\"score\", 1e-5)"},
      {PayloadFilter::compare(FilterKind::Gte, "score", 0.0001), "Gte(\"score\", 0.0001)"},
      {PayloadFilter::compare(FilterKind::Lt, "score", 1e16), "Lt(\"score\", 1e16)"},
      {PayloadFilter::compare(FilterKind::Lte, "score", 12.0), "Lte(\"score\", 12.0)"},
      {PayloadFilter::compare(FilterKind::Gt, "score", 5e-5), "Gt(\"score\", 5e-5)"},
      {PayloadFilter::range_of("name", RangeOp::Gte, m), "Range(\"name\", Gte, String(\"m\"))"},
      {PayloadFilter::range_of("x", RangeOp::Lte, RangeValue{RangeValue::Kind::Number, Json(0.00005), {}}),
       "Range(\"x\", Lte, Number(Number(0.00005)))"},
      {PayloadFilter::list(FilterKind::In, "items", {}), "In(\"items\", [])"},
      {PayloadFilter::list(FilterKind::Nin, "n", {Json(3), Json(3.0)}), "Nin(\"n\", [Number(3), Number(3.0)])"},
      {PayloadFilter::list(FilterKind::All, "t", {Json::array()}), "All(\"t\", [Array []])"},
      {PayloadFilter::text_match(FilterKind::TypeMatch, "a", "string"), "TypeMatch(\"a\", \"string\")"},
      {PayloadFilter::text_match(FilterKind::StartsWith, "a\"b", "line\nfeed"),
       "StartsWith(\"a\\\"b\", \"line\\nfeed\")"},
      {PayloadFilter::text_match(FilterKind::Contains, "a", "it's"), "Contains(\"a\", \"it's\")"},
      {PayloadFilter::any_of({}), "Or([])"},
      {PayloadFilter::all_of({}), "And([])"},
      {PayloadFilter::any_of({PayloadFilter::all_of({PayloadFilter::eq("a", Json(1)), PayloadFilter::eq("b", Json(2))}),
                              PayloadFilter::eq("c", Json())}),
       "Or([And([Eq(\"a\", Number(1)), Eq(\"b\", Number(2))]), Eq(\"c\", Null)])"},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_text(c.filter), c.text);

  std::string list;
  // The list form has brackets but no And or Or around them, unlike the all_of and any_of cases
  // above.
  render_payload_filter_list(list, {PayloadFilter::exists("a", true), PayloadFilter::size_of("b", 0)});
  EXPECT_EQ(list, "[Exists(\"a\", true), Size(\"b\", 0)]");
}

TEST(PredicateRendering, TreesTheParserDoesNotBuild) {
  // An empty argument list still prints its brackets.
  EXPECT_EQ(render_expression(Expression::Coalesce{}), "Coalesce([])");
  // Binding refuses floats that are not finite, so such literals are built by hand here to fix
  // their text.
  EXPECT_EQ(render_expression(Expression::Literal{ParamValue::of_float(std::nan(""))}), "Literal(Float(NaN))");
  EXPECT_EQ(render_expression(Expression::Literal{ParamValue::of_float(-INFINITY)}), "Literal(Float(-inf))");
  EXPECT_EQ(render_expression(Expression::Parameter{"limit"}), "Parameter(\"limit\")");
  // A bound prepared statement holds literals where parameters stood.
  Predicate bound = Predicate::Compare{Expression::Property{"n", "age"}, CompareOp::Ne,
                                       Expression::Literal{ParamValue::of_str("x\ty")}};
  // The tab inside the string literal must come out as an escape, so string values in predicates
  // are quoted like other texts.
  EXPECT_EQ(render_predicate(bound),
            "Compare { left: Property { var: \"n\", field: \"age\" }, op: Ne, right: Literal(Str(\"x\\ty\")) }");
}

}  // namespace
}  // namespace zorvanedb::zql
