/*
 * Pins down the rules of the value type with tables of inputs: arithmetic, comparison operators, a
 * partial order, a total sort order, and conversion from and to JSON. Values are built directly,
 * so no store or expression tree takes part. The two orders are tested against each other:
 * sort_compare must agree wherever order_values gives a strict answer, and must also rank pairs
 * that order_values leaves as Equal.
 */
#include "query/eval/eval_value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace zorvanedb::zql {
namespace {

using K = EvalValue::Kind;

EvalValue I(int64_t v) { return EvalValue::integer(v); }
EvalValue F(double v) { return EvalValue::real(v); }
EvalValue S(std::string v) { return EvalValue::text(std::move(v)); }
EvalValue B(bool v) { return EvalValue::boolean(v); }
EvalValue N() { return EvalValue::null(); }
EvalValue L(std::vector<NodeId> v) { return EvalValue::ids(std::move(v)); }

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(EvalValueTest, ArithmeticGivesFloatOrNull) {
  struct Case {
    EvalValue a;
    BinaryOp op;
    EvalValue b;
    EvalValue want;
  };
  // A divisor of 2^-52 counts as zero, while the very next double above it divides normally, so
  // these two cases fix the bound exactly. A result beyond the largest double, about 1.8e308,
  // becomes Null instead of infinity: 1e308 * 10 is such a case.
  const std::vector<Case> cases = {
      {I(1), BinaryOp::Add, I(2), F(3.0)},
      {I(7), BinaryOp::Divide, I(2), F(3.5)},
      {F(0.5), BinaryOp::Multiply, I(4), F(2.0)},
      {I(1), BinaryOp::Subtract, F(2.5), F(-1.5)},
      {I(5), BinaryOp::Divide, I(0), N()},
      {I(1), BinaryOp::Divide, F(1e-20), N()},
      {I(1), BinaryOp::Divide, F(0x1p-52), N()},     // at the bound: Null
      {I(1), BinaryOp::Divide, F(0x1.0000000000001p-52), F(1.0 / 0x1.0000000000001p-52)},
      {I(1), BinaryOp::Divide, F(kNaN), N()},
      {F(1e308), BinaryOp::Multiply, I(10), N()},
      {F(1e308), BinaryOp::Add, F(1e308), N()},
      {S("a"), BinaryOp::Add, I(1), N()},
      {B(true), BinaryOp::Add, I(1), N()},
      {N(), BinaryOp::Add, I(1), N()},
      {L({1}), BinaryOp::Add, I(1), N()},
      {S("1"), BinaryOp::Multiply, S("2"), N()},  // text is never parsed
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EvalValue got = eval_binary_op(cases[i].a, cases[i].op, cases[i].b);
    EXPECT_EQ(got, cases[i].want) << "case " << i;
  }
  // Two integers still give a Float.
  EXPECT_EQ(eval_binary_op(I(1), BinaryOp::Add, I(2)).kind(), K::Float);
}

TEST(EvalValueTest, ComparisonTable) {
  using C = CompareOp;
  struct Case {
    EvalValue a;
    C op;
    EvalValue b;
    bool want;
  };
  // 2^53 + 1 has no exact double; converted, it would round to 2^53 and look equal to big - 1.
  const int64_t big = (int64_t{1} << 53) + 1;
  // As doubles, 0.1 + 0.2 differs from 0.3 by about 5.6e-17, which Eq tolerates. Near 1e20
  // neighbouring doubles are 16384 apart, so there a small absolute tolerance joins nothing. The
  // byte 0xC3 is 195 unsigned and sorts after "z" at 122; as a signed char it would be negative
  // and sort before.
  const std::vector<Case> cases = {
      {I(1), C::Eq, F(1.0), true},
      {eval_binary_op(F(0.1), BinaryOp::Add, F(0.2)), C::Eq, F(0.3), true},
      {eval_binary_op(F(0.1), BinaryOp::Add, F(0.2)), C::Ne, F(0.3), false},
      {I(big), C::Eq, I(big - 1), false},  // exact between integers
      {I(big), C::Gt, I(big - 1), true},
      {I(2), C::Gt, F(1.5), true},
      {F(1e20), C::Eq, F(1e20 + 16384), false},  // the tolerance is absolute
      {F(kNaN), C::Eq, F(kNaN), false},
      {F(kNaN), C::Ne, F(1), false},
      {F(kNaN), C::Lt, F(1), false},
      {S("ab"), C::Lt, S("abc"), true},
      {S("b"), C::Gt, S("abc"), true},
      {S("\xc3\xa9"), C::Gt, S("z"), true},  // bytes compare unsigned
      {S("a"), C::Ne, S("b"), true},
      {B(true), C::Eq, B(true), true},
      {B(true), C::Ne, B(false), true},
      {B(true), C::Lt, B(false), false},
      {B(false), C::Lt, B(true), false},
      {I(1), C::Eq, S("1"), false},
      {I(1), C::Ne, S("1"), false},
      {N(), C::Eq, N(), false},
      {I(3), C::Ne, N(), false},
      {N(), C::Lte, I(3), false},
      {L({1}), C::Eq, L({1}), false},
      {B(true), C::Eq, I(1), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Ne is not the negation of Eq: for the integer 1 and the text "1" both are false, as they are
    // for NaN. True and false have no order either, so Lt fails both ways round.
    EXPECT_EQ(compare_values(cases[i].a, cases[i].op, cases[i].b), cases[i].want) << "case " << i;
  }
}

TEST(EvalValueTest, OrderValuesRelation) {
  using O = ValueOrder;
  EXPECT_EQ(order_values(I(1), I(2)), O::Less);
  EXPECT_EQ(order_values(I(2), F(2.5)), O::Less);
  EXPECT_EQ(order_values(I(2), F(1.5)), O::Greater);
  // Equal here also means "no order between them", not only "same value".
  EXPECT_EQ(order_values(F(kNaN), I(1)), O::Equal);
  EXPECT_EQ(order_values(S("a"), S("b")), O::Less);
  EXPECT_EQ(order_values(N(), I(1)), O::Greater);
  EXPECT_EQ(order_values(I(1), N()), O::Less);
  EXPECT_EQ(order_values(N(), N()), O::Equal);
  // This relation alone cannot drive a sort: 1 and "a" are Equal, and so 2 and "a" would be, yet 1
  // is Less than 2. Sorting needs ties to be transitive, which sort_compare provides.
  EXPECT_EQ(order_values(I(1), S("a")), O::Equal);
  EXPECT_EQ(order_values(B(true), I(0)), O::Equal);
  EXPECT_EQ(order_values(L({1}), L({2})), O::Equal);
}

// The sort order is total and keeps every strict relation of order_values.
TEST(EvalValueTest, SortOrderIsTotalAndKeepsTheStrictRelations) {
  const int64_t p53 = int64_t{1} << 53;
  std::vector<EvalValue> values = {
      I(1),     S("a"),   I(0),         B(true),  F(2.5),  N(),   S("b"), I(-1),    F(kNaN), L({3}),
      I(p53),   I(p53 + 1), F(9007199254740992.0), F(-0.0), F(0.0), S(""),  B(false),
      I(INT64_MIN), F(-0x1p63), I(INT64_MAX), F(0x1p63), F(1e300), F(-1e300), S("ab"),
  };
  // With 24 values the three loops try 13,824 triples, so each new entry in the list is checked
  // against all the others in every position.
  for (const EvalValue& a : values) {
    EXPECT_EQ(sort_compare(a, a), 0);
    for (const EvalValue& b : values) {
      const int ab = sort_compare(a, b);
      // This needs results of matching size as well as opposite sign: 1 one way and -2 the other
      // would fail.
      EXPECT_EQ(ab, -sort_compare(b, a));
      // The check runs one way only. An Equal from order_values asks nothing of sort_compare,
      // which is free to rank such a pair.
      const ValueOrder o = order_values(a, b);
      if (o == ValueOrder::Less) {
        EXPECT_LT(ab, 0);
      }
      if (o == ValueOrder::Greater) {
        EXPECT_GT(ab, 0);
      }
      for (const EvalValue& c : values) {
        // Transitivity of both "less" and "equal".
        if (ab < 0 && sort_compare(b, c) < 0) {
          EXPECT_LT(sort_compare(a, c), 0);
        }
        if (ab == 0 && sort_compare(b, c) == 0) {
          EXPECT_EQ(sort_compare(a, c), 0);
        }
      }
    }
  }
  // 2^53 + 1 and 2^53 are told apart from the float 2^53, which order_values
  // (through f64) cannot do.
  EXPECT_GT(sort_compare(I(p53 + 1), F(9007199254740992.0)), 0);
  EXPECT_EQ(sort_compare(I(p53), F(9007199254740992.0)), 0);
  // INT64_MAX converted to double rounds up to 2^63 and would tie, so the comparison has to be
  // exact. INT64_MIN is -2^63 exactly, so the next line is a true tie.
  EXPECT_LT(sort_compare(I(INT64_MAX), F(0x1p63)), 0);
  EXPECT_EQ(sort_compare(I(INT64_MIN), F(-0x1p63)), 0);
  EXPECT_LT(sort_compare(F(1e300), F(kNaN)), 0);  // NaN after the numbers
  EXPECT_LT(sort_compare(F(kNaN), S("")), 0);      // and before the texts
  EXPECT_LT(sort_compare(S("zz"), B(false)), 0);
  // A boolean and an id list share one place, after the texts and before Null.
  EXPECT_EQ(sort_compare(B(false), L({1})), 0);
  EXPECT_LT(sort_compare(L({1}), N()), 0);
}

TEST(EvalValueTest, JsonConversions) {
  EXPECT_EQ(json_to_eval_value(Json::parse("18446744073709551615")), F(18446744073709551616.0));
  // INT64_MAX is the last value kept as an integer; one more, 2^63, becomes a real.
  EXPECT_EQ(json_to_eval_value(Json::parse("9223372036854775807")), I(INT64_MAX));
  EXPECT_EQ(json_to_eval_value(Json::parse("9223372036854775808")), F(0x1p63));
  EXPECT_EQ(json_to_eval_value(Json::parse("-5")), I(-5));
  EXPECT_EQ(json_to_eval_value(Json::parse("2.5")), F(2.5));
  EXPECT_EQ(json_to_eval_value(Json::parse("\"x\"")), S("x"));
  EXPECT_EQ(json_to_eval_value(Json::parse("true")), B(true));
  EXPECT_EQ(json_to_eval_value(Json::parse("[1]")), N());
  EXPECT_EQ(json_to_eval_value(Json::parse("{\"a\":1}")), N());
  EXPECT_EQ(json_to_eval_value(Json(nullptr)), N());
  EXPECT_EQ(EvalValue::unsigned_integer(UINT64_MAX), F(18446744073709551616.0));

  EXPECT_EQ(json_dump(eval_value_to_json(I(5))), "5");
  EXPECT_EQ(json_dump(eval_value_to_json(I(-5))), "-5");
  // The ".0" is kept, so the text still reads back as a real and not as an integer.
  EXPECT_EQ(json_dump(eval_value_to_json(F(1.0))), "1.0");
  // JSON has no way to write NaN, so it becomes null and reads back as Null.
  EXPECT_EQ(json_dump(eval_value_to_json(F(kNaN))), "null");
  EXPECT_EQ(json_dump(eval_value_to_json(S("a\"b"))), "\"a\\\"b\"");
  EXPECT_EQ(json_dump(eval_value_to_json(B(false))), "false");
  // This does not round-trip: an id list is written as an array, and an array reads back as Null.
  EXPECT_EQ(json_dump(eval_value_to_json(L({4, 9, 2}))), "[4,9,2]");
  EXPECT_EQ(json_dump(eval_value_to_json(N())), "null");
  // The integer kind matches what a parsed payload holds.
  EXPECT_TRUE(json_strict_equal(eval_value_to_json(I(7)), Json::parse("7")));
}

}  // namespace
}  // namespace zorvanedb::zql
