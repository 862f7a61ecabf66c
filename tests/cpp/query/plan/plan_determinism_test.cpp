// Plans are the same bit for bit in every process and over stores built in
// any order, and stay finite and bounded on extreme statistics and very
// long statements.
#include "query/plan/cascades.hpp"
#include "query/plan/cost_model.hpp"
#include "query/plan/start_paths.hpp"

#include "plan_test_util.hpp"
#include "query/run/run_test_util.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Seeded generator behind the random statements and edges. The output of std::mt19937_64 is fixed
// by the standard, and a plain modulo avoids std::uniform_int_distribution, whose results vary
// between libraries. below(n) needs n > 0, and coin(in) is true about once in `in` draws. A draw
// added or removed anywhere changes all that follow it.
struct Rng {
  std::mt19937_64 gen;
  explicit Rng(uint64_t seed) : gen(seed) {}
  size_t below(size_t n) { return static_cast<size_t>(gen() % n); }
  bool coin(int in = 2) { return below(static_cast<size_t>(in)) == 0; }
};

// Shared by the stored edges and the random statements, so the labels a statement asks for are
// ones the corpus draws from.
const std::vector<std::string> kLabels = {"knows", "likes", "owns", "cites"};
// These must stay the keys that payload_of writes.
const std::vector<std::string> kFields = {"city", "tier", "plan", "zip", "age"};

// Depends on the id alone, so insertion order can't change the content. Node 10 gets city "lima",
// tier 1, plan "pro", zip "z3" and age 30. "tier" and "age" are numbers, the rest strings.
Json payload_of(NodeId id) {
  static const char* cities[] = {"oslo", "rome", "lima", "kyiv"};
  return Json{{"city", cities[id % 4]}, {"tier", static_cast<int>(id % 3)}, {"plan", id % 5 == 0 ? "pro" : "free"},
              {"zip", "z" + std::to_string(id % 7)}, {"age", static_cast<int>(20 + id % 50)}};
}

// The same store content, built in an order that depends on `order_seed`.
std::unique_ptr<MemTable<float>> corpus_store(uint64_t order_seed) {
  auto store = std::make_unique<MemTable<float>>(4);
  std::vector<NodeId> ids(600);
  std::iota(ids.begin(), ids.end(), NodeId{1});
  std::vector<std::tuple<NodeId, NodeId, std::string>> edges;
  // A fixed seed kept apart from order_seed: the edge set is the same in every store and
  // order_seed changes nothing but the order of building.
  Rng content(5);
  for (int e = 0; e < 2000; ++e) {
    // The divisor runs from 1 to 8, so the source comes from the first 600 down to the first 75
    // ids. Low ids collect more outgoing edges, which gives the degree statistics some skew.
    const NodeId s = 1 + content.below(600 / (1 + content.below(8)));
    const NodeId t = 1 + content.below(600);
    edges.emplace_back(s, t, kLabels[content.below(kLabels.size())]);
  }
  // Sorting brings equal edges together for std::unique and also fixes the order used when
  // order_seed is 0.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  // Deferred so that the index builds can be shuffled as well. The lambdas hold `store` by
  // reference and must run before it is returned.
  std::vector<std::function<void()>> builds = {
      [&] { store->property_indexes().build_hash_index("city", store->node_source()); },
      [&] { store->property_indexes().build_bitmap_index("plan", store->node_source()); },
      [&] { store->property_indexes().build_ordered_index("age", store->node_source()); },
      [&] { store->property_indexes().build_composite_index({"city", "zip"}, store->node_source()); },
      [&] { store->property_indexes().build_composite_index({"tier", "city"}, store->node_source()); },
      [&] { store->property_indexes().build_hash_index("zip", store->node_source()); },
  };
  // Seed 0 keeps the plain order: ascending ids, sorted edges, indexes as listed. One generator
  // drives the three shuffles in turn.
  if (order_seed != 0) {
    std::mt19937_64 shuffle(order_seed);
    std::shuffle(ids.begin(), ids.end(), shuffle);
    std::shuffle(edges.begin(), edges.end(), shuffle);
    std::shuffle(builds.begin(), builds.end(), shuffle);
  }
  for (NodeId id : ids) {
    // The vector, like the payload, is computed from the id.
    std::vector<float> v = {static_cast<float>(id % 5), 1.0f, 0.5f, static_cast<float>(id % 3)};
    store->insert_node(id, v, payload_of(id));
  }
  for (const auto& [s, t, label] : edges) store->add_edge(s, t, label, 1.0f, nullptr);
  // Runs after all nodes are in, so each index sees the full content.
  for (auto& build : builds) build();
  return store;
}

// Joins one to three leaves from left to right with AND or OR.
Predicate random_predicate(Rng& r) {
  auto leaf = [&]() -> Predicate {
    // Drawn before the switch, so the similarity and document leaves use up a draw as well. The
    // field and the literal are chosen independently, which also yields comparisons across types
    // such as age = "oslo".
    const std::string& f = kFields[r.below(kFields.size())];
    switch (r.below(5)) {
      case 0: return cmp(prop("n", f), CompareOp::Eq, lit("oslo"));
      case 1: return cmp(prop("n", f), CompareOp::Eq, lit(static_cast<int64_t>(r.below(3))));
      case 2: return cmp(prop("n", f), CompareOp::Gt, lit(30));
      case 3: return cmp(Expression::Similarity{"n"}, CompareOp::Gt, lit(0.2));
      default: return doc(filter_of(R"({"plan": "pro"})"));
    }
  };
  Predicate p = leaf();
  for (size_t i = r.below(3); i > 0; --i) {
    p = r.coin() ? and_(std::move(p), leaf()) : or_(std::move(p), leaf());
  }
  return p;
}

PipelineStep random_step(Rng& r) {
  const std::vector<double> v = {1, 0, 0.5, 0};
  // Ten outcomes for eight kinds of step: EXPAND and WHERE own two cases each and so come up twice
  // as often.
  switch (r.below(10)) {
    case 0: return with_step({{r.coin() ? "n" : "m", var("n")}});
    case 1: case 2: {
      std::vector<std::string> labels;
      if (r.coin()) labels.push_back(kLabels[r.below(kLabels.size())]);
      // One to three hops. The cast takes the direction values to be 0 to 2, as the one for the
      // algorithm below takes 0 to 11.
      return expand_step(labels, 1 + r.below(3), static_cast<TraversalDirection>(r.below(3)));
    }
    case 3: case 4: return where_step(random_predicate(r));
    case 5: return rank_step(r.coin() ? v : std::vector<double>{0, 1, 0, 0}, 1 + r.below(20));
    case 6: return PipelineStep::Diversify{"_", 1 + r.below(5), 1.0f, "_"};
    case 7: {
      PipelineStep::GraphAlgorithm g;
      g.algorithm = static_cast<GraphAlgorithmKind>(r.below(12));
      return g;
    }
    case 8: {
      PipelineStep::YenPaths y;
      y.k = 1 + r.below(3);
      return y;
    }
    default: {
      PipelineStep::NodeSimilarity s;
      s.top_k = 1 + r.below(10);
      return s;
    }
  }
}

QueryStatement random_statement(Rng& r) {
  QueryEntry entry;
  switch (r.below(4)) {
    case 0: {
      PathPattern p;
      const size_t nodes = 1 + r.below(4);
      for (size_t i = 0; i < nodes; ++i) {
        std::optional<PayloadFilter> f;
        // Both coins are tossed in any case and the second filter replaces the first: about 1/4 of
        // the nodes get "pro", 3/4 x 1/3 = 1/4 get "rome", and half get none.
        if (r.coin(3)) f = PayloadFilter::eq("city", "rome");
        if (r.coin(4)) f = PayloadFilter::eq("plan", "pro");
        p.nodes.push_back(node("v" + std::to_string(i), std::move(f)));
      }
      // A path of n nodes has n - 1 edges; a single node gets none.
      for (size_t i = 0; i + 1 < nodes; ++i) p.edges.push_back(edge({kLabels[r.below(kLabels.size())]}));
      entry = QueryEntry::Match{std::move(p)};
      break;
    }
    case 1: {
      // Chosen to meet different indexes: a single equality, the composite pairs in either key
      // order, a range on the ordered "age", an OR over the bitmap field, and two fields without a
      // composite index of their own.
      static const char* filters[] = {R"({"city": "oslo"})", R"({"city": "oslo", "zip": "z3"})",
                                      R"({"age": {"$gt": 60}})", R"({"$or": [{"plan": "pro"}, {"plan": "x"}]})",
                                      R"({"tier": 1, "city": "rome"})", R"({"zip": "z1", "age": 33})"};
      // The bound must equal the number of filters above.
      entry = find_entry(filter_of(filters[r.below(6)]));
      break;
    }
    case 2: entry = search_entry({1, 0, 0.5, 0}, 1 + r.below(30)); break;
    default: {
      QueryEntry::Text t;
      t.top_k = 5;
      entry = t;
    }
  }
  std::vector<PipelineStep> steps;
  // Zero to eleven steps; the count is drawn once, before the first step.
  for (size_t i = r.below(12); i > 0; --i) steps.push_back(random_step(r));
  return statement_of(std::move(entry), std::move(steps));
}

// Writes costs as hexadecimal floats ({:a}), which show the exact bits: two costs that differ in
// the last place give different text, where rounded decimals could hide it. The alternatives that
// lost are included too, so a change that leaves the winner alone still shows.
std::string digest_of(const CascadesPlan& plan) {
  std::string out = fmt::format("s{} e{} p{} m{} c{:a}|", static_cast<int>(plan.status), plan.explored_expressions,
                                plan.pruned_expressions, plan.estimated_memo_bytes, plan.total_estimated_cost);
  for (const MemoGroup& g : plan.memo.groups) {
    out += fmt::format("g{}b{}[", g.id, g.best);
    for (const PhysicalAlternative& a : g.alternatives) {
      out += fmt::format("{}:{:a}:{}:{}:{}:{}:{},", static_cast<int>(a.op), a.cost, a.rows, a.temp_bytes,
                         a.vector_page_reads, a.payload_page_reads, a.graph_page_reads);
    }
    out += "]";
  }
  for (const PhysicalOperator& op : plan.pipeline_stages) {
    // -1 stands for the entry, which has no stage index.
    out += fmt::format("o{}:{}:{}:{:a}:{}:{}:{}:{:a};", op.stage_index ? static_cast<int64_t>(*op.stage_index) : -1,
                       static_cast<int>(op.op), op.estimated_rows, op.estimated_cost, op.budget_bytes,
                       static_cast<int>(op.estimate_source), op.exact, static_cast<double>(op.estimate_confidence));
  }
  for (uint64_t i : plan.exact_rerank_after) out += fmt::format("x{}", i);
  for (const auto& [a, b] : plan.merged_filter_pairs) out += fmt::format("w{}-{}", a, b);
  for (uint64_t i : plan.eliminated_with_stages) out += fmt::format("e{}", i);
  return out;
}

// Covers the chosen access path and the candidate ids in their order. For scan_ids it records
// whether the pointer is set, since the address itself would differ between runs.
std::string digest_of(const IndexCandidates& c) {
  std::string out = fmt::format("a{}:{}:{}:", static_cast<int>(c.access_path.kind), c.access_path.id,
                                c.access_path.descending);
  for (const std::string& f : c.access_path.fields) out += f + ",";
  out += fmt::format("n{}s{}[", c.candidate_count, c.scan_ids != nullptr);
  for (NodeId id : c.ids) out += fmt::format("{},", id);
  return out + "]";
}

// A digest of the plans of a seeded corpus over a store built in one order.
uint64_t corpus_digest(uint64_t order_seed) {
  const auto store = corpus_store(order_seed);
  // A constant seed: the 400 statements are the same for every order_seed, which leaves the
  // store's build order as the one thing that varies.
  Rng r(99);
  std::string all;
  for (int i = 0; i < 400; ++i) {
    const QueryStatement s = random_statement(r);
    // MATCH and FIND entries also have their start candidates digested, and for MATCH the
    // direction chosen. The optimizer runs for all entries.
    if (const auto* m = std::get_if<QueryEntry::Match>(&s.entry.node)) {
      const MatchPlan mp = plan_match_candidates(m->pattern, *store, false);
      all += digest_of(mp.candidates) + (mp.reversed ? "R" : "F");
    } else if (const auto* f = std::get_if<QueryEntry::Find>(&s.entry.node)) {
      all += digest_of(candidate_ids_from_indexes(f->filter, *store));
    }
    all += digest_of(cascades_optimize(s, *store, OptimizerLimits{}, false));
    all += "\n";
  }
  // FNV-1a of the whole text.
  uint64_t h = 1469598103934665603ULL;
  // Reading bytes as unsigned char keeps sign extension out of the XOR; the unsigned product wraps
  // modulo 2^64 by definition.
  for (unsigned char c : all) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// A difference here means that some estimate or tie-break depends on insertion or index build
// order.
TEST(PlanDeterminismTest, ShuffledStoresGiveTheSamePlans) {
  const uint64_t base = corpus_digest(0);
  for (uint64_t seed : {3u, 17u}) EXPECT_EQ(corpus_digest(seed), base) << seed;
}

TEST(PlanDeterminismTest, AnotherProcessGivesTheSamePlans) {
  // Computed in parent and child alike, before the branch, so both run the same code.
  const uint64_t here = corpus_digest(7);
  // Set in the child process: it prints its digest and returns, which also stops it from starting
  // a child of its own.
  if (std::getenv("ZQL_PLAN_DIGEST_CHILD") != nullptr) {
    std::printf("DIGEST %llu\n", static_cast<unsigned long long>(here));
    return;
  }
  // The second argument names this very test and must be changed along with it.
  const std::string child =
      digest_of_child("ZQL_PLAN_DIGEST_CHILD=1", "PlanDeterminismTest.AnotherProcessGivesTheSamePlans");
  EXPECT_EQ(child, std::to_string(here));
}

// std::isfinite rejects NaN as well as infinity. The losing alternatives are checked too, as a NaN
// among them would upset the cost comparisons.
void expect_finite(const CascadesPlan& plan) {
  EXPECT_TRUE(std::isfinite(plan.total_estimated_cost));
  for (const MemoGroup& g : plan.memo.groups) {
    for (const PhysicalAlternative& a : g.alternatives) EXPECT_TRUE(std::isfinite(a.cost) && a.cost >= 0);
  }
  for (const PhysicalOperator& op : plan.pipeline_stages) EXPECT_TRUE(std::isfinite(op.estimated_cost));
}

TEST(PlanBoundsTest, ExtremeStatisticsStayFinite) {
  MemTable<float> store(4);
  put_plain(store, 1, 50, Json{{"city", "oslo"}});
  store.property_indexes().build_hash_index("city", store.node_source());
  PlannerStatistics stats;
  GraphStats g;
  g.node_count = UINT64_MAX;
  g.edge_count = UINT64_MAX;
  g.avg_out_degree = 1e300;
  g.max_out_degree = UINT64_MAX;
  // Eight full buckets overflow any sum kept in 64-bit integers.
  for (size_t i = 0; i < 8; ++i) g.out_degree_histogram[i] = {kDegreeBucketBounds[i], UINT64_MAX};
  std::vector<std::string> labels;
  // Each label contributes about 1.8e19, so 10000 of them sum to about 1.8e23, beyond uint64_t but
  // small for a double.
  for (int i = 0; i < 10000; ++i) {
    labels.push_back("l" + std::to_string(i));
    g.label_stats[labels.back()] = LabelStats{UINT64_MAX, 1, 1};
  }
  stats.graph = g;
  const std::vector<double> v = {1, 0, 0, 0};
  PipelineStep::Topics topics{"_", UINT64_MAX, UINT64_MAX, "_"};
  PipelineStep::Residual residual;
  residual.top_k = UINT64_MAX;
  residual.iterations = UINT64_MAX;
  PipelineStep::GraphAlgorithm triangles;
  triangles.algorithm = GraphAlgorithmKind::TriangleCount;
  PipelineStep::YenPaths yen;
  yen.k = UINT64_MAX;
  PipelineStep::NodeSimilarity similar;
  similar.top_k = UINT64_MAX;
  // The WHERE on "city" comes right before the EXPAND so that the skew planted in the loop below
  // reaches the fan-out.
  const std::vector<PipelineStep> steps = {
      where_step(cmp(prop("n", "city"), CompareOp::Eq, lit("oslo"))), expand_step(labels, 8), expand_step({}, 20),
      rank_step(v, UINT64_MAX), topics, residual, triangles, yen, similar, PipelineStep::Diversify{"_", UINT64_MAX, 1.0f, "_"}};
  const QueryStatement s = statement_of(match_entry(), steps);
  PhysicalOperator last;
  // A product that overflows, an infinity, a NaN and a negative value: the forms in which a skew
  // could turn a cost into something not finite or below zero.
  for (double skew : {1e308, std::numeric_limits<double>::infinity(), std::nan(""), -5.0}) {
    FieldStats huge;
    huge.fanout_skew = skew;
    huge.sampled = 1000;
    // Plants the statistics in the store's cache under the value's JSON text, quotes included,
    // with the store's current stamp. 1000 samples put the skew well over the two it needs to
    // count.
    store.field_stats_cache().insert("city", "\"oslo\"", store.search_cache_stamp(), huge);
    for (size_t i = 0; i < steps.size(); ++i) {
      // No rows, a single row and the largest count, for subtraction below zero at one end and
      // products at the other.
      for (uint64_t rows : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
        for (const PhysicalAlternative& a : step_alternatives(CostInputs{s, store, 8, stats}, i, rows, last)) {
          EXPECT_TRUE(std::isfinite(a.cost)) << i << " " << rows << " " << skew;
          EXPECT_GE(a.cost, 0.0);
        }
      }
    }
  }
  EXPECT_TRUE(std::isfinite(expand_fan_out(labels, g)));
  EXPECT_TRUE(std::isfinite(expand_fan_out({}, g)));
  // Converting a NaN, a negative or a too large double to uint64_t is undefined in C++, so the
  // estimate is clamped first: to 0 at the low end and for NaN, to UINT64_MAX at the top.
  EXPECT_EQ(rows_from_estimate(std::nan("")), 0u);
  EXPECT_EQ(rows_from_estimate(-3), 0u);
  EXPECT_EQ(rows_from_estimate(1e300), UINT64_MAX);
  EXPECT_EQ(finite_cost(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::max());
  // (2^64 - 1) / 4096 is 2^52 - 1, plus 1 gives 2^52. Adding 4095 before the division would wrap
  // around.
  EXPECT_EQ(pages_of(UINT64_MAX), uint64_t{1} << 52);
}

// Past its limits the planner reports Fallback but must still return a complete pipeline.
TEST(PlanBoundsTest, TenThousandStepsKeepTheMemoBounded) {
  MemTable<float> store(4);
  put_plain(store, 1, 20, Json{{"city", "oslo"}});
  Rng r(31);
  std::vector<PipelineStep> steps;
  for (int i = 0; i < 10000; ++i) steps.push_back(random_step(r));
  const QueryStatement s = statement_of(search_entry({1, 0, 0.5, 0}, 5), std::move(steps));
  const CascadesPlan plan = cascades_optimize(s, store, OptimizerLimits{}, true);
  EXPECT_LE(plan.memo.groups.size(), 128u);
  EXPECT_EQ(plan.status, PlanStatus::Fallback);
  EXPECT_LE(plan.explored_expressions, 512u + 8);
  // The entry plus 10000 steps. It is a lower bound because re-ranks appended after an EXPAND add
  // stages.
  EXPECT_GE(plan.pipeline_stages.size(), 10001u);
  // Summed over the whole pipeline: the 64 MiB limit holds for all stages together, not for each
  // one.
  uint64_t budget = 0;
  for (const PhysicalOperator& op : plan.pipeline_stages) budget += op.budget_bytes;
  EXPECT_LE(budget, 67108864u);
  expect_finite(plan);
}

// Guards against a start selection per pattern node, which would grow with the length of the path.
TEST(PlanBoundsTest, LongPatternsMakeAtMostTwoStartSelections) {
  MemTable<float> store(1);
  put_plain(store, 1, 30, Json{{"k", 1}});
  // A chain from 1 to 30, shorter than the 50-node pattern.
  for (NodeId id = 1; id < 30; ++id) store.add_edge(id, id + 1, "L", 1.0f, nullptr);
  PathPattern p;
  // Every node carries a filter, so each of the 50 could serve as a place to start.
  for (int i = 0; i < 50; ++i) p.nodes.push_back(node("v" + std::to_string(i), filter_of(R"({"k": 1})")));
  for (int i = 0; i < 49; ++i) p.edges.push_back(edge({"L"}));
  for (bool optional : {false, true}) {
    // The counter keeps running on this thread, so the difference around the call is what matters.
    const uint64_t before = start_selections_on_this_thread();
    plan_match_candidates(p, store, optional);
    EXPECT_LE(start_selections_on_this_thread() - before, optional ? 1u : 2u);
  }
  // Pins the non-optional case to exactly 2. The upper bound above would also pass if the counter
  // never moved.
  const uint64_t before = start_selections_on_this_thread();
  plan_match_candidates(p, store, false);
  EXPECT_EQ(start_selections_on_this_thread() - before, 2u);
}

}  // namespace
}  // namespace zorvanedb::zql
