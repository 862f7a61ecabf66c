// Subset scope resolution: seeds to analysed and reported sets in the three
// modes, the expansion's limits and its errors passed through unchanged.
#include "query/run/graph/subset_scope.hpp"

#include "query/run/expand_stage.hpp"
#include "subset_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Tests how input rows or raw ids, together with a scope, become two ascending id lists without
// repeats: the nodes analysed and the nodes reported. A table on a small graph pins the sets for
// each mode, random id lists are compared with a plain sort-and-unique reference, and failing
// expansions must give exact messages. The row-based cases mostly go through this helper, which
// builds a fresh context per call and sets only its depth limit. The random test calls the
// id-based entry directly, because it also varies the thread count.
ResolvedSubset resolve(const MemTable<float>& store, const NodeSet& rows, const SubsetScope& scope,
                       uint64_t max_depth = kPipelineMaxDepth) {
  PipelineContext ctx(store);
  ctx.max_depth = max_depth;
  return resolve_subset_scope(rows, scope, ctx);
}

using Ids = std::vector<NodeId>;

TEST(SubsetScopeTest, ModesGiveTheirSets) {
  // 1 -> 2 -> 3 -> 4 -> 5 ("e"), 7 -> 2 ("e"), 2 -> 6 ("side").
  TestGraph g;
  for (NodeId id = 1; id < 5; ++id) g.edge(id, id + 1, "e");
  g.edge(7, 2, "e");
  g.edge(2, 6, "side");
  struct Case {
    const char* what;
    NodeSet rows;
    SubsetScope scope;
    // Depth limit of the context. At 64 it cuts nothing off, since the largest hop count in the
    // table is 10 and that case sets 2.
    uint64_t max_depth;
    Ids analysed;
    // Differs from analysed only in boundary cases, where the expansion adds nodes to the analysis
    // but not to the report.
    Ids reported;
  };
  // Two cases traced: boundary both from 5 and 7 reaches 4 through 4 -> 5 and 2 through 7 -> 2,
  // giving {2, 4, 5, 7}. With 10 hops under a depth of 2, the walk from 1 takes 2, then 3 and 6,
  // and stops before 4.
  const std::vector<Case> cases = {
      {"induced: repeated ids once, hops ignored", rows_of({3, 1, 3}), grown(SubsetMode::Induced, 0), 64, {1, 3}, {1, 3}},
      {"induced: an id of no stored node stays", rows_of({99, 1}), induced(), 64, {1, 99}, {1, 99}},
      {"boundary hops 1", rows_of({1}), boundary(1), 64, {1, 2}, {1}},
      {"expand hops 2 follows every label", rows_of({1}), expanded(2), 64, {1, 2, 3, 6}, {1, 2, 3, 6}},
      {"expand incoming", rows_of({2}), expanded(1, TraversalDirection::Incoming), 64, {1, 2, 7}, {1, 2, 7}},
      {"boundary both, two seeds", rows_of({5, 7}), boundary(1, TraversalDirection::Both), 64, {2, 4, 5, 7}, {5, 7}},
      {"scope labels restrict the expansion",
       rows_of({1}), grown(SubsetMode::Expand, 3, TraversalDirection::Outgoing, std::vector<std::string>{"side"}), 64,
       {1}, {1}},
      {"a label no edge carries: the seeds", rows_of({2}),
       grown(SubsetMode::Expand, 3, TraversalDirection::Outgoing, std::vector<std::string>{"none"}), 64, {2}, {2}},
      {"hops above the context's depth stop there", rows_of({1}), expanded(10), 2, {1, 2, 3, 6}, {1, 2, 3, 6}},
      {"no rows, expand hops 0: nothing checked", {}, expanded(0), 64, {}, {}},
      {"no rows, boundary", {}, boundary(2), 64, {}, {}},
      {"no rows, induced", {}, induced(), 64, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ResolvedSubset got = resolve(g.store, c.rows, c.scope, c.max_depth);
    EXPECT_EQ(got.analysed, c.analysed);
    EXPECT_EQ(got.reported, c.reported);
  }
}

// The seeds as they were taken before strictly ascending ids skipped the
// sort and unique passes: kept here as the reference.
Ids reference_seeds(const Ids& row_ids) {
  Ids ids = row_ids;
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  // unique drops only adjacent repeats, so the order must be settled first. {7, 7} skips the sort
  // and still shrinks to {7}.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

TEST(SubsetScopeTest, SeedsEqualTheSortingReferenceOnRandomIds) {
  // Stored nodes 1..300 on a random graph with self-loops and parallel
  // edges, so that the boundary mode (whose reported set is the seeds)
  // expands for real; induced mode also takes ids of no stored node.
  TestGraph g;
  std::mt19937_64 rng(58);
  // The self-loops make every id from 1 to 300 a stored node; boundary mode fails on a seed that
  // is not stored.
  for (NodeId id = 1; id <= 300; ++id) g.edge(id, id, "e");
  for (int i = 0; i < 900; ++i) g.edge(1 + rng() % 300, 1 + rng() % 300, "e");
  auto random_ids = [&](size_t n, NodeId top) {
    Ids ids(n);
    for (NodeId& id : ids) id = 1 + rng() % top;
    return ids;
  };
  // The repeats and the step down sit at the very start or end, where a check that misses the
  // first or last pair would go wrong.
  std::vector<std::pair<const char*, Ids>> lists = {
      {"empty", {}}, {"one id", {7}}, {"one id twice", {7, 7}}, {"strictly ascending", {1, 2, 5, 9, 300}},
      {"ascending with a repeat at the end", {1, 2, 5, 9, 9}}, {"ascending with a repeat first", {3, 3, 4}},
      {"descending", {9, 5, 2, 1}}, {"one step down at the end", {1, 2, 5, 9, 8}}};
  for (int i = 0; i < 40; ++i) {
    Ids ids = random_ids(1 + rng() % 200, 300);
    lists.emplace_back("random", ids);
    // Sorted and then thinned in place, so one draw yields three related lists; each emplace_back
    // copies the current state.
    std::sort(ids.begin(), ids.end());
    lists.emplace_back("random sorted, repeats kept", ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    lists.emplace_back("random strictly ascending", ids);
  }
  for (const auto& [what, ids] : lists) {
    SCOPED_TRACE(what);
    const Ids want = reference_seeds(ids);
    for (const uint64_t threads : {1, 2, 8}) {
      SCOPED_TRACE(threads);
      PipelineContext ctx(g.store);
      ctx.threads = threads;
      // A threshold of 0 lets even these short lists qualify for parallel work.
      ctx.parallel_threshold = 0;
      const ResolvedSubset got = resolve_subset_ids(ids, induced(), ctx);
      EXPECT_EQ(got.analysed, want);
      EXPECT_EQ(got.reported, want);
      const ResolvedSubset edge = resolve_subset_ids(ids, boundary(1), ctx);
      EXPECT_EQ(edge.reported, want);
      // includes needs both ranges ascending. It proves only that no seed is lost, not which
      // neighbours were added.
      EXPECT_TRUE(std::includes(edge.analysed.begin(), edge.analysed.end(), want.begin(), want.end()));
    }
  }
  Ids unknown = {5, 301, 9999};
  PipelineContext ctx(g.store);
  EXPECT_EQ(resolve_subset_ids(unknown, induced(), ctx).analysed, reference_seeds(unknown));
}

TEST(SubsetScopeTest, ExpansionErrorsComeBackUnchanged) {
  TestGraph g;
  g.chain(1, 6);
  const std::string depth = kInvalidInput + "Reachability min_depth 不能大于 max_depth";
  // The expansion starts at depth 1, so 0 hops puts the minimum above the maximum.
  EXPECT_EQ(message_of([&] { resolve(g.store, rows_of({1}), expanded(0)); }), depth);
  EXPECT_EQ(message_of([&] { resolve(g.store, rows_of({1}), boundary(0)); }), depth);
  // Three hops are cut to the context's depth of 0, which ends in the same error.
  EXPECT_EQ(message_of([&] { resolve(g.store, rows_of({1}), boundary(3), 0); }), depth);
  EXPECT_EQ(error_of([&] { resolve(g.store, rows_of({1, 99}), expanded(1)); }).message(),
            "节点不存在 (Node not found): 99");
  EXPECT_EQ(error_of([&] { resolve(g.store, rows_of({1, 99}), boundary(1)); }).message(),
            "节点不存在 (Node not found): 99");

  // A traversal budget of the context: the same error as the expand stage
  // gives for the same sources.
  auto limited = [&](auto&& body) {
    PipelineContext ctx(g.store);
    ctx.max_visited_nodes = 2;
    return message_of([&] { body(ctx); });
  };
  const std::string own = limited([&](PipelineContext& ctx) {
    resolve_subset_scope(rows_of({1, 2}), expanded(5), ctx);
  });
  const std::string expand = limited([&](PipelineContext& ctx) {
    expand_rows(ExpandConfig{std::nullopt, 1, 5, false, TraversalDirection::Outgoing}, rows_of({1, 2}), ctx);
  });
  // Without this check, two runs that both stayed within the budget would compare equal and pass.
  EXPECT_NE(own, "no error");
  EXPECT_EQ(own, expand);
}

}  // namespace
}  // namespace zorvanedb::zql
