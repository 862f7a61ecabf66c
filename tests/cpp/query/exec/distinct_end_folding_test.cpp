// The folding of a hop range's repeated end nodes under RETURN DISTINCT,
// against the full walk (the same statements with the folding switched off)
// on seeded random graphs: the same rows in the same order, the same error,
// the same payload cache counters and recency order, statement after
// statement on one store. Covers cycles, self-loops, parallel edges (two
// labels), label filters, every direction, minimum hops 0 to 3, start
// filters, the row cap, the step budget, small, disabled and warm caches,
// end nodes without a payload, starts that reach hundreds of end nodes, and
// statements the folding must leave alone.
#include "common/mmap.hpp"
#include "query/exec/match_entry.hpp"
#include "query/exec/pattern_matching.hpp"
#include "query/exec/result_projection.hpp"
#include "query/exec/statement_execution.hpp"
#include "query/exec/zql_query.hpp"

#include "entry_test_util.hpp"
#include "random_graph_util.hpp"

#include <algorithm>
#include <limits>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

struct Graph {
  NodeId nodes = 0;
  std::vector<Edge> edges;
  std::vector<std::string> fillers;  // per node (index id - 1): payload padding
  std::vector<size_t> kinds;         // per node: which of value_kinds() its "v" is (none past the end)
};

// Values whose compact JSON texts are equal or nearly so: DISTINCT must
// keep apart exactly those whose texts differ (5, 5.0 and "5"; the two
// kinds of integer are one).
const std::vector<Json>& value_kinds() {
  static const std::vector<Json> kinds = {
      Json(uint64_t{5}), Json(int64_t{5}), Json(int64_t{-5}), Json(5.0), Json("5"), Json(-0.0), Json(0),
      Json(std::numeric_limits<uint64_t>::max()), Json(std::numeric_limits<int64_t>::min()), Json(1e20),
      Json(nullptr), Json::array({5})};
  return kinds;
}

Graph random_graph(std::mt19937_64& rng) {
  Graph g;
  const bool dense = rng() % 6 == 0;
  g.nodes = dense ? 12 + rng() % 12 : 2 + rng() % 12;
  const size_t edges = dense ? g.nodes * (g.nodes - 2) : rng() % (4 * g.nodes);
  std::uniform_int_distribution<NodeId> pick(1, g.nodes);
  for (size_t i = 0; i < edges; ++i) {
    // Self-loops now and then; "L" and "M" between one pair are parallel edges.
    const NodeId from = pick(rng);
    const NodeId to = rng() % 10 == 0 ? from : pick(rng);
    add_edge_once(g.edges, Edge{from, to, rng() % 3 == 0 ? "M" : "L"});
  }
  for (NodeId id = 1; id <= g.nodes; ++id) g.fillers.push_back(std::string(rng() % 3 == 0 ? rng() % 200 : 0, 'x'));
  for (NodeId id = 1; id <= g.nodes; ++id) g.kinds.push_back(rng() % (value_kinds().size() + 2));
  return g;
}

std::unique_ptr<MemTable<float>> store_of(const Graph& g, uint64_t cache_budget) {
  auto store = std::make_unique<MemTable<float>>(1);
  for (NodeId id = 1; id <= g.nodes; ++id) {
    Json payload{{"k", id % 3}, {"f", g.fillers[id - 1]}};
    if (id - 1 < g.kinds.size() && g.kinds[id - 1] < value_kinds().size()) payload["v"] = value_kinds()[g.kinds[id - 1]];
    // Some objects too large to be scanned member by member.
    if (id % 4 == 0) {
      for (int m = 0; m < 8; ++m) payload["m" + std::to_string(m)] = m;
    }
    put_node(*store, id, std::move(payload));
  }
  for (const Edge& e : g.edges) link(*store, e.from, e.to, e.label);
  // A fresh cache with the limits (writes cached what they wrote).
  store->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
  store->payloads().set_cache_limits(cache_budget, kDefaultPayloadCacheEntryLimit);
  return store;
}

std::string random_statement(std::mt19937_64& rng) {
  std::string start = "(a)";
  switch (rng() % 4) {
    case 0: start = "(a {k: 1})"; break;
    case 1: start = "(a {k: {$lt: 2}})"; break;
    default: break;
  }
  std::string inner;
  switch (rng() % 4) {
    case 0: inner = ":L"; break;
    case 1: inner = ":M"; break;
    case 2: inner = ":L|M"; break;
    default: break;
  }
  const uint64_t lo = rng() % 4;
  const uint64_t hi = lo + rng() % 4;
  inner += "*" + std::to_string(lo) + ".." + std::to_string(hi);
  std::string edge;
  switch (rng() % 3) {
    case 0: edge = "-[" + inner + "]->"; break;
    case 1: edge = "<-[" + inner + "]-"; break;
    default: edge = "-[" + inner + "]-"; break;
  }
  // Mostly forms the folding serves; the others must walk as before.
  static const std::vector<std::string> tails = {
      "(b) RETURN DISTINCT b.k",
      "(b) RETURN DISTINCT b",
      "(b) RETURN DISTINCT b.k, b.id",
      "(b) RETURN DISTINCT b.f",
      "(b) RETURN DISTINCT b.k ORDER BY b.k DESC",
      "(b) RETURN DISTINCT b.k, b.f LIMIT 3 OFFSET 1",
      "(b) RETURN DISTINCT b.missing",
      "(b) RETURN DISTINCT b.v",
      "(b) RETURN DISTINCT b.v",
      "(b) RETURN DISTINCT b.v, b.k",
      "(b) RETURN DISTINCT b.id OFFSET 2",
      "(b) RETURN DISTINCT b.id",
      "(b) RETURN DISTINCT b.v LIMIT 2",
      "(b) RETURN DISTINCT b.k, a.k",
      "(b) RETURN DISTINCT b LIMIT 3",
      "(b) RETURN DISTINCT b LIMIT 4 OFFSET 2",
      "(b) RETURN DISTINCT b.k",
      "(b) RETURN DISTINCT b",
      "(b {k: 1}) RETURN DISTINCT b",
      "(b) WHERE b.k == 1 RETURN DISTINCT b",
      "(b) RETURN DISTINCT a.k, b.k",
      "(b) RETURN b.k",
      "(b) RETURN DISTINCT count(b)",
      "(a) RETURN DISTINCT a",
  };
  return "MATCH " + start + edge + tails[rng() % tails.size()];
}

// What a run leaves: the rows as JSON (or the error), then the cache.
struct Outcome {
  std::vector<std::string> rows;
  std::string error;
  PayloadStoreStats cache;
  std::vector<NodeId> recency;
};

// `common_road`: the statement through the plain statement's steps and the
// result projection, as execute_zql_query runs a statement that takes no
// road of its own (the reference for the folded road from end records).
Outcome run(const MemTable<float>& store, const QueryStatement& statement, const QueryContext& context,
            bool common_road = false) {
  Outcome out;
  try {
    const std::vector<QueryRow> rows =
        common_road ? project_result_rows(statement, execute_zql_statement<float>(statement, store, context), store)
                    : execute_zql_query<float>(statement, store, context);
    for (const QueryRow& row : rows) {
      std::string text;
      // The row form shows a node's id, payload and edge count.
      for (const auto& [name, cell] : row.entries()) {
        text += name + "=" + result_value_to_row_json(cell).dump() + ";";
      }
      out.rows.push_back(std::move(text));
    }
  } catch (const DatabaseError& e) {
    out.error = e.what();
  }
  out.cache = store.payloads().stats();
  out.recency = store.payloads().cache_recency_order();
  return out;
}

void expect_same(const Outcome& folded, const Outcome& walked) {
  EXPECT_EQ(folded.error, walked.error);
  EXPECT_EQ(folded.rows, walked.rows);
  EXPECT_EQ(folded.cache.lookups, walked.cache.lookups);
  EXPECT_EQ(folded.cache.hits, walked.cache.hits);
  EXPECT_EQ(folded.cache.misses, walked.cache.misses);
  EXPECT_EQ(folded.cache.parsed_bytes, walked.cache.parsed_bytes);
  EXPECT_EQ(folded.cache.evictions, walked.cache.evictions);
  EXPECT_EQ(folded.cache.cached_entries, walked.cache.cached_entries);
  EXPECT_EQ(folded.cache.cached_bytes, walked.cache.cached_bytes);
  // The rows are gone by now: a share held past the statement shows here.
  EXPECT_EQ(folded.cache.shared_entries, walked.cache.shared_entries);
  EXPECT_EQ(folded.recency, walked.recency);
}

// Runs the statement folded on one store and by the full walk on its twin,
// expects the same rows, error, counters and recency, and gives the walk's.
Outcome run_both_roads(const MemTable<float>& folded_store, const MemTable<float>& walked_store,
                       const QueryStatement& statement, const QueryContext& context) {
  const Outcome folded = run(folded_store, statement, context);
  Outcome walked;
  {
    DistinctEndFoldingOff off;
    walked = run(walked_store, statement, context, true);
  }
  expect_same(folded, walked);
  return walked;
}

TEST(DistinctEndFolding, SameRowsErrorsAndCacheAsTheFullWalk) {
  std::mt19937_64 rng(20261213);
  size_t errors = 0;
  size_t rows = 0;
  size_t all_cached = 0;  // statements run with every payload cached
  for (int round = 0; round < 400; ++round) {
    const Graph g = random_graph(rng);
    // The default budget; one that evicts; none.
    const uint64_t budgets[] = {kDefaultPayloadCacheBudget, 600 + rng() % 3000, 0};
    const uint64_t budget = budgets[rng() % 4 == 0 ? 1 + rng() % 2 : 0];
    QueryContext context = QueryContext::default_context();
    switch (rng() % 4) {
      case 0: context.max_query_rows = 0; break;
      case 1: context.max_query_rows = 1 + rng() % 40; break;
      default: break;  // the hop MATCH cap of 5000 rows
    }
    // Now and then rows beyond the cap are cut rather than refused (DISTINCT
    // still refuses them), or a memory limit caps the rows.
    if (rng() % 6 == 0) context.row_overflow = RowOverflow::Break;
    if (rng() % 8 == 0) context.memory_limit_bytes = 260 * (1 + rng() % 30);
    const auto folded_store = store_of(g, budget);
    const auto walked_store = store_of(g, budget);
    // Now and then a node loses its payload (its edges stay, so walks reach
    // an end node every read of which misses); now and then every payload is
    // read first, so the cache holds them all (the folding then skips the
    // size checks).
    if (rng() % 5 == 0) {
      const NodeId dropped = 1 + rng() % g.nodes;
      folded_store->payloads().remove(dropped);
      walked_store->payloads().remove(dropped);
    }
    if (rng() % 3 == 0) {
      for (NodeId id = 1; id <= g.nodes; ++id) {
        folded_store->payloads().get(id);
        walked_store->payloads().get(id);
      }
    }
    for (int i = 0; i < 3; ++i) {
      const std::string text = random_statement(rng);
      SCOPED_TRACE(::testing::Message() << "round " << round << " budget " << budget << ": " << text);
      const QueryStatement statement = parse(text);
      const PayloadStore& payloads = folded_store->payloads();
      all_cached += payloads.cached_entries() == payloads.size() && payloads.size() > 0 ? 1 : 0;
      const Outcome walked = run_both_roads(*folded_store, *walked_store, statement, context);
      errors += walked.error.empty() ? 0 : 1;
      rows += walked.rows.size();
    }
  }
  // The draw must reach both outcomes, or the comparison says little.
  EXPECT_GT(errors, 20u);
  EXPECT_GT(rows, 2000u);
  EXPECT_GT(all_cached, 100u);
}

// Starts that reach hundreds of distinct end nodes each (the small graphs
// above reach a few dozen at most), so that the bookkeeping of the end nodes
// outgrows its first room: the same rows, errors and cache as the full walk.
// 500 nodes of 7 out-edges each (labels L and M), the filler "n{id}" naming
// each one as a start, plus node 501 without an edge: from most starts a
// few hundred distinct end nodes within 3 hops.
Graph wide_graph(std::mt19937_64& rng) {
  Graph g;
  g.nodes = 501;  // node 501 has no edge: a start without end nodes, never an end node
  std::uniform_int_distribution<NodeId> pick(1, 500);
  for (NodeId from = 1; from <= 500; ++from) {
    for (int k = 0; k < 7; ++k) add_edge_once(g.edges, Edge{from, pick(rng), k % 3 == 0 ? "M" : "L"});
  }
  for (NodeId id = 1; id <= g.nodes; ++id) g.fillers.push_back("n" + std::to_string(id));  // one start each
  for (NodeId id = 1; id <= g.nodes; ++id) g.kinds.push_back(rng() % (value_kinds().size() + 2));
  return g;
}

TEST(DistinctEndFolding, ManyEndNodesPerStartAsTheFullWalk) {
  std::mt19937_64 rng(20261215);
  const Graph g = wide_graph(rng);
  size_t most_rows = 0;
  for (const char* text : {"MATCH (a {f: \"n7\"})-[*1..3]->(b) RETURN DISTINCT b.id",
                           "MATCH (a {f: \"n250\"})-[:L*1..3]->(b) RETURN DISTINCT b.v",
                           "MATCH (a {f: \"n499\"})-[:L|M*0..3]->(b) RETURN DISTINCT b.k, b.id",
                           "MATCH (a {f: \"n31\"})-[*2..3]->(b) RETURN DISTINCT b.f",
                           "MATCH (a {f: {$in: [\"n1\", \"n2\", \"n3\"]}})-[*1..3]->(b) RETURN DISTINCT b"}) {
    for (const uint64_t budget : {kDefaultPayloadCacheBudget, uint64_t{0}}) {
      SCOPED_TRACE(::testing::Message() << text << " budget " << budget);
      const auto folded_store = store_of(g, budget);
      const auto walked_store = store_of(g, budget);
      const QueryStatement statement = parse(text);
      QueryContext context = QueryContext::default_context();
      context.max_query_rows = 0;
      const Outcome walked = run_both_roads(*folded_store, *walked_store, statement, context);
      EXPECT_EQ(walked.error, "");
      if (std::string_view(text).find("$in") == std::string_view::npos) {
        most_rows = std::max(most_rows, walked.rows.size());
      }
    }
  }
  // One start alone reaches a few hundred distinct end nodes (of 500).
  EXPECT_GT(most_rows, 250u);

  // The folded walk itself hands back each end node once, in order of first
  // occurrence, and as many rows in all (made plus folded) as the full walk,
  // also right after a start that had none.
  const QueryStatement statement = parse("MATCH (a)-[*1..3]->(b) RETURN DISTINCT b");
  const auto& pattern = std::get<QueryEntry::Match>(statement.entry.node).pattern;
  const std::vector<std::string> needed = {"b"};
  const auto store = store_of(g, kDefaultPayloadCacheBudget);
  auto walk = [&](NodeId start, bool fold, uint64_t& made, std::vector<NodeId>& ids) {
    MatchBinding binding;
    binding.variables = {{"a", 0}, {"b", 1}};
    binding.slots.assign(2, std::nullopt);
    std::vector<QueryRow> rows;
    uint64_t steps = 0;
    MatchState<float> state(*store, pattern, nullptr, needed, binding, rows, steps, kMatchStepBudget, kNoLimit);
    state.fold_distinct_ends = fold;
    EXPECT_TRUE(match_pattern_step(state, 0, start));
    made = rows.size() + state.folded_rows;
    ids = ids_under(rows, "b");
    return steps;
  };
  for (const NodeId start : {NodeId{7}, NodeId{250}}) {
    uint64_t folded_made = 0;
    uint64_t walked_made = 0;
    std::vector<NodeId> folded_ids;
    std::vector<NodeId> walked_ids;
    EXPECT_EQ(walk(501, true, folded_made, folded_ids), 1u);
    EXPECT_EQ(folded_made, 0u);
    EXPECT_EQ(walk(start, true, folded_made, folded_ids), walk(start, false, walked_made, walked_ids));
    EXPECT_EQ(folded_made, walked_made);
    std::vector<NodeId> first_seen;
    for (const NodeId id : walked_ids) {
      if (std::find(first_seen.begin(), first_seen.end(), id) == first_seen.end()) first_seen.push_back(id);
    }
    EXPECT_GT(first_seen.size(), 250u);
    EXPECT_EQ(folded_ids, first_seen);
  }
}

// Tens of thousands of starts folded one after another on one thread: the
// bookkeeping the folding keeps from start to start (emptied by counting
// rounds, and laid anew when the rounds run out) must never take an end
// node an earlier start reached for one of the current start. Besides the
// 500 nodes of wide_graph, 16 rare starts, each with 3 end nodes no other
// start reaches: each is folded twice, some two thousand common starts
// apart (a different gap for each), so that its end nodes are left
// untouched for about as many starts as the rounds last. Each fold against
// the start's full walk: the same steps, as many rows in all, and the end
// nodes in order of first occurrence.
TEST(DistinctEndFolding, ThousandsOfStartsOnOneThreadAsTheFullWalk) {
  std::mt19937_64 rng(20261217);
  Graph g = wide_graph(rng);
  constexpr NodeId kRare = 16;
  const NodeId first_rare = g.nodes + 1;
  for (NodeId j = 0; j < kRare; ++j) {
    for (NodeId k = 0; k < 3; ++k) g.edges.push_back(Edge{first_rare + j, first_rare + kRare + 3 * j + k, "L"});
  }
  for (NodeId id = g.nodes + 1; id <= g.nodes + 4 * kRare; ++id) {
    g.fillers.push_back("r" + std::to_string(id));
    g.kinds.push_back(0);
  }
  g.nodes += 4 * kRare;
  const auto store = store_of(g, kDefaultPayloadCacheBudget);
  const QueryStatement statement = parse("MATCH (a)-[*1..2]->(b) RETURN DISTINCT b");
  const auto& pattern = std::get<QueryEntry::Match>(statement.entry.node).pattern;
  const std::vector<std::string> needed = {"b"};
  struct Walked {
    uint64_t steps = 0;
    uint64_t made = 0;
    std::vector<NodeId> ids;
  };
  auto walk = [&](NodeId start, bool fold) {
    MatchBinding binding;
    binding.variables = {{"a", 0}, {"b", 1}};
    binding.slots.assign(2, std::nullopt);
    std::vector<QueryRow> rows;
    Walked w;
    MatchState<float> state(*store, pattern, nullptr, needed, binding, rows, w.steps, kMatchStepBudget, kNoLimit);
    state.fold_distinct_ends = fold;
    EXPECT_TRUE(match_pattern_step(state, 0, start));
    w.made = rows.size() + state.folded_rows;
    w.ids = ids_under(rows, "b");
    return w;
  };
  // The full walk of each start, once.
  std::vector<Walked> full(first_rare + kRare);
  for (NodeId start = 1; start < first_rare + kRare; ++start) {
    Walked w = walk(start, false);
    std::vector<NodeId> first_seen;
    for (const NodeId id : w.ids) {
      if (std::find(first_seen.begin(), first_seen.end(), id) == first_seen.end()) first_seen.push_back(id);
    }
    w.ids = std::move(first_seen);
    full[start] = std::move(w);
  }
  EXPECT_EQ(full[first_rare].ids.size(), 3u);
  size_t folds = 0;
  size_t mismatched = 0;
  auto fold = [&](NodeId start) {
    const Walked folded = walk(start, true);
    const Walked& walked = full[start];
    const bool same = folded.steps == walked.steps && folded.made == walked.made && folded.ids == walked.ids;
    if (!same && mismatched++ == 0) ADD_FAILURE() << "start " << start << " (fold " << folds << ") differs";
    ++folds;
  };
  for (NodeId j = 0; j < kRare; ++j) {
    fold(first_rare + j);
    for (size_t i = 0; i < 2040 + j; ++i) fold(1 + (folds * 7919) % 500);
    fold(first_rare + j);
  }
  EXPECT_EQ(mismatched, 0u);
}

// One start whose end nodes outgrow the room the folding keeps between
// starts (node 1 reaches 80 nodes, each of which reaches 80 of its own:
// 6,480 distinct end nodes within 2 hops), walked before and after starts
// of a few end nodes each, in one statement and over statements: the same
// rows, errors and cache as the full walk.
TEST(DistinctEndFolding, StartBeyondTheKeptRoomAmongSmallOnesAsTheFullWalk) {
  constexpr NodeId kFan = 80;
  Graph g;
  g.nodes = 1 + kFan + kFan * kFan;
  for (NodeId m = 0; m < kFan; ++m) {
    const NodeId middle = 2 + m;
    g.edges.push_back(Edge{1, middle, "L"});
    for (NodeId k = 0; k < kFan; ++k) g.edges.push_back(Edge{middle, 2 + kFan + m * kFan + k, "L"});
  }
  // The last middle node also leads back to node 1 and to the first middle
  // node: ends seen again from a later start.
  g.edges.push_back(Edge{1 + kFan, 1, "L"});
  g.edges.push_back(Edge{1 + kFan, 2, "L"});
  for (NodeId id = 1; id <= g.nodes; ++id) g.fillers.push_back("n" + std::to_string(id));
  std::mt19937_64 rng(20261216);
  for (NodeId id = 1; id <= g.nodes; ++id) g.kinds.push_back(rng() % (value_kinds().size() + 2));
  const auto folded_store = store_of(g, kDefaultPayloadCacheBudget);
  const auto walked_store = store_of(g, kDefaultPayloadCacheBudget);
  QueryContext context = QueryContext::default_context();
  context.max_query_rows = 0;
  size_t most_rows = 0;
  for (const char* text : {"MATCH (a {f: {$in: [\"n2\", \"n1\", \"n3\", \"n81\"]}})-[:L*1..2]->(b) RETURN DISTINCT b.id",
                           "MATCH (a {f: \"n1\"})-[:L*0..3]->(b) RETURN DISTINCT b.v",
                           "MATCH (a {f: \"n5\"})-[*1..3]->(b) RETURN DISTINCT b.id",
                           "MATCH (a)-[:L*1..2]->(b) RETURN DISTINCT b.k"}) {
    SCOPED_TRACE(text);
    const Outcome walked = run_both_roads(*folded_store, *walked_store, parse(text), context);
    EXPECT_EQ(walked.error, "");
    most_rows = std::max(most_rows, walked.rows.size());
  }
  EXPECT_GT(most_rows, 6000u);
}

// Start 7 walked alone (variables a and b, only b needed), with or without
// the distinct-end folding: the rows made and the rows folded away.
struct LoneWalk {
  std::vector<QueryRow> rows;
  uint64_t folded_rows = 0;
};

LoneWalk walk_start_7(const MemTable<float>& store, const PathPattern& pattern, bool fold) {
  MatchBinding binding;
  binding.variables = {{"a", 0}, {"b", 1}};
  binding.slots.assign(2, std::nullopt);
  LoneWalk walk;
  uint64_t steps = 0;
  const std::vector<std::string> needed = {"b"};
  MatchState<float> state(store, pattern, nullptr, needed, binding, walk.rows, steps, kMatchStepBudget, kNoLimit);
  state.fold_distinct_ends = fold;
  EXPECT_TRUE(match_pattern_step(state, 0, 7));
  walk.folded_rows = state.folded_rows;
  return walk;
}

// A cache that already holds every end node of a start (but not every
// payload of the store), all of them but one, or only some, under a budget
// with room to spare and one the cache already fills (the folding then
// refuses the start, whose texts might evict, and the walk reads them). The
// same rows, errors, counters and recency as the full walk, statement after
// statement on one store; and the folding folds exactly where the ends'
// texts fit the budget.
TEST(DistinctEndFolding, CacheHoldingTheEndNodesAsTheFullWalk) {
  std::mt19937_64 rng(20261216);
  const Graph g = wide_graph(rng);
  const QueryStatement probe = parse("MATCH (a)-[*1..3]->(b) RETURN DISTINCT b");
  const auto& probe_pattern = std::get<QueryEntry::Match>(probe.entry.node).pattern;
  // The end nodes of start 7, in walk order (the full walk's rows).
  const std::vector<NodeId> ends_of_7 =
      ids_under(walk_start_7(*store_of(g, kDefaultPayloadCacheBudget), probe_pattern, false).rows, "b");
  ASSERT_GT(ends_of_7.size(), 250u);
  const NodeId last_end = ends_of_7.back();

  struct Case {
    const char* what;
    std::vector<NodeId> prefill;  // read in this order before the statements
    bool tight;                   // the budget is then set to the bytes the prefill cached
    bool folds;                   // a walk from start 7 folds
  };
  std::vector<NodeId> all_but_edgeless;
  for (NodeId id = 1; id <= 500; ++id) all_but_edgeless.push_back(id);
  std::vector<NodeId> all_but_last_end;
  for (NodeId id = 1; id <= 500; ++id) {
    if (id != last_end) all_but_last_end.push_back(id);
  }
  std::vector<NodeId> odd;
  for (NodeId id = 1; id <= 501; id += 2) odd.push_back(id);
  const std::vector<Case> cases = {
      {"every end node held, not every payload", all_but_edgeless, false, true},
      {"every end node held, the budget full", all_but_edgeless, true, false},
      {"every end node but one held", all_but_last_end, false, true},
      {"every end node but one held, the budget full", all_but_last_end, true, false},
      {"every other node held", odd, false, true},
      {"every other node held, the budget full", odd, true, false},
      {"nothing held", {}, false, true},
  };
  const std::vector<const char*> texts = {
      "MATCH (a {f: \"n7\"})-[*1..3]->(b) RETURN DISTINCT b.id",
      "MATCH (a {f: \"n7\"})-[:L*1..3]->(b) RETURN DISTINCT b.v",
      "MATCH (a {f: \"n7\"})-[*1..3]->(b) RETURN DISTINCT b.id",  // again: now warm
      "MATCH (a {f: \"n499\"})-[:L|M*0..3]->(b) RETURN DISTINCT b.k, b.id",
      "MATCH (a {f: \"n31\"})-[*2..3]-(b) RETURN DISTINCT b LIMIT 40",
      "MATCH (a {f: {$in: [\"n1\", \"n2\", \"n3\"]}})-[*1..3]->(b) RETURN DISTINCT b.f",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepared = [&] {
      auto store = store_of(g, kDefaultPayloadCacheBudget);
      for (const NodeId id : c.prefill) store->payloads().get(id);
      if (c.tight) {
        const uint64_t cached = store->payloads().stats().cached_bytes;
        store->payloads().set_cache_limits(cached, kDefaultPayloadCacheEntryLimit);
      }
      return store;
    };
    // Whether the folding takes start 7 on such a store.
    {
      const auto store = prepared();
      ASSERT_EQ(store->payloads().cached_entries(), c.prefill.size());
      const LoneWalk walk = walk_start_7(*store, probe_pattern, true);
      EXPECT_EQ(walk.folded_rows > 0, c.folds);
      EXPECT_EQ(walk.rows.size() + walk.folded_rows, ends_of_7.size());
    }
    const auto folded_store = prepared();
    const auto walked_store = prepared();
    for (const char* text : texts) {
      SCOPED_TRACE(text);
      const QueryStatement statement = parse(text);
      QueryContext context = QueryContext::default_context();
      context.max_query_rows = 0;
      const Outcome walked = run_both_roads(*folded_store, *walked_store, statement, context);
      EXPECT_EQ(walked.error, "");
      EXPECT_FALSE(walked.rows.empty());
    }
  }
}

// Writes between statements on one store: edges removed and added (under a
// label the store meets for the first time too), nodes deleted with their
// edges, and new nodes above every id linked in both ways, while the
// outgoing walks count on the store's graph view, which these writes patch
// or drop. After each write the same rows, errors and cache as the full
// walk on a twin store that took the same writes, and as the folding that
// counts on the stored records (FlatFoldCountOff) on a third; with hop
// ranges up to the longest, so that the count's path set comes into play
// too.
TEST(DistinctEndFolding, WritesBetweenStatementsAsTheFullWalk) {
  std::mt19937_64 rng(20261216);
  static const std::vector<std::string> tails = {
      "(b) RETURN DISTINCT b.k", "(b) RETURN DISTINCT b", "(b) RETURN DISTINCT b.id", "(b) RETURN DISTINCT b.v, b.k"};
  static const std::vector<std::string> labels = {"", ":L", ":M", ":N", ":L|N", ":L|M|N", ":X"};
  size_t rows = 0;
  for (int round = 0; round < 80; ++round) {
    const Graph g = random_graph(rng);
    const auto folded_store = store_of(g, kDefaultPayloadCacheBudget);
    const auto walked_store = store_of(g, kDefaultPayloadCacheBudget);
    const auto records_store = store_of(g, kDefaultPayloadCacheBudget);
    NodeId next_id = g.nodes + 1;
    for (int i = 0; i < 10; ++i) {
      const uint64_t kind = rng() % 6;
      const NodeId a = 1 + rng() % (next_id - 1);
      const NodeId b = 1 + rng() % (next_id - 1);
      const std::string label = rng() % 3 == 0 ? "N" : "L";
      const bool self_loop = rng() % 2 == 0;
      for (MemTable<float>* s : {folded_store.get(), walked_store.get(), records_store.get()}) {
        const bool both_live = s->contains_node(a) && s->contains_node(b);
        switch (kind) {
          case 0:
            if (both_live) s->remove_edges_between(a, b);
            break;
          case 1:
          case 2:
            if (both_live) link(*s, a, b, label);
            break;
          case 3:
            if (s->contains_node(a)) s->delete_node(a);
            break;
          default:
            put_node(*s, next_id, Json{{"k", next_id % 3}, {"f", ""}, {"v", next_id % 2}});
            if (s->contains_node(a)) link(*s, a, next_id, label);
            if (s->contains_node(b)) link(*s, next_id, b, "L");
            if (self_loop) link(*s, next_id, next_id, "M");
            break;
        }
      }
      if (kind >= 4) ++next_id;
      const uint64_t lo = rng() % 3;
      const uint64_t hi = lo + (rng() % 5 == 0 ? 9 + rng() % 3 : rng() % 4);
      const std::string start = rng() % 2 == 0 ? "(a)" : "(a {k: " + std::to_string(rng() % 3) + "})";
      const std::string text = "MATCH " + start + "-[" + labels[rng() % labels.size()] + "*" + std::to_string(lo) +
                               ".." + std::to_string(hi) + "]->" + tails[rng() % tails.size()];
      SCOPED_TRACE(::testing::Message() << "round " << round << " write " << i << ": " << text);
      QueryContext context = QueryContext::default_context();
      context.max_query_rows = 0;
      const QueryStatement statement = parse(text);
      const Outcome walked = run_both_roads(*folded_store, *walked_store, statement, context);
      {
        FlatFoldCountOff off;
        expect_same(run(*records_store, statement, context), walked);
      }
      rows += walked.rows.size();
    }
  }
  EXPECT_GT(rows, 1000u);
}

// The budget error and the fetch stop at the exact boundary, with rows of
// earlier starts folded: the walk of every start from a first budget or
// fetch limit that fails on the last start, compared step for step.
TEST(DistinctEndFolding, BudgetAndFetchLimitAtTheBoundary) {
  // 1 -> 2 -> 3 -> 1 and 1 -> 3, 2 -> 1: several paths to each node.
  // Plus 3 -> 4 -> 1 and a self-loop on 4: paths of 3 and 4 edges too.
  Graph g{4,
          {{1, 2, "L"}, {2, 3, "L"}, {3, 1, "L"}, {1, 3, "L"}, {2, 1, "L"}, {3, 4, "L"}, {4, 1, "L"}, {4, 4, "L"}},
          {"", "", "", ""},
          {}};
  // Minimum hops below 2 count one step per row and descent alike; above,
  // the descents short of the minimum make no row. The paths of the last
  // edge are counted without a level of their own: the budget and the limit
  // fall inside such a list too, with a self-loop and edges back onto the
  // path among its entries, in either direction.
  for (const char* text : {"MATCH (a)-[:L*1..3]->(b) RETURN DISTINCT b", "MATCH (a)-[:L*0..2]->(b) RETURN DISTINCT b",
                           "MATCH (a)-[:L*2..3]->(b) RETURN DISTINCT b", "MATCH (a)-[:L*3..4]->(b) RETURN DISTINCT b",
                           "MATCH (a)-[:L*1..2]->(b) RETURN DISTINCT b", "MATCH (a)-[:L*2..2]-(b) RETURN DISTINCT b",
                           "MATCH (a)<-[:L*1..3]-(b) RETURN DISTINCT b"}) {
    SCOPED_TRACE(text);
    const QueryStatement statement = parse(text);
    const auto& pattern = std::get<QueryEntry::Match>(statement.entry.node).pattern;
    const std::vector<std::string> needed = {"b"};
    ASSERT_TRUE(distinct_end_rows_suffice(statement, pattern, needed, false));
    struct Result {
      std::string error;
      uint64_t steps = 0;
      size_t rows = 0;
      std::vector<NodeId> ids;
      bool finished = true;
    };
    auto walk = [&](bool fold, uint64_t budget, uint64_t fetch_limit) {
      const auto store = store_of(g, kDefaultPayloadCacheBudget);
      MatchBinding binding;
      binding.variables = {{"a", 0}, {"b", 1}};
      std::vector<QueryRow> rows;
      Result r;
      MatchState<float> state(*store, pattern, nullptr, needed, binding, rows, r.steps, budget, fetch_limit);
      state.fold_distinct_ends = fold;
      try {
        for (NodeId start = 1; start <= 4 && r.finished; ++start) {
          binding.slots.assign(2, std::nullopt);
          r.finished = match_pattern_step(state, 0, start);
        }
      } catch (const DatabaseError& e) {
        r.error = e.what();
      }
      r.rows = rows.size() + state.folded_rows;
      // First occurrences per start are kept: compare the distinct ids.
      for (NodeId id : ids_under(rows, "b")) {
        if (id != 0 && std::find(r.ids.begin(), r.ids.end(), id) == r.ids.end()) r.ids.push_back(id);
      }
      return r;
    };
    const Result whole = walk(false, kMatchStepBudget, kNoLimit);
    ASSERT_TRUE(whole.error.empty());
    for (uint64_t budget = 1; budget <= whole.steps + 1; ++budget) {
      SCOPED_TRACE(::testing::Message() << "budget " << budget);
      const Result f = walk(true, budget, kNoLimit);
      const Result w = walk(false, budget, kNoLimit);
      EXPECT_EQ(f.error, w.error);
      if (w.error.empty()) {
        EXPECT_EQ(f.steps, w.steps);
        EXPECT_EQ(f.rows, w.rows);
        EXPECT_EQ(f.ids, w.ids);
      }
    }
    for (uint64_t limit = 1; limit <= whole.rows + 1; ++limit) {
      SCOPED_TRACE(::testing::Message() << "fetch limit " << limit);
      const Result f = walk(true, kMatchStepBudget, limit);
      const Result w = walk(false, kMatchStepBudget, limit);
      EXPECT_EQ(f.finished, w.finished);
      EXPECT_EQ(f.steps, w.steps);
      EXPECT_EQ(f.rows, w.rows);
      if (w.finished) {
        EXPECT_EQ(f.ids, w.ids);
      }
    }
  }
}

// End nodes whose vector the pool cannot give (a mapped vector file shorter
// than its slots) make rows without a view, folded as walked; a pool that
// gives every vector, mapped or not, folds without consulting the id table.
class DistinctEndFoldingVectors : public zorvanedb::test::TempDirTest {};

TEST_F(DistinctEndFoldingVectors, EndNodesWithoutAVectorAsTheFullWalk) {
  std::mt19937_64 rng(20261214);
  struct Base {
    const char* what;
    bool mapped;
    uint64_t missing;  // slots past the end of the file (all but slot 0: UINT64_MAX)
  };
  const std::vector<Base> bases = {{"vectors in memory", false, 0},
                                   {"a whole mapped base", true, 0},
                                   {"a mapped base short of two slots", true, 2},
                                   {"a mapped base of slot 0 alone", true, UINT64_MAX}};
  for (const Base& base : bases) {
    size_t viewless = 0;  // walked rows of DISTINCT b without b's view (every payload is there)
    for (int round = 0; round < 60; ++round) {
      const Graph g = random_graph(rng);
      const auto folded_store = store_of(g, kDefaultPayloadCacheBudget);
      const auto walked_store = store_of(g, kDefaultPayloadCacheBudget);
      if (base.mapped) {
        // One float a slot; slot i holds node i + 1 (inserted in order).
        const uint64_t slots = folded_store->slot_count();
        const uint64_t kept = base.missing == UINT64_MAX ? 1 : slots - std::min(slots, base.missing);
        const std::string file = write_file("vectors" + std::to_string(round), std::string(4 * kept, '\0'));
        for (MemTable<float>* store : {folded_store.get(), walked_store.get()}) {
          store->vec_pool().install_base(MappedFile::open_copy_on_write(file), slots);
        }
      }
      const std::string text = random_statement(rng);
      SCOPED_TRACE(::testing::Message() << base.what << ", round " << round << ": " << text);
      const QueryStatement statement = parse(text);
      const QueryContext context = QueryContext::default_context();
      const Outcome walked = run_both_roads(*folded_store, *walked_store, statement, context);
      viewless += static_cast<size_t>(std::count(walked.rows.begin(), walked.rows.end(), "b=null;"));
    }
    // A short base must reach end nodes without a vector, or it shows nothing.
    if (base.missing > 0) {
      EXPECT_GT(viewless, 0u) << base.what;
    }
  }
}

TEST(DistinctEndFolding, OnlyStatementsWhoseRowsFeedADistinctOverTheEndNode) {
  struct Case {
    std::string text;
    bool folds;
  };
  const std::vector<Case> cases = {
      {"MATCH (a {k: 1})-[:L*1..3]->(b) RETURN DISTINCT b.k", true},
      {"MATCH (a)-[*0..2]-(b) RETURN DISTINCT b", true},
      {"MATCH (a)<-[:L|M*1..1]-(b) RETURN DISTINCT b.k, b.id ORDER BY b.k", true},
      {"MATCH (a)-[:L*1..3]->(b) RETURN DISTINCT b.k, b", true},
      {"MATCH (a)-[:L*2..3]->(b) RETURN DISTINCT b", true},
      {"MATCH (a)-[:L*3..3]->(b) RETURN DISTINCT b.k", true},
      {"MATCH (a)-[:L]->(b) RETURN DISTINCT b", false},               // one hop
      {"MATCH (a)-[:L*1..3]->(b {k: 1}) RETURN DISTINCT b", false},   // end filter
      {"MATCH (a)-[:L*1..3]->(b) WHERE b.k == 1 RETURN DISTINCT b", false},
      {"MATCH (a)-[:L*1..3]->(b) RETURN DISTINCT a.k, b.k", false},   // a carried too
      {"MATCH (a)-[:L*1..3]->(b) RETURN DISTINCT b ORDER BY a.k", false},
      {"MATCH (a)-[:L*1..3]->(b) RETURN b.k", false},                 // no DISTINCT
      {"MATCH (a)-[:L*1..3]->(b) RETURN DISTINCT count(b)", false},
      {"MATCH (a)-[:L*1..3]->(b) RETURN DISTINCT b.k + 1", false},    // a scalar key
      {"MATCH (a)-[:L*1..3]->(a) RETURN DISTINCT a", false},          // one name twice
      {"MATCH (a)-[:L*1..3]->(b)-[:L]->(c) RETURN DISTINCT c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QueryStatement s = parse(c.text);
    const auto& pattern = std::get<QueryEntry::Match>(s.entry.node).pattern;
    const std::vector<std::string> needed = match_needed_variables(s, pattern);
    EXPECT_EQ(distinct_end_rows_suffice(s, pattern, needed, false), c.folds);
    EXPECT_FALSE(distinct_end_rows_suffice(s, pattern, needed, true));  // OPTIONAL
    DistinctEndFoldingOff off;
    EXPECT_FALSE(distinct_end_rows_suffice(s, pattern, needed, false));
  }
}

}  // namespace
}  // namespace zorvanedb::zql
