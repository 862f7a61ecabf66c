// MATCH pattern matching: neighbour lists, the hop-range walk and its
// order, the shared step budget, the repeated-variable rule, and a deep
// hop range on a small stack.
#include "query/exec/match_entry.hpp"
#include "query/exec/match_neighbours.hpp"
#include "query/exec/pattern_matching.hpp"

#include "entry_test_util.hpp"

#include <pthread.h>

#include <functional>
#include <memory>

namespace zorvanedb::zql {
namespace {

using namespace test;
using D = EdgeDirection;

std::vector<QueryRow> match(const MemTable<float>& store, const std::string& text, uint64_t fetch_limit = kNoLimit) {
  const QueryStatement s = parse(text);
  const auto* m = std::get_if<QueryEntry::Match>(&s.entry.node);
  if (m != nullptr) return execute_match_entry(m->pattern, s, store, fetch_limit, false, nullptr);
  const auto& o = std::get<QueryEntry::OptionalMatch>(s.entry.node);
  return execute_match_entry(o.pattern, s, store, fetch_limit, true, nullptr);
}

TEST(MatchNeighbours, DirectionsLabelsLoopsAndParallelEdges) {
  MemTable<float> store(1);
  for (NodeId id = 1; id <= 4; ++id) put_node(store, id, Json::object());
  // 1 -> 2 twice (L, M), 2 -> 1 (L), a self-loop 1 -> 1 (L), 3 -> 2 (M).
  link(store, 1, 2, "L");
  link(store, 1, 2, "M");
  link(store, 2, 1, "L");
  link(store, 1, 1, "L");
  link(store, 3, 2, "M");
  struct Case {
    NodeId node;
    std::vector<std::string> labels;
    D direction;
    std::vector<NodeId> want;
  };
  const std::vector<Case> cases = {
      {1, {}, D::Outgoing, {2, 2, 1}},
      {1, {"M"}, D::Outgoing, {2}},
      {1, {"L", "M"}, D::Outgoing, {2, 2, 1}},
      // In-sources once per edge: 2 (2 -> 1), then the loop's source 1.
      {1, {}, D::Incoming, {2, 1}},
      // Out before in; the loop appears on both sides.
      {1, {}, D::Both, {2, 2, 1, 2, 1}},
      // Two parallel edges 1 -> 2 give 1 twice, as the outgoing walk lists 2 twice.
      {2, {}, D::Incoming, {1, 1, 3}},
      {2, {"L"}, D::Incoming, {1}},
      {2, {"M"}, D::Incoming, {1, 3}},
      {2, {"X"}, D::Both, {}},
      {4, {}, D::Both, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "node " << c.node << " dir " << static_cast<int>(c.direction));
    EXPECT_EQ(match_neighbours(store, c.node, c.labels, c.direction), c.want);
  }
}

TEST(MatchNeighbours, EmptiedListHasNoOutNeighbours) {
  MemTable<float> store(1);
  for (NodeId id = 1; id <= 2; ++id) put_node(store, id, Json::object());
  link(store, 1, 2);
  store.remove_edges_between(1, 2);
  EXPECT_TRUE(match_neighbours(store, 1, {}, D::Both).empty());
  EXPECT_TRUE(match_neighbours(store, 2, {}, D::Both).empty());
}

// A store with named nodes 1..n and the given edges (label "L").
std::unique_ptr<MemTable<float>> graph(NodeId n, const std::vector<std::pair<NodeId, NodeId>>& edges) {
  auto store = std::make_unique<MemTable<float>>(1);
  for (NodeId id = 1; id <= n; ++id) put_node(*store, id, Json{{"k", id}});
  for (const auto& [a, b] : edges) link(*store, a, b);
  return store;
}

TEST(HopRange, EndsInPreOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<NodeId, NodeId>> edges;
    const char* range;
    const char* dir;  // "->" or "-"
    std::vector<NodeId> want;
  };
  // a=1 b=2 c=3 d=4
  const std::vector<Case> cases = {
      {"0..0 hands on the start", {{1, 2}}, "*0..0", "->", {1}},
      {"0..1 the start first", {{1, 2}}, "*0..1", "->", {1, 2}},
      {"1..1 never back to the start", {{1, 1}}, "*1..1", "->", {}},
      {"a cycle is walked once", {{1, 2}, {2, 1}}, "*1..3", "->", {2}},
      {"diamond pre-order b d c d", {{1, 2}, {1, 3}, {2, 4}, {3, 4}}, "*1..2", "->", {2, 4, 3, 4}},
      {"2..3 skips depth 1", {{1, 2}, {1, 3}, {2, 4}, {3, 4}}, "*2..3", "->", {4, 4}},
      {"triangle stops before the start", {{1, 2}, {2, 3}, {3, 1}}, "*1..3", "->", {2, 3}},
      // Both: 1's out-neighbour 2, then its in-neighbour 3; from 2 onwards the
      // path may not return to 1.
      {"both: out before in", {{1, 2}, {3, 1}, {2, 4}}, "*1..2", "-", {2, 4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto store_ptr = graph(4, c.edges);
    const MemTable<float>& store = *store_ptr;
    const std::string arrow = std::string("-[") + c.range + "]" + c.dir;
    const auto rows = match(store, "MATCH (a {id: 1})" + arrow + "(x) RETURN x");
    EXPECT_EQ(ids_under(rows, "x"), c.want);
  }
}

TEST(HopRange, FetchLimitStopsEveryLevel) {
  const auto store_ptr = graph(4, {{1, 2}, {1, 3}, {2, 4}, {3, 4}});
  const MemTable<float>& store = *store_ptr;
  EXPECT_EQ(ids_under(match(store, "MATCH (a {id: 1})-[*1..2]->(x) RETURN x", 2), "x"), (std::vector<NodeId>{2, 4}));
  // The element after the hop continues the pattern: only c has an edge on to d.
  EXPECT_EQ(rows_text(match(store, "MATCH (a {id: 1})-[*1..1]->(x)-[]->(y) RETURN x, y")),
            (std::vector<std::string>{"x=2 y=4", "x=3 y=4"}));
}

TEST(PatternStep, ParallelEdgesAndBothGiveSeparateRows) {
  auto store_ptr = graph(2, {{1, 2}});
  MemTable<float>& store = *store_ptr;
  link(store, 1, 2, "M");
  EXPECT_EQ(rows_text(match(store, "MATCH (a {id: 1})-[]->(b) RETURN a, b")),
            (std::vector<std::string>{"a=1 b=2", "a=1 b=2"}));
  link(store, 2, 1, "L");
  // 2 is an out-neighbour twice and an in-neighbour once.
  EXPECT_EQ(ids_under(match(store, "MATCH (a {id: 1})-[]-(b) RETURN b"), "b"), (std::vector<NodeId>{2, 2, 2}));
}

TEST(PatternStep, RepeatedVariableIsOneNode) {
  // 1 -> 2, 2 -> 1, 2 -> 3: only the walks that come back to their start.
  const auto store_ptr = graph(3, {{1, 2}, {2, 1}, {2, 3}});
  const MemTable<float>& store = *store_ptr;
  EXPECT_EQ(rows_text(match(store, "MATCH (a)-[]->(b)-[]->(a) RETURN a, b")),
            (std::vector<std::string>{"a=1 b=2", "a=2 b=1"}));
}

TEST(PatternStep, WhereRunsOnCompleteBindings) {
  const auto store_ptr = graph(3, {{1, 2}, {1, 3}});
  const MemTable<float>& store = *store_ptr;
  EXPECT_EQ(rows_text(match(store, "MATCH (a)-[]->(b) WHERE b.k > 2 RETURN a, b")),
            (std::vector<std::string>{"a=1 b=3"}));
  EXPECT_TRUE(match(store, "MATCH (a)-[]->(b) WHERE a.k > 1 RETURN a, b").empty());
}

TEST(StepBudget, SharedByEveryStart) {
  // 1000 starts with 99 out-edges each: 100 steps per start, 100000 in all.
  MemTable<float> store(1);
  for (NodeId id = 1; id <= 1000; ++id) put_node(store, id, Json::object());
  for (NodeId id = 1; id <= 1000; ++id) {
    for (NodeId k = 1; k <= 99; ++k) link(store, id, (id + k - 1) % 1000 + 1);
  }
  EXPECT_EQ(match(store, "MATCH (a)-[]->(b) RETURN b").size(), 99000u);
  // One more edge is one step too many.
  link(store, 1, 1);
  EXPECT_EQ(message_of([&] { match(store, "MATCH (a)-[]->(b) RETURN b"); }), kBudgetError);
  // A single-node pattern has no budget.
  EXPECT_EQ(match(store, "MATCH (a) RETURN a").size(), 1000u);
}

TEST(StepBudget, StartsRejectedByTheirFilterCount) {
  // 100001 starts tried against a filter none passes: one step each.
  MemTable<float> store(1);
  for (NodeId id = 1; id <= 100001; ++id) put_node(store, id, Json::object());
  link(store, 1, 2);
  EXPECT_EQ(message_of([&] { match(store, "MATCH (a {k: 5})-[]->(b) RETURN b"); }), kBudgetError);
  EXPECT_EQ(match(store, "MATCH (a {k: 5}) RETURN a").size(), 0u);
}

// Runs `body` on a thread with a stack of `bytes`.
void on_small_stack(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto* task = new std::function<void()>(body);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* f = static_cast<std::function<void()>*>(p);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                task),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(StepBudget, LongChainUnderWideRangeOnSmallStack) {
  constexpr NodeId kNodes = 200000;
  MemTable<float> store(1);
  for (NodeId id = 1; id <= kNodes; ++id) store.insert_node(id, std::vector<float>{1.0f}, Json::object());
  for (NodeId id = 1; id < kNodes; ++id) link(store, id, id + 1);
  std::string message;
  size_t single_rows = 0;
  on_small_stack(256 * 1024, [&] {
    message = message_of([&] { match(store, "MATCH (a {id: 1})-[*1..200000]->(b) RETURN b"); });
    single_rows = match(store, "MATCH (a) RETURN a").size();
  });
  EXPECT_EQ(message, kBudgetError);
  EXPECT_EQ(single_rows, kNodes);
}

TEST(StepBudget, DescentsBelowTheMinimumCount) {
  // The walk to depth 100001 hands nothing on, yet every descent counts.
  MemTable<float> store(1);
  for (NodeId id = 1; id <= 100003; ++id) store.insert_node(id, std::vector<float>{1.0f}, Json::object());
  for (NodeId id = 1; id < 100003; ++id) link(store, id, id + 1);
  EXPECT_EQ(message_of([&] { match(store, "MATCH (a {id: 1})-[*100002..100002]->(b) RETURN b"); }), kBudgetError);
}

}  // namespace
}  // namespace zorvanedb::zql
