// Payload filter evaluation and signature masks, with a seeded property test
// tying the mask to the store's payload signature.
#include "filter/payload_filter.hpp"
#include "storage/memtable/payload_signature.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

// Parses a filter given as JSON text. A refused filter is recorded as a non-fatal failure and
// replaced by a default one, so the remaining rows of a table still run; the verdict of that row
// then means nothing.
PayloadFilter parsed(const std::string& filter) {
  auto r = PayloadFilter::parse(Json::parse(filter));
  if (!r) ADD_FAILURE() << filter << ": " << r.error;
  return r ? std::move(*r.value) : PayloadFilter{};
}

// One row per (filter, payload): the evaluation table of every kind over a
// payload that is no object, one without the field and one with it.
TEST(PayloadFilterEval, EvaluationTable) {
  // The texts are JSON, not C++ values, because number kinds matter: "1" parses as an integer and
  // "1.0" as a float.
  struct Case {
    const char* filter;
    const char* payload;
    bool holds;
  };
  // Top-level payloads of four other JSON types, which the second loop below combines with the
  // rows of leaves.
  const char* kNoObject[] = {R"("s")", "[1]", "null", "3"};
  // Rows are grouped by kind and placed at its edges. For $gt 9007199254740992 the payload
  // 9007199254740993 must hold, which fails if both are turned into doubles, as they then round to
  // the same value. For $after 2023-12-31T23:30:00Z the payload 2024-01-01T00:00:00+01:00 must
  // fail: its text sorts later, but its instant is 23:00:00Z.
  const Case cases[] = {
      // Eq, with type-strict equality.
      {R"({"a": 1})", R"({})", false},
      {R"({"a": 1})", R"({"a": 1})", true},
      {R"({"a": 1})", R"({"a": 1.0})", false},
      {R"({"a": 1.0})", R"({"a": 1})", false},
      {R"({"a": 0.0})", R"({"a": -0.0})", true},
      {R"({"a": -2})", R"({"a": -2})", true},
      {R"({"a": "B"})", R"({"a": "b"})", false},
      {R"({"a": null})", R"({"a": null})", true},
      {R"({"a": null})", R"({"a": false})", false},
      {R"({"a": true})", R"({"a": true})", true},
      {R"({"a": "x"})", R"({"a": ["x", "y"]})", false},
      {R"({"a": ["x", "y"]})", R"({"a": ["x", "y"]})", true},
      {R"({"a": ["x", "y"]})", R"({"a": ["y", "x"]})", false},
      {R"({"a": {"$eq": {"k": [1]}}})", R"({"a": {"k": [1]}})", true},
      {R"({"a": {"$eq": {"k": [1]}}})", R"({"a": {"k": [1.0]}})", false},
      {R"({"a": 1})", R"({"a": 1, "b": {"a": 2}})", true},
      {R"({"b.a": 2})", R"({"b": {"a": 2}})", false},  // no dotted paths
      // Ne.
      {R"({"a": {"$ne": 1}})", R"({})", true},
      {R"({"a": {"$ne": 1}})", R"({"a": 1})", false},
      {R"({"a": {"$ne": 1}})", R"({"a": 1.0})", true},
      // Range over numbers: exact between integers, total order otherwise.
      {R"({"n": {"$gt": 9007199254740992}})", R"({"n": 9007199254740993})", true},
      {R"({"n": {"$gt": 9007199254740992}})", R"({"n": 9007199254740992})", false},
      {R"({"n": {"$lt": 0}})", R"({"n": -0.0})", true},
      {R"({"n": {"$gte": 0}})", R"({"n": -0.0})", false},
      {R"({"n": {"$gte": 0}})", R"({"n": 0.0})", true},
      {R"({"n": {"$gt": -1}})", R"({"n": 18446744073709551615})", true},
      {R"({"n": {"$lt": 18446744073709551615}})", R"({"n": -9223372036854775808})", true},
      {R"({"n": {"$lte": 1}})", R"({"n": 1.0})", true},
      {R"({"n": {"$gt": 1.5}})", R"({"n": 2})", true},
      {R"({"n": {"$gt": 1}})", R"({})", false},
      {R"({"n": {"$gt": 1}})", R"({"n": "2"})", false},
      // Range over strings: bytes, a prefix first.
      {R"({"s": {"$gte": "b"}})", R"({"s": "b"})", true},
      {R"({"s": {"$gte": "b"}})", R"({"s": "ba"})", true},
      {R"({"s": {"$gte": "b"}})", R"({"s": "c"})", true},
      {R"({"s": {"$gte": "b"}})", R"({"s": "a"})", false},
      {R"({"s": {"$gte": "b"}})", R"({"s": "B"})", false},
      {R"({"s": {"$lt": "b"}})", R"({"s": "\u00e9"})", false},
      {R"({"s": {"$gte": "b"}})", R"({"s": 5})", false},
      // TimeRange: instants, not texts.
      {R"({"t": {"$after": "2023-12-31T23:30:00Z"}})", R"({"t": "2024-01-01T00:00:00+01:00"})", false},
      {R"({"t": {"$after": "2023-12-31T23:30:00Z"}})", R"({"t": "2024-01-01T01:00:00+01:00"})", true},
      {R"({"t": {"$afterEq": "2024-01-01T00:00:00Z"}})", R"({"t": "2024-01-01T01:00:00+01:00"})", true},
      {R"({"t": {"$before": "2024-01-01T00:00:00Z"}})", R"({"t": "2024-01-01T01:00:00+01:00"})", false},
      {R"({"t": {"$beforeEq": "2024-01-01T00:00:00Z"}})", R"({"t": "2023-12-31 23:59:59.999Z"})", true},
      {R"({"t": {"$after": "2000-01-01T00:00:00Z"}})", R"({"t": "not a time"})", false},
      {R"({"t": {"$after": "2000-01-01T00:00:00Z"}})", R"({"t": 1704067200})", false},
      {R"({"t": {"$after": "2000-01-01T00:00:00Z"}})", R"({})", false},
      // In / Nin: the whole value is compared.
      {R"({"a": {"$in": [1, "x"]}})", R"({"a": "x"})", true},
      {R"({"a": {"$in": [1, "x"]}})", R"({"a": 1.0})", false},
      {R"({"a": {"$in": ["x"]}})", R"({"a": ["x", "y"]})", false},
      {R"({"a": {"$in": []}})", R"({"a": 1})", false},
      {R"({"a": {"$in": [1]}})", R"({})", false},
      {R"({"a": {"$nin": [1]}})", R"({})", true},
      {R"({"a": {"$nin": [1]}})", R"({"a": 1})", false},
      {R"({"a": {"$nin": [1]}})", R"({"a": 2})", true},
      // Exists.
      {R"({"a": {"$exists": true}})", R"({"a": null})", true},
      {R"({"a": {"$exists": true}})", R"({})", false},
      {R"({"a": {"$exists": false}})", R"({})", true},
      {R"({"a": {"$exists": false}})", R"({"a": 0})", false},
      // Size and All.
      {R"({"a": {"$size": 2}})", R"({"a": ["x", "y"]})", true},
      {R"({"a": {"$size": 0}})", R"({"a": []})", true},
      {R"({"a": {"$size": 0}})", R"({})", false},
      {R"({"a": {"$size": 1}})", R"({"a": "x"})", false},
      {R"({"a": {"$all": ["x"]}})", R"({"a": ["x", "y"]})", true},
      {R"({"a": {"$all": ["y", "x"]}})", R"({"a": ["x", "y"]})", true},
      {R"({"a": {"$all": ["x", "z"]}})", R"({"a": ["x", "y"]})", false},
      {R"({"a": {"$all": []}})", R"({"a": []})", true},
      {R"({"a": {"$all": []}})", R"({"a": "x"})", false},
      {R"({"a": {"$all": [1]}})", R"({"a": [1.0]})", false},
      {R"({"a": {"$all": [1]}})", R"({})", false},
      // TypeMatch.
      {R"({"x": {"$type": "number"}})", R"({"x": 1})", true},
      {R"({"x": {"$type": "number"}})", R"({"x": -1})", true},
      {R"({"x": {"$type": "number"}})", R"({"x": 1.5})", true},
      {R"({"x": {"$type": "integer"}})", R"({"x": 1})", false},
      {R"({"x": {"$type": "null"}})", R"({"x": null})", true},
      {R"({"x": {"$type": "boolean"}})", R"({"x": false})", true},
      {R"({"x": {"$type": "string"}})", R"({"x": ""})", true},
      {R"({"x": {"$type": "array"}})", R"({"x": []})", true},
      {R"({"x": {"$type": "object"}})", R"({"x": {}})", true},
      {R"({"x": {"$type": "null"}})", R"({})", false},
      // StartsWith and Contains: strings only, bytes.
      {R"({"s": {"$startsWith": ""}})", R"({"s": ""})", true},
      {R"({"s": {"$startsWith": ""}})", R"({"s": 1})", false},
      {R"({"s": {"$startsWith": "ab"}})", R"({"s": "abc"})", true},
      {R"({"s": {"$startsWith": "ab"}})", R"({"s": "Abc"})", false},
      {R"({"s": {"$startsWith": "ab"}})", R"({})", false},
      {R"({"s": {"$contains": ""}})", R"({"s": "x"})", true},
      {R"({"s": {"$contains": ""}})", R"({"s": ["x"]})", false},
      {R"({"s": {"$contains": "bc"}})", R"({"s": "abcd"})", true},
      {R"({"s": {"$contains": "bd"}})", R"({"s": "abcd"})", false},
      {R"({"s": {"$contains": "x"}})", R"({})", false},
      // And / Or.
      {R"({"$and": []})", R"("anything")", true},
      {R"({"$or": []})", R"({"a": 1})", false},
      {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2})", true},
      {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 3})", false},
      {R"({"$or": [{"a": 1}, {"b": 2}]})", R"({"b": 2})", true},
      {R"({"$or": [{"a": 1}, {"b": 2}]})", R"({"c": 2})", false},
  };
  // The filter and payload texts are printed on failure, since the rows carry no names.
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.filter).matches(Json::parse(c.payload)), c.holds) << c.filter << " on " << c.payload;
  }
  // A payload that is not an object: only Ne, Nin and Exists-false hold.
  const std::pair<const char*, bool> leaves[] = {
      {R"({"a": 1})", false},
      {R"({"a": {"$ne": 1}})", true},
      {R"({"a": {"$gt": 1}})", false},
      {R"({"a": {"$gt": "a"}})", false},
      {R"({"a": {"$after": "2000-01-01T00:00:00Z"}})", false},
      {R"({"a": {"$in": [1]}})", false},
      {R"({"a": {"$nin": [1]}})", true},
      {R"({"a": {"$exists": false}})", true},
      {R"({"a": {"$exists": true}})", false},
      {R"({"a": {"$size": 0}})", false},
      {R"({"a": {"$all": []}})", false},
      {R"({"a": {"$type": "null"}})", false},
      {R"({"a": {"$startsWith": ""}})", false},
      {R"({"a": {"$contains": ""}})", false},
  };
  // Runs the 14 filters on all four payloads. {"$type": "null"} is false even on the payload null,
  // because the field is what gets tested and there is none.
  for (const auto& [filter, holds] : leaves) {
    for (const char* payload : kNoObject) {
      EXPECT_EQ(parsed(filter).matches(Json::parse(payload)), holds) << filter << " on " << payload;
    }
  }
}

// The one-sided kinds that only code builds compare as doubles.
TEST(PayloadFilterEval, FloatBoundKinds) {
  // bound is a double here, where the parsed filters of the table above take JSON operands, so
  // these rows build their filters through PayloadFilter::compare.
  struct Case {
    FilterKind kind;
    double bound;
    const char* payload;
    bool holds;
  };
  // NaN is unordered, so both Gt and Lte must fail against it. An evaluator that computed Lte as
  // "not Gt" would wrongly accept the row.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Lt 0.0 rejects -0.0 because the doubles are equal, whereas the parsed {"$lt": 0} in the table
  // above accepts it by total order.
  const Case cases[] = {
      {FilterKind::Gt, 1.0, R"({"n": 2})", true},        {FilterKind::Gt, 1.0, R"({"n": 1})", false},
      {FilterKind::Gte, 1.0, R"({"n": 1})", true},       {FilterKind::Lt, 0.0, R"({"n": -0.0})", false},
      {FilterKind::Lte, -1.0, R"({"n": -1})", true},     {FilterKind::Gt, nan, R"({"n": 1})", false},
      {FilterKind::Lte, nan, R"({"n": 1})", false},      {FilterKind::Gt, 0.0, R"({"n": "1"})", false},
      {FilterKind::Gt, 0.0, R"({})", false},             {FilterKind::Lt, 0.0, R"([1])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PayloadFilter::compare(c.kind, "n", c.bound).matches(Json::parse(c.payload)), c.holds)
        << filter_kind_name(c.kind) << " " << c.bound << " on " << c.payload;
  }
}

// The signature is a mask of bits that a matching payload must have in its own signature, so a
// filter may set a bit only for something it strictly requires. The rows expect bits from equality
// with a scalar and the union of them from And. Or gives none, even with one child, and neither do
// null, arrays, objects, zero floats or the other operators.
TEST(PayloadFilterEval, Signature) {
  // The bit positions of these two members are written out, so a change in how bits are assigned
  // fails here even when filter and payload sides change together.
  const uint64_t a1 = uint64_t{1} << 6;
  const uint64_t active = uint64_t{1} << 34;
  struct Case {
    const char* filter;
    uint64_t mask;
  };
  // In the last row the $gt on "a" adds nothing, but the equality beside it still counts: a child
  // without bits does not clear those of its siblings.
  const Case cases[] = {
      {R"({"a": 1})", a1},
      {R"({"status": "active"})", active},
      {R"({"a": 1, "status": "active"})", a1 | active},
      {R"({"$and": [{"a": 1}, {"status": "active"}]})", a1 | active},
      {R"({"a": null})", 0},
      {R"({"a": [1]})", 0},
      {R"({"a": {"$eq": {"b": 1}}})", 0},
      {R"({"$or": [{"a": 1}, {"status": "active"}]})", 0},
      {R"({"$or": [{"a": 1}]})", 0},
      {R"({"a": {"$gt": 1}})", 0},
      {R"({"a": {"$in": [1]}})", 0},
      {R"({"a": {"$ne": 1}})", 0},
      {R"({"a": 0.0})", 0},
      {R"({"a": -0.0})", 0},
      {R"({"a": {"$gt": 1}, "status": "active"})", active},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.filter).signature(), c.mask) << c.filter;
  // Each mask is the payload signature's own bit for the same member.
  for (const char* member : {R"({"a": 1})", R"({"f": 2.5})", R"({"f": true})", R"({"f": -7})",
                             R"({"f": 1e300})", R"({"f": "é"})", R"({"f": 18446744073709551615})"}) {
    // The same text is read once as an equality filter and once as a payload with one member, so
    // the two signatures must be equal, not merely overlap.
    EXPECT_EQ(parsed(member).signature(), payload_signature(Json::parse(member))) << member;
  }
}

// Random scalars of every kind, ±0.0 and integers above 2^53 included.
Json random_scalar(std::mt19937_64& rng) {
  // Small ranges are used on purpose so that values collide: 1 can come up as an integer, as the
  // float 1.0 and as the string "1", which puts strict equality to work.
  switch (rng() % 12) {
    case 0: return Json(nullptr);
    case 1: return Json(rng() % 2 == 0);
    case 2: return Json(static_cast<uint64_t>(rng() % 4));
    // The cast before the minus sign matters: negating the unsigned remainder would wrap to a huge
    // positive number instead of giving -1 to -3.
    case 3: return Json(-static_cast<int64_t>(rng() % 3 + 1));
    // Gives 9007199254740993 or the next integer; the first has no exact double and rounds to
    // 9007199254740992.
    case 4: return Json(uint64_t{9007199254740993ULL} + rng() % 2);
    case 5: return Json(rng() % 2 ? 0.0 : -0.0);
    case 6: return Json(static_cast<double>(rng() % 4) / 2.0);
    case 7: return Json(1e300);
    case 8: return Json(18446744073709551615ULL);
    // Rolls 9, 10 and 11 land here, so a quarter of the scalars are strings.
    default: {
      static const char* kStrings[] = {"", "x", "y", "1", "true", "é"};
      return Json(kStrings[rng() % 6]);
    }
  }
}

// Arrays and objects are drawn at depth 0 and 1 only, one roll in ten each, so the recursion ends
// with scalars at depth 2 at the latest.
Json random_value(std::mt19937_64& rng, int depth) {
  const auto roll = rng() % 10;
  if (depth < 2 && roll == 0) {
    Json arr = Json::array();
    // n is unsigned; it is tested before it is decremented, so zero elements end the loop at once.
    for (auto n = rng() % 3; n-- > 0;) arr.push_back(random_value(rng, depth + 1));
    return arr;
  }
  if (depth < 2 && roll == 1) {
    Json obj = Json::object();
    // Keys come from "a" to "c" and may repeat. A repeat overwrites the earlier member, so the
    // object can be smaller than the count drawn.
    for (auto n = rng() % 3; n-- > 0;) obj[std::string(1, static_cast<char>('a' + rng() % 3))] = random_value(rng, depth + 1);
    return obj;
  }
  return random_scalar(rng);
}

// "a.b" is one literal key. A payload may hold it next to an object "a" with a member "b", so
// treating the dot as a path would pick the wrong value.
const char* kFields[] = {"a", "b", "c", "a.b"};

// A value equal to the payload's, or a fresh one.
Json operand_for(std::mt19937_64& rng, const Json& payload, const std::string& field) {
  // Two draws in three reuse the payload's value, as independent random values would seldom be
  // equal and few filters would match. contains is false for a payload that is no object, which
  // keeps at from throwing on it.
  if (rng() % 3 != 0 && payload.contains(field)) return payload.at(field);
  return random_value(rng, 1);
}

// Builds a filter aimed at the given payload: its operands come from operand_for, so a useful
// share of the leaves match.
PayloadFilter random_filter(std::mt19937_64& rng, const Json& payload, int depth) {
  const std::string field = kFields[rng() % 4];
  // Below depth 2 all eight cases are possible. From depth 2 on the roll is 2 to 7, which leaves
  // out the groups and ends the recursion.
  switch (depth < 2 ? rng() % 8 : 2 + rng() % 6) {
    case 0:
    case 1: {
      std::vector<PayloadFilter> children;
      // Zero to three children, so empty groups are covered too: the empty And matches anything
      // and the empty Or nothing.
      for (auto n = rng() % 4; n-- > 0;) children.push_back(random_filter(rng, payload, depth + 1));
      return rng() % 3 ? PayloadFilter::all_of(std::move(children)) : PayloadFilter::any_of(std::move(children));
    }
    // Equality takes three of the eight cases because it is the leaf kind that sets signature
    // bits.
    case 2:
    case 3:
    case 4: return PayloadFilter::eq(field, operand_for(rng, payload, field));
    case 5: return PayloadFilter::ne(field, operand_for(rng, payload, field));
    case 6: return PayloadFilter::list(FilterKind::In, field, {operand_for(rng, payload, field)});
    default: {
      RangeValue v;
      v.number = Json(static_cast<uint64_t>(rng() % 3));
      // The cast yields a named operator only while the enumerators of RangeOp are numbered 0 to
      // 3.
      return PayloadFilter::range_of(field, static_cast<RangeOp>(rng() % 4), std::move(v));
    }
  }
}

// Whenever a filter matches, its mask must be contained in the payload's signature. If it were
// not, a search that skips payloads by comparing the two would lose real matches. The reverse is
// not demanded, as a contained mask does not prove a match.
TEST(PayloadFilterEval, SignatureNeverRejectsAMatch) {
  // The seed is fixed and the output of mt19937_64 is set by the standard, so a failing case comes
  // back on the next run. Adding or removing a draw anywhere in the generators changes all later
  // cases.
  std::mt19937_64 rng(1302);
  int matched_with_bits = 0;
  for (int i = 0; i < 40000; ++i) {
    Json payload = Json::object();
    for (const char* f : kFields) {
      // A field is left out one time in four, so leaves also meet absent fields.
      if (rng() % 4 != 0) payload[f] = random_value(rng, 0);
    }
    if (rng() % 50 == 0) payload = random_value(rng, 0);  // sometimes no object at all
    const PayloadFilter filter = random_filter(rng, payload, 0);
    // A filter that does not match puts no condition on the mask.
    if (!filter.matches(payload)) continue;
    const uint64_t mask = filter.signature();
    // A zero mask passes the check below trivially, so only matches with bits are counted as
    // evidence.
    if (mask != 0) ++matched_with_bits;
    // Keeps the bits the filter demands and the payload lacks. With bits 6 and 34 in the mask and
    // only bit 6 in the payload, bit 34 remains and the test stops, printing both sides.
    ASSERT_EQ(mask & ~payload_signature(payload), 0u) << filter.debug_text() << " on " << payload.dump();
  }
  // Guards against an empty success: if the generators stopped producing matches with bits, or
  // signature returned 0 throughout, the loop alone would still pass.
  EXPECT_GT(matched_with_bits, 1000);
}

}  // namespace
}  // namespace zorvanedb
