// The store evaluators read each node once and test uncached payloads on
// their stored text. Checked against a reference that reads the payload
// through PayloadStore::get for every property and filter (the per-read
// road): the same values and verdicts, and the same lookups, hits, misses
// and parsed bytes, on random payloads and random expressions.
#include "query/eval/eval_expr.hpp"

#include "zql_tree_util.hpp"
#include "storage/memtable/payload_stats_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

// The per-read road: every property read and document filter is one get().
struct Reference {
  const MemTableBase& store;

  EvalValue property(NodeId id, const std::string& field) const {
    if (field == "id") return EvalValue::unsigned_integer(id);
    const PayloadRef p = store.payloads().get(id);
    if (!p || !p->is_object()) return EvalValue::null();
    const auto& object = p->get_ref<const Json::object_t&>();
    const auto it = object.find(field);
    return it == object.end() ? EvalValue::null() : json_to_eval_value(it->second);
  }

  template <class Prop>
  EvalValue expr(const Expression& e, const Prop& prop) const {
    if (const auto* p = std::get_if<E::Property>(&e.node)) return prop(p->var, p->field);
    if (const auto* l = std::get_if<E::Literal>(&e.node)) return literal_value(l->value);
    if (const auto* b = std::get_if<E::Binary>(&e.node)) {
      EvalValue left = expr(*b->left, prop);
      return eval_binary_op(std::move(left), b->op, expr(*b->right, prop));
    }
    if (const auto* c = std::get_if<E::Coalesce>(&e.node)) {
      for (const Expression& x : c->exprs) {
        EvalValue v = expr(x, prop);
        if (!v.is_null()) return v;
      }
      return EvalValue::null();
    }
    const auto& n = std::get<E::IsNull>(e.node);
    return EvalValue::boolean(expr(*n.expr, prop).is_null() != n.negated);
  }

  template <class Prop, class Doc>
  bool pred(const Predicate& p, const Prop& prop, const Doc& doc) const {
    if (const auto* c = std::get_if<Predicate::Compare>(&p.node)) {
      const EvalValue left = expr(c->left, prop);
      return compare_values(left, c->op, expr(c->right, prop));
    }
    if (const auto* d = std::get_if<Predicate::DocFilter>(&p.node)) return doc(*d);
    if (const auto* a = std::get_if<Predicate::And>(&p.node)) return pred(*a->left, prop, doc) && pred(*a->right, prop, doc);
    if (const auto* o = std::get_if<Predicate::Or>(&p.node)) return pred(*o->left, prop, doc) || pred(*o->right, prop, doc);
    return !pred(*std::get<Predicate::Not>(p.node).inner, prop, doc);
  }

  bool passes(NodeId id, const PayloadFilter& f) const {
    const PayloadRef p = store.payloads().get(id);
    return p && f.matches(*p);
  }

  bool on_node(const Predicate& p, NodeId id) const {
    return pred(
        p, [&](const std::string&, const std::string& f) { return property(id, f); },
        [&](const Predicate::DocFilter& d) { return passes(id, *d.filter); });
  }

  bool on_binding(const Predicate& p, const MatchBinding& b) const {
    return pred(
        p,
        [&](const std::string& v, const std::string& f) {
          const std::optional<NodeId>* s = b.slot(v);
          return s && *s ? property(**s, f) : EvalValue::null();
        },
        [&](const Predicate::DocFilter& d) {
          const std::optional<NodeId>* s = b.slot(*d.var);
          return s && *s && passes(**s, *d.filter);
        });
  }
};

// Stored texts as a writer may have sent them: white space, escaped and
// repeated keys, -0.0, integers past 2^63 and 2^64, nested values.
const std::vector<std::string> kValues = {
    "0", "-0", "-0.0", "1", "-1", "2.5", "0.1", "30", "1e308", "-1e-7", "9223372036854775807",
    "9223372036854775808", "18446744073709551615", "18446744073709551616", "-9223372036854775808", "1E2",
    "\"a\"", "\"b\"", "\"\"", "\"\\u00e9t\\u00e9\"", "\"a\\\"b\"", "\"\\ud83d\\ude00\"", "true", "false", "null",
    "[]", "[1,2]", "{}", "{\"a\":1}", "[{\"x\":[null]}]"};
const std::vector<std::string> kKeys = {"a", "b", "c", "s"};

std::string random_payload(std::mt19937_64& rng) {
  const int shape = static_cast<int>(rng() % 10);
  if (shape == 0) return kValues[rng() % kValues.size()];  // not an object
  std::string text = shape == 1 ? " { " : "{";
  const size_t members = rng() % 6;
  for (size_t i = 0; i < members; ++i) {
    if (i) text += shape == 1 ? " ,\n" : ",";
    std::string key = kKeys[rng() % kKeys.size()];
    if (rng() % 8 == 0) key = "\\u0061";  // "a", escaped
    if (rng() % 10 == 0) key = "id";
    text += "\"" + key + "\":" + (shape == 1 ? " " : "") + kValues[rng() % kValues.size()];
  }
  return text + (shape == 1 ? " }\t" : "}");
}

Expression random_expr(std::mt19937_64& rng, int depth) {
  const int pick = static_cast<int>(rng() % (depth > 2 ? 6 : 9));
  switch (pick) {
    case 0: return lit(static_cast<int64_t>(rng() % 5) - 1);
    case 1: return lit(rng() % 2 ? 0.1 : -0.0);
    case 2: return lit(rng() % 2 ? "a" : "b");
    case 3: return rng() % 2 ? lit(true) : null_lit();
    case 4:
    case 5: {
      static const std::vector<std::string> fields = {"a", "b", "c", "s", "id", "zz"};
      return prop(rng() % 2 ? "x" : "y", fields[rng() % fields.size()]);
    }
    case 6: return bin(random_expr(rng, depth + 1), static_cast<BinaryOp>(rng() % 4), random_expr(rng, depth + 1));
    case 7: return coalesce({random_expr(rng, depth + 1), random_expr(rng, depth + 1)});
    default: return is_null(random_expr(rng, depth + 1), rng() % 2 == 0);
  }
}

Predicate random_pred(std::mt19937_64& rng, int depth) {
  static const std::vector<const char*> filters = {
      R"({"a": 1})", R"({"s": {"$exists": false}})", R"({"b": {"$gt": 0}})", R"({"c": "a"})", R"({"a": [1, 2]})"};
  const int pick = static_cast<int>(rng() % (depth > 3 ? 2 : 5));
  switch (pick) {
    case 0: return cmp(random_expr(rng, 0), static_cast<CompareOp>(rng() % 6), random_expr(rng, 0));
    case 1: return doc(filter_of(filters[rng() % filters.size()]), rng() % 2 ? "x" : "y");
    case 2: return and_(random_pred(rng, depth + 1), random_pred(rng, depth + 1));
    case 3: return or_(random_pred(rng, depth + 1), random_pred(rng, depth + 1));
    default: return not_(random_pred(rng, depth + 1));
  }
}

constexpr NodeId kNodes = 24;

// Two stores with the same payloads: one for the road under test, one for
// the reference; `warm` of every 3 nodes are in the cache beforehand.
struct StorePair {
  MemTable<float> ours{1};
  MemTable<float> ref{1};

  StorePair(std::mt19937_64& rng, uint64_t budget, int warm, uint64_t limit = kDefaultPayloadCacheEntryLimit)
      : budget_(budget), limit_(limit), warm_(warm) {
    for (NodeId id = 1; id <= kNodes; ++id) {
      const std::string text = random_payload(rng);
      for (MemTable<float>* s : {&ours, &ref}) {
        s->insert_node(id, std::vector<float>{0.5f}, Json(nullptr));
        s->payloads().put_bytes(id, text);
      }
    }
    reset();
  }

  // Both caches emptied, then the same nodes read into them.
  void reset() {
    for (MemTable<float>* s : {&ours, &ref}) {
      s->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
      s->payloads().set_cache_limits(budget_, limit_);
      for (NodeId id = 1; id <= kNodes; ++id) {
        if (static_cast<int>(id % 3) < warm_) s->payloads().get(id);
      }
    }
  }

 private:
  uint64_t budget_;
  uint64_t limit_;
  int warm_;
};

void expect_same_counters(const MemTableBase& a, const MemTableBase& b, const std::string& what) {
  const PayloadStoreStats x = a.payloads().stats();
  const PayloadStoreStats y = b.payloads().stats();
  zorvanedb::test::expect_same_read_counts(x, y, what);
}

// The entries cached on both sides are in the same recency order: a read
// counted without a probe must be one that would have moved nothing (the
// text road caches fewer values, so each side may hold entries the other
// does not).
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

// Cache limits under which a repeated read of a node is counted without a
// parse (the default; 20,000 for short texts; nothing cached at all), and
// under which the text's length cannot tell (300; 20,000 for long texts;
// an entry limit just above the smallest value).
struct Limits {
  uint64_t budget, entry_limit;
};
const Limits kLimits[] = {{kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit},
                          {0, kDefaultPayloadCacheEntryLimit},
                          {300, kDefaultPayloadCacheEntryLimit},
                          {20000, kDefaultPayloadCacheEntryLimit},
                          {kDefaultPayloadCacheBudget, 31},
                          {kDefaultPayloadCacheBudget, 40}};

std::string limits_text(const Limits& l) {
  return "budget " + std::to_string(l.budget) + " entry limit " + std::to_string(l.entry_limit);
}

// Every evaluation starts from the same cache on both sides (the text road
// leaves the cache unfilled, so a later read would hit on one side only).
TEST(PayloadReadsTest, NodePredicatesMatchThePerReadRoad) {
  std::mt19937_64 rng(20261213);
  for (int round = 0; round < 300 * static_cast<int>(std::size(kLimits)); ++round) {
    const Limits& limits = kLimits[static_cast<size_t>(round) % std::size(kLimits)];
    StorePair stores(rng, limits.budget, round % 3, limits.entry_limit);
    const Predicate p = random_pred(rng, 0);
    const Reference ref{stores.ref};
    for (NodeId id = 1; id <= kNodes + 1; ++id) {  // the last id has no node
      stores.reset();
      const std::string what = limits_text(limits) + " round " + std::to_string(round) + " node " +
                               std::to_string(id) + ": " +
                               std::string(stores.ours.payloads().raw_bytes(id).value_or("(none)"));
      ASSERT_EQ(eval_predicate_on_node(p, id, stores.ours), ref.on_node(p, id)) << what;
      expect_same_counters(stores.ours, stores.ref, what);
      expect_same_recency(stores.ours, stores.ref, what);
    }
  }
}

// Naming a node evaluated soon (the next, a later one, one without a node,
// none) changes no verdict, counter or recency.
TEST(PayloadReadsTest, NodePredicatesNamingANodeAheadMatchThePerReadRoad) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 100 * static_cast<int>(std::size(kLimits)); ++round) {
    const Limits& limits = kLimits[static_cast<size_t>(round) % std::size(kLimits)];
    StorePair stores(rng, limits.budget, round % 3, limits.entry_limit);
    const Predicate p = random_pred(rng, 0);
    const Reference ref{stores.ref};
    for (NodeId id = 1; id <= kNodes + 1; ++id) {
      const NodeId aheads[] = {id + 1, id + 5, kNodes + 7, 0};
      const NodeId ahead = aheads[rng() % std::size(aheads)];
      stores.reset();
      const std::string what = limits_text(limits) + " round " + std::to_string(round) + " node " +
                               std::to_string(id) + " ahead " + std::to_string(ahead);
      ASSERT_EQ(eval_predicate_on_node(p, id, stores.ours, ahead), ref.on_node(p, id)) << what;
      expect_same_counters(stores.ours, stores.ref, what);
      expect_same_recency(stores.ours, stores.ref, what);
    }
  }
}

TEST(PayloadReadsTest, ExpressionValuesMatchThePerReadRoad) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300 * static_cast<int>(std::size(kLimits)); ++round) {
    const Limits& limits = kLimits[static_cast<size_t>(round) % std::size(kLimits)];
    StorePair stores(rng, limits.budget, round % 3, limits.entry_limit);
    const Expression e = random_expr(rng, 0);
    const Reference ref{stores.ref};
    for (NodeId id = 1; id <= kNodes; ++id) {
      stores.reset();
      const EvalValue want =
          ref.expr(e, [&](const std::string&, const std::string& f) { return ref.property(id, f); });
      const EvalValue got = eval_expr_on_row(e, candidate_row_from_similarity(id, 0.5f), stores.ours);
      // -0.0 and 0.0 compare equal as doubles: compare the bits too.
      ASSERT_EQ(got, want) << round << " " << id;
      if (got.kind() == EvalValue::Kind::Float) {
        EXPECT_EQ(std::signbit(got.as_float()), std::signbit(want.as_float())) << round << " " << id;
      }
      expect_same_counters(stores.ours, stores.ref, limits_text(limits) + " " + std::to_string(round));
      expect_same_recency(stores.ours, stores.ref, limits_text(limits) + " " + std::to_string(round));
    }
  }
}

// Bindings read several nodes, the same node under two variables and
// nodes without payload; small budgets push evaluations onto the road where
// get() might not keep a value (and might push out one read before).
TEST(PayloadReadsTest, BindingPredicatesMatchThePerReadRoadUnderEveryBudget) {
  std::mt19937_64 rng(99);
  for (const Limits& limits : kLimits) {
    for (int round = 0; round < 200; ++round) {
      StorePair stores(rng, limits.budget, round % 3, limits.entry_limit);
      const Predicate p = random_pred(rng, 0);
      const Reference ref{stores.ref};
      for (int k = 0; k < 12; ++k) {
        MatchBinding b{{{"x", 0}, {"y", 1}}, {NodeId{1 + rng() % (kNodes + 1)}, NodeId{1 + rng() % (kNodes + 1)}}};
        if (k % 4 == 0) b.slots[1] = b.slots[0];
        if (k % 5 == 0) b.slots[0].reset();
        // Every evaluation starts from the same cache on both sides: the
        // per-read road fills it where the text road does not.
        stores.reset();
        const std::string what = limits_text(limits) + " round " + std::to_string(round);
        ASSERT_EQ(eval_predicate_on_binding(p, b, stores.ours), ref.on_binding(p, b)) << what;
        expect_same_counters(stores.ours, stores.ref, what);
        expect_same_recency(stores.ours, stores.ref, what);
      }
    }
  }
}

// A node whose reads all come first is left out of the cache, however often
// it is read; one read again after another node's read is cached at its
// first read, as the per-read road did.
TEST(PayloadReadsTest, OnlyNodesReadBeforeAnyOtherStayOutOfTheCache) {
  const Predicate once = cmp(prop("x", "a"), CompareOp::Eq, lit(1));
  const Predicate twice = and_(once, cmp(prop("x", "b"), CompareOp::Eq, lit("x")));
  const Predicate thrice = and_(twice, cmp(prop("x", "a"), CompareOp::Ne, lit(2)));
  const Predicate between = and_(once, and_(cmp(prop("y", "b"), CompareOp::Eq, lit("y")), twice));
  struct Case {
    const Predicate* p;
    std::vector<NodeId> cached;
    uint64_t lookups, hits, misses;
  };
  const Case cases[] = {{&once, {}, 1, 0, 1},
                        {&twice, {}, 2, 1, 1},
                        {&thrice, {}, 3, 2, 1},
                        // x, then y (x cached at its first read), then x twice
                        // more (y cached at its read, x hit and made newest).
                        {&between, {2, 1}, 4, 2, 2}};
  for (const Case& c : cases) {
    MemTable<float> store{1};
    put_nodes(store, {{1, Json{{"a", 1}, {"b", "x"}}}, {2, Json{{"b", "y"}}}});
    store.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);  // empties the cache
    store.payloads().set_cache_limits(kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
    const PayloadStoreStats before = store.payloads().stats();
    const MatchBinding b{{{"x", 0}, {"y", 1}}, {NodeId{1}, NodeId{2}}};
    EXPECT_TRUE(eval_predicate_on_binding(*c.p, b, store));
    const PayloadStoreStats s = store.payloads().stats();
    EXPECT_EQ(store.payloads().cache_recency_order(), c.cached);
    EXPECT_EQ(s.lookups - before.lookups, c.lookups);
    EXPECT_EQ(s.hits - before.hits, c.hits);
    EXPECT_EQ(s.misses - before.misses, c.misses);
  }
}


// Cached nodes: a read that follows a read of the same node is the hit the
// per-read road counted, and the recency order ends as that road left it
// (the node read last is the newest, also when another node was read in
// between).
TEST(PayloadReadsTest, CachedNodesReadAgainAreHitsInRecencyOrder) {
  const Predicate once = cmp(prop("x", "a"), CompareOp::Eq, lit(1));
  const Predicate twice = and_(once, cmp(prop("x", "b"), CompareOp::Eq, lit("x")));
  const Predicate then_y = and_(twice, cmp(prop("y", "b"), CompareOp::Eq, lit("y")));
  const Predicate between = and_(once, and_(cmp(prop("y", "b"), CompareOp::Eq, lit("y")), twice));
  struct Case {
    const Predicate* p;
    std::vector<NodeId> recency;
    uint64_t lookups;
  };
  const Case cases[] = {{&once, {2, 1}, 1}, {&twice, {2, 1}, 2}, {&then_y, {1, 2}, 3}, {&between, {2, 1}, 4}};
  for (const Case& c : cases) {
    MemTable<float> store{1};
    put_nodes(store, {{1, Json{{"a", 1}, {"b", "x"}}}, {2, Json{{"b", "y"}}}});
    store.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);  // empties the cache
    store.payloads().set_cache_limits(kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
    store.payloads().get(1);
    store.payloads().get(2);
    const PayloadStoreStats before = store.payloads().stats();
    const MatchBinding b{{{"x", 0}, {"y", 1}}, {NodeId{1}, NodeId{2}}};
    EXPECT_TRUE(eval_predicate_on_binding(*c.p, b, store));
    const PayloadStoreStats s = store.payloads().stats();
    EXPECT_EQ(store.payloads().cache_recency_order(), c.recency) << c.lookups;
    EXPECT_EQ(s.lookups - before.lookups, c.lookups);
    EXPECT_EQ(s.hits - before.hits, c.lookups);
    EXPECT_EQ(s.misses, before.misses);
  }
}

}  // namespace
}  // namespace zorvanedb::zql
