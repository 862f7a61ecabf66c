// The optimizer's memo, limits, budget shares and rewrite sets, and the
// planner statistics with the column-pair cache.
#include "query/plan/cascades.hpp"
#include "query/plan/cost_model.hpp"

#include "plan_test_util.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <set>

namespace zorvanedb::zql {
namespace {

using namespace test;
using K = PhysicalOperatorKind;

Predicate eq(const char* field, Expression value) { return cmp(prop("n", field), CompareOp::Eq, std::move(value)); }

std::vector<PipelineStep> with_steps(size_t n) {
  std::vector<PipelineStep> out;
  for (size_t i = 0; i < n; ++i) out.push_back(with_step({{"m", var("n")}}));
  return out;
}

class CascadesTest : public ::testing::Test {
 protected:
  MemTable<float> store{2};
  void SetUp() override { put_plain(store, 1, 10); }
  CascadesPlan optimize(const QueryStatement& s, OptimizerLimits limits = {}, bool profile = false,
                        const PlanOverrides* o = nullptr) {
    return cascades_optimize(s, store, limits, profile, o);
  }
};

TEST_F(CascadesTest, EntryOnly) {
  const CascadesPlan plan = optimize(statement_of(match_entry()));
  EXPECT_EQ(plan.status, PlanStatus::Complete);
  ASSERT_EQ(plan.memo.groups.size(), 1u);
  EXPECT_EQ(plan.explored_expressions, 1u);
  EXPECT_EQ(plan.pruned_expressions, 0u);
  ASSERT_EQ(plan.pipeline_stages.size(), 1u);
  EXPECT_FALSE(plan.pipeline_stages[0].stage_index);
  EXPECT_EQ(plan.pipeline_stages[0].budget_bytes, 67108864u);  // temp 3040 <= 4096: the whole budget
  EXPECT_EQ(plan.estimated_memo_bytes, 64u + 48 + 56);
  EXPECT_EQ(plan.total_estimated_cost, 20.0);
  EXPECT_FALSE(plan.planning_timing);
  EXPECT_TRUE(optimize(statement_of(match_entry()), {}, true).planning_timing.has_value());
}

TEST_F(CascadesTest, MemoLimit) {
  const CascadesPlan plan = optimize(statement_of(match_entry(), with_steps(130)));
  EXPECT_EQ(plan.status, PlanStatus::Fallback);
  EXPECT_EQ(plan.memo.groups.size(), 128u);
  EXPECT_EQ(plan.explored_expressions, 128u);
  EXPECT_EQ(plan.pruned_expressions, 3u);
  ASSERT_EQ(plan.pipeline_stages.size(), 131u);
  for (size_t i = 1; i < plan.pipeline_stages.size(); ++i) {
    EXPECT_EQ(plan.pipeline_stages[i].stage_index, i - 1);
    EXPECT_EQ(plan.pipeline_stages[i].op, K::ScopeProjection);
  }
  // The fallback operators: cost N, rows N, temp N x 304.
  const PhysicalOperator& fallback = plan.pipeline_stages[130];
  EXPECT_EQ(fallback.estimated_cost, 10.0);
  EXPECT_EQ(fallback.temp_bytes, 3040u);
  EXPECT_TRUE(fallback.materialized);
  EXPECT_EQ(plan.pipeline_stages[127].estimated_cost, 0.01 * 10.0);
  // Groups chain: each step's group has the one before it as its child.
  EXPECT_EQ(plan.memo.groups[5].exprs[0].children, (std::vector<uint64_t>{4}));
  EXPECT_EQ(plan.memo.groups[5].exprs[0].stage_index, 4u);
  EXPECT_EQ(plan.memo.groups[5].exprs[0].kind, LogicalKind::Projection);
  // 127 steps exactly fill the memo and stay complete.
  EXPECT_EQ(optimize(statement_of(match_entry(), with_steps(127))).status, PlanStatus::Complete);
}

TEST_F(CascadesTest, ExploredLimitStopsBeforeAStep) {
  OptimizerLimits limits;
  limits.max_explored_expressions = 3;
  const CascadesPlan plan = optimize(statement_of(match_entry(), with_steps(5)), limits);
  EXPECT_EQ(plan.memo.groups.size(), 3u);
  EXPECT_EQ(plan.pruned_expressions, 3u);
  EXPECT_EQ(plan.status, PlanStatus::Fallback);
}

TEST_F(CascadesTest, ZeroLimits) {
  for (OptimizerLimits limits : {OptimizerLimits{0, 512, 67108864}, OptimizerLimits{128, 0, 67108864}}) {
    const CascadesPlan plan = optimize(statement_of(match_entry(), with_steps(4)), limits);
    EXPECT_EQ(plan.status, PlanStatus::BudgetExceeded);
    EXPECT_TRUE(plan.memo.groups.empty());
    EXPECT_EQ(plan.pruned_expressions, 5u);
    EXPECT_EQ(plan.pipeline_stages.size(), 5u);
    EXPECT_FALSE(plan.pipeline_stages[0].stage_index);
    EXPECT_EQ(plan.estimated_memo_bytes, 0u);
    const CascadesPlan bare = optimize(statement_of(match_entry()), limits);
    EXPECT_EQ(bare.status, PlanStatus::Complete);
    EXPECT_EQ(bare.pruned_expressions, 1u);
  }
}

TEST_F(CascadesTest, FallbackOperatorKinds) {
  OptimizerLimits limits;
  limits.max_memo_groups = 1;
  PipelineStep::Diversify diversify{"_", 3, 1.0f, "_"};
  const CascadesPlan plan = optimize(
      statement_of(match_entry(), {expand_step({}, 1, TraversalDirection::Incoming), expand_step({"L"}), expand_step(),
                                   where_step(eq("a", lit(1))), where_step(cmp(Expression::Similarity{"n"}, CompareOp::Gt,
                                                                               lit(0.5))),
                                   rank_step({1, 0}, 2), diversify}),
      limits);
  std::vector<K> kinds;
  for (size_t i = 1; i < plan.pipeline_stages.size(); ++i) kinds.push_back(plan.pipeline_stages[i].op);
  EXPECT_EQ(kinds, (std::vector<K>{K::GraphExpandIncoming, K::GraphExpandLabelDirectory, K::GraphExpandSerial,
                                   K::PayloadFilterScan, K::ScalarFilter, K::ExactRerankHeap, K::GraphAlgorithm}));
}

TEST_F(CascadesTest, BudgetSharesStayWithinTheBudget) {
  PipelineStep::Topics topics{"_", 3, 5, "_"};
  PipelineStep::GraphAlgorithm hits;
  hits.algorithm = GraphAlgorithmKind::Hits;
  const CascadesPlan plan =
      optimize(statement_of(match_entry(), {expand_step(), topics, hits, rank_step({1, 0}, 3), with_steps(1)[0]}));
  uint64_t sum = 0;
  for (const PhysicalOperator& op : plan.pipeline_stages) sum += op.budget_bytes;
  EXPECT_LE(sum, 67108864u);
  EXPECT_GT(sum, 67108864u - plan.pipeline_stages.size());
  // Shares follow max(temp_bytes, 4096).
  const PhysicalOperator& entry = plan.pipeline_stages[0];
  const PhysicalOperator& with = plan.pipeline_stages.back();
  EXPECT_EQ(entry.budget_bytes, with.budget_bytes);  // both weigh 4096
  EXPECT_EQ(plan.pipeline_stages[3].temp_bytes, 3360u);  // hits: 10 rows x 336
}

TEST_F(CascadesTest, EqualCostsTakeTheFirstAndOverridesForceAnother) {
  // Without edges the plain expansion of an empty store costs 0, as does the fused one: the first wins.
  MemTable<float> empty(2);
  const QueryStatement s = statement_of(match_entry(), {expand_step(), rank_step({1, 0}, 2)});
  const CascadesPlan plain = cascades_optimize(s, empty, OptimizerLimits{}, false);
  EXPECT_EQ(plain.pipeline_stages[1].op, K::GraphExpandSerial);
  // On rows the fused operator (0.8 of the cost) wins; a seam forces the other.
  EXPECT_EQ(optimize(s).pipeline_stages[1].op, K::ExpandExactRerank);
  PlanOverrides force;
  force.group_alternative[1] = 0;
  force.group_alternative[2] = 9;  // past the list: ignored
  const CascadesPlan forced = optimize(s, {}, false, &force);
  EXPECT_EQ(forced.pipeline_stages[1].op, K::GraphExpandSerial);
  EXPECT_EQ(forced.memo.groups[1].best, 0u);
  EXPECT_EQ(forced.pipeline_stages[2].op, K::ExactRerankHeap);
}

TEST_F(CascadesTest, RewriteSets) {
  const CascadesPlan plan =
      optimize(statement_of(match_entry(), {where_step(eq("a", lit("x"))), where_step(eq("b", lit("y"))),
                                            where_step(eq("c", lit("z"))), with_step({{"n", var("n")}}),
                                            with_step({{"m", var("n")}})}));
  EXPECT_EQ(plan.merged_filter_pairs, (std::set<std::pair<uint64_t, uint64_t>>{{0, 1}, {1, 2}}));
  EXPECT_EQ(plan.eliminated_with_stages, (std::set<uint64_t>{3}));
  EXPECT_EQ(plan.rewrite_rules.size(), 4u);
}

TEST_F(CascadesTest, WhereEstimateSources) {
  for (NodeId id = 1; id <= 10; ++id) store.update_payload(id, Json{{"a", id % 2 == 0 ? "x" : "y"}, {"b", "z"}});
  store.property_indexes().build_composite_index({"a", "b"}, store.node_source());
  store.property_indexes().build_hash_index("a", store.node_source());
  struct Case {
    Predicate predicate;
    EstimateSource source;
    float confidence;
  };
  const std::vector<Case> cases = {
      {and_(eq("a", lit("x")), eq("b", lit("z"))), EstimateSource::CachedColumnPair, 0.8f},
      {eq("a", lit("x")), EstimateSource::IndexStatistics, 0.9f},
      {eq("q", lit("x")), EstimateSource::Heuristic, 0.35f},
      {cmp(Expression::Similarity{"n"}, CompareOp::Gt, lit(0.1)), EstimateSource::Heuristic, 0.35f},
  };
  for (const Case& c : cases) {
    const CascadesPlan plan = optimize(statement_of(match_entry(), {where_step(c.predicate)}));
    EXPECT_EQ(plan.pipeline_stages[1].estimate_source, c.source);
    EXPECT_EQ(plan.pipeline_stages[1].estimate_confidence, c.confidence);
  }
}

// The optimizer reads payloads only to fill the column-pair cache: a second
// plan at one generation reads none; an insert makes the next one read again.
TEST_F(CascadesTest, SecondPlanAtOneGenerationReadsNoPayload) {
  for (NodeId id = 1; id <= 10; ++id) store.update_payload(id, Json{{"a", id % 2 == 0 ? "x" : "y"}, {"b", "z"}});
  store.property_indexes().build_composite_index({"a", "b"}, store.node_source());
  const QueryStatement s =
      statement_of(match_entry(), {where_step(and_(eq("a", lit("x")), eq("b", lit("z")))), expand_step()});
  auto reads = [&] { return store.payloads().stats().lookups; };
  uint64_t before = reads();
  const CascadesPlan first = optimize(s);
  EXPECT_EQ(reads() - before, 10u);
  before = reads();
  const CascadesPlan second = optimize(s);
  EXPECT_EQ(reads(), before);
  EXPECT_EQ(second.total_estimated_cost, first.total_estimated_cost);
  store.insert_node(11, std::vector<float>{0.5f, 0.5f}, Json{{"a", "x"}, {"b", "w"}});
  before = reads();
  optimize(s);
  EXPECT_EQ(reads() - before, 11u);
}

TEST(PlannerStatisticsTest, Needs) {
  const Predicate one = cmp(prop("n", "a"), CompareOp::Eq, lit(1));
  const Predicate two = and_(one, cmp(prop("n", "b"), CompareOp::Lt, prop("n", "a")));
  struct Case {
    std::vector<PipelineStep> steps;
    StatisticsNeeds needs;
  };
  PipelineStep::SetOperation set_op;
  const std::vector<Case> cases = {
      {{}, {}},
      {{with_step({{"m", var("n")}}), rank_step({1}, 2)}, {}},
      {{where_step(one)}, {false, true, false}},
      {{where_step(two)}, {false, true, true}},
      {{where_step(and_(one, one))}, {false, true, false}},
      {{where_step(and_(two, cmp(Expression::Similarity{"n"}, CompareOp::Gt, lit(0.5))))}, {}},
      {{expand_step(), set_op}, {true, false, false}},
      {{set_op, PipelineStep::Topics{}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_pipeline_filters(c.steps), c.needs);
}

class ColumnPairTest : public ::testing::Test {
 protected:
  MemTable<float> store{1};
  uint64_t lookups() const { return store.payloads().stats().lookups; }
  void fill(NodeId count) {
    for (NodeId id = 1; id <= count; ++id) {
      Json p = {{"a", static_cast<int>(id % 3)}, {"b", static_cast<int>(id % 5)}, {"c", "v"}};
      if (id % 7 == 0) p.erase("b");
      store.insert_node(id, std::vector<float>{0.5f}, std::move(p));
    }
  }
  QueryStatement pair_query(const char* x = "a", const char* y = "b") {
    return statement_of(match_entry(), {where_step(and_(cmp(prop("n", x), CompareOp::Eq, lit(1)),
                                                        cmp(prop("n", y), CompareOp::Eq, lit(2))))});
  }
  PlannerStatistics gather(const QueryStatement& s) {
    return gather_planner_statistics(s.steps, store, summarize_pipeline_filters(s.steps));
  }
};

TEST_F(ColumnPairTest, FullPassOnSmallStoresAndTheCache) {
  fill(1000);
  store.property_indexes().build_composite_index({"a", "b", "c"}, store.node_source());
  const uint64_t before = lookups();
  PlannerStatistics stats = gather(pair_query());
  // Only the pair the WHERE names both fields of: (a, b), over every node.
  ASSERT_EQ(stats.column_pairs.size(), 1u);
  const ColumnPairStats& ab = stats.column_pairs.at({"a", "b"});
  EXPECT_EQ(ab, (ColumnPairStats{"a", "b", 3, 5, 15, 1000 - 142}));
  EXPECT_EQ(lookups() - before, 1000u);
  // At the same generation nothing is read again.
  const uint64_t second = lookups();
  EXPECT_EQ(gather(pair_query()).column_pairs, stats.column_pairs);
  EXPECT_EQ(lookups(), second);
  // A missing pair is added at the generation; the cached one stays.
  PlannerStatistics bc = gather(pair_query("c", "b"));
  EXPECT_EQ(bc.column_pairs.at({"b", "c"}), (ColumnPairStats{"b", "c", 5, 1, 5, 1000 - 142}));
  EXPECT_EQ(lookups() - second, 1000u);
  const uint64_t third = lookups();
  gather(pair_query());
  gather(pair_query("b", "c"));
  EXPECT_EQ(lookups(), third);
  // An insert raises the generation: computed again.
  store.insert_node(5000, std::vector<float>{0.5f}, Json{{"a", 9}, {"b", 9}});
  const uint64_t after_insert = lookups();
  EXPECT_EQ(gather(pair_query()).column_pairs.at({"a", "b"}).rows, 1000u - 142 + 1);
  EXPECT_EQ(lookups() - after_insert, 1001u);
}

TEST_F(ColumnPairTest, LargeStoresReadABoundedSample) {
  fill(10000);
  store.property_indexes().build_composite_index({"a", "b"}, store.node_source());
  const uint64_t before = lookups();
  const PlannerStatistics stats = gather(pair_query());
  EXPECT_EQ(lookups() - before, kColumnPairSample);
  const ColumnPairStats& ab = stats.column_pairs.at({"a", "b"});
  EXPECT_EQ(ab.distinct_pairs, 15u);
  EXPECT_GT(ab.rows, 800u);
  EXPECT_LE(ab.rows, 1024u);
  // The positions are distinct, ascending and the same every time.
  const std::vector<uint64_t> positions = column_pair_sample_positions(10000);
  ASSERT_EQ(positions.size(), kColumnPairSample);
  EXPECT_TRUE(std::adjacent_find(positions.begin(), positions.end(), std::greater_equal<>()) == positions.end());
  EXPECT_LT(positions.back(), 10000u);
  EXPECT_EQ(positions, column_pair_sample_positions(10000));
  EXPECT_EQ(column_pair_sample_positions(3), (std::vector<uint64_t>{0, 1, 2}));
  // A WHERE naming one field only, or no composite: nothing read.
  const uint64_t now = lookups();
  EXPECT_TRUE(gather(statement_of(match_entry(), {where_step(cmp(prop("n", "a"), CompareOp::Eq, lit(1)))}))
                  .column_pairs.empty());
  EXPECT_EQ(lookups(), now);
}

TEST_F(ColumnPairTest, NoCompositeGivesNoPairs) {
  fill(20);
  const uint64_t before = lookups();
  EXPECT_TRUE(gather(pair_query()).column_pairs.empty());
  EXPECT_EQ(lookups(), before);
}

// After a payload replacement only the replaced node is read again, and
// only when it is in the sample.
TEST_F(ColumnPairTest, ReplacementReadsOnlyTheReplacedSampledNode) {
  fill(3000);
  store.property_indexes().build_composite_index({"a", "b"}, store.node_source());
  gather(pair_query());
  const std::vector<uint64_t> positions = column_pair_sample_positions(3000);
  // Ids are 1..3000, so position p holds id p + 1.
  const NodeId sampled = positions[7] + 1;
  NodeId unsampled = 1;
  while (std::binary_search(positions.begin(), positions.end(), unsampled - 1)) ++unsampled;
  struct Case {
    NodeId id;
    uint64_t reads;
  };
  for (const Case& c : {Case{sampled, 1}, Case{unsampled, 0}}) {
    store.update_payload(c.id, Json{{"a", 77}, {"b", 88}});
    const uint64_t before = lookups();
    gather(pair_query());
    // The update itself read the payload once; gathering reads what it must.
    EXPECT_EQ(lookups() - before, c.reads) << c.id;
  }
  // Two replacements of one sampled node between plans: still one read.
  store.update_payload(sampled, Json{{"a", 1}});
  store.update_payload(sampled, Json{{"a", 2}, {"b", 2}});
  const uint64_t before = lookups();
  gather(pair_query());
  EXPECT_EQ(lookups() - before, 1u);
}

TEST(PayloadReplacementLogTest, ReplacedBetween) {
  PayloadReplacementLog log;
  // Generations 3, 4, 5 by replacements of 10, 11, 10; 6 raised by
  // something else; 7 by a replacement of 12.
  log.note(3, 10);
  log.note(4, 11);
  log.note(5, 10);
  log.note(7, 12);
  struct Case {
    uint64_t since, now;
    std::optional<std::vector<NodeId>> ids;
  };
  const std::vector<Case> cases = {
      {2, 5, std::vector<NodeId>{10, 11, 10}},
      {3, 5, std::vector<NodeId>{11, 10}},
      {5, 5, std::vector<NodeId>{}},
      {6, 7, std::vector<NodeId>{12}},
      {5, 7, std::nullopt},  // 6 was no replacement
      {1, 5, std::nullopt},  // 2 is not in the log
      {5, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    // Only a prefix of the log up to `now` may be asked for: the current
    // generation is always the newest noted one or later.
    PayloadReplacementLog prefix;
    for (uint64_t g : {3, 4, 5, 7}) {
      if (g <= c.now) prefix.note(g, g == 7 ? 12 : (g == 4 ? 11 : 10));
    }
    EXPECT_EQ(prefix.replaced_between(c.since, c.now), c.ids) << c.since << " " << c.now;
  }
  EXPECT_EQ(log.replaced_between(6, 7), (std::optional<std::vector<NodeId>>{{12}}));
  // A full ring keeps the newest entries only.
  PayloadReplacementLog ring;
  for (uint64_t g = 1; g <= kPayloadReplacementLogSize + 10; ++g) ring.note(g, g * 2);
  const uint64_t last = kPayloadReplacementLogSize + 10;
  EXPECT_EQ(ring.replaced_between(last - 2, last), (std::optional<std::vector<NodeId>>{{(last - 1) * 2, last * 2}}));
  const auto all = ring.replaced_between(last - kPayloadReplacementLogSize, last);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->front(), (last - kPayloadReplacementLogSize + 1) * 2);
  EXPECT_EQ(ring.replaced_between(last - kPayloadReplacementLogSize - 1, last), std::nullopt);
}

// The column pairs, by a direct count over the sample: the reference the
// kept sample must match after any write sequence.
ColumnPairStats reference_pair(const MemTableBase& store, const std::string& a, const std::string& b) {
  std::set<std::string> da, db, both;
  ColumnPairStats out{a, b};
  const Roaring64Map& live = store.live_ids();
  for (uint64_t position : column_pair_sample_positions(live.cardinality())) {
    uint64_t id = 0;
    if (!live.select(position, &id)) continue;
    PayloadRef p = store.payloads().get(id);
    if (!p || !p->is_object() || !p->contains(a) || !p->contains(b)) continue;
    const std::string ta = json_dump(p->at(a)), tb = json_dump(p->at(b));
    da.insert(ta);
    db.insert(tb);
    both.insert(ta + '\0' + tb);
    ++out.rows;
  }
  out.distinct_a = da.size();
  out.distinct_b = db.size();
  out.distinct_pairs = both.size();
  return out;
}

bool same_graph_stats(const GraphStats& x, const GraphStats& y) {
  return x.node_count == y.node_count && x.edge_count == y.edge_count &&
         x.isolated_node_count == y.isolated_node_count && x.label_count == y.label_count &&
         std::bit_cast<uint64_t>(x.avg_out_degree) == std::bit_cast<uint64_t>(y.avg_out_degree) &&
         std::bit_cast<uint64_t>(x.avg_in_degree) == std::bit_cast<uint64_t>(y.avg_in_degree) &&
         x.max_out_degree == y.max_out_degree && x.max_in_degree == y.max_in_degree &&
         x.label_stats == y.label_stats && x.out_degree_histogram == y.out_degree_histogram &&
         x.in_degree_histogram == y.in_degree_histogram;
}

Json random_payload(std::mt19937_64& rng) {
  // Few values per field, of mixed kinds: 1 and 1.0 and -0.0 differ as
  // texts; some payloads lack fields or are no object at all.
  static const std::vector<Json> values = {1, 1.0, -0.0, 0, "1", "x", true, nullptr, Json::array({1}), 9007199254740993ULL};
  switch (rng() % 12) {
    case 0: return 5;
    case 1: return "text";
    default: break;
  }
  Json p = Json::object();
  for (const char* f : {"a", "b", "c", "d"}) {
    if (rng() % 5 != 0) p[f] = values[rng() % values.size()];
  }
  return p;
}

// Random write sequences (mostly payload replacements, some edge writes,
// inserts and deletes, sometimes more replacements than the log keeps) on a
// store small enough for a full pass and on one large enough to be sampled:
// after each, the gathered pairs equal the reference, the graph statistics
// a fresh summary of the tracker, and the plans those of a fresh
// computation, bit for bit.
TEST(ColumnPairSampleTest, RandomWritesMatchAFreshComputation) {
  for (const NodeId nodes : {NodeId{300}, NodeId{2500}}) {
    std::mt19937_64 rng(nodes);
    MemTable<float> store(1);
    for (NodeId id = 1; id <= nodes; ++id) store.insert_node(id, std::vector<float>{0.5f}, random_payload(rng));
    store.property_indexes().build_composite_index({"a", "b", "c"}, store.node_source());
    store.property_indexes().build_composite_index({"d", "b"}, store.node_source());
    const std::vector<std::pair<std::string, std::string>> pairs = {{"a", "b"}, {"b", "c"}, {"a", "c"}, {"d", "b"}};
    NodeId next = nodes + 1;
    for (int step = 0; step < 250; ++step) {
      const uint64_t op = rng() % 100;
      const std::vector<NodeId> ids = store.sorted_node_ids();
      const NodeId s1 = ids[rng() % ids.size()], s2 = ids[rng() % ids.size()];
      const char* label = rng() % 2 == 0 ? "knows" : "likes";
      if (op < 65) {
        const int count = rng() % 10 == 0 ? 1 + static_cast<int>(rng() % 4) : 1;
        for (int k = 0; k < count; ++k) store.update_payload(ids[rng() % ids.size()], random_payload(rng));
      } else if (op < 75) {
        if (s1 != s2) store.add_edge(s1, s2, label, 1.0f, nullptr);
      } else if (op < 80) {
        store.remove_edges_between(s1, s2);
      } else if (op < 88) {
        store.insert_node(next++, std::vector<float>{0.5f}, random_payload(rng));
      } else if (op < 96) {
        store.delete_node(ids[rng() % ids.size()]);
      } else {
        for (uint64_t k = 0; k <= kPayloadReplacementLogSize; ++k) {
          store.update_payload(ids[rng() % ids.size()], random_payload(rng));
        }
      }
      // One or two pairs per statement, so pairs join the sample at later
      // generations too.
      const auto& [x, y] = pairs[rng() % pairs.size()];
      const auto& [u, v] = pairs[rng() % pairs.size()];
      QueryStatement s = statement_of(
          match_entry(), {where_step(and_(cmp(prop("n", x), CompareOp::Eq, lit("x")),
                                          cmp(prop("n", y), CompareOp::Eq, lit(1)))),
                          expand_step(), where_step(and_(cmp(prop("n", u), CompareOp::Eq, lit(true)),
                                                         cmp(prop("n", v), CompareOp::Eq, lit("1"))))});
      const StatisticsNeeds needs = summarize_pipeline_filters(s.steps);
      const PlannerStatistics kept = gather_planner_statistics(s.steps, store, needs);
      ASSERT_TRUE(kept.graph.has_value());
      const GraphStats graph = store.read_graph_stats([](const GraphStatsTracker& t) { return compute_graph_stats(t); });
      ASSERT_TRUE(same_graph_stats(*kept.graph, graph)) << nodes << " step " << step;
      for (const auto& [key, stats] : kept.column_pairs) {
        ASSERT_EQ(stats, reference_pair(store, stats.field_a, stats.field_b)) << nodes << " step " << step;
      }
      const CascadesPlan kept_plan = cascades_optimize(s, store, OptimizerLimits{}, false);
      // A fresh computation: the kept sample set aside, then restored.
      std::shared_ptr<PlannerSample> held = store.planner_sample().take();
      ASSERT_TRUE(held != nullptr);
      const PlannerStatistics fresh = gather_planner_statistics(s.steps, store, needs);
      const CascadesPlan fresh_plan = cascades_optimize(s, store, OptimizerLimits{}, false);
      store.planner_sample().put(held);
      ASSERT_EQ(kept.column_pairs, fresh.column_pairs) << nodes << " step " << step;
      ASSERT_EQ(kept_plan.pipeline_stages, fresh_plan.pipeline_stages) << nodes << " step " << step;
      ASSERT_EQ(std::bit_cast<uint64_t>(kept_plan.total_estimated_cost),
                std::bit_cast<uint64_t>(fresh_plan.total_estimated_cost));
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
