// The expand stages: rows, budgets over all sources, modes, the sidecar.
#include "query/run/expand_stage.hpp"

#include "graph/graph_test_util.hpp"
#include "graph/reachability_expand.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/pipeline_pools.hpp"
#include "run_test_util.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <random>
#include <tuple>

namespace zorvanedb::zql {
namespace {

using namespace test;
using zorvanedb::test::TestGraph;
using zorvanedb::test::TestEdge;
using zorvanedb::test::fill_graph;
using zorvanedb::test::id_range;
using zorvanedb::test::random_edges;
using zorvanedb::test::read_edges_from_sidecar;

ExpandConfig cfg(uint64_t min_depth, uint64_t max_depth, bool include_input = false,
                 TraversalDirection direction = TraversalDirection::Outgoing,
                 std::optional<std::vector<std::string>> labels = std::nullopt) {
  return ExpandConfig{std::move(labels), min_depth, max_depth, include_input, direction};
}

NodeSet expand(const MemTableBase& base, const ExpandConfig& c, NodeSet rows, uint64_t threads = 1,
               uint64_t threshold = kPipelineParallelThreshold) {
  const auto& store = static_cast<const MemTable<float>&>(base);
  PipelineContext ctx(store);
  ctx.threads = threads;
  ctx.parallel_threshold = threshold;
  return with_normalized_hit_order(run_one(ExpandStage(c), ctx, std::move(rows)));
}

TEST(ExpandStageTest, RowsCarryOriginsSmallestDepthAndDepthScore) {
  TestGraph g;
  g.edge(9, 4);
  g.edge(4, 7);
  g.edge(4, 3);
  g.edge(3, 7);
  g.edge(7, 3);
  g.edge(3, 8, "other");
  const NodeSet rows = expand(g.store, cfg(1, 2), {row_of(9), row_of(3)});
  // 7: from 3 at depth 1 and from 9 at depth 2.
  ASSERT_EQ(ids_of(rows), (std::vector<NodeId>{3, 4, 7, 8}));
  const CandidateRow& seven = rows[2];
  EXPECT_EQ(seven.origin_ids.to_vector(), (std::vector<NodeId>{3, 9}));
  EXPECT_EQ(seven.depth, 1u);
  EXPECT_EQ(seven.graph_score, (Score{1.0f, ScoreGrade::High}));
  // 3 is reached from 9 (9 -> 4 -> 3); from 3 itself only through a cycle,
  // which does not report a source again.
  EXPECT_EQ(rows[0].origin_ids.to_vector(), std::vector<NodeId>{9});
  EXPECT_EQ(rows[0].depth, 2u);
  EXPECT_EQ(rows[0].graph_score->value, 0.5f);

  const NodeSet with_sources = expand(g.store, cfg(0, 1), {row_of(9), row_of(3)});
  EXPECT_EQ(ids_of(with_sources), (std::vector<NodeId>{3, 4, 7, 8, 9}));
  EXPECT_EQ(with_sources[4].depth, 0u);
  EXPECT_EQ(with_sources[4].graph_score->value, 1.0f);

  EXPECT_EQ(ids_of(expand(g.store, cfg(1, 1, false, TraversalDirection::Incoming), {row_of(7)})),
            (std::vector<NodeId>{3, 4}));
  EXPECT_EQ(ids_of(expand(g.store, cfg(1, 1, false, TraversalDirection::Outgoing, std::vector<std::string>{"other"}),
                          {row_of(3)})),
            std::vector<NodeId>{8});
}

TEST(ExpandStageTest, IncludeInputMergesTheHitsWithTheirExpansion) {
  TestGraph g;
  g.edge(1, 2);
  g.node(5);
  CandidateRow two = sim_row(2, 0.4f);
  const NodeSet off = expand(g.store, cfg(1, 1), {sim_row(1, 0.9f), two, sim_row(5, 0.1f)});
  EXPECT_EQ(ids_of(off), std::vector<NodeId>{2});
  EXPECT_FALSE(off[0].similarity.has_value());
  const NodeSet on = expand(g.store, cfg(1, 1, true), {sim_row(1, 0.9f), two, sim_row(5, 0.1f)});
  ASSERT_EQ(ids_of(on), (std::vector<NodeId>{1, 2, 5}));  // node 2's merged row has a similarity and a depth
  EXPECT_EQ(on[1].similarity->value, 0.4f);
  EXPECT_EQ(on[1].depth, 1u);
  EXPECT_EQ(on[1].graph_score->value, 1.0f);
  EXPECT_EQ(on[1].origin_ids.to_vector(), (std::vector<NodeId>{1, 2}));

  // An empty input is never validated.
  EXPECT_TRUE(expand(g.store, cfg(5, 1, true), {}).empty());
}

TEST(ExpandStageTest, HopLimitAndValidation) {
  TestGraph g;
  g.chain(1, 80);
  struct Case {
    ExpandConfig config;
    std::vector<NodeId> sources;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {cfg(70, 100), {1}, kInvalidInput + "Reachability min_depth 不能大于 max_depth"},
      {cfg(1, 1), {1, 99}, "节点不存在 (Node not found): 99"},
      {cfg(3, 2), {1}, kInvalidInput + "Reachability min_depth 不能大于 max_depth"},
  };
  for (const Case& c : cases) {
    PipelineContext ctx(g.store);
    NodeSet rows;
    for (NodeId s : c.sources) rows.push_back(row_of(s));
    EXPECT_EQ(message_of([&] { run_one(ExpandStage(c.config), ctx, rows); }, ""), c.error);
  }
  // The stage's hop limit is lowered to the context's: 64 hops at most, and
  // a limit of 2^63 - 1 gives the rows of 64 without spinning.
  const NodeSet capped = expand(g.store, cfg(1, 9223372036854775807ull), {row_of(1)});
  EXPECT_EQ(capped.size(), 64u);
  EXPECT_EQ(dump_rows(capped), dump_rows(expand(g.store, cfg(1, 64), {row_of(1)})));

  PipelineContext zero(g.store);
  zero.max_frontier = 0;
  EXPECT_EQ(message_of([&] { run_one(ExpandStage(cfg(1, 1)), zero, {row_of(1)}); }),
            kInvalidInput + "Reachability 查询预算必须大于 0");
}

TEST(ExpandStageTest, ReachEstimateIsBoundedAndStopsWhenItSettles) {
  EXPECT_EQ(estimate_single_source_reach(10.0, 1000000, 4), 10000u);
  EXPECT_EQ(estimate_single_source_reach(10.0, 99999, 64), 99999u);  // below 100000: serial whatever the threshold
  EXPECT_EQ(estimate_single_source_reach(0.3, 500, 9223372036854775807ull), 1u);
  EXPECT_EQ(estimate_single_source_reach(2.0, 1u << 20, 9223372036854775807ull), 1u << 20);
  EXPECT_EQ(estimate_single_source_reach(2.0, 0, 3), 0u);
}

// Sources 1..n, each with 29 targets of its own: every source visits 30.
void star_sources(MemTable<float>& store, NodeId n) {
  for (NodeId s = 1; s <= n; ++s) store.insert_node(s, std::vector<float>{0.0f}, Json::object());
  NodeId next = n + 1;
  for (NodeId s = 1; s <= n; ++s) {
    for (int i = 0; i < 29; ++i) {
      store.insert_node(next, std::vector<float>{0.0f}, Json::object());
      store.add_edge(s, next++, "e", 1.0f, nullptr);
    }
  }
}

TEST(ExpandStageTest, GlobalBudgetOverAllSourcesInSourceOrder) {
  // Several sources on the pool whenever the thread rule gives it, as small as these graphs are.
  const testing::PooledMultiSourceExpansion pooled;
  MemTable<float> store(1);
  star_sources(store, 5000);
  const std::string global = kQueryError + kMultiSourceBudgetMessage;
  NodeSet all;
  for (NodeId s = 1; s <= 5000; ++s) all.push_back(row_of(s));
  // A missing source before the source that crosses the budget wins; one
  // after it does not.
  NodeSet early = all;
  early[5] = row_of(999999);
  NodeSet late = all;
  late[4000] = row_of(999999);
  for (uint64_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    for (const auto& [rows, error] : std::vector<std::pair<NodeSet, std::string>>{
             {all, global}, {early, "节点不存在 (Node not found): 999999"}, {late, global}}) {
      PipelineContext ctx(store);
      ctx.threads = threads;
      ctx.parallel_threshold = 0;
      EXPECT_EQ(message_of([&] { run_one(ExpandStage(cfg(1, 1)), ctx, rows); }), error);
    }
    // 3,333 sources visit 99,990 nodes: within the budget.
    PipelineContext ok(store);
    ok.threads = threads;
    ok.parallel_threshold = 0;
    EXPECT_EQ(run_one(ExpandStage(cfg(1, 1)), ok, NodeSet(all.begin(), all.begin() + 3333)).size(), 3333u * 29);
  }
}

TEST(ExpandStageTest, ParallelModesGiveTheSerialRows) {
  // Several sources on the pool whenever the thread rule gives it, as small as these graphs are.
  const testing::PooledMultiSourceExpansion pooled;
  MemTable<float> store(1);
  const std::vector<TestEdge> edges = random_edges(6000, 30000, 17);
  fill_graph(store, id_range(1, 6000), edges);
  NodeSet sources;
  for (NodeId s = 1; s <= 6000; s += 3) sources.push_back(sim_row(s, static_cast<float>(s % 7)));
  sources.push_back(row_of(4));
  const ExpandConfig c = cfg(1, 2, true, TraversalDirection::Both, std::vector<std::string>{"e"});
  PipelineContext base(store);
  base.threads = 1;
  base.max_visited_nodes = base.max_edges = base.max_frontier = UINT64_MAX;
  const std::string serial = dump_rows(with_normalized_hit_order(run_one(ExpandStage(c), base, sources)));
  ASSERT_GT(serial.size(), 1000u);
  for (uint64_t threads : {1, 2, 8}) {
    PipelineContext ctx(store);
    ctx.threads = threads;
    ctx.parallel_threshold = 0;
    ctx.max_visited_nodes = ctx.max_edges = ctx.max_frontier = UINT64_MAX;
    EXPECT_EQ(dump_rows(with_normalized_hit_order(run_one(ExpandStage(c), ctx, sources))), serial) << threads;
  }
  // One source with a large reach expands level by level on the pool.
  MemTable<float> wide(1);
  fill_graph(wide, id_range(1, 120000), random_edges(120000, 600000, 5));
  const ExpandConfig deep = cfg(1, 6);
  std::string one_serial;
  for (uint64_t threads : {1, 8}) {
    PipelineContext ctx(wide);
    ctx.threads = threads;
    ctx.parallel_threshold = 0;
    ctx.max_visited_nodes = ctx.max_edges = ctx.max_frontier = UINT64_MAX;
    ctx.max_rows = UINT64_MAX;
    const std::string got = dump_rows(run_one(ExpandStage(deep), ctx, {row_of(1)}));
    if (threads == 1) one_serial = got;
    EXPECT_EQ(got, one_serial);
  }
}

// The hit rule: all hits of all sources by (node, source, depth); per node
// its distinct sources ascending, its smallest depth and 1 / max(depth, 1);
// appended to `first` (the input rows with include_input), then normalised.
NodeSet rows_by_hit_rule(std::vector<ExpansionHit> hits, NodeSet first) {
  std::sort(hits.begin(), hits.end(), [](const ExpansionHit& a, const ExpansionHit& b) {
    return std::tie(a.node_id, a.source_id, a.depth) < std::tie(b.node_id, b.source_id, b.depth);
  });
  NodeSet rows = std::move(first);
  for (size_t i = 0; i < hits.size();) {
    size_t j = i;
    std::vector<NodeId> origins;
    uint64_t depth = hits[i].depth;
    for (; j < hits.size() && hits[j].node_id == hits[i].node_id; ++j) {
      if (origins.empty() || origins.back() != hits[j].source_id) origins.push_back(hits[j].source_id);
      depth = std::min(depth, hits[j].depth);
    }
    CandidateRow row = row_of(hits[i].node_id);
    row.origin_ids = SharedIdList::of(origins);
    row.depth = depth;
    row.graph_score = Score{1.0f / static_cast<float>(std::max<uint64_t>(depth, 1)), ScoreGrade::High};
    rows.push_back(std::move(row));
    i = j;
  }
  normalize_hit_order(rows);
  return rows;
}

// The rule's rows for `input` with no budget in the way: each source
// expanded alone by the serial kernel.
template <class Store>
NodeSet unbounded_rule_rows(const Store& store, const ExpandConfig& c, const NodeSet& input) {
  TraversalRequest request;
  request.min_depth = c.min_depth;
  request.max_depth = c.max_depth;
  request.max_visited_nodes = request.max_edges = request.max_frontier = request.max_results = UINT64_MAX;
  request.direction = c.direction;
  std::vector<ExpansionHit> hits;
  for (const CandidateRow& r : input) {
    for (const ExpansionHit& h : expand_from_source(store, request, r.node_id).hits) hits.push_back(h);
  }
  return rows_by_hit_rule(std::move(hits), c.include_input ? input : NodeSet{});
}

// The rows against the rule written out over the kernel's hits: all hits of
// all sources sorted by (node, source, depth); per node its distinct sources
// ascending, its smallest depth and 1 / max(depth, 1); with include_input
// the input rows first, then normalised. Ids spread over 2^44 so the row
// build meets wide ids too.
TEST(ExpandStageTest, RowsFollowTheHitRuleOnRandomGraphs) {
  // Several sources on the pool whenever the thread rule gives it, as small as these graphs are.
  const testing::PooledMultiSourceExpansion pooled;
  std::mt19937_64 rng(29);
  for (int g = 0; g < 4; ++g) {
    const NodeId n = 300 + 400 * static_cast<NodeId>(g);
    const NodeId spread = g % 2 == 0 ? 1 : (NodeId{1} << 44) / n;
    std::vector<TestEdge> edges = random_edges(n, 6 * n, 31 + static_cast<uint64_t>(g));
    for (TestEdge& e : edges) {
      e.src *= spread;
      e.dst *= spread;
    }
    std::vector<NodeId> nodes;
    for (NodeId i = 1; i <= n; ++i) nodes.push_back(i * spread);
    MemTable<float> store(1);
    fill_graph(store, nodes, edges);
    for (int q = 0; q < 12; ++q) {
      const uint64_t min_depth = rng() % 3;
      const uint64_t max_depth = std::max<uint64_t>(min_depth, 1 + rng() % 3);
      const bool include_input = rng() % 2 == 0;
      const ExpandConfig c = cfg(min_depth, max_depth, include_input, static_cast<TraversalDirection>(rng() % 3));
      NodeSet input;
      for (uint64_t i = 0, count = 1 + rng() % 40; i < count; ++i) {
        const NodeId id = nodes[rng() % nodes.size()];
        input.push_back(i % 3 == 0 ? sim_row(id, static_cast<float>(rng() % 5)) : row_of(id));
      }
      TraversalRequest request;
      request.min_depth = c.min_depth;
      request.max_depth = c.max_depth;
      request.max_visited_nodes = request.max_edges = request.max_frontier = kPipelineTraversalBudget;
      request.max_results = kPipelineMaxRows;
      request.direction = c.direction;
      std::vector<ExpansionHit> hits;
      for (const CandidateRow& r : input) {
        for (const ExpansionHit& h : expand_from_source(store, request, r.node_id).hits) hits.push_back(h);
      }
      const NodeSet expected = rows_by_hit_rule(std::move(hits), c.include_input ? input : NodeSet{});
      for (uint64_t threads : {1, 8}) {
        EXPECT_EQ(dump_rows(expand(store, c, input, threads, 0)), dump_rows(expected)) << g << "/" << q;
      }
    }
  }
}

// The rows as the stage built them over the ordered kernel: every source in
// input order through expand_from_source (hits by depth, then node), the
// visited and edge totals checked after each, then the hit rule. Gives the
// rows, or the error text and the index of the source that failed.
struct OrderedPathResult {
  NodeSet rows;
  std::string error;
  size_t failed_source = 0;
  std::vector<uint64_t> visited_totals, edge_totals;  // after each source
};
OrderedPathResult ordered_path_rows(const MemTableBase& store, const ExpandConfig& c, const NodeSet& input,
                                    const PipelineContext& ctx) {
  TraversalRequest request;
  request.labels = c.labels;
  request.min_depth = c.min_depth;
  request.max_depth = std::min(c.max_depth, ctx.max_depth);
  request.max_visited_nodes = ctx.max_visited_nodes;
  request.max_results = ctx.max_rows;
  request.max_edges = ctx.max_edges;
  request.max_frontier = ctx.max_frontier;
  request.direction = c.direction;
  OrderedPathResult out;
  std::vector<ExpansionHit> hits;
  uint64_t visited = 0, edges = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    out.error = message_of(
        [&] {
          const ExpansionOutcome o = expand_from_source(store, request, input[i].node_id);
          hits.insert(hits.end(), o.hits.begin(), o.hits.end());
          visited += o.visited_nodes;
          edges += o.examined_edges;
          out.visited_totals.push_back(visited);
          out.edge_totals.push_back(edges);
          if (visited > ctx.max_visited_nodes || edges > ctx.max_edges) {
            throw DatabaseError(err::QueryExecution{kMultiSourceBudgetMessage});
          }
        },
        "");
    if (!out.error.empty()) {
      out.failed_source = i;
      return out;
    }
  }
  out.rows = rows_by_hit_rule(std::move(hits), c.include_input ? input : NodeSet{});
  return out;
}

// The stage's rows, in the order it returns them, and its errors against
// the ordered-kernel path: labels, directions, depth windows and budgets
// varied, sources repeated and missing, at 1 and 8 threads. A failure must
// come from the same source: the inputs before it pass, with it they fail.
TEST(ExpandStageTest, RowsAndErrorsEqualTheOrderedKernelPath) {
  // Several sources on the pool whenever the thread rule gives it, as small as these graphs are.
  const testing::PooledMultiSourceExpansion pooled;
  std::mt19937_64 rng(53);
  const std::vector<std::optional<std::vector<std::string>>> label_sets = {
      std::nullopt, std::vector<std::string>{"x"}, std::vector<std::string>{"e", "x"}};
  size_t failures = 0, successes = 0;
  for (int g = 0; g < 4; ++g) {
    const NodeId n = 400 + 700 * static_cast<NodeId>(g);
    MemTable<float> store(1);
    fill_graph(store, id_range(1, n), random_edges(n, 5 * n, 61 + static_cast<uint64_t>(g)));
    for (int q = 0; q < 16; ++q) {
      const uint64_t min_depth = rng() % 3;
      const uint64_t max_depth = std::max<uint64_t>(min_depth, 1 + rng() % 4);
      const ExpandConfig c = cfg(min_depth, max_depth, rng() % 3 == 0, static_cast<TraversalDirection>(rng() % 3),
                                 label_sets[rng() % label_sets.size()]);
      NodeSet input;
      for (uint64_t i = 0, count = 1 + rng() % 60; i < count; ++i) {
        const NodeId id = 1 + rng() % n;
        input.push_back(i % 4 == 0 ? sim_row(id, static_cast<float>(rng() % 5)) : row_of(id));
        if (i % 11 == 5) input.push_back(input.back());  // a repeated source
      }
      if (q % 8 == 3) input.insert(input.begin() + static_cast<ptrdiff_t>(rng() % input.size()), row_of(n + 5));
      PipelineContext limits(store);
      {
        // Some queries under a budget that the run may cross: per source
        // (frontier, rows, depth) or over all sources (visited, edges; the
        // total after some source, met exactly or missed by one).
        const uint64_t low = 2 + rng() % (4 * n);
        const OrderedPathResult free = ordered_path_rows(store, c, input, limits);
        auto at_some_source = [&](const std::vector<uint64_t>& totals) {
          return totals.empty() ? low : std::max<uint64_t>(totals[rng() % totals.size()] - rng() % 2, 1);
        };
        switch (rng() % 7) {
          case 0: limits.max_visited_nodes = at_some_source(free.visited_totals); break;
          case 1: limits.max_edges = at_some_source(free.edge_totals); break;
          case 2: limits.max_frontier = 1 + low / 8; break;
          case 3: limits.max_rows = 1 + low / 4; break;
          case 4: limits.max_depth = 1; break;
          default: break;
        }
      }
      const OrderedPathResult expected = ordered_path_rows(store, c, input, limits);
      (expected.error.empty() ? successes : failures) += 1;
      for (uint64_t threads : {1u, 8u}) {
        SCOPED_TRACE(::testing::Message() << "graph " << g << " query " << q << " threads " << threads);
        auto run = [&](const NodeSet& rows) {
          PipelineContext ctx(store);
          ctx.threads = threads;
          ctx.parallel_threshold = 0;
          ctx.max_visited_nodes = limits.max_visited_nodes;
          ctx.max_edges = limits.max_edges;
          ctx.max_frontier = limits.max_frontier;
          ctx.max_rows = limits.max_rows;
          ctx.max_depth = limits.max_depth;
          NodeSet got;
          const std::string error = message_of([&] { got = run_one(ExpandStage(c), ctx, rows); }, "");
          return std::pair(std::move(got), error);
        };
        const auto [rows, error] = run(input);
        if (expected.error.empty()) {
          EXPECT_EQ(error, "");
          EXPECT_EQ(dump_rows(rows), dump_rows(expected.rows));
        } else {
          EXPECT_EQ(error, expected.error);
          const auto cut = input.begin() + static_cast<ptrdiff_t>(expected.failed_source);
          if (expected.failed_source > 0) {
            EXPECT_EQ(run(NodeSet(input.begin(), cut)).second, "");
          }
          EXPECT_EQ(run(NodeSet(input.begin(), cut + 1)).second, expected.error);
        }
      }
    }
  }
  // The table reaches both outcomes.
  EXPECT_GT(failures, 5u);
  EXPECT_GT(successes, 5u);
}

// The rows against the hit rule where the grouping by node is stressed:
// many sources reaching the same nodes (a dense graph, sources repeated up
// to five times), few hits in a large graph, ids spread wide; every pool
// size with the parallel threshold at 0 and the serial default, with and
// without the input rows. Rows reached from several sources take their
// origin lists from one block.
TEST(ExpandStageTest, GroupedRowsEqualTheHitRuleAtEveryThreadCount) {
  // Several sources on the pool whenever the thread rule gives it, as small as these graphs are.
  const testing::PooledMultiSourceExpansion pooled;
  std::mt19937_64 rng(71);
  struct Shape {
    NodeId nodes;
    uint64_t edges;
    NodeId spread;
  };
  for (const Shape& shape : {Shape{200, 4000, 1}, Shape{40000, 30000, 1}, Shape{3000, 9000, NodeId{1} << 40}}) {
    std::vector<TestEdge> edges = random_edges(shape.nodes, shape.edges, rng());
    for (TestEdge& e : edges) {
      e.src *= shape.spread;
      e.dst *= shape.spread;
    }
    std::vector<NodeId> nodes;
    for (NodeId i = 1; i <= shape.nodes; ++i) nodes.push_back(i * shape.spread);
    MemTable<float> store(1);
    fill_graph(store, nodes, edges);
    for (int q = 0; q < 8; ++q) {
      const uint64_t min_depth = rng() % 3;
      const ExpandConfig c = cfg(min_depth, std::max<uint64_t>(min_depth, 1 + rng() % 3), q % 2 == 1,
                                 static_cast<TraversalDirection>(rng() % 3));
      NodeSet input;
      for (uint64_t i = 0, count = 1 + rng() % 300; i < count; ++i) {
        const NodeId id = nodes[rng() % nodes.size()];
        for (uint64_t r = 0, times = rng() % 8 == 0 ? 2 + rng() % 4 : 1; r < times; ++r) input.push_back(row_of(id));
      }
      const std::string expected = dump_rows(unbounded_rule_rows(store, c, input));
      for (const auto& [threads, threshold] : std::vector<std::pair<uint64_t, uint64_t>>{
               {1, 0}, {2, 0}, {8, 0}, {8, kPipelineParallelThreshold}}) {
        SCOPED_TRACE(::testing::Message() << "nodes " << shape.nodes << " query " << q << " threads " << threads
                                          << " threshold " << threshold);
        PipelineContext ctx(store);
        ctx.threads = threads;
        ctx.parallel_threshold = threshold;
        ctx.max_visited_nodes = ctx.max_edges = ctx.max_frontier = ctx.max_rows = UINT64_MAX;
        ctx.max_nodeset_bytes = UINT64_MAX;
        const NodeSet rows = run_one(ExpandStage(c), ctx, input);
        EXPECT_EQ(dump_rows(rows), expected);
        if (c.include_input) continue;
        // The origin lists of several ids all lie in one block, none overlapping.
        std::vector<std::pair<const NodeId*, size_t>> lists;
        for (const CandidateRow& r : rows) {
          if (r.origin_ids.size() > 1) lists.emplace_back(r.origin_ids.heap_ids(), r.origin_ids.size());
        }
        std::sort(lists.begin(), lists.end());
        for (size_t i = 1; i < lists.size(); ++i) {
          EXPECT_EQ(lists[i].first, lists[i - 1].first + lists[i - 1].second);
        }
      }
    }
  }
}

// The rows on the pool against the rows on one thread and the hit rule,
// where the grouping by node is stressed: ids crowded at the low end with a
// few near the top of the id space (wide id ranges), a hub that every source
// reaches (one node, many sources), a lone source with a large reach, one
// query without a depth limit. Sources repeat, depth windows start past 1,
// input rows are kept or not; pools of 2, 3 and 8 threads with the parallel
// threshold at 0, and once from inside a task of the pool whose group is
// being cancelled (the rows must still cover every hit).
TEST(ExpandStageTest, PoolRowsEqualTheOneThreadRowsOnStressedGroupings) {
  // Several sources on the pool whenever the thread rule gives it, as small as these graphs are.
  const testing::PooledMultiSourceExpansion pooled;
  std::mt19937_64 rng(97);
  struct Shape {
    const char* name;
    std::vector<NodeId> nodes;
    std::vector<TestEdge> edges;
    uint64_t max_seeds;
  };
  std::vector<Shape> shapes;
  {
    Shape skewed{"skewed ids", id_range(1, 1500), {}, 200};
    for (NodeId i = 0; i < 12; ++i) skewed.nodes.push_back((NodeId{1} << 62) + 977 * i);
    for (const TestEdge& e : random_edges(1512, 9000, rng())) {
      const auto id = [&](NodeId v) { return skewed.nodes[v - 1]; };
      skewed.edges.push_back({id(e.src), id(e.dst), e.weight, e.label});
    }
    shapes.push_back(std::move(skewed));
  }
  {
    Shape hub{"hub", id_range(1, 600), random_edges(600, 1200, rng()), 400};
    for (NodeId v = 2; v <= 600; ++v) hub.edges.push_back({v, 1});
    for (NodeId v = 2; v <= 40; ++v) hub.edges.push_back({1, v});
    shapes.push_back(std::move(hub));
  }
  shapes.push_back(Shape{"lone source", id_range(1, 5000), random_edges(5000, 40000, rng()), 1});
  for (const Shape& shape : shapes) {
    MemTable<float> store(1);
    fill_graph(store, shape.nodes, shape.edges);
    for (int q = 0; q < 6; ++q) {
      // The last query has no depth limit.
      const uint64_t min_depth = q % 3 == 2 ? 2 + rng() % 2 : rng() % 2;
      const uint64_t max_depth = q == 5 ? UINT64_MAX : min_depth + rng() % 3;
      const ExpandConfig c = cfg(min_depth, max_depth, q % 2 == 1, static_cast<TraversalDirection>(rng() % 3));
      NodeSet input;
      for (uint64_t i = 0, count = 1 + rng() % shape.max_seeds; i < count; ++i) {
        const NodeId id = shape.nodes[rng() % shape.nodes.size()];
        for (uint64_t r = 0, times = rng() % 6 == 0 ? 2 + rng() % 3 : 1; r < times; ++r) input.push_back(row_of(id));
      }
      const std::string by_rule = dump_rows(unbounded_rule_rows(store, c, input));
      auto run = [&](uint64_t threads) {
        PipelineContext ctx(store);
        ctx.threads = threads;
        ctx.parallel_threshold = 0;
        ctx.max_visited_nodes = ctx.max_edges = ctx.max_frontier = ctx.max_rows = ctx.max_depth = UINT64_MAX;
        ctx.max_nodeset_bytes = UINT64_MAX;
        return run_one(ExpandStage(c), ctx, input);
      };
      const std::string one_thread = dump_rows(run(1));
      SCOPED_TRACE(::testing::Message() << shape.name << " query " << q << " seeds " << input.size());
      EXPECT_EQ(one_thread, by_rule);
      for (const uint64_t threads : {2u, 3u, 8u}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        const NodeSet rows = run(threads);
        EXPECT_EQ(dump_rows(rows), one_thread);
        if (c.include_input) continue;
        // The lists of several sources are consecutive slices of one block.
        std::vector<std::pair<const NodeId*, size_t>> lists;
        for (const CandidateRow& r : rows) {
          if (r.origin_ids.size() > 1) lists.emplace_back(r.origin_ids.heap_ids(), r.origin_ids.size());
        }
        for (size_t i = 1; i < lists.size(); ++i) {
          EXPECT_EQ(lists[i].first, lists[i - 1].first + lists[i - 1].second);
        }
      }
      // The cancelled task runs on the stage's own pool.
      NodeSet in_cancelled_task;
      query_thread_pool(8)->run([&] {
        oneapi::tbb::task_group group;
        group.run([&] {
          group.cancel();
          in_cancelled_task = run(8);
        });
        group.wait();
      });
      EXPECT_EQ(dump_rows(in_cancelled_task), one_thread);
    }
  }
}

// The rows when the store's largest id is far above the ids the sources
// reach (the packed hits then wider than they need, or not fitting), or is
// itself reached from many sources (a hub at the top of the id space); with
// small and unlimited depth windows; against the hit rule at 1, 2 and 8
// threads (threshold 0).
TEST(ExpandStageTest, RowsEqualTheHitRuleWhateverTheLargestIdOfTheStore) {
  // Several sources on the pool whenever the thread rule gives it, as small as these graphs are.
  const testing::PooledMultiSourceExpansion pooled;
  std::mt19937_64 rng(41);
  struct Case {
    NodeId far;        // 0: no far node
    bool far_reached;  // edges from the first 60 nodes into it
  };
  for (const Case& k : {Case{0, false}, Case{NodeId{1} << 20, false}, Case{NodeId{1} << 40, false},
                        Case{NodeId{1} << 40, true}, Case{(NodeId{1} << 62) + 5, true},
                        Case{UINT64_MAX - 1, true}}) {
    std::vector<NodeId> nodes = id_range(1, 800);
    std::vector<TestEdge> edges = random_edges(800, 5000, rng());
    if (k.far != 0) {
      nodes.push_back(k.far);
      if (k.far_reached) {
        for (NodeId v = 1; v <= 60; ++v) edges.push_back({v, k.far});
      }
    }
    MemTable<float> store(1);
    fill_graph(store, nodes, edges);
    for (const uint64_t max_depth : {uint64_t{2}, uint64_t{5}, UINT64_MAX}) {
      const ExpandConfig c = cfg(1, max_depth);
      NodeSet input;
      for (uint64_t i = 0, count = 50 + rng() % 250; i < count; ++i) input.push_back(row_of(1 + rng() % 800));
      const std::string by_rule = dump_rows(unbounded_rule_rows(store, c, input));
      for (const uint64_t threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(::testing::Message() << "far " << k.far << " reached " << k.far_reached << " depth "
                                          << max_depth << " threads " << threads);
        PipelineContext ctx(store);
        ctx.threads = threads;
        ctx.parallel_threshold = 0;
        ctx.max_visited_nodes = ctx.max_edges = ctx.max_frontier = ctx.max_rows = ctx.max_depth = UINT64_MAX;
        ctx.max_nodeset_bytes = UINT64_MAX;
        const NodeSet rows = run_one(ExpandStage(c), ctx, input);
        EXPECT_EQ(dump_rows(rows), by_rule);
        EXPECT_EQ(k.far_reached, !rows.empty() && rows.back().node_id == k.far);
        // The lists of several sources are consecutive slices of one block.
        std::vector<std::pair<const NodeId*, size_t>> lists;
        for (const CandidateRow& r : rows) {
          if (r.origin_ids.size() > 1) lists.emplace_back(r.origin_ids.heap_ids(), r.origin_ids.size());
        }
        for (size_t i = 1; i < lists.size(); ++i) {
          EXPECT_EQ(lists[i].first, lists[i - 1].first + lists[i - 1].second);
        }
      }
    }
  }
}

// The rows when many hits are sorted on the pool, against the hit rule and
// the one-thread rows, for every shape of the id bands: small ids (a few ids
// per band), ids spread so that each band takes an odd or an even number of
// passes, ids at the very top of the id space, and ids crowded in one band
// with a few far above. Each query has enough hits for the pooled sort
// at 2, 3 and 8 threads (threshold 0).
TEST(ExpandStageTest, PooledSortRowsEqualTheHitRuleOnEveryBandShape) {
  // Several sources on the pool whenever the thread rule gives it, as small as these graphs are.
  const testing::PooledMultiSourceExpansion pooled;
  std::mt19937_64 rng(113);
  struct Shape {
    const char* name;
    std::vector<NodeId> nodes;
    size_t far = 0;  // the last `far` nodes lie far above the others
  };
  std::vector<Shape> shapes;
  shapes.push_back({"small ids", id_range(1, 600)});
  for (const NodeId spread : {NodeId{1} << 19, NodeId{1} << 29}) {
    Shape s{"spread", {}};
    for (NodeId i = 1; i <= 1800; ++i) s.nodes.push_back(i * spread);
    shapes.push_back(std::move(s));
  }
  {
    Shape top{"top of the id space", {}};
    for (NodeId i = 0; i < 1500; ++i) top.nodes.push_back(UINT64_MAX - 1 - 3 * i);
    shapes.push_back(std::move(top));
  }
  {
    Shape crowded{"crowded", id_range(1, 1500), 5};
    for (NodeId i = 0; i < 5; ++i) crowded.nodes.push_back((NodeId{1} << 50) + i);
    shapes.push_back(std::move(crowded));
  }
  for (const Shape& shape : shapes) {
    const NodeId n = shape.nodes.size() - shape.far;
    std::vector<TestEdge> edges = random_edges(n, 8 * n, rng());
    for (TestEdge& e : edges) {
      e.src = shape.nodes[e.src - 1];
      e.dst = shape.nodes[e.dst - 1];
    }
    // The far nodes are reached from many of the others.
    for (size_t i = n; i < shape.nodes.size(); ++i) {
      for (NodeId v = 0; v < n; v += 4) edges.push_back({shape.nodes[v], shape.nodes[i]});
    }
    MemTable<float> store(1);
    fill_graph(store, shape.nodes, edges);
    for (int q = 0; q < 3; ++q) {
      const ExpandConfig c = cfg(q == 2 ? 0 : 1, 3, q == 1, static_cast<TraversalDirection>(q % 3));
      // 700 distinct sources (or every node) in a random order, some twice.
      std::vector<NodeId> picked(shape.nodes.begin(), shape.nodes.begin() + static_cast<ptrdiff_t>(n));
      std::shuffle(picked.begin(), picked.end(), rng);
      picked.resize(std::min<size_t>(picked.size(), 700));
      NodeSet input;
      for (const NodeId id : picked) {
        for (uint64_t r = 0, times = rng() % 6 == 0 ? 2 : 1; r < times; ++r) input.push_back(row_of(id));
      }
      // The hits of the distinct sources, as the stage counts them.
      TraversalRequest request;
      request.min_depth = c.min_depth;
      request.max_depth = c.max_depth;
      request.max_visited_nodes = request.max_edges = request.max_frontier = request.max_results = UINT64_MAX;
      request.direction = c.direction;
      std::vector<NodeId> distinct = ids_of(input);
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      size_t hits = 0;
      for (const NodeId s : distinct) hits += expand_from_source(store, request, s).hits.size();
      SCOPED_TRACE(::testing::Message() << shape.name << " " << shape.nodes.back() << " query " << q << " hits "
                                        << hits);
      ASSERT_GE(hits, kPooledSortMinHits);
      const std::string by_rule = dump_rows(unbounded_rule_rows(store, c, input));
      auto run = [&](const NodeSet& rows, uint64_t threads) {
        PipelineContext ctx(store);
        ctx.threads = threads;
        ctx.parallel_threshold = 0;
        ctx.max_visited_nodes = ctx.max_edges = ctx.max_frontier = ctx.max_rows = UINT64_MAX;
        ctx.max_nodeset_bytes = UINT64_MAX;
        return run_one(ExpandStage(c), ctx, rows);
      };
      EXPECT_EQ(dump_rows(run(input, 1)), by_rule);
      for (const uint64_t threads : {2u, 3u, 8u}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        const NodeSet rows = run(input, threads);
        EXPECT_EQ(dump_rows(rows), by_rule);
        if (c.include_input) continue;
        std::vector<std::pair<const NodeId*, size_t>> lists;
        for (const CandidateRow& r : rows) {
          if (r.origin_ids.size() > 1) lists.emplace_back(r.origin_ids.heap_ids(), r.origin_ids.size());
        }
        ASSERT_FALSE(lists.empty());
        for (size_t i = 1; i < lists.size(); ++i) {
          EXPECT_EQ(lists[i].first, lists[i - 1].first + lists[i - 1].second);
        }
      }
    }
  }
}

class ExpandSidecarTest : public zorvanedb::test::TempDirTest {};

TEST_F(ExpandSidecarTest, EdgesFromTheGraphBlockSidecarGiveTheSameRows) {
  const std::vector<TestEdge> edges = random_edges(400, 2000, 23);
  MemTable<float> memory(1), reopened(1);
  fill_graph(memory, id_range(1, 400), edges);
  fill_graph(reopened, id_range(1, 400), edges);
  ASSERT_TRUE(read_edges_from_sidecar(memory, reopened, path("g.zdb")));
  NodeSet sources;
  for (NodeId s = 1; s <= 400; s += 7) sources.push_back(row_of(s));
  for (const ExpandConfig& c : {cfg(1, 3), cfg(0, 2, true, TraversalDirection::Both),
                                cfg(1, 2, false, TraversalDirection::Incoming, std::vector<std::string>{"x"})}) {
    EXPECT_EQ(dump_rows(expand(reopened, c, sources)), dump_rows(expand(memory, c, sources)));
  }
}

TEST(ExpandExactRerankTest, RerankAfterExpansion) {
  MemTable<float> store(2);
  for (NodeId id = 1; id <= 5; ++id) {
    store.insert_node(id, std::vector<float>{static_cast<float>(id), 1.0f}, Json::object());
  }
  for (NodeId id = 2; id <= 5; ++id) store.add_edge(1, id, "e", 1.0f, nullptr);
  store.delete_node(5);
  store.insert_node(5, std::vector<float>{1.0f, 0.0f}, Json::object());
  PipelineContext ctx(store);
  ctx.max_vector_read_bytes = UINT64_MAX;
  EXPECT_TRUE(run_one(ExpandExactRerankStage<float>({1.0f, 0.0f}, cfg(1, 1), 0), ctx, {row_of(1)}).empty());
  const NodeSet top = run_one(ExpandExactRerankStage<float>({1.0f, 0.0f}, cfg(1, 1), 2), ctx, {row_of(1)});
  EXPECT_EQ(ids_of(top), (std::vector<NodeId>{4, 3}));
  EXPECT_EQ(top[0].depth, 1u);
  EXPECT_EQ(ExpandExactRerankStage<float>({}, cfg(1, 1), 2).name(), "expand_exact_rerank");
}

}  // namespace
}  // namespace zorvanedb::zql
