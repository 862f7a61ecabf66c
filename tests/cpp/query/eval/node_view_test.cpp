/*
 * Checks two parts of query evaluation. A node view is built from an id, a payload already fetched
 * and the store; the tests cover what it carries, when none is produced, and edges that come in
 * through a sidecar file. The memory budget is a running total under a limit: charges add,
 * releases and the end of a scope subtract, and a charge past the limit throws.
 */
#include "query/eval/memory_budget.hpp"
#include "query/eval/node_view.hpp"

#include "graph/graph_test_util.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

template <typename T>
class NodeViewTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(NodeViewTest, ElementTypes);

TYPED_TEST(NodeViewTest, ViewHoldsIdPayloadAndEdgeCount) {
  MemTable<TypeParam> s(2);
  for (NodeId id = 1; id <= 3; ++id) s.insert_node(id, std::vector<TypeParam>(2), Json{{"k", id}});
  s.add_edge(1, 2, "a", 1.0f, nullptr);
  s.add_edge(1, 3, "b", 1.0f, nullptr);
  PayloadRef payload = s.payloads().get(1);
  auto view = materialize_node_view(1, payload, s);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->id, 1u);
  EXPECT_EQ(view->edge_count, 2u);
  EXPECT_EQ(view->payload_json(), (Json{{"k", 1}}));
  EXPECT_EQ(view->payload.get(), payload.get());  // shared, not copied

  // Node 3 is the target of an edge from node 1 and still counts 0, because the count covers
  // outgoing edges only.
  auto lone = materialize_node_view(3, s.payloads().get(3), s);
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ(lone->edge_count, 0u);

  // A deleted node has no vector: no view, even with a payload handed in.
  PayloadRef held = s.payloads().get(2);
  s.delete_node(2);
  EXPECT_FALSE(materialize_node_view(2, held, s).has_value());
  EXPECT_FALSE(materialize_node_view(99, nullptr, s).has_value());
}

class NodeViewSidecarTest : public test::TempDirTest {};

TEST_F(NodeViewSidecarTest, EdgesFromTheSidecarCount) {
  MemTable<float> from(1), to(1);
  for (MemTable<float>* s : {&from, &to}) {
    test::fill_graph(*s, {1, 2, 3}, {{1, 2}, {1, 3}, {2, 3}});
  }
  // Node 3 has two incoming edges and no outgoing one, so the expected counts are 2, 1 and 0.
  ASSERT_TRUE(test::read_edges_from_sidecar(from, to, path("db.zdb")));
  EXPECT_EQ(materialize_node_view(1, to.payloads().get(1), to)->edge_count, 2u);
  EXPECT_EQ(materialize_node_view(2, to.payloads().get(2), to)->edge_count, 1u);
  EXPECT_EQ(materialize_node_view(3, to.payloads().get(3), to)->edge_count, 0u);
}

TEST(NodeViewCloneTest, CloneIsEqualAndIndependent) {
  NodeView a{5, std::make_shared<const Json>(Json{{"x", 1}}), 4};
  NodeView b = clone_node_view(a);
  EXPECT_EQ(b.id, 5u);
  EXPECT_EQ(b.edge_count, 4u);
  EXPECT_EQ(b.payload_json(), a.payload_json());
  // Assigning a new pointer and count to the clone must leave the source's own members as they
  // were.
  b.payload = std::make_shared<const Json>(Json{{"x", 2}});
  b.edge_count = 0;
  EXPECT_EQ(a.payload_json(), (Json{{"x", 1}}));
  EXPECT_EQ(a.edge_count, 4u);

  NodeView agg = synthetic_node_view(Json{{"Count(*)", 3}});
  EXPECT_EQ(agg.id, 0u);
  EXPECT_EQ(agg.edge_count, 0u);
  EXPECT_EQ(agg.payload_json()["Count(*)"], 3);
  EXPECT_TRUE(NodeView{}.payload_json().is_null());
}

TEST(MemoryBudgetTest, ExactlyTheLimitPassesOneByteMoreFails) {
  QueryMemoryBudget budget(100);
  budget.charge(60);
  budget.charge(40);
  EXPECT_EQ(budget.used(), 100u);
  EXPECT_EQ(test::message_of([&] { budget.charge(1); }),
            "查询执行错误 (Query execution error): 排序或聚合内存超过预算 100 字节 (Sort or aggregation memory "
            "exceeds budget of 100 bytes)");
  EXPECT_EQ(budget.used(), 100u);  // a refused charge adds nothing
  budget.release(30);
  EXPECT_NO_THROW(budget.charge(30));
  // In 64 bits 100 + UINT64_MAX wraps to 99, so comparing a plain sum with the limit would let
  // this charge through.
  EXPECT_EQ(test::error_of([&] { budget.charge(UINT64_MAX); }).kind(), ErrorKind::QueryExecution);
  {
    BudgetScope scope(budget);
    // The total drops from 100 to 0, the scope adds 70, and leaving the block gives those 70 back.
    budget.release(100);
    scope.charge(70);
    EXPECT_EQ(budget.used(), 70u);
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudgetTest, LimitAndCharges) {
  // Zero selects the default of 256 MiB, which is also the ceiling: 1000 is kept, while 2^40 is
  // cut down to it.
  EXPECT_EQ(effective_query_memory_limit(0), 268435456u);
  EXPECT_EQ(effective_query_memory_limit(1000), 1000u);
  EXPECT_EQ(effective_query_memory_limit(1ull << 40), 268435456u);
  // A string costs its characters without quotes, an array or object the length of its JSON text
  // ([1,"ab"] is 8), and other scalars a flat charge.
  EXPECT_EQ(collected_value_charge(Json("abc")), 3u);
  EXPECT_EQ(collected_value_charge(Json::parse("[1,\"ab\"]")), 8u);
  EXPECT_EQ(collected_value_charge(Json::parse("{\"a\":1}")), 7u);
  EXPECT_EQ(collected_value_charge(Json(2.5)), kChargePerValue);
  EXPECT_EQ(collected_value_charge(Json(nullptr)), kChargePerValue);
}

}  // namespace
}  // namespace zorvanedb::zql
