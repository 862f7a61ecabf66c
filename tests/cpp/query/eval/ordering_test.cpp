/*
 * Checks ORDER BY sorting for two row kinds: statement rows, whose cells are looked up by variable
 * name, and candidate rows, whose payloads come from a store and whose keys may be aliases. Both
 * sorts take a list of keys with directions and charge the key memory to a budget. Statement rows
 * with equal keys stay in input order, while candidate rows fall back to ascending node id. The
 * long tests use the pairwise comparator under a stable sort as the reference for the bulk sort.
 */
#include "query/eval/ordering.hpp"

#include "test_util.hpp"
#include "zql_tree_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorvanedb::zql {
namespace {

using namespace test;

NodeView view(NodeId id, Json payload) { return NodeView{id, std::make_shared<const Json>(std::move(payload)), 0}; }

QueryRow bound(const std::string& var, NodeId id, Json payload) {
  QueryRow row;
  row.insert(var, ResultValue::node(view(id, std::move(payload))));
  return row;
}

// Every row must bind the variable to a node, since the result of the lookup is dereferenced
// unchecked.
std::vector<NodeId> ids_of(const std::vector<QueryRow>& rows, const std::string& var) {
  std::vector<NodeId> out;
  for (const QueryRow& r : rows) out.push_back(r.node(var)->id);
  return out;
}

std::vector<NodeId> ids_of(const std::vector<CandidateRow>& rows) {
  std::vector<NodeId> out;
  for (const CandidateRow& r : rows) out.push_back(r.node_id);
  return out;
}

// Ids count up from 1 in list order. An absent value becomes an object without the "age" member,
// so the null key comes from a missing member, not from a stored null.
std::vector<QueryRow> ages(std::initializer_list<std::optional<int>> values) {
  std::vector<QueryRow> rows;
  NodeId id = 1;
  for (const auto& v : values) rows.push_back(bound("n", id++, v ? Json{{"age", *v}} : Json::object()));
  return rows;
}

TEST(OrderingTest, NullsLastAscendingFirstDescending) {
  QueryMemoryBudget budget;
  std::vector<QueryRow> rows = ages({30, std::nullopt, 20});
  sort_result_rows(rows, {OrderKey{prop("n", "age"), false}}, budget);
  EXPECT_EQ(ids_of(rows, "n"), (std::vector<NodeId>{3, 1, 2}));
  rows = ages({30, std::nullopt, 20});
  sort_result_rows(rows, {OrderKey{prop("n", "age"), true}}, budget);
  EXPECT_EQ(ids_of(rows, "n"), (std::vector<NodeId>{2, 1, 3}));
  EXPECT_EQ(budget.used(), 0u);  // the keys' memory is given back
}

TEST(OrderingTest, MixedValuesSortInBlocksKeepingInputOrder) {
  const std::vector<Json> values = {1, "a", 0, true, 2.5, nullptr, "b", -1};
  std::vector<QueryRow> rows;
  for (int copy = 0; copy < 40; ++copy) {
    for (size_t v = 0; v < values.size(); ++v) {
      // The id is the row's position plus one, so ids record input order, and "kind" records which
      // value the row holds. With 40 copies of 8 values, each block has 40 rows whose relative
      // order can be checked.
      rows.push_back(bound("n", rows.size() + 1, Json{{"v", values[v]}, {"kind", v}}));
    }
  }
  const std::vector<QueryRow> input = [&] {
    std::vector<QueryRow> copy;
    for (const QueryRow& r : rows) copy.push_back(bound("n", r.node("n")->id, r.node("n")->payload_json()));
    return copy;
  }();
  for (bool desc : {false, true}) {
    std::vector<QueryRow> sorted;
    for (const QueryRow& r : input) sorted.push_back(bound("n", r.node("n")->id, r.node("n")->payload_json()));
    QueryMemoryBudget budget;
    sort_result_rows(sorted, {OrderKey{prop("n", "v"), desc}}, budget);
    // Expected: blocks -1, 0, 1, 2.5, "a", "b", true, null (reversed when
    // descending), each block's rows in input order.
    std::vector<size_t> block_kinds = {7, 2, 0, 4, 1, 6, 3, 5};
    // Only the blocks are reversed. Rows inside a block still run in input order, so a descending
    // sort is not an ascending result read backwards.
    if (desc) std::reverse(block_kinds.begin(), block_kinds.end());
    std::vector<NodeId> expected;
    for (size_t kind : block_kinds) {
      for (const QueryRow& r : input) {
        if (r.node("n")->payload_json()["kind"] == kind) expected.push_back(r.node("n")->id);
      }
    }
    EXPECT_EQ(ids_of(sorted, "n"), expected) << (desc ? "DESC" : "ASC");
  }
}

TEST(OrderingTest, StatementRowTiesAndKeys) {
  QueryMemoryBudget budget;
  // Equal keys keep input order; booleans all tie; a bare variable is Null.
  std::vector<QueryRow> rows;
  // The flags are false, true, true, false in this order. If false sorted before true, the
  // ascending result would be 5, 1, 3, 9; the expected 5, 3, 9, 1 shows that they tie.
  for (NodeId id : {5, 3, 9, 1}) rows.push_back(bound("n", id, Json{{"flag", id % 3 == 0}, {"k", 1}}));
  for (const Expression& key : {prop("n", "k"), prop("n", "flag"), var("n")}) {
    std::vector<QueryRow> copy;
    for (const QueryRow& r : rows) copy.push_back(bound("n", r.node("n")->id, r.node("n")->payload_json()));
    sort_result_rows(copy, {OrderKey{key, false}}, budget);
    EXPECT_EQ(ids_of(copy, "n"), (std::vector<NodeId>{5, 3, 9, 1}));
    // This sorts the result of the ascending pass, which left the order unchanged, so ties must
    // hold in the descending direction as well.
    sort_result_rows(copy, {OrderKey{key, true}}, budget);
    EXPECT_EQ(ids_of(copy, "n"), (std::vector<NodeId>{5, 3, 9, 1}));
  }
  // Integers and floats interleave by value; a second key decides ties.
  std::vector<QueryRow> nums;
  nums.push_back(bound("n", 1, Json{{"x", 2.5}, {"y", 1}}));
  nums.push_back(bound("n", 2, Json{{"x", 2}, {"y", 2}}));
  nums.push_back(bound("n", 3, Json{{"x", 1.5}, {"y", 3}}));
  nums.push_back(bound("n", 4, Json{{"x", 2.0}, {"y", 0}}));
  // Ascending x puts 1.5 (node 3) first and 2.5 (node 1) last. The integer 2 and the float 2.0 are
  // equal, so descending y decides: node 2 with y = 2 comes before node 4 with y = 0.
  sort_result_rows(nums, {OrderKey{prop("n", "x"), false}, OrderKey{prop("n", "y"), true}}, budget);
  EXPECT_EQ(ids_of(nums, "n"), (std::vector<NodeId>{3, 2, 4, 1}));
  // A row without the key's variable is ordered by its "_" cell.
  std::vector<QueryRow> found = {bound("_", 1, Json{{"a", 3}}), bound("_", 2, Json{{"a", 1}})};
  sort_result_rows(found, {OrderKey{prop("n", "a"), false}}, budget);
  EXPECT_EQ(ids_of(found, "_"), (std::vector<NodeId>{2, 1}));
  // After the sort found[0] holds a = 1 and found[1] holds a = 3, so the comparator must agree
  // with the sort in one direction and refuse the other.
  EXPECT_TRUE(query_row_order_less({OrderKey{prop("n", "a"), false}}, found[0], found[1]));
  EXPECT_FALSE(query_row_order_less({OrderKey{prop("n", "a"), false}}, found[1], found[0]));
}

TEST(OrderingTest, PipelineRowsTieOnNodeIdAndSeeAliases) {
  MemTable<float> store(1);
  put_nodes(store, {{1, Json{{"g", 1}}}, {2, Json{{"g", 1}}}, {3, Json{{"g", 0}}}, {4, Json{{"g", 1}}}});
  std::vector<CandidateRow> rows = {candidate_row_from_similarity(4, 0.2f), candidate_row_from_similarity(2, 0.9f),
                                    candidate_row_from_similarity(1, 0.5f), candidate_row_from_similarity(3, 0.5f)};
  QueryMemoryBudget budget;
  for (bool desc : {false, true}) {
    std::vector<CandidateRow> copy = rows;
    sort_candidate_rows(copy, {OrderKey{prop("n", "g"), desc}}, {}, store, budget);
    // Nodes 1, 2 and 4 share g = 1 and arrive as 4, 2, 1. They come out as 1, 2, 4 in both
    // directions: DESC moves node 3 to the end but does not turn the id tie-break round.
    EXPECT_EQ(ids_of(copy), desc ? (std::vector<NodeId>{1, 2, 4, 3}) : (std::vector<NodeId>{3, 1, 2, 4}));
  }
  const AliasMap aliases = {{"s", fn<E::Similarity>("n")}};
  std::vector<CandidateRow> copy = rows;
  sort_candidate_rows(copy, {OrderKey{var("s"), true}}, aliases, store, budget);
  // The alias resolves to the similarity: 0.9 for node 2, then 0.5 for nodes 1 and 3, which tie
  // and go by id, then 0.2 for node 4.
  EXPECT_EQ(ids_of(copy), (std::vector<NodeId>{2, 1, 3, 4}));
  // rows[2] is node 1 and rows[3] is node 3, both at 0.5, so this pair tests the id tie-break
  // alone.
  EXPECT_TRUE(candidate_row_order_less({OrderKey{var("s"), true}}, aliases, store, rows[2], rows[3]));
  EXPECT_FALSE(candidate_row_order_less({OrderKey{var("s"), true}}, aliases, store, rows[3], rows[2]));
  // Without the alias a bare variable is the node id.
  copy = rows;
  sort_candidate_rows(copy, {OrderKey{var("s"), true}}, {}, store, budget);
  EXPECT_EQ(ids_of(copy), (std::vector<NodeId>{4, 3, 2, 1}));
}

TEST(OrderingTest, SortKeysAreChargedAgainstTheBudget) {
  // Ten rows with numeric keys cost 10 x 16 bytes; texts cost their length.
  std::vector<QueryRow> rows;
  // x falls as the id rises, from 10 at node 1 to 1 at node 10, so an ascending sort must reverse
  // the rows and bring node 10 to the front.
  for (NodeId id = 1; id <= 10; ++id) rows.push_back(bound("n", id, Json{{"x", 11 - id}, {"s", "abcd"}}));
  QueryMemoryBudget exact(160);
  sort_result_rows(rows, {OrderKey{prop("n", "x"), false}}, exact);
  EXPECT_EQ(rows.front().node("n")->id, 10u);
  QueryMemoryBudget short_by_one(159);
  EXPECT_EQ(zorvanedb::test::message_of(
                [&] { sort_result_rows(rows, {OrderKey{prop("n", "x"), false}}, short_by_one); }),
            "查询执行错误 (Query execution error): 排序或聚合内存超过预算 159 字节 (Sort or aggregation memory "
            "exceeds budget of 159 bytes)");
  // Ten keys of four characters make 40 bytes, so 40 is just enough and 39 is one short. All the
  // texts are equal, so this sort keeps the order left by the numeric one.
  QueryMemoryBudget texts(40);
  EXPECT_NO_THROW(sort_result_rows(rows, {OrderKey{prop("n", "s"), false}}, texts));
  QueryMemoryBudget texts_short(39);
  EXPECT_EQ(zorvanedb::test::error_of([&] { sort_result_rows(rows, {OrderKey{prop("n", "s"), false}}, texts_short); })
                .kind(),
            ErrorKind::QueryExecution);
  EXPECT_EQ(rows.front().node("n")->id, 10u);  // a refused sort leaves the rows as they were
}

// Long inputs of every row shape (no cells, a cell that is not a node, a
// view without payload, non-object and empty payloads, objects of 1 to 20
// members) sort exactly as the comparator that evaluates each key at each
// comparison orders them, ascending and descending, ties in input order.
TEST(OrderingTest, LongInputsOfEveryRowShapeMatchTheComparator) {
  std::vector<QueryRow> rows;
  for (NodeId id = 1; id <= 300; ++id) {
    QueryRow row;
    switch (id % 7) {
      case 0: break;
      case 1: row.insert("n", ResultValue::integer(static_cast<int64_t>(id))); break;
      case 2: row.insert("n", ResultValue::node(NodeView{id, nullptr, 0})); break;
      case 3: row.insert("n", ResultValue::node(view(id, Json::array({1, 2})))); break;
      case 4: row.insert("n", ResultValue::node(view(id, Json::object()))); break;
      default: {
        Json payload = Json::object();
        for (NodeId m = 0; m < 1 + id % 20; ++m) payload["m" + std::to_string(m)] = m;
        // Only 13 values are possible, so many rows tie on this key. Nodes 5 and 83 both get 10,
        // and m0 is 0 in every object, so the second key cannot part them and input order decides
        // in both directions.
        payload["k"] = static_cast<int64_t>((id * 7919) % 13);
        row.insert("n", ResultValue::node(view(id, std::move(payload))));
      }
    }
    rows.push_back(std::move(row));
  }
  for (const bool desc : {false, true}) {
    const std::vector<OrderKey> keys = {OrderKey{prop("n", "k"), desc}, OrderKey{prop("n", "m0"), !desc}};
    std::vector<size_t> want(rows.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = i;
    // Sorting indices instead of rows leaves the input untouched for the copy below, and the
    // stable sort supplies the rule that ties keep input order.
    std::stable_sort(want.begin(), want.end(),
                     [&](size_t a, size_t b) { return query_row_order_less(keys, rows[a], rows[b]); });
    std::vector<QueryRow> sorted = rows;
    // The extra cell carries each row's original index through the sort. Rows without an "n" cell
    // could not be told apart otherwise.
    for (size_t i = 0; i < sorted.size(); ++i) sorted[i].insert("pos", ResultValue::integer(static_cast<int64_t>(i)));
    QueryMemoryBudget budget;
    sort_result_rows(sorted, keys, budget);
    std::vector<size_t> got;
    for (const QueryRow& r : sorted) got.push_back(static_cast<size_t>(r.find("pos")->as_int()));
    EXPECT_EQ(got, want) << desc;
  }
}


// A long pass over rows of every shape (the pass fetches rows ahead of the
// one it reads): rows without cells, cells that are no node, views without
// payload, payloads that are no object or an empty object, several cells.
// The order is the one the pairwise test gives.
TEST(OrderingTest, LongPassesOverRowsOfEveryShape) {
  // Building from the index alone lets the test make two equal sets of rows, one for each sort.
  auto shaped = [](NodeId i) {
    QueryRow row;
    switch (i % 6) {
      case 0: break;
      case 1: row.insert("n", ResultValue::integer(static_cast<int64_t>(i))); break;
      case 2: row.insert("n", ResultValue::node(NodeView{i, nullptr, 0})); break;
      case 3: row.insert("n", ResultValue::node(view(i, Json::array({1, 2})))); break;
      case 4: row.insert("n", ResultValue::node(view(i, Json::object()))); break;
      default:
        row.insert("m", ResultValue::text("x"));
        row.insert("n", ResultValue::node(view(i, Json{{"a", static_cast<int>(i % 7)}, {"b", "x"}})));
    }
    return row;
  };
  // Names each row by its "n" cell. Rows lacking that cell all read "-", so their order among
  // themselves is not visible here.
  auto signature = [](const std::vector<QueryRow>& rows) {
    std::vector<std::string> out;
    for (const QueryRow& r : rows) {
      const ResultValue* cell = r.find("n");
      if (!cell) {
        out.push_back("-");
      } else if (cell->kind() == ResultValue::Kind::NodeBinding) {
        out.push_back("node " + std::to_string(cell->as_node().id));
      } else {
        out.push_back("int " + std::to_string(cell->as_int()));
      }
    }
    return out;
  };
  for (bool descending : {false, true}) {
    const std::vector<OrderKey> keys = {OrderKey{prop("n", "a"), descending}};
    std::vector<QueryRow> rows;
    std::vector<QueryRow> want;
    for (NodeId i = 1; i <= 90; ++i) {
      rows.push_back(shaped(i));
      want.push_back(shaped(i));
    }
    std::stable_sort(want.begin(), want.end(),
                     [&](const QueryRow& a, const QueryRow& b) { return query_row_order_less(keys, a, b); });
    QueryMemoryBudget budget;
    sort_result_rows(rows, keys, budget);
    EXPECT_EQ(signature(rows), signature(want));
    // Just the rows with i % 6 == 5 have a value for "a"; the others are null. Ascending puts
    // nulls last, and the last of them in input order is row 90, which has no cells. Descending
    // ends with the smallest value, 0, held by nodes 35 and 77, and the later one closes the list.
    EXPECT_EQ(signature(rows).back(), descending ? "node 77" : "-");
  }
}

}  // namespace
}  // namespace zorvanedb::zql
