// The patch operators, on the cases that pin down their order and numbers.
#include "database/writes/payload_patch.hpp"

#include <gtest/gtest.h>

namespace zorvanedb {
namespace {

// A bad literal is reported with its text and the function still returns r.value, so one broken
// case does not stop the rest of the table.
Json parse(const char* text) {
  auto r = json_parse(text);
  EXPECT_EQ(r.status, JsonParseStatus::Ok) << text;
  return r.value;
}

struct PatchCase {
  const char* payload;
  const char* patch;
  const char* expected;  // compact text of the result
};

// $set runs before $inc, and $unset after $set: setting a to 1 and adding 1 gives 2, while a field
// both set and unset is gone. Sums go through double, so 9007199254740993 + 0 rounds to
// 9007199254740992, and 9223372036854775807 + 1 stays at the int64 maximum. 1e308 + 1e308
// overflows and is dumped as null.
TEST(PayloadPatch, OperatorsTable) {
  const PatchCase cases[] = {
      {R"({"name":"Bob","age":3})", R"({"$set":{"name":"Alice"}})", R"({"age":3,"name":"Alice"})"},
      {R"({})", R"({"$inc":{"visits":1}})", R"({"visits":1})"},
      {R"({"visits":1.5})", R"({"$inc":{"visits":1}})", R"({"visits":2.5})"},
      {R"({"visits":1.5})", R"({"$inc":{"visits":0.5}})", R"({"visits":2})"},
      {R"({"visits":"x"})", R"({"$inc":{"visits":1}})", R"({"visits":1})"},
      {R"({"visits":3})", R"({"$inc":{"visits":"x"}})", R"({"visits":3})"},
      {R"({"n":-5})", R"({"$inc":{"n":1}})", R"({"n":-4})"},
      {R"({"n":9223372036854775807})", R"({"$inc":{"n":1}})", R"({"n":9223372036854775807})"},
      {R"({"n":9007199254740993})", R"({"$inc":{"n":0}})", R"({"n":9007199254740992})"},
      {R"({"n":1e308})", R"({"$inc":{"n":1e308}})", R"({"n":null})"},
      {R"({"n":2.0})", R"({"$inc":{"n":0}})", R"({"n":2})"},
      {R"({"n":-0.5})", R"({"$inc":{"n":0.5}})", R"({"n":0})"},
      {R"({})", R"({"$set":{"a":1},"$inc":{"a":1}})", R"({"a":2})"},
      {R"({})", R"({"$unset":{"a":true},"$set":{"a":1}})", R"({})"},
      {R"({"a":1})", R"({"$unset":["a"]})", R"({"a":1})"},
      {R"({"a":1})", R"({"$unset":{"a":0}})", R"({})"},
      {R"({"a":1})", R"({"$set":5})", R"({"a":1})"},
      {R"({})", R"({"$set":{"x":1},"name":"Bob"})", R"({"x":1})"},
      {R"({})", R"({"$set":{"a.b":1}})", R"({"a.b":1})"},
  };
  for (const auto& c : cases) {
    Json payload = parse(c.payload);
    apply_patch_operators(payload, parse(c.patch));
    // The text is compared because Json equality takes 2 and 2.0 as equal, while the dump tells
    // them apart.
    EXPECT_EQ(json_dump(payload), c.expected) << c.payload << " + " << c.patch;
  }
}

TEST(PayloadPatch, IntegerResultsKeepTheNormalForm) {
  EXPECT_TRUE(increment_value(nullptr, Json(int64_t{-3})).is_number_integer());
  EXPECT_TRUE(increment_value(nullptr, Json(uint64_t{3})).is_number_unsigned());
  // Negative zero is whole and not below zero, so it becomes the unsigned 0.
  EXPECT_TRUE(increment_value(nullptr, Json(-0.0)).is_number_unsigned());
  // The double 2^63 is one past the int64 maximum and is brought down to it, whereas 1.8e19 below
  // stays a float although a uint64 could hold it.
  const Json at_limit = increment_value(nullptr, Json(9223372036854775808.0));
  EXPECT_EQ(at_limit.get<uint64_t>(), 9223372036854775807ull);
  EXPECT_TRUE(increment_value(nullptr, Json(-9223372036854775808.0)).is_number_integer());
  EXPECT_TRUE(increment_value(nullptr, Json(1.8e19)).is_number_float());
}

TEST(PayloadPatch, OnlyTheThreeOperatorsCount) {
  // The key alone decides, even when its operand is of the wrong kind, as 5 is here.
  EXPECT_TRUE(patch_has_operator(parse(R"({"$set":5})")));
  EXPECT_TRUE(patch_has_operator(parse(R"({"$unset":[]})")));
  EXPECT_FALSE(patch_has_operator(parse(R"({})")));
  EXPECT_FALSE(patch_has_operator(parse(R"({"name":"Bob"})")));
  EXPECT_FALSE(patch_has_operator(parse(R"({"$push":{"a":1}})")));
  EXPECT_FALSE(patch_has_operator(parse(R"([1])")));
}

}  // namespace
}  // namespace zorvanedb
