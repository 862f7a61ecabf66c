// Graph expansion: the serial form, the level-parallel form and the
// multi-source form, which must agree.
#include "graph/reachability_expand.hpp"

#include "query/run/pipeline_pools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "graph_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::message_of;
using test::TestGraph;

// Runs graph expansion from one or more sources through several entry points and requires the same
// hits, counters and error texts, save for a few listed differences. forms() wraps five of them as
// one callable type, so the table tests can put the same request through each. The indexed ones
// append bare node indices to a buffer, which outcome_of_indexed turns back into an ordered
// ExpansionOutcome. Later tests use random graphs from fixed seeds to set parallel results beside
// serial ones. Requests start from this function, whose budgets of 1000000 stay out of the way
// until a test lowers one.
TraversalRequest window(uint64_t min_depth, uint64_t max_depth) {
  TraversalRequest r;
  r.min_depth = min_depth;
  r.max_depth = max_depth;
  r.max_visited_nodes = r.max_results = r.max_edges = r.max_frontier = 1000000;
  return r;
}

std::vector<std::pair<NodeId, uint64_t>> hits(const ExpansionOutcome& o) {
  std::vector<std::pair<NodeId, uint64_t>> out;
  for (const ExpansionHit& h : o.hits) out.emplace_back(h.node_id, h.depth);
  return out;
}

// An indexed form's hits as the ordered form gives them: ids, by depth,
// then node (indices ascend with ids). The hits sit behind `before` other
// ids in the buffer, which must stay as they were.
ExpansionOutcome outcome_of_indexed(const MemTableBase& s, const IndexedHits& hits, const IndexedExpansion& e,
                                    size_t before) {
  // The new hits and level ends must reach exactly to the end of both buffers, so a wrong count or
  // stray entries show up here before any hit is read.
  EXPECT_EQ(e.nodes_begin, before);
  EXPECT_EQ(e.nodes_begin + e.node_count, hits.nodes.size());
  EXPECT_EQ(e.levels_begin + e.level_count, hits.level_end.size());
  ExpansionOutcome out;
  out.visited_nodes = e.visited_nodes;
  out.examined_edges = e.examined_edges;
  uint32_t begin = 0;
  for (size_t k = 0; k < e.level_count; ++k) {
    // level_end counts from this expansion's first hit, not from the start of the buffer, so
    // nodes_begin is added back when slicing. Ends of 2 and 3 make hits 0 and 1 the first level
    // and hit 2 the second.
    const uint32_t end = hits.level_end[e.levels_begin + k];
    std::vector<uint32_t> level(hits.nodes.begin() + static_cast<ptrdiff_t>(e.nodes_begin + begin),
                                hits.nodes.begin() + static_cast<ptrdiff_t>(e.nodes_begin + end));
    // No order within a level is relied on; sorting the indices gives the id order of the ordered
    // form. source_id is pushed as 0 because an indexed hit carries no source, so callers fill it
    // in before they compare.
    std::sort(level.begin(), level.end());
    for (const uint32_t v : level) out.hits.push_back({s.flat_adjacency().id(v), 0, e.first_depth + k});
    begin = end;
  }
  EXPECT_EQ(begin, e.node_count);
  return out;
}

// The ways to expand one source, by name.
struct Form {
  const char* name;
  std::function<ExpansionOutcome(const MemTableBase&, const TraversalRequest&, NodeId)> run;
};
// The edge-case and budget tables loop over this list, so an entry added here is held to the same
// hits, counters and error texts as the rest.
std::vector<Form> forms() {
  return {
      {"indexed",
       [](const MemTableBase& s, const TraversalRequest& r, NodeId n) {
         // Appended behind the hits of an earlier call.
         IndexedHits hits{{7, 7, 7}, {3}};
         const IndexedExpansion e = expand_from_source_indexed(s, r, n, hits);
         // An expansion that wrote from the start of the buffer would replace the three 7s. A
         // levels_begin of 1 shows in the same way that the earlier level end was kept.
         EXPECT_EQ(std::vector<uint32_t>(hits.nodes.begin(), hits.nodes.begin() + 3), (std::vector<uint32_t>{7, 7, 7}));
         EXPECT_EQ(e.levels_begin, 1u);
         ExpansionOutcome o = outcome_of_indexed(s, hits, e, 3);
         for (ExpansionHit& h : o.hits) h.source_id = n;
         return o;
       }},
      {"multi-source indexed",
       [](const MemTableBase& s, const TraversalRequest& r, NodeId n) {
         std::vector<IndexedHits> hits;
         const std::vector<IndexedExpansion> e = expand_sources_parallel_indexed(*query_thread_pool(2), {n}, s, r, hits);
         EXPECT_EQ(hits.size(), 1u);
         ExpansionOutcome o = outcome_of_indexed(s, hits.at(0), e.at(0), 0);
         for (ExpansionHit& h : o.hits) h.source_id = n;
         return o;
       }},
      {"serial", [](const MemTableBase& s, const TraversalRequest& r, NodeId n) { return expand_from_source(s, r, n); }},
      {"level-parallel",
       [](const MemTableBase& s, const TraversalRequest& r, NodeId n) {
         return expand_from_source_parallel(*query_thread_pool(2), s, r, n);
       }},
      {"multi-source",
       [](const MemTableBase& s, const TraversalRequest& r, NodeId n) {
         return expand_sources_parallel(*query_thread_pool(2), {n}, s, r).at(0);
       }},
  };
}

TEST(Expansion, EdgeCasesAgreeInEveryForm) {
  TestGraph g;
  g.edge(1, 2);
  g.edge(1, 3);
  g.edge(2, 4);
  g.edge(3, 4);
  g.edge(4, 1);  // back to the source
  g.edge(3, 3);  // self-loop
  g.edge(1, 2, "other");
  g.node(9);
  struct Case {
    const char* name;
    NodeId source;
    TraversalRequest req;
    std::vector<std::pair<NodeId, uint64_t>> hits;
    // visited includes the source even when it is not reported; examined adds up the distinct
    // neighbours of the nodes expanded. In "min_depth 2", node 1 gives 2 (its second label to 2
    // adds nothing), node 2 gives 1 and node 3 gives 2, so 5 are examined for the single hit 4.
    uint64_t visited, examined;
  };
  TraversalRequest no_labels = window(0, 3);
  // An empty list is not the same as no list: it matches no edge, so the source is the one node
  // visited and nothing is examined.
  no_labels.labels = std::vector<std::string>{};
  TraversalRequest unknown_label = window(1, 3);
  unknown_label.labels = std::vector<std::string>{"nope"};
  TraversalRequest both = window(1, 1);
  both.direction = TraversalDirection::Both;
  TraversalRequest incoming = window(1, 2);
  incoming.direction = TraversalDirection::Incoming;
  const Case cases[] = {
      {"max_depth 0", 1, window(0, 0), {{1, 0}}, 1, 0},
      {"min_depth 0", 1, window(0, 1), {{1, 0}, {2, 1}, {3, 1}}, 3, 2},
      {"min_depth 2", 1, window(2, 2), {{4, 2}}, 4, 5},
      // 4 is reached once at depth 2; 4->1 and 3->3 count but report nothing.
      {"window", 1, window(1, 3), {{2, 1}, {3, 1}, {4, 2}}, 4, 6},
      {"no labels", 1, no_labels, {{1, 0}}, 1, 0},
      {"unknown label", 1, unknown_label, {}, 1, 0},
      // 2 is joined to 1 by two labels: one examined neighbour.
      {"both", 2, both, {{1, 1}, {4, 1}}, 3, 2},
      {"incoming", 4, incoming, {{2, 1}, {3, 1}, {1, 2}}, 4, 5},
      {"isolated", 9, window(0, 5), {{9, 0}}, 1, 0},
  };
  for (const Form& f : forms()) {
    for (const Case& c : cases) {
      ExpansionOutcome o = f.run(g.store, c.req, c.source);
      EXPECT_EQ(hits(o), c.hits) << f.name << ": " << c.name;
      EXPECT_EQ(o.visited_nodes, c.visited) << f.name << ": " << c.name;
      EXPECT_EQ(o.examined_edges, c.examined) << f.name << ": " << c.name;
      for (const ExpansionHit& h : o.hits) EXPECT_EQ(h.source_id, c.source);
    }
    EXPECT_EQ(message_of([&] { f.run(g.store, window(1, 1), 77); }), "节点不存在 (Node not found): 77") << f.name;
    EXPECT_EQ(message_of([&] { f.run(g.store, window(2, 1), 1); }),
              "无效输入 (Invalid input): Reachability min_depth 不能大于 max_depth")
        << f.name;
  }
}

// The limits are inclusive: a run passes with a budget equal to what the graph needs and throws
// with one less. The source lies outside the window but still counts as visited, hence 5 hits
// against 6 visits.
TEST(Expansion, EachBudgetPassesWhenExactlyMetAndFailsOneBelow) {
  // 1 -> 2..5, 2 -> 6; max_depth 2: 5 hits, 6 visited, 5 examined, 4 queued at once.
  TestGraph g;
  for (NodeId n = 2; n <= 5; ++n) g.edge(1, n);
  g.edge(2, 6);
  struct Case {
    // A pointer to member picks the field, so one loop can tighten any of the four. The other
    // three stay at 1000000 and cannot be what fails.
    uint64_t TraversalRequest::*budget;
    uint64_t needed;
    const char* message;
  };
  // The frontier figure is the same for both styles of search. Node by node, 2 leaves the queue of
  // 2..5 before 6 joins it, which makes 4 again; level by level, the levels hold 4 nodes and then
  // 1.
  const Case cases[] = {
      {&TraversalRequest::max_results, 5, kExpansionResultBudget},
      {&TraversalRequest::max_visited_nodes, 6, kExpansionVisitedBudget},
      {&TraversalRequest::max_edges, 5, kExpansionEdgeBudget},
      {&TraversalRequest::max_frontier, 4, kExpansionFrontierBudget},
  };
  for (const Form& f : forms()) {
    for (const Case& c : cases) {
      TraversalRequest req = window(1, 2);
      req.*c.budget = c.needed;
      EXPECT_EQ(f.run(g.store, req, 1).hits.size(), 5u) << f.name << " " << c.message;
      req.*c.budget = c.needed - 1;
      EXPECT_EQ(message_of([&] { f.run(g.store, req, 1); }),
                std::string("查询执行错误 (Query execution error): ") + c.message)
          << f.name;
    }
  }
}

TEST(Expansion, DocumentedDifferencesOfTheLevelParallelForm) {
  auto pool = query_thread_pool(2);
  {
    // The serial queue holds the rest of level 1 while level 2 fills it.
    TestGraph g;
    g.edge(1, 2);
    g.edge(1, 3);
    g.edge(2, 4);
    g.edge(2, 5);
    TraversalRequest req = window(1, 2);
    // The serial queue holds 2 and 3, drops to 3 alone, then grows to 3, 4, 5 and passes the
    // limit. Taken by levels, the same graph has two levels of 2 nodes, so all four hits come
    // back.
    req.max_frontier = 2;
    EXPECT_EQ(message_of([&] { expand_from_source(g.store, req, 1); }),
              std::string("查询执行错误 (Query execution error): ") + kExpansionFrontierBudget);
    EXPECT_EQ(expand_from_source_parallel(*pool, g.store, req, 1).hits.size(), 4u);
  }
  {
    // The parallel form checks a whole level's edges before admitting nodes.
    TestGraph g;
    g.edge(1, 2);
    g.edge(2, 3);
    g.edge(2, 4);
    TraversalRequest req = window(1, 2);
    // In the serial form nodes 1 and 2 use up the visits; 2->3 is the second edge and still
    // allowed, so admitting 3 is what fails. In the level-parallel form level 1 has spent one edge
    // and level 2 brings two more, so the total of 3 fails first.
    req.max_visited_nodes = 2;
    req.max_edges = 2;
    EXPECT_EQ(message_of([&] { expand_from_source(g.store, req, 1); }),
              std::string("查询执行错误 (Query execution error): ") + kExpansionVisitedBudget);
    EXPECT_EQ(message_of([&] { expand_from_source_parallel(*pool, g.store, req, 1); }),
              std::string("查询执行错误 (Query execution error): ") + kExpansionEdgeBudget);
  }
  {
    // An edge to an id that is no node: the serial form reaches and reports
    // it, the level-parallel form only counts it as examined.
    TestGraph g;
    g.edge(1, 2);
    g.edge(2, 3);
    // The record goes straight into the out-edge map because g.edge gives both ends a node, and 99
    // must be an edge target without one.
    auto& out = const_cast<HashMap<NodeId, EdgeList>&>(g.store.out_edge_map());
    out[1].push_back(EdgeRecord{"related", nullptr, 99, 1.0f});
    const TraversalRequest req = window(1, 2);
    const ExpansionOutcome serial = expand_from_source(g.store, req, 1);
    EXPECT_EQ(hits(serial), (std::vector<std::pair<NodeId, uint64_t>>{{2, 1}, {99, 1}, {3, 2}}));
    EXPECT_EQ(serial.visited_nodes, 4u);
    EXPECT_EQ(serial.examined_edges, 3u);
    const ExpansionOutcome parallel = expand_from_source_parallel(*pool, g.store, req, 1);
    EXPECT_EQ(hits(parallel), (std::vector<std::pair<NodeId, uint64_t>>{{2, 1}, {3, 2}}));
    EXPECT_EQ(parallel.visited_nodes, 3u);
    EXPECT_EQ(parallel.examined_edges, 3u);
    EXPECT_EQ(expand_sources_parallel(*pool, {1}, g.store, req).at(0), serial);
  }
}

// The chain runs from 1 to 6, so source 3 hits 4 and 5, source 1 hits 2 and 3, and the isolated 50
// hits nothing. An outcome sits at its source's place in the list, whichever thread finishes
// first, and a repeated source gets a full outcome of its own.
TEST(Expansion, MultiSourceKeepsSourceOrderAndReportsTheFirstFailingSource) {
  TestGraph g;
  g.chain(1, 6);
  g.node(50);
  auto pool = query_thread_pool(8);
  TraversalRequest req = window(1, 2);
  EXPECT_TRUE(expand_sources_parallel(*pool, {}, g.store, req).empty());
  std::vector<ExpansionOutcome> out = expand_sources_parallel(*pool, {3, 1, 3}, g.store, req);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], expand_from_source(g.store, req, 3));
  EXPECT_EQ(out[1], expand_from_source(g.store, req, 1));
  EXPECT_EQ(out[0], out[2]);
  // Sources 77 and 88 both fail; the serial loop would report 77 first.
  std::vector<NodeId> sources;
  for (int i = 0; i < 200; ++i) sources.push_back(1 + i % 5);
  sources.insert(sources.begin() + 120, 77);
  // Inserting 88 at index 60 after 77 went in at 120 moves 77 to 121. That makes 88 the earliest
  // failing source, and its message is the one expected below, however the threads are scheduled.
  sources.insert(sources.begin() + 60, 88);
  EXPECT_EQ(message_of([&] { expand_sources_parallel(*pool, sources, g.store, req); }),
            "节点不存在 (Node not found): 88");
  std::vector<IndexedHits> hits;
  EXPECT_EQ(message_of([&] { expand_sources_parallel_indexed(*pool, sources, g.store, req, hits); }),
            "节点不存在 (Node not found): 88");
  // The serial indexed form appends source after source to one buffer.
  IndexedHits all;
  for (const NodeId s : {3, 1, 3}) {
    const IndexedExpansion e = expand_from_source_indexed(g.store, req, s, all);
    ExpansionOutcome o = outcome_of_indexed(g.store, all, e, e.nodes_begin);
    for (ExpansionHit& h : o.hits) h.source_id = s;
    EXPECT_EQ(o, expand_from_source(g.store, req, s));
  }
  // Two hits for each of three sources: the repeated 3 is appended again, not merged with its
  // first run.
  EXPECT_EQ(all.nodes.size(), 2u + 2u + 2u);
  // A budget failure of one source fails the call.
  TraversalRequest tight = window(1, 2);
  // Source 50 has no hits and stays within the limit, but source 1 has two. The finished outcome
  // of 50 is not handed back, since the call throws.
  tight.max_results = 1;
  EXPECT_EQ(message_of([&] { expand_sources_parallel(*pool, {50, 1}, g.store, tight); }),
            std::string("查询执行错误 (Query execution error): ") + kExpansionResultBudget);
}

TEST(Expansion, AllFormsAgreeOnRandomGraphsForEveryPoolSize) {
  std::mt19937_64 rng(20);
  const std::vector<std::optional<std::vector<std::string>>> label_sets = {
      std::nullopt, std::vector<std::string>{"a"}, std::vector<std::string>{"b", "c"}};
  for (int round = 0; round < 6; ++round) {
    TestGraph g;
    test::random_labelled_graph(g, rng, 300 + 200 * round, 900 + 600 * round);
    const std::vector<NodeId> all = g.store.sorted_node_ids();
    for (auto dir : {TraversalDirection::Outgoing, TraversalDirection::Incoming, TraversalDirection::Both}) {
      for (const auto& labels : label_sets) {
        // min_depth is 0 or 1 and max_depth 1 to 4, so the window is valid whatever is drawn and
        // no request here fails on it.
        TraversalRequest req = window(rng() % 2, 1 + rng() % 4);
        req.direction = dir;
        req.labels = labels;
        std::vector<NodeId> sources;
        for (int i = 0; i < 12; ++i) sources.push_back(all[rng() % all.size()]);
        std::vector<ExpansionOutcome> serial;
        for (NodeId s : sources) serial.push_back(expand_from_source(g.store, req, s));
        for (uint64_t threads : {1u, 2u, 8u}) {
          auto pool = query_thread_pool(threads);
          EXPECT_EQ(expand_sources_parallel(*pool, sources, g.store, req), serial) << threads;
          std::vector<IndexedHits> hits;
          const std::vector<IndexedExpansion> indexed =
              expand_sources_parallel_indexed(*pool, sources, g.store, req, hits);
          // This must be an ASSERT: the loop below indexes the results by source, and a shorter
          // vector would be read past its end.
          ASSERT_EQ(indexed.size(), sources.size());
          for (size_t i = 0; i < sources.size(); ++i) {
            ExpansionOutcome o = outcome_of_indexed(g.store, hits[i], indexed[i], 0);
            for (ExpansionHit& h : o.hits) h.source_id = sources[i];
            EXPECT_EQ(o, serial[i]) << "indexed, source " << sources[i] << " threads " << threads;
          }
          for (size_t i = 0; i < sources.size(); ++i) {
            EXPECT_EQ(expand_from_source_parallel(*pool, g.store, req, sources[i]), serial[i])
                << "round " << round << " source " << sources[i] << " threads " << threads;
          }
        }
      }
    }
  }
}

// Besides the exact width of level 1, this makes leaves compete for targets: 1023 leaves with 3
// edges each give 3069 edges onto at most 3000 ids, so several threads may meet the same node,
// which must still be visited and reported once.
TEST(Expansion, LevelsOf1023And1024SlotsGiveTheSameOutcome) {
  for (NodeId leaves : {1023u, 1024u}) {
    TestGraph g;
    std::mt19937_64 rng(leaves);
    // 1 -> leaves (a level of exactly `leaves` slots) -> random second level.
    for (NodeId i = 0; i < leaves; ++i) g.edge(1, 10 + i);
    for (NodeId i = 0; i < leaves; ++i) {
      for (int k = 0; k < 3; ++k) g.edge(10 + i, 5000 + rng() % 3000, k == 0 ? "a" : "b");
    }
    for (auto dir : {TraversalDirection::Outgoing, TraversalDirection::Both}) {
      // Depth 3 adds no hits. Second-level nodes have no outgoing edges, and under Both their
      // edges lead back to leaves already visited, which raises the examined count and nothing
      // else.
      TraversalRequest req = window(0, 3);
      req.direction = dir;
      const ExpansionOutcome serial = expand_from_source(g.store, req, 1);
      for (uint64_t threads : {1u, 2u, 8u}) {
        EXPECT_EQ(expand_from_source_parallel(*query_thread_pool(threads), g.store, req, 1), serial)
            << leaves << " leaves, " << threads << " threads";
      }
    }
  }
}

// The as-reached forms: the ordered form's hits (in some order), the same
// counters and, when a budget or validation fails, the same error.
TEST(Expansion, AsReachedFormsGiveTheOrderedHitsAndErrors) {
  std::mt19937_64 rng(41);
  const std::vector<std::optional<std::vector<std::string>>> label_sets = {
      std::nullopt, std::vector<std::string>{"a"}, std::vector<std::string>{"b", "c"}};
  // Undoes the free order by sorting on depth, then id. The ordered side is compared as it came,
  // so the checks also hold it to this order.
  auto sorted = [](ExpansionOutcome o) {
    std::sort(o.hits.begin(), o.hits.end(), [](const ExpansionHit& a, const ExpansionHit& b) {
      return a.depth != b.depth ? a.depth < b.depth : a.node_id < b.node_id;
    });
    return o;
  };
  // Runs `run`, giving its outcomes or the error text.
  using Result = std::pair<std::vector<ExpansionOutcome>, std::string>;
  auto result = [](const std::function<std::vector<ExpansionOutcome>()>& run) {
    Result r;
    // The second argument is the text given when nothing is thrown, so an empty string means
    // success. r.first is assigned after run() returns; a failing run therefore leaves it empty,
    // even if earlier sources had succeeded, which matches a multi-source call that throws.
    r.second = message_of([&] { r.first = run(); }, "");
    return r;
  };
  size_t failures = 0, successes = 0;
  for (int round = 0; round < 4; ++round) {
    TestGraph g;
    test::random_labelled_graph(g, rng, 200 + 300 * round, 800 + 1500 * round);
    const std::vector<NodeId> all = g.store.sorted_node_ids();
    for (int q = 0; q < 18; ++q) {
      // A min_depth of 2 can meet a max_depth of 1, which brings the validation error into the mix
      // beside the budget errors.
      TraversalRequest req = window(rng() % 3, 1 + rng() % 4);
      req.direction = static_cast<TraversalDirection>(rng() % 3);
      req.labels = label_sets[rng() % label_sets.size()];
      // Now and then one budget low enough to fail some sources.
      const uint64_t low = 1 + rng() % 60;
      switch (rng() % 6) {
        case 0: req.max_visited_nodes = low; break;
        case 1: req.max_edges = low; break;
        case 2: req.max_results = low; break;
        case 3: req.max_frontier = low; break;
        default: break;
      }
      std::vector<NodeId> sources;
      for (int i = 0; i < 10; ++i) sources.push_back(all[rng() % all.size()]);
      if (q % 9 == 4) sources.insert(sources.begin() + 3, 2);  // not a node: ids are 1 + 3k
      // This loop stops at the first source that fails, and its text is the one the multi-source
      // form must report too.
      const Result ordered = result([&] {
        std::vector<ExpansionOutcome> out;
        for (NodeId s : sources) out.push_back(expand_from_source(g.store, req, s));
        return out;
      });
      (ordered.second.empty() ? successes : failures) += 1;
      // ASSERT_EQ returns from this lambda alone, so a mismatch in one form does not keep the next
      // from being checked. When both sides failed, both outcome lists are empty and the text is
      // all there is to compare.
      auto expect_same = [&](const Result& got, const std::string& what) {
        ASSERT_EQ(got.second, ordered.second) << what << " round " << round << " query " << q;
        ASSERT_EQ(got.first.size(), ordered.first.size()) << what;
        for (size_t i = 0; i < got.first.size(); ++i) {
          EXPECT_EQ(sorted(got.first[i]), ordered.first[i]) << what << " source " << sources[i];
        }
      };
      expect_same(result([&] {
                    std::vector<ExpansionOutcome> out;
                    for (NodeId s : sources) {
                      out.push_back(expand_from_source(g.store, req, s, ExpansionHitOrder::AsReached));
                    }
                    return out;
                  }),
                  "serial");
      for (uint64_t threads : {1u, 2u, 8u}) {
        auto pool = query_thread_pool(threads);
        expect_same(result([&] {
                      return expand_sources_parallel(*pool, sources, g.store, req, ExpansionHitOrder::AsReached);
                    }),
                    "multi-source " + std::to_string(threads));
      }
      // The level-parallel form against its own ordered form (its budget
      // checks differ from the serial form's by design).
      for (NodeId s : {sources[0], sources[5]}) {
        auto pool = query_thread_pool(8);
        const Result level = result([&] { return std::vector{expand_from_source_parallel(*pool, g.store, req, s)}; });
        const Result reached = result([&] {
          return std::vector{expand_from_source_parallel(*pool, g.store, req, s, ExpansionHitOrder::AsReached)};
        });
        ASSERT_EQ(reached.second, level.second);
        if (level.second.empty()) {
          EXPECT_EQ(sorted(reached.first.at(0)), level.first.at(0));
        }
      }
    }
  }
  // The table reaches both outcomes.
  EXPECT_GT(failures, 5u);
  EXPECT_GT(successes, 5u);
}

// The serial search keeps its visited marks between calls and clears them
// after each; a search stopped by a budget clears them too. Alternating
// failing and passing searches on one thread (over two graphs of different
// widths), every passing one gives the level-parallel form's outcome, which
// keeps its marks apart.
TEST(Expansion, SearchesAfterABudgetStopFindEveryNode) {
  std::mt19937_64 rng(41);
  TestGraph small, large;
  test::random_labelled_graph(small, rng, 200, 900);
  test::random_labelled_graph(large, rng, 1500, 6000);
  auto pool = query_thread_pool(2);
  size_t stopped = 0;
  for (int round = 0; round < 60; ++round) {
    // Every third round takes the small graph, so marks made on one graph would meet a search on
    // the other. A leftover mark would make that search pass over a node it has not reached yet.
    TestGraph& g = round % 3 == 0 ? small : large;
    const std::vector<NodeId> all = g.store.sorted_node_ids();
    const NodeId source = all[rng() % all.size()];
    TraversalRequest tight = window(rng() % 2, 1 + rng() % 4);
    tight.direction = static_cast<TraversalDirection>(rng() % 3);
    switch (rng() % 4) {
      case 0: tight.max_visited_nodes = 1 + rng() % 40; break;
      case 1: tight.max_edges = 1 + rng() % 80; break;
      case 2: tight.max_results = 1 + rng() % 40; break;
      default: tight.max_frontier = 1 + rng() % 20; break;
    }
    // The source exists and the window is valid, so any text other than the default "no error" is
    // a budget stop. A tight search that happens to pass is not counted.
    if (message_of([&] { expand_from_source(g.store, tight, source); }) != "no error") ++stopped;
    // Same window and direction with wide budgets, run next on the same thread, so marks left by
    // the stopped search would cost this one hits.
    TraversalRequest open = window(tight.min_depth, tight.max_depth);
    open.direction = tight.direction;
    const NodeId next = all[rng() % all.size()];
    EXPECT_EQ(expand_from_source(g.store, open, next), expand_from_source_parallel(*pool, g.store, open, next))
        << "round " << round;
  }
  // Without enough stopped searches, the comparisons above would cover little more than clearing
  // after a normal finish.
  EXPECT_GT(stopped, 10u);
}

}  // namespace
}  // namespace zorvanedb
