// Per-node predicates evaluated with a window of the ids evaluated next
// (NodeLookahead) against the same evaluations naming one id ahead, the
// road the window replaces in a loop over known ids: two stores with the
// same payloads and the same cache limits take the same steps, and after
// every step the verdicts, the store's counters (lookups, hits, misses,
// evictions, parsed bytes, cached bytes and entries), the reading thread's
// meter and the whole recency order (hence the eviction order) agree.
#include "query/eval/eval_expr.hpp"
#include "storage/memtable/payload_meter.hpp"

#include "zql_tree_util.hpp"
#include "storage/memtable/payload_stats_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Member texts of every kind the evaluation tells apart: strings (one
// escaped), integers past 2^63 and 2^64, -0, floats at the edges, Booleans,
// null, arrays and objects.
const std::vector<std::string> kValues = {
    "\"active\"", "\"idle\"", "\"\\u0061ctive\"", "\"\"", "0", "-0", "1", "-7", "499", "500", "501",
    "9223372036854775807", "9223372036854775808", "18446744073709551615", "18446744073709551616",
    "-9223372036854775808", "0.75", "0.7500001", "-0.0", "1e308", "2.5e-7", "true", "false", "null", "[]",
    "[0.9]", "{}", "{\"score\":1}"};
const std::vector<std::string> kFields = {"status", "tenant", "score", "x"};

// An object with some of the fields (missing members), now and then with
// other members around them; one in ten payloads is no object at all.
std::string random_payload(std::mt19937_64& rng) {
  if (rng() % 10 == 0) return kValues[rng() % kValues.size()];
  std::string text = "{";
  bool first = true;
  auto member = [&](const std::string& key, const std::string& value) {
    text += (first ? "\"" : ",\"") + key + "\":" + value;
    first = false;
  };
  if (rng() % 3 == 0) member("a", "[1,2,3]");
  for (const std::string& f : kFields) {
    if (rng() % 4 != 0) member(f, kValues[rng() % kValues.size()]);
  }
  if (rng() % 3 == 0) member("zz", "\"" + std::string(rng() % 40, 'q') + "\"");
  return text + "}";
}

Expression random_operand(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return lit(static_cast<int64_t>(rng() % 1000) - 1);
    case 1: return lit(0.75);
    case 2: return lit(std::numeric_limits<double>::quiet_NaN());
    case 3: return lit(rng() % 2 ? "active" : "idle");
    case 4: return rng() % 2 ? lit(true) : null_lit();
    case 5: return lit(1e308);
    default: return prop("n", rng() % 6 == 0 ? "id" : kFields[rng() % kFields.size()]);
  }
}

Expression random_expr(std::mt19937_64& rng) {
  // Arithmetic on members: overflow to infinity, infinity minus itself
  // (NaN), integer against float.
  if (rng() % 3 == 0) return bin(random_operand(rng), static_cast<BinaryOp>(rng() % 4), random_operand(rng));
  return random_operand(rng);
}

Predicate random_pred(std::mt19937_64& rng, int depth) {
  static const std::vector<const char*> filters = {R"({"status": "active"})", R"({"tenant": {"$lt": 500}})",
                                                   R"({"x": {"$exists": false}})", R"({"score": {"$gt": 0.5}})"};
  switch (rng() % (depth > 2 ? 2 : 5)) {
    case 0: return cmp(random_expr(rng), static_cast<CompareOp>(rng() % 6), random_expr(rng));
    case 1: return doc(filter_of(filters[rng() % filters.size()]), "n");
    case 2: return and_(random_pred(rng, depth + 1), random_pred(rng, depth + 1));
    case 3: return or_(random_pred(rng, depth + 1), random_pred(rng, depth + 1));
    default: return not_(random_pred(rng, depth + 1));
  }
}

// The predicate the benchmark evaluates on every node.
Predicate bench_pred() {
  return and_(cmp(prop("n", "status"), CompareOp::Eq, lit("active")),
              and_(cmp(prop("n", "tenant"), CompareOp::Lt, lit(500)),
                   cmp(bin(prop("n", "score"), BinaryOp::Multiply, lit(100)), CompareOp::Gt, lit(75))));
}

void expect_same_state(const MemTableBase& ours, const MemTableBase& ref, const std::string& what) {
  const PayloadStoreStats a = ours.payloads().stats();
  const PayloadStoreStats b = ref.payloads().stats();
  zorvanedb::test::expect_same_cache_counts(a, b, what);
  ASSERT_EQ(ours.payloads().cache_recency_order(), ref.payloads().cache_recency_order()) << what;
}

struct Limits {
  const char* name;
  uint64_t budget;
  int warm_percent;
};
// Everything cached; part of it cached under a budget that evicts as the
// evaluations cache what they read twice; nothing cached.
const Limits kLimits[] = {{"all cached", kDefaultPayloadCacheBudget, 100},
                          {"some cached", kDefaultPayloadCacheBudget, 50},
                          {"small budget", 2500, 60},
                          {"tiny budget", 300, 100},
                          {"no cache", 0, 100}};

TEST(NodeLookaheadTest, WindowedEvaluationMatchesTheOneAheadRoad) {
  constexpr NodeId kNodes = 64;
  constexpr size_t kDistance = NodeLookahead::kDistance;
  std::mt19937_64 rng(20261214);
  for (const Limits& limits : kLimits) {
    for (int round = 0; round < 40; ++round) {
      MemTable<float> ours{1};
      MemTable<float> ref{1};
      for (NodeId id = 1; id <= kNodes; ++id) {
        const std::string text = random_payload(rng);
        for (MemTable<float>* s : {&ours, &ref}) {
          s->insert_node(id, std::vector<float>{0.5f}, Json(nullptr));
          s->payloads().put_bytes(id, text);
        }
      }
      // The same cached values, read in the same random order.
      std::vector<NodeId> warm;
      for (NodeId id = 1; id <= kNodes; ++id) {
        if (static_cast<int>(rng() % 100) < limits.warm_percent) warm.push_back(id);
      }
      std::shuffle(warm.begin(), warm.end(), rng);
      for (MemTable<float>* s : {&ours, &ref}) {
        s->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
        s->payloads().set_cache_limits(limits.budget, kDefaultPayloadCacheEntryLimit);
        for (NodeId id : warm) s->payloads().get(id);
      }
      const Predicate p = round % 4 == 0 ? bench_pred() : random_pred(rng, 0);
      // The ids in order (as a scan walks them), or at random with repeats
      // and ids without a node.
      std::vector<NodeId> ids;
      if (round % 2 == 0) {
        for (NodeId id = 1; id <= kNodes; ++id) ids.push_back(id);
      } else {
        for (size_t i = 0; i < 3 * kNodes; ++i) ids.push_back(1 + rng() % (kNodes + 4));
      }
      NodeLookahead window;
      PayloadMeter our_meter, ref_meter;
      for (size_t i = 0; i < ids.size(); ++i) {
        // Mostly the id evaluated kDistance later; now and then a wrong one.
        NodeId named = i + kDistance < ids.size() ? ids[i + kDistance] : 0;
        if (rng() % 8 == 0) named = rng() % (kNodes + 4);
        window.name(named);
        const NodeId id = ids[i];
        const NodeId ahead = i + 1 < ids.size() ? ids[i + 1] : 0;
        bool got = false;
        bool want = false;
        {
          PayloadMeterScope scope(&our_meter);
          got = eval_predicate_on_node(p, id, ours, window);
        }
        {
          PayloadMeterScope scope(&ref_meter);
          want = eval_predicate_on_node(p, id, ref, ahead);
        }
        const std::string what = std::string(limits.name) + " round " + std::to_string(round) + " step " +
                                 std::to_string(i) + " node " + std::to_string(id) + ": " +
                                 std::string(ours.payloads().raw_bytes(id).value_or("(none)"));
        ASSERT_EQ(got, want) << what;
        expect_same_state(ours, ref, what);
        ASSERT_EQ(our_meter.lookups(), ref_meter.lookups()) << what;
        ASSERT_EQ(our_meter.parsed_bytes(), ref_meter.parsed_bytes()) << what;
        // Other readers in between: they cache and evict by the recency
        // the evaluations left.
        if (rng() % 6 == 0) {
          const NodeId other = 1 + rng() % kNodes;
          ours.payloads().get(other);
          ref.payloads().get(other);
        }
        if (HasFailure()) return;
      }
    }
  }
}

// The window hands out the ids named, each at its distance.
TEST(NodeLookaheadTest, WindowGivesEachNamedIdAtItsDistance) {
  constexpr size_t kDistance = NodeLookahead::kDistance;
  NodeLookahead window;
  for (size_t d = 1; d <= kDistance; ++d) EXPECT_EQ(window.at(d), 0u) << d;
  for (NodeId step = 1; step <= 3 * kDistance; ++step) {
    // Before evaluating the id of `step`, the caller names that of step + kDistance.
    window.name(100 + step + kDistance);
    for (size_t d = 1; d <= kDistance; ++d) {
      const NodeId want = step + d > kDistance ? 100 + step + d : 0;
      EXPECT_EQ(window.at(d), want) << "step " << step << " distance " << d;
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
