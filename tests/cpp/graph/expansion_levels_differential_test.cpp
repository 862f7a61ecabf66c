// The expansion forms against references kept here: the level-parallel
// form as it was (a level search over per-call stamps and copied neighbour
// lists) and the serial search as first written (a byte per node, hits
// sorted as structs). Outcomes (hits in order, counters) and errors must agree for
// both hit orders at every pool size, over random graphs with self-loops,
// parallel edges, labels, unreachable nodes and dangling edges, from
// sources with tiny and with huge (split) levels, and with budgets set at
// and one below what a search needs.
#include "graph/reachability_expand.hpp"

#include "common/saturating.hpp"
#include "graph/neighbour_lists.hpp"
#include "graph/traversal_scratch.hpp"
#include "query/run/pipeline_pools.hpp"
#include "storage/memtable/memtable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <ostream>
#include <random>
#include <set>
#include <string>

#include "graph_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::message_of;
using test::TestGraph;
using Index = FlatAdjacency::Index;

ExpansionOutcome reference_level_parallel(QueryThreadPool& pool, const MemTableBase& store,
                                          const TraversalRequest& request, NodeId source, ExpansionHitOrder order) {
  auto error = [](const char* m) { return DatabaseError(err::QueryExecution{m}); };
  validate_traversal_request(store, source, request);
  const FlatAdjacency& view = store.flat_adjacency();
  const LabelSet labels(view, request.labels);
  const Index start = view.find(source);
  ScratchLease scratch;
  StampedSlots<uint32_t>& visited = scratch->narrow[0];
  visited.begin(view.size());
  visited.set(start, 0);
  std::vector<uint32_t>& frontier = scratch->list[0];
  std::vector<uint32_t>& next = scratch->list[1];
  frontier.assign(1, start);
  std::vector<uint64_t> bits;
  uint64_t visited_count = 1;
  uint64_t examined = 0;
  uint64_t depth = 0;
  ExpansionOutcome out;
  if (request.min_depth == 0) out.hits.push_back({source, source, 0});
  uint64_t results = 0;
  const size_t threads = pool.thread_count();
  while (depth < request.max_depth) {
    const size_t n = frontier.size();
    uint64_t level_examined = 0;
    next.clear();
    if (n >= kParallelLevelMinSlots && threads >= 2) {
      if (bits.empty()) bits.assign((static_cast<size_t>(view.size()) + 63) / 64, 0);
      std::atomic<uint64_t> counted{0};
      const size_t grain = std::max<size_t>(64, n / (threads * 8));
      pool.parallel_for(n, grain, [&](size_t begin, size_t end) {
        ScratchLease local;
        uint64_t examined_here = 0;
        for (size_t k = begin; k < end; ++k) {
          neighbour_indices(view, frontier[k], request.direction, labels, local->list[2], local->list[3]);
          examined_here += local->list[2].size();
          for (Index v : local->list[2]) {
            if (!view.live(v) || visited.has(v)) continue;
            std::atomic_ref<uint64_t> word(bits[v >> 6]);
            word.fetch_or(uint64_t{1} << (v & 63), std::memory_order_relaxed);
          }
        }
        counted.fetch_add(examined_here, std::memory_order_relaxed);
      });
      level_examined = counted.load();
      for (size_t w = 0; w < bits.size(); ++w) {
        uint64_t set = bits[w];
        bits[w] = 0;
        while (set != 0) {
          const Index v = static_cast<Index>((w << 6) + static_cast<size_t>(std::countr_zero(set)));
          set &= set - 1;
          visited.set(v, 0);
          next.push_back(v);
        }
      }
    } else {
      std::vector<uint32_t>& neighbours = scratch->list[2];
      for (Index u : frontier) {
        neighbour_indices(view, u, request.direction, labels, neighbours, scratch->list[3]);
        level_examined += neighbours.size();
        for (Index v : neighbours) {
          if (view.live(v) && visited.insert(v, 0)) next.push_back(v);
        }
      }
    }
    examined = saturating_add(examined, level_examined);
    if (examined > request.max_edges) throw error(kExpansionEdgeBudget);
    ++depth;
    for (uint64_t k = 0; k < next.size(); ++k) {
      if (k >= request.max_frontier) throw error(kExpansionFrontierBudget);
      if (saturating_add(visited_count, k) >= request.max_visited_nodes) throw error(kExpansionVisitedBudget);
    }
    visited_count = saturating_add(visited_count, next.size());
    if (depth >= request.min_depth) {
      for (Index v : next) {
        if (results >= request.max_results) throw error(kExpansionResultBudget);
        out.hits.push_back({view.id(v), source, depth});
        ++results;
      }
    }
    if (next.empty()) break;
    frontier.swap(next);
  }
  if (order == ExpansionHitOrder::DepthThenNode) {
    std::sort(out.hits.begin(), out.hits.end(), [](const ExpansionHit& a, const ExpansionHit& b) {
      return a.depth != b.depth ? a.depth < b.depth : a.node_id < b.node_id;
    });
  }
  out.visited_nodes = visited_count;
  out.examined_edges = examined;
  return out;
}

// The serial search as it was first written: a queue of (node, depth), a
// byte per node for the visited marks, neighbour lists copied, and the hits
// sorted as structs at the end. Per neighbour, in this order: edge budget,
// visited test, visited budget, result budget, frontier budget.
ExpansionOutcome reference_serial(const MemTableBase& store, const TraversalRequest& request, NodeId source,
                                  ExpansionHitOrder order) {
  auto error = [](const char* m) { return DatabaseError(err::QueryExecution{m}); };
  validate_traversal_request(store, source, request);
  const FlatAdjacency& view = store.flat_adjacency();
  const LabelSet labels(view, request.labels);
  const Index start = view.find(source);
  std::vector<uint8_t> seen(view.size(), 0);
  seen[start] = 1;
  std::vector<std::pair<Index, uint64_t>> queue{{start, 0}};
  std::vector<Index> neighbours, merge;
  ExpansionOutcome out;
  if (request.min_depth == 0) out.hits.push_back({source, source, 0});
  uint64_t results = 0;
  for (size_t head = 0; head < queue.size();) {
    const auto [u, d] = queue[head++];
    if (d >= request.max_depth) continue;
    neighbour_indices(view, u, request.direction, labels, neighbours, merge);
    for (Index v : neighbours) {
      if (out.examined_edges >= request.max_edges) throw error(kExpansionEdgeBudget);
      ++out.examined_edges;
      if (seen[v]) continue;
      seen[v] = 1;
      if (++out.visited_nodes + 1 > request.max_visited_nodes) throw error(kExpansionVisitedBudget);
      if (d + 1 >= request.min_depth) {
        if (results >= request.max_results) throw error(kExpansionResultBudget);
        ++results;
        out.hits.push_back({view.id(v), source, d + 1});
      }
      if (queue.size() - head >= request.max_frontier) throw error(kExpansionFrontierBudget);
      queue.emplace_back(v, d + 1);
    }
  }
  ++out.visited_nodes;  // the source
  if (order == ExpansionHitOrder::DepthThenNode) {
    std::sort(out.hits.begin(), out.hits.end(), [](const ExpansionHit& a, const ExpansionHit& b) {
      return a.depth != b.depth ? a.depth < b.depth : a.node_id < b.node_id;
    });
  }
  return out;
}

// An outcome, or the error text when the call throws.
struct Result {
  ExpansionOutcome outcome;
  std::string error;
  bool operator==(const Result&) const = default;
};
void PrintTo(const Result& r, std::ostream* os) {
  *os << (r.error.empty() ? "no error" : r.error) << ", " << r.outcome.hits.size() << " hits, visited "
      << r.outcome.visited_nodes << ", examined " << r.outcome.examined_edges;
}
template <class F>
Result result_of(F&& run) {
  Result r;
  r.error = message_of([&] { r.outcome = run(); }, "");
  return r;
}

// A random graph: sparse ids inserted in shuffled order, self-loops,
// parallel edges under three labels, a hub reaching well over a split
// level's worth of nodes, isolated nodes, and now and then edges to ids
// that are no node (dangling), some from the hub; gives the hub.
NodeId random_graph(TestGraph& g, std::mt19937_64& rng, NodeId nodes, size_t edges, size_t hub_fanout) {
  const std::vector<NodeId> ids = test::random_labelled_graph(g, rng, nodes, edges);
  const char* labels[] = {"a", "b", "c"};
  std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
  const NodeId hub = ids[0];
  for (size_t i = 0; i < hub_fanout; ++i) g.edge(hub, ids[pick(rng)], labels[i % 2]);
  // A level of neighbouring indices (ids ascend with indices): 1 -> 4, 7, ...
  for (NodeId k = 1; k < std::min<NodeId>(nodes, 200); ++k) g.edge(1, 1 + 3 * k, "a");
  auto& out = const_cast<HashMap<NodeId, EdgeList>&>(g.store.out_edge_map());
  for (size_t i = 0; i < nodes / 10; ++i) {
    out[i % 4 == 0 ? hub : ids[pick(rng)]].push_back(EdgeRecord{"a", nullptr, 2 + 3 * (rng() % 50), 1.0f});
  }
  g.store.delete_node(ids[1]);
  return hub;
}

// `req` as it is, then each budget at what the unbounded search `open`
// used, one below and half of it (each fails at exactly the step where
// the search first goes over), and frontier and visited budgets together,
// now and then failing at the same new node (at level 1 when visited =
// frontier + 1).
std::vector<TraversalRequest> budget_table(const TraversalRequest& req, const Result& open, std::mt19937_64& rng) {
  std::vector<TraversalRequest> requests{req};
  if (!open.error.empty()) return requests;
  for (uint64_t TraversalRequest::*budget : {&TraversalRequest::max_visited_nodes, &TraversalRequest::max_edges,
                                             &TraversalRequest::max_results, &TraversalRequest::max_frontier}) {
    uint64_t used = 0;
    if (budget == &TraversalRequest::max_visited_nodes) used = open.outcome.visited_nodes;
    if (budget == &TraversalRequest::max_edges) used = open.outcome.examined_edges;
    if (budget == &TraversalRequest::max_results) used = open.outcome.hits.size();
    if (budget == &TraversalRequest::max_frontier) used = 1 + rng() % 40;
    for (uint64_t b : {used, used == 0 ? 0 : used - 1, used / 2}) {
      TraversalRequest tight = req;
      tight.*budget = b;
      requests.push_back(tight);
    }
  }
  for (uint64_t offset : {1u, 1u + static_cast<unsigned>(rng() % 6)}) {
    TraversalRequest both = req;
    both.max_frontier = 1 + rng() % 20;
    both.max_visited_nodes = both.max_frontier + offset;
    requests.push_back(both);
  }
  return requests;
}

// An unbounded request of a random depth window, direction and label set
// (every third one without a label filter).
TraversalRequest random_request(std::mt19937_64& rng, int q) {
  static const std::vector<std::optional<std::vector<std::string>>> label_sets = {
      std::nullopt, std::vector<std::string>{"a"}, std::vector<std::string>{"b", "c"}, std::vector<std::string>{}};
  TraversalRequest req;
  req.min_depth = rng() % 3;
  req.max_depth = req.min_depth + rng() % 4;
  req.direction = static_cast<TraversalDirection>(rng() % 3);
  req.labels = q % 3 == 0 ? std::nullopt : label_sets[rng() % label_sets.size()];
  req.max_visited_nodes = req.max_results = req.max_edges = req.max_frontier = test::kNoLimit;
  return req;
}

TEST(ExpansionLevels, AgreesWithTheReferenceOnRandomGraphsAndBudgets) {
  std::mt19937_64 rng(59);
  size_t failures = 0, successes = 0, split_sources = 0;
  for (int round = 0; round < 5; ++round) {
    TestGraph g;
    const NodeId hub = random_graph(g, rng, 400 + 900 * round, 1500 + 4000 * round, round % 2 == 0 ? 2500 : 0);
    const std::vector<NodeId> all = g.store.sorted_node_ids();
    for (int q = 0; q < 16; ++q) {
      const TraversalRequest req = random_request(rng, q);
      std::vector<NodeId> sources;
      for (int i = 0; i < 4; ++i) sources.push_back(all[rng() % all.size()]);
      sources.push_back(hub);
      if (q % 8 == 3) sources.push_back(2);  // not a node: ids are 1 + 3k
      auto pool = query_thread_pool(8);
      for (NodeId s : sources) {
        const Result serial = result_of([&] { return expand_from_source(g.store, req, s); });
        // Unbounded first; then each budget at what the search used and
        // one below, which fails at exactly the step the reference fails.
        const Result open =
            result_of([&] { return reference_level_parallel(*pool, g.store, req, s, ExpansionHitOrder::DepthThenNode); });
        const std::vector<TraversalRequest> requests = budget_table(req, open, rng);
        for (const TraversalRequest& r : requests) {
          for (uint64_t threads : {1u, 2u, 8u}) {
            auto p = query_thread_pool(threads);
            for (ExpansionHitOrder order : {ExpansionHitOrder::DepthThenNode, ExpansionHitOrder::AsReached}) {
              const Result want = result_of([&] { return reference_level_parallel(*p, g.store, r, s, order); });
              const Result got = result_of([&] { return expand_from_source_parallel(*p, g.store, r, s, order); });
              ASSERT_EQ(got, want) << "round " << round << " query " << q << " source " << s << " threads "
                                   << threads << " order " << static_cast<int>(order);
              (want.error.empty() ? successes : failures) += 1;
              // A level of the split size below max_depth was expanded in parallel.
              std::vector<size_t> per_depth(r.max_depth + 1, 0);
              for (const ExpansionHit& h : want.outcome.hits) ++per_depth[h.depth];
              for (uint64_t d = 0; d < r.max_depth; ++d) split_sources += per_depth[d] >= kParallelLevelMinSlots;
            }
          }
          // The serial search on this thread afterwards still finds every
          // node: whatever marks the level search set were cleared.
          EXPECT_EQ(result_of([&] { return expand_from_source(g.store, req, s); }), serial);
        }
      }
    }
  }
  // The table reaches passing and failing searches and split levels.
  EXPECT_GT(failures, 100u);
  EXPECT_GT(successes, 100u);
  EXPECT_GT(split_sources, 10u);
}

// The serial search and the forms built on it (multi-source, indexed)
// against the first-written serial search: hits in both orders (the
// as-reached order is the discovery order, which the indexed hits keep
// within each level), counters and errors, over the same graphs, sources
// and budget table.
TEST(ExpansionLevels, SerialFormsAgreeWithTheFirstWrittenSearch) {
  std::mt19937_64 rng(5959);
  size_t failures = 0, successes = 0;
  for (int round = 0; round < 5; ++round) {
    TestGraph g;
    const NodeId hub = random_graph(g, rng, 400 + 900 * round, 1500 + 4000 * round, round % 2 == 0 ? 2500 : 0);
    const std::vector<NodeId> all = g.store.sorted_node_ids();
    for (int q = 0; q < 16; ++q) {
      const TraversalRequest req = random_request(rng, q);
      std::vector<NodeId> sources{hub, 1};
      for (int i = 0; i < 4; ++i) sources.push_back(all[rng() % all.size()]);
      if (q % 8 == 3) sources.push_back(2);  // not a node
      for (NodeId s : sources) {
        const Result open = result_of([&] { return reference_serial(g.store, req, s, ExpansionHitOrder::DepthThenNode); });
        for (const TraversalRequest& r : budget_table(req, open, rng)) {
          const Result sorted = result_of([&] { return reference_serial(g.store, r, s, ExpansionHitOrder::DepthThenNode); });
          const Result reached = result_of([&] { return reference_serial(g.store, r, s, ExpansionHitOrder::AsReached); });
          (sorted.error.empty() ? successes : failures) += 1;
          const std::string where = "round " + std::to_string(round) + " query " + std::to_string(q) + " source " +
                                    std::to_string(s);
          ASSERT_EQ(result_of([&] { return expand_from_source(g.store, r, s); }), sorted) << where;
          ASSERT_EQ(result_of([&] { return expand_from_source(g.store, r, s, ExpansionHitOrder::AsReached); }),
                    reached)
              << where;
          // The indexed form: levels in discovery order, behind a hit of an
          // earlier call.
          const Result indexed = result_of([&] {
            IndexedHits hits{{7}, {1}};
            const IndexedExpansion e = expand_from_source_indexed(g.store, r, s, hits);
            ExpansionOutcome o;
            o.visited_nodes = e.visited_nodes;
            o.examined_edges = e.examined_edges;
            uint32_t begin = 0;
            for (size_t k = 0; k < e.level_count; ++k) {
              const uint32_t end = hits.level_end[e.levels_begin + k];
              for (uint32_t i = begin; i < end; ++i) {
                o.hits.push_back({g.store.flat_adjacency().id(hits.nodes[e.nodes_begin + i]), s, e.first_depth + k});
              }
              begin = end;
            }
            EXPECT_EQ(begin, e.node_count);
            EXPECT_EQ(hits.nodes.size(), 1 + e.node_count);
            return o;
          });
          ASSERT_EQ(indexed, reached) << where << " indexed";
          for (uint64_t threads : {1u, 2u, 8u}) {
            auto pool = query_thread_pool(threads);
            // Three copies of the source, so that blocks of several run on one thread.
            const std::vector<NodeId> three{s, s, s};
            const Result multi = result_of([&] { return expand_sources_parallel(*pool, three, g.store, r).at(2); });
            ASSERT_EQ(multi, sorted) << where << " threads " << threads;
          }
        }
      }
    }
  }
  EXPECT_GT(failures, 100u);
  EXPECT_GT(successes, 100u);
}

// Out-edges under every label take a level whole when no budget can run
// out inside it and neighbour by neighbour otherwise: every value of each
// budget from 1 to one past what the search used switches between the two
// at some level, and the outcome or error must be the reference's at each.
// The edges are distinct but for a few parallel ones out of node 2, so
// that a level's neighbours are mostly as many as its records and a budget
// can run out on its very last neighbour.
TEST(ExpansionLevels, OutgoingSearchesAgreeAtEveryBudgetValue) {
  std::mt19937_64 rng(4242);
  TestGraph g;
  constexpr NodeId kNodes = 500;
  g.nodes(1, kNodes);
  std::set<std::pair<NodeId, NodeId>> edges;
  for (NodeId t = 3; t < 300; ++t) edges.emplace(1, t);  // node 1 is a hub
  while (edges.size() < 297 + 1200) {
    const NodeId a = 2 + rng() % (kNodes - 1);
    const NodeId b = 1 + rng() % kNodes;
    if (a != b) edges.emplace(a, b);
  }
  for (const auto& [a, b] : edges) g.edge(a, b);
  for (NodeId t : {5u, 9u, 9u, 40u}) g.edge(2, t, "b");
  std::vector<NodeId> sources{1, 2};
  for (int i = 0; i < 4; ++i) sources.push_back(3 + rng() % (kNodes - 2));
  size_t failures = 0, successes = 0;
  for (uint64_t min_depth : {0u, 2u}) {
    TraversalRequest req;
    req.min_depth = min_depth;
    req.max_depth = 3;
    req.direction = TraversalDirection::Outgoing;
    req.max_visited_nodes = req.max_results = req.max_edges = req.max_frontier = test::kNoLimit;
    for (NodeId s : sources) {
      const Result open = result_of([&] { return reference_serial(g.store, req, s, ExpansionHitOrder::AsReached); });
      ASSERT_TRUE(open.error.empty()) << open.error;
      for (uint64_t TraversalRequest::*budget : {&TraversalRequest::max_visited_nodes, &TraversalRequest::max_edges,
                                                 &TraversalRequest::max_results, &TraversalRequest::max_frontier}) {
        uint64_t used = open.outcome.examined_edges;  // no budget is used beyond the edges examined
        if (budget == &TraversalRequest::max_visited_nodes) used = open.outcome.visited_nodes;
        if (budget == &TraversalRequest::max_results) used = open.outcome.hits.size();
        // Every value up to a few hundred, then a spread of them.
        const uint64_t step = std::max<uint64_t>(1, used / 300);
        for (uint64_t b = 1; b <= used + 1; b += b < 300 ? 1 : step) {
          TraversalRequest r = req;
          r.*budget = b;
          for (ExpansionHitOrder order : {ExpansionHitOrder::DepthThenNode, ExpansionHitOrder::AsReached}) {
            const Result want = result_of([&] { return reference_serial(g.store, r, s, order); });
            ASSERT_EQ(result_of([&] { return expand_from_source(g.store, r, s, order); }), want)
                << "source " << s << " min_depth " << min_depth << " budget value " << b;
            (want.error.empty() ? successes : failures) += 1;
          }
        }
      }
      // Whatever marks a stopped search left were cleared.
      ASSERT_EQ(result_of([&] { return expand_from_source(g.store, req, s, ExpansionHitOrder::AsReached); }), open);
    }
  }
  EXPECT_GT(failures, 100u);
  EXPECT_GT(successes, 100u);
}

}  // namespace
}  // namespace zorvanedb
