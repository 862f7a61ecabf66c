// Structural equality of filter trees: only the fields of the node's kind
// count, JSON values compare kind-strictly.
#include "filter/payload_filter.hpp"

#include <gtest/gtest.h>

namespace zorvanedb {
namespace {

// Checks operator== on filter pairs that mostly differ in a single respect, so a failing row
// points at the field whose comparison went wrong.
TEST(PayloadFilterEqual, ComparesTheFieldsOfTheKind) {
  struct Case {
    const char* name;
    PayloadFilter a, b;
    bool equal;
  };
  // Differs from the plain eq("a", 1) in text alone. An operator== that compared all members
  // blindly would report the two as different.
  PayloadFilter eq_with_stray = PayloadFilter::eq("a", Json(1));
  eq_with_stray.text = "ignored";  // not a field of Eq
  // Numbers keep their JSON kind at any depth: 1 and 1.0 differ as an Eq value, inside a nested
  // array and as a range bound. In lists are compared in order, although swapping their values
  // would not change what they match. The empty And and Or have equal children and differ by kind
  // alone.
  const Case cases[] = {
      {"same eq", PayloadFilter::eq("a", Json(1)), PayloadFilter::eq("a", Json(1)), true},
      {"int vs float", PayloadFilter::eq("a", Json(1)), PayloadFilter::eq("a", Json(1.0)), false},
      {"other field", PayloadFilter::eq("a", Json(1)), PayloadFilter::eq("b", Json(1)), false},
      {"eq vs ne", PayloadFilter::eq("a", Json(1)), PayloadFilter::ne("a", Json(1)), false},
      {"unused field ignored", PayloadFilter::eq("a", Json(1)), eq_with_stray, true},
      {"nested arrays", PayloadFilter::eq("a", Json::parse("[1,[2.0]]")), PayloadFilter::eq("a", Json::parse("[1,[2]]")),
       false},
      {"list order", PayloadFilter::list(FilterKind::In, "a", {Json(1), Json(2)}),
       PayloadFilter::list(FilterKind::In, "a", {Json(2), Json(1)}), false},
      {"size", PayloadFilter::size_of("a", 2), PayloadFilter::size_of("a", 3), false},
      {"exists", PayloadFilter::exists("a", true), PayloadFilter::exists("a", false), false},
      {"children", PayloadFilter::all_of({PayloadFilter::eq("a", Json(1))}),
       PayloadFilter::all_of({PayloadFilter::eq("a", Json(1))}), true},
      {"and vs or", PayloadFilter::all_of({}), PayloadFilter::any_of({}), false},
      {"range bound kind", PayloadFilter::range_of("a", RangeOp::Gt, RangeValue{RangeValue::Kind::Number, Json(30), {}}),
       PayloadFilter::range_of("a", RangeOp::Gt, RangeValue{RangeValue::Kind::Number, Json(30.0), {}}), false},
      {"range op", PayloadFilter::time_range("t", RangeOp::Lt, 5), PayloadFilter::time_range("t", RangeOp::Lte, 5),
       false},
      {"text", PayloadFilter::text_match(FilterKind::Contains, "a", "x"),
       PayloadFilter::text_match(FilterKind::Contains, "a", "x"), true},
  };
  // Both directions are checked, so a comparison that looks at the left operand's fields only is
  // noticed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
  }
}

}  // namespace
}  // namespace zorvanedb
