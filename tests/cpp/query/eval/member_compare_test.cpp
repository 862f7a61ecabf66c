// A comparison of a payload member with a literal is decided on the member
// itself (the cached value or the stored text) without building values.
// Checked against the per-read reference, which builds both values and
// compares them with compare_values: the same verdicts, lookups, hits,
// misses, parsed bytes and recency on every road a read can take (a cached
// value, the stored text, get() after another node's read, no cache at
// all), for every operator, both operand orders and every literal kind,
// over member texts of every form.
#include "query/eval/eval_expr.hpp"

#include "zql_tree_util.hpp"
#include "storage/memtable/payload_stats_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvanedb::zql {
namespace {

using namespace test;

// The per-read road: every property read is one get(), and a comparison
// builds both values.
EvalValue reference_property(const MemTableBase& store, NodeId id, const std::string& field) {
  if (field == "id") return EvalValue::unsigned_integer(id);
  const PayloadRef p = store.payloads().get(id);
  if (!p || !p->is_object()) return EvalValue::null();
  const auto& object = p->get_ref<const Json::object_t&>();
  const auto it = object.find(field);
  return it == object.end() ? EvalValue::null() : json_to_eval_value(it->second);
}

EvalValue reference_expr(const MemTableBase& store, const MatchBinding& b, const Expression& e) {
  if (const auto* l = std::get_if<E::Literal>(&e.node)) return literal_value(l->value);
  if (const auto* c = std::get_if<E::Coalesce>(&e.node)) {
    for (const Expression& x : c->exprs) {
      EvalValue v = reference_expr(store, b, x);
      if (!v.is_null()) return v;
    }
    return EvalValue::null();
  }
  const auto& p = std::get<E::Property>(e.node);
  const std::optional<NodeId>* s = b.slot(p.var);
  return s && *s ? reference_property(store, **s, p.field) : EvalValue::null();
}

bool reference_pred(const MemTableBase& store, const MatchBinding& b, const Predicate& p) {
  if (const auto* c = std::get_if<Predicate::Compare>(&p.node)) {
    const EvalValue left = reference_expr(store, b, c->left);
    return compare_values(left, c->op, reference_expr(store, b, c->right));
  }
  if (const auto* a = std::get_if<Predicate::And>(&p.node)) {
    return reference_pred(store, b, *a->left) && reference_pred(store, b, *a->right);
  }
  if (const auto* o = std::get_if<Predicate::Or>(&p.node)) {
    return reference_pred(store, b, *o->left) || reference_pred(store, b, *o->right);
  }
  return !reference_pred(store, b, *std::get<Predicate::Not>(p.node).inner);
}

// Member texts: numbers of every form (the 18- and 19-digit bounds of the
// plain integer reader, -0, past 2^63 and 2^64, exponents, the tolerance
// of Eq), strings plain, escaped and past ASCII, booleans, null, nested.
const std::vector<std::string> kMembers = {
    "0", "-0", "0.0", "-0.0", "1", "1.0", "-1", "2", "0.5", "1.0000000000000002", "1.0000000000000004", "1E0",
    "0.9999999999999999", "-0.9999999999999999", "0.9999999999999998", "1.9999999999999998",
    "1e-400", "1e-17", "-5e-324", "2.220446049250313e-16", "123456789012345678", "-123456789012345678", "1234567890123456789",
    "-1234567890123456789", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
    "-9223372036854775809", "18446744073709551615", "18446744073709551616", "1e308", "-1.7976931348623157e308",
    "\"\"", "\"a\"", "\"b\"", "\"ab\"", "\"a\\u0062\"", "\"\\\"\"", "\"caf\xc3\xa9\"", "\"caf\\u00e9\"",
    "\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\"", "\"1\"", "\"true\"", "true", "false", "null", "[]", "[1]", "{}",
    "{\"k\":1}"};

// Payloads holding a member text as "k": alone, among others, repeated
// (the last wins), under an escaped key, missing, and not an object.
std::vector<std::string> payloads_of(const std::string& m) {
  return {"{\"k\":" + m + "}",
          "{ \"a\" : 1 ,\n \"k\" : " + m + " , \"z\":[{\"k\":0}]}\t",
          "{\"k\":\"first\",\"k\":" + m + "}",
          "{\"k\":" + m + ",\"k\":7}",
          "{\"\\u006b\":" + m + "}",
          "{\"kk\":" + m + ",\"K\":1}",
          m};
}

std::vector<ParamValue> literals() {
  const double inf = std::numeric_limits<double>::infinity();
  return {ParamValue::of_int(0),
          ParamValue::of_int(1),
          ParamValue::of_int(-1),
          ParamValue::of_int(2),
          ParamValue::of_int(123456789012345678),
          ParamValue::of_int(std::numeric_limits<int64_t>::max()),
          ParamValue::of_int(std::numeric_limits<int64_t>::min()),
          ParamValue::of_float(0.0),
          ParamValue::of_float(-0.0),
          ParamValue::of_float(1.0),
          ParamValue::of_float(0.5),
          ParamValue::of_float(1.0000000000000002),
          ParamValue::of_float(9223372036854775808.0),
          ParamValue::of_float(18446744073709551616.0),
          ParamValue::of_float(1e308),
          ParamValue::of_float(inf),
          ParamValue::of_float(-inf),
          ParamValue::of_float(std::nan("")),
          ParamValue::of_str(""),
          ParamValue::of_str("a"),
          ParamValue::of_str("ab"),
          ParamValue::of_str("b"),
          ParamValue::of_str("\""),
          ParamValue::of_str("caf\xc3\xa9"),
          ParamValue::of_str("\xf0\x9f\x98\x80"),
          ParamValue::of_str("1"),
          ParamValue::of_bool(true),
          ParamValue::of_bool(false),
          ParamValue::null()};
}

Expression literal_expr(const ParamValue& v) { return Expression{E::Literal{v}}; }

constexpr CompareOp kOps[] = {CompareOp::Eq, CompareOp::Ne, CompareOp::Gt, CompareOp::Gte, CompareOp::Lt, CompareOp::Lte};

void expect_same_store(const MemTableBase& a, const MemTableBase& b, const std::string& what) {
  const PayloadStoreStats x = a.payloads().stats();
  const PayloadStoreStats y = b.payloads().stats();
  zorvanedb::test::expect_same_read_counts(x, y, what);
}

// The entries cached on both sides are in the same recency order (the
// text road leaves out of the cache what the reference caches).
void expect_same_recency(const MemTableBase& a, const MemTableBase& b, const std::string& what) {
  const std::vector<NodeId> x = a.payloads().cache_recency_order();
  const std::vector<NodeId> y = b.payloads().cache_recency_order();
  auto in = [](const std::vector<NodeId>& ids, NodeId id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  std::vector<NodeId> x_shared, y_shared;
  for (NodeId id : x) {
    if (in(y, id)) x_shared.push_back(id);
  }
  for (NodeId id : y) {
    if (in(x, id)) y_shared.push_back(id);
  }
  EXPECT_EQ(x_shared, y_shared) << what;
}

// The lone-binding evaluator as the MATCH start scan calls it: node `id`
// peeked through a borrow, a hit's value handed over borrowed, a miss's
// text shared.
bool borrowed_first_read(const BindingPredicate& prepared, const MatchBinding& binding, const MemTableBase& store,
                         NodeId id) {
  PayloadCache::Borrow borrow;
  const std::optional<PayloadBorrowedPeek> peek = store.payloads().peek_borrowed(id, borrow);
  if (peek && peek->value) return prepared.with_borrowed_first_read(binding, store, id, peek->value);
  return prepared.with_first_read(binding, store, id,
                                  peek ? std::optional<PayloadPeek>(PayloadPeek{nullptr, peek->text}) : std::nullopt);
}

// How node x's payload is read by the comparison under test.
enum class Road { CachedValue, StoredText, AfterAnotherNode, NoCache, RepeatedRead, RepeatedCachedRead };

TEST(MemberCompareTest, VerdictsAndCountersMatchTheComparisonOfBuiltValues) {
  const std::vector<ParamValue> lits = literals();
  const Road roads[] = {Road::CachedValue, Road::StoredText,   Road::AfterAnotherNode,
                        Road::NoCache,     Road::RepeatedRead, Road::RepeatedCachedRead};
  uint64_t held = 0;
  for (const std::string& member : kMembers) {
    for (const std::string& text : payloads_of(member)) {
      MemTable<float> ours{1}, ref{1};
      for (MemTable<float>* s : {&ours, &ref}) {
        put_nodes(*s, {{1, Json(nullptr)}, {2, Json(nullptr)}});
        s->payloads().put_bytes(1, text);
        s->payloads().put_bytes(2, "{\"k\":1}");
      }
      for (const Road road : roads) {
        for (const ParamValue& literal : lits) {
          for (const CompareOp op : kOps) {
            for (const bool literal_first : {false, true}) {
              const Expression x = prop("x", "k");
              Predicate p = literal_first ? cmp(literal_expr(literal), op, x) : cmp(x, op, literal_expr(literal));
              // Reads x, then y, before the comparison (both sides of a
              // general comparison are read): x is then read through get().
              if (road == Road::AfterAnotherNode) {
                const Predicate either = cmp(coalesce({prop("x", "k")}), CompareOp::Eq, coalesce({prop("y", "k")}));
                p = and_(or_(either, not_(either)), std::move(p));
              }
              // The comparison reads x a second time.
              if (road == Road::RepeatedRead || road == Road::RepeatedCachedRead) p = and_(not_(cmp(coalesce({prop("x", "zz")}), CompareOp::Eq, lit(1))), std::move(p));
              // Every evaluation starts from the same cache on both sides.
              auto reset = [&] {
                for (MemTable<float>* s : {&ours, &ref}) {
                  s->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
                  if (road != Road::NoCache) {
                    s->payloads().set_cache_limits(kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
                  }
                  if (road == Road::CachedValue || road == Road::RepeatedCachedRead) s->payloads().get(1);
                }
              };
              reset();
              const MatchBinding b{{{"x", 0}, {"y", 1}}, {NodeId{1}, NodeId{2}}};
              const std::string what = text + " road " + std::to_string(static_cast<int>(road)) + " op " +
                                       std::to_string(static_cast<int>(op)) + " literal " +
                                       json_dump(eval_value_to_json(literal_value(literal))) +
                                       (literal_first ? " first" : " second");
              const bool want = reference_pred(ref, b, p);
              held += want;
              ASSERT_EQ(eval_predicate_on_binding(p, b, ours), want) << what;
              expect_same_store(ours, ref, what);
              expect_same_recency(ours, ref, what);
              if (road != Road::AfterAnotherNode) {
                // The same predicate reads x alone: the node, pipeline-row
                // and lone-binding evaluators (the last two handed the
                // lookup of their first read, shared or borrowed), each
                // against the reference read as often.
                const MatchBinding lone{{{"x", 0}}, {NodeId{1}}};
                const BindingPredicate prepared(p);
                for (int evaluator = 0; evaluator < 4; ++evaluator) {
                  reset();
                  bool got = false;
                  if (evaluator == 0) got = eval_predicate_on_node(p, 1, ours);
                  if (evaluator == 1) got = eval_predicate_on_row(p, candidate_row_from_similarity(1, 0.5f), ours);
                  if (evaluator == 2) got = prepared.with_first_read(lone, ours, 1, ours.payloads().peek(1));
                  if (evaluator == 3) got = borrowed_first_read(prepared, lone, ours, 1);
                  ASSERT_EQ(got, want) << what << " evaluator " << evaluator;
                  ASSERT_EQ(reference_pred(ref, lone, p), want) << what;
                  expect_same_store(ours, ref, what + " evaluator " + std::to_string(evaluator));
                  expect_same_recency(ours, ref, what + " evaluator " + std::to_string(evaluator));
                }
                // x unbound, the only bound slot holding the node read: the
                // lone-binding evaluator as the general one decides it.
                const MatchBinding unbound{{{"x", 0}, {"y", 1}}, {std::nullopt, NodeId{1}}};
                reset();
                ref.payloads().peek(1);  // the caller's lookup, which reads nothing of x
                const bool general = eval_predicate_on_binding(p, unbound, ref);
                reset();
                ASSERT_EQ(borrowed_first_read(prepared, unbound, ours, 1), general) << what << " unbound";
                expect_same_store(ours, ref, what + " unbound");
              }
            }
          }
        }
      }
    }
  }
  // The table is not degenerate: many comparisons hold, most do not.
  EXPECT_GT(held, 1000u);
}

// A scan skips a node whose payload signature carries none of the bits
// member_signature_bits gives, so every payload the comparison passes on
// must carry one: over every member text, payload shape and literal, both
// operand orders. The bits are given for an equality with a string, a
// boolean or an integer other than 0 within 2^53 only.
TEST(MemberCompareTest, SignatureBitsCoverEveryPassingPayload) {
  uint64_t passed = 0;
  for (const std::string& member : kMembers) {
    for (const std::string& text : payloads_of(member)) {
      MemTable<float> store{1};
      put_nodes(store, {{1, Json(nullptr)}});
      store.payloads().put_bytes(1, text);
      const PayloadRef value = store.payloads().get(1);
      ASSERT_TRUE(value) << text;
      const uint64_t signature = payload_signature(*value);
      for (const ParamValue& literal : literals()) {
        for (const CompareOp op : kOps) {
          for (const bool literal_first : {false, true}) {
            const Predicate p = literal_first ? cmp(literal_expr(literal), op, prop("x", "k"))
                                              : cmp(prop("x", "k"), op, literal_expr(literal));
            const BindingPredicate prepared(p);
            ASSERT_TRUE(prepared.compares_member_of("x"));
            const std::optional<uint64_t> bits = prepared.member_signature_bits();
            const auto* integer = std::get_if<int64_t>(&literal.value);
            const bool bounded = op == CompareOp::Eq && (literal.kind() == ParamValue::Kind::Str ||
                                                         literal.kind() == ParamValue::Kind::Bool ||
                                                         (integer != nullptr && *integer >= -(int64_t{1} << 53) &&
                                                          *integer <= (int64_t{1} << 53) && *integer != 0));
            ASSERT_EQ(bits.has_value(), bounded) << text << " " << static_cast<int>(literal.kind());
            if (!bits || !prepared.member_verdict(*value)) continue;
            ++passed;
            EXPECT_NE(signature & *bits, 0u) << text << " literal kind " << static_cast<int>(literal.kind());
          }
        }
      }
    }
  }
  // Equal members of every kind pass: ints, Floats, strings, booleans.
  EXPECT_GT(passed, 50u);
}

// An unsigned member and a signed one of the same positive value are
// written alike, so the bits of the signed literal cover both.
TEST(MemberCompareTest, PositiveIntegersGiveTheSameBitsSignedOrUnsigned) {
  for (const int64_t v : {int64_t{1}, int64_t{7}, int64_t{4096}, (int64_t{1} << 53) - 1, int64_t{1} << 53}) {
    uint64_t signed_bits = 0, unsigned_bits = 0;
    payload_signature_bits("k", Json(v), signed_bits);
    payload_signature_bits("k", Json(static_cast<uint64_t>(v)), unsigned_bits);
    EXPECT_NE(signed_bits, 0u);
    EXPECT_EQ(signed_bits, unsigned_bits) << v;
  }
}

}  // namespace
}  // namespace zorvanedb::zql
