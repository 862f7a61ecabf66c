// Set combination of row sets and the zql_set_combine stage.
#include "query/run/set_combine.hpp"

#include "query/run/hit_order.hpp"
#include "run_test_util.hpp"

#include <gtest/gtest.h>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Checks how the set stage merges incoming rows with a fixed list of node ids, and which columns
// survive each operation. The fixture fills a one-dimensional store; input() builds scored rows
// and run() sends them through a fresh context with run_one, so no chain reorders the output. The
// last tests call the row-set helpers directly.
struct SetCombineTest : ::testing::Test {
  MemTable<float> store{1};
  void SetUp() override {
    for (NodeId id : {2, 5, 7, 9}) store.insert_node(id, std::vector<float>{1.0f}, Json::object());
  }
  NodeSet input(std::vector<NodeId> ids) {
    NodeSet rows;
    for (NodeId id : ids) {
      // Similarity rises with the id, 0.5 for node 5 and 0.9 for node 9, so hit order is the
      // reverse of ascending id and the two cannot be confused.
      CandidateRow r = sim_row(id, static_cast<float>(id) / 10.0f);
      r.edit_extras().matched_property = MatchedProperty{"f", "v"};
      rows.push_back(r);
    }
    return rows;
  }
  NodeSet run(std::vector<NodeId> input_ids, std::vector<NodeId> list, SetOperation op) {
    PipelineContext ctx(store);
    return run_one(SetCombineStage(std::move(list), op), ctx, input(std::move(input_ids)));
  }
};

TEST_F(SetCombineTest, UnionIntersectExcept) {
  const NodeSet inter = run({5, 2, 9}, {9, 5, 5}, SetOperation::Intersect);
  EXPECT_EQ(ids_of(inter), (std::vector<NodeId>{5, 9}));
  EXPECT_EQ(ids_of(with_normalized_hit_order(inter)), (std::vector<NodeId>{9, 5}));  // by similarity
  for (const CandidateRow& r : inter) {
    EXPECT_TRUE(r.similarity.has_value());
    EXPECT_FALSE(r.extras().matched_property.has_value());
  }

  // Node 2 is on both sides, 5 only in the input, 7 only in the list. So 7 has no similarity, 2
  // keeps its 0.2 but loses the matched property, and 5 keeps that property.
  const NodeSet uni = run({5, 2}, {7, 2}, SetOperation::Union);
  EXPECT_EQ(ids_of(uni), (std::vector<NodeId>{2, 5, 7}));
  EXPECT_FALSE(uni[2].similarity.has_value());
  EXPECT_EQ(uni[0].similarity->value, 0.2f);
  EXPECT_FALSE(uni[0].extras().matched_property.has_value());
  EXPECT_TRUE(uni[1].extras().matched_property.has_value());

  const NodeSet except = run({2, 5}, {2}, SetOperation::Except);
  EXPECT_EQ(ids_of(except), (std::vector<NodeId>{5}));
  EXPECT_TRUE(except[0].extras().matched_property.has_value());
}

TEST_F(SetCombineTest, AMissingIdFailsEveryOperationEvenOnEmptyInput) {
  for (SetOperation op : {SetOperation::Union, SetOperation::Intersect, SetOperation::Except}) {
    PipelineContext ctx(store);
    // Nodes 4 and 6 are both missing and the error names 4, the earlier one. No rows are passed,
    // so the ids must be checked even when there is nothing to combine.
    EXPECT_EQ(message_of([&] { run_one(SetCombineStage({2, 4, 6}, op), ctx); }),
              kQueryError + "集合运算节点 4 不存在 (Set operation node 4 does not exist)");
  }
}

TEST_F(SetCombineTest, EmptyListMakesNoLookups) {
  const uint64_t before = store.payloads().stats().lookups;
  EXPECT_EQ(ids_of(run({5, 2}, {}, SetOperation::Union)), (std::vector<NodeId>{2, 5}));
  EXPECT_EQ(ids_of(run({5, 2}, {}, SetOperation::Except)), (std::vector<NodeId>{2, 5}));
  EXPECT_TRUE(run({5, 2}, {}, SetOperation::Intersect).empty());
  EXPECT_EQ(store.payloads().stats().lookups, before);
}

TEST_F(SetCombineTest, OnlyTheLastRowOfANodeSurvivesKeying) {
  CandidateRow first = row_of(5), second = row_of(5);
  first.edit_extras().path_rank = 1;
  second.edit_extras().path_rank = 2;
  // Except with 7 removes nothing, so the drop from two rows to one comes from keying by node id.
  const NodeSet out = combine_row_sets({first, second}, {row_of(7)}, SetOperation::Except);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].extras().path_rank, 2u);
}

TEST(SetIdsTest, CountNewNodeIds) {
  EXPECT_EQ(count_new_node_ids({1, 2, 3}, {2}), 2u);
  EXPECT_EQ(count_new_node_ids({1, 2, 3}, {}), 3u);
  EXPECT_EQ(count_new_node_ids({}, {1}), 0u);
  EXPECT_EQ(row_node_id_set({row_of(9), row_of(3), row_of(9)}), (std::vector<NodeId>{3, 9}));
}

}  // namespace
}  // namespace zorvanedb::zql
