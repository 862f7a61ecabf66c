/*
 * Pins down how query rows are grouped, aggregated and thinned by DISTINCT. Small helpers build
 * rows of node cells, pass them through the grouping, projecting or distinct function, and flatten
 * the result to text such as "n:1 Count(*)=2", so that one comparison covers cell names, cell
 * order, values and row order. group() enters at the grouping step, while project() goes through
 * the function that chooses between grouping, DISTINCT and leaving rows as they are. Both use a
 * fresh default budget per call; the memory test passes budgets of its own to check charges to the
 * byte.
 */
#include "query/eval/eval_expr.hpp"
#include "query/eval/statement_aggregation.hpp"

#include "test_util.hpp"
#include "zql_tree_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace zorvanedb::zql {
namespace {

using namespace test;
using AF = AggregateFunction;

// Prefix of the expected execution error texts. They are compared whole, so both languages must
// match to the character.
const std::string kExec = "查询执行错误 (Query execution error): ";

NodeView view(NodeId id, Json payload) { return NodeView{id, std::make_shared<const Json>(std::move(payload)), 2}; }

// A statement row binding each (variable, id, payload).
QueryRow row_of(std::vector<std::tuple<std::string, NodeId, Json>> cells) {
  QueryRow row;
  for (auto& [var, id, payload] : cells) row.insert(var, ResultValue::node(view(id, payload)));
  return row;
}

// "var:id" for node cells of real nodes, "col=value" for aggregate cells.
std::string dump(const QueryRow& row) {
  // Cells are written in the order of row.entries(), so the expected strings also fix the cell
  // order: in "n:1 Count(*)=2" the carried node comes before the aggregate.
  std::string out;
  for (const auto& [name, cell] : row.entries()) {
    if (!out.empty()) out += ' ';
    const NodeView& v = cell.as_node();
    // Id 0 is read as the mark of an aggregate cell, whose payload holds the value under the
    // cell's own name: a cell "c" with payload {"c":1} prints as "c=1". Rows built for dump() must
    // therefore give real nodes nonzero ids.
    if (v.id != 0) {
      out += name + ":" + std::to_string(v.id);
    } else {
      out += name + "=" + json_dump(v.payload_json()[name]);
    }
  }
  return out;
}

std::vector<std::string> dump(const std::vector<QueryRow>& rows) {
  std::vector<std::string> out;
  for (const QueryRow& r : rows) out.push_back(dump(r));
  return out;
}

std::vector<QueryRow> ages(std::initializer_list<Json> values) {
  std::vector<QueryRow> rows;
  NodeId id = 1;
  // Ids run from 1 in list order. A null leaves the member out instead of storing a null:
  // ages({10, nullptr}) gives node 1 with {"age":10} and node 2 with {}.
  for (const Json& v : values) rows.push_back(row_of({{"n", id++, v.is_null() ? Json::object() : Json{{"age", v}}}}));
  return rows;
}

// Grouping runs whatever the items are, even when none of them is an aggregate; use project() to
// test which road a statement takes.
std::vector<QueryRow> group(std::vector<QueryRow> rows, const std::vector<ReturnItem>& items, bool find = false) {
  QueryMemoryBudget budget;
  return group_statement_rows(std::move(rows), items, find, budget);
}

// The items are taken by value because they are moved into the clause. Note the argument order,
// items before rows, the reverse of group().
std::vector<QueryRow> project(std::vector<ReturnItem> items, std::vector<QueryRow> rows, bool find = false) {
  QueryMemoryBudget budget;
  return project_statement_rows(ReturnClause::Items{std::move(items)}, std::move(rows), find, budget);
}

TEST(StatementAggregationTest, ExpressionItemsGroupByValue) {
  // Ages 10 and 10 both give 11.0 and form one group, which carries the binding of its first row,
  // n:1; age 20 gives 21.0 under n:3. The computed value gets no cell of its own, so it has to be
  // evaluated again from the carried n.
  const std::vector<QueryRow> out =
      group(ages({10, 10, 20}), {item(r_scalar(add(prop("n", "age"), lit(1)))), item(r_agg(AF::Count, r_var("*")))});
  EXPECT_EQ(dump(out), (std::vector<std::string>{"n:1 Count(*)=2", "n:3 Count(*)=1"}));
  // What the final projection reads for the expression: 11.0 and 21.0.
  EXPECT_EQ(eval_expr_on_statement_row(add(prop("n", "age"), lit(1)), out[0], false), EvalValue::real(11.0));
  EXPECT_EQ(eval_expr_on_statement_row(add(prop("n", "age"), lit(1)), out[1], false), EvalValue::real(21.0));
}

TEST(StatementAggregationTest, ArgumentsAndResults) {
  // Nodes 1 to 5 with one missing age and one text age, so that each function shows what it skips.
  // Count(n.age) is 4, as only the missing age is left out; Count over the sum is 3, as "x" + 1
  // gives null too.
  const auto rows = [] { return ages({10, nullptr, "x", 20, 20}); };
  // Sum and Avg take numbers alone: 10 + 20 + 20 = 50, and 50 / 3 = 16.67. A bound variable adds 1
  // per row, so Sum(n) is 5.0, while n.id adds the ids, 15.0. With no number at all Sum is -0.0,
  // but Avg and Max are null. Collect keeps nulls unless it is DISTINCT, which drops them together
  // with the repeats.
  const std::vector<std::pair<ReturnItem, std::string>> cases = {
      {item(r_agg(AF::Count, r_scalar(add(prop("n", "age"), lit(1))))), "Count((n.age Add literal))=3"},
      {item(r_agg(AF::Count, r_prop("n", "age"))), "Count(n.age)=4"},
      {item(r_agg(AF::Count, r_var("n"))), "Count(n)=5"},
      {item(r_agg(AF::Count, r_var("*"))), "Count(*)=5"},
      {item(r_agg(AF::Count, r_prop("n", "age")), {}, true), "Count(n.age)=3"},
      {item(r_agg(AF::Count, r_var("*")), "c", true), "c=1"},
      {item(r_agg(AF::Sum, r_prop("n", "age"))), "Sum(n.age)=50.0"},
      {item(r_agg(AF::Sum, r_prop("n", "age")), {}, true), "Sum(n.age)=30.0"},
      {item(r_agg(AF::Sum, r_prop("n", "nope"))), "Sum(n.nope)=-0.0"},
      {item(r_agg(AF::Sum, r_var("n"))), "Sum(n)=5.0"},
      {item(r_agg(AF::Sum, r_var("*"))), "Sum(*)=-0.0"},
      {item(r_agg(AF::Sum, r_prop("n", "id"))), "Sum(n.id)=15.0"},
      {item(r_agg(AF::Avg, r_prop("n", "age"))), "Avg(n.age)=16.666666666666668"},
      {item(r_agg(AF::Avg, r_prop("n", "nope"))), "Avg(n.nope)=null"},
      {item(r_agg(AF::Min, r_scalar(add(prop("n", "age"), lit(1))))), "Min((n.age Add literal))=11.0"},
      {item(r_agg(AF::Max, r_prop("n", "age"))), "Max(n.age)=20.0"},
      {item(r_agg(AF::Max, r_prop("n", "nope"))), "Max(n.nope)=null"},
      {item(r_agg(AF::Collect, r_prop("n", "age"))), R"J(Collect(n.age)=[10,null,"x",20,20])J"},
      {item(r_agg(AF::Collect, r_prop("n", "age")), {}, true), R"J(Collect(n.age)=[10,"x",20])J"},
      {item(r_agg(AF::Collect, r_var("n"))), "Collect(n)=[1,2,3,4,5]"},
      {item(r_agg(AF::Collect, r_prop("n", "id"))), "Collect(n.id)=[1,2,3,4,5]"},
      {item(r_agg(AF::Collect, r_scalar(add(prop("n", "age"), lit(1))))),
       "Collect((n.age Add literal))=[11.0,null,null,21.0,21.0]"},
      {item(r_agg(AF::Collect, r_var("*"))), "Collect(*)=[]"},
      {item(r_agg(AF::Sum, r_prop("m", "age"))), "Sum(m.age)=-0.0"},
  };
  for (const auto& [it, want] : cases) {
    // A lone aggregate leaves no grouping item, so all five rows fall into one group and exactly
    // one row comes out.
    const std::vector<QueryRow> out = group(rows(), {it});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(dump(out[0]), want);
  }
  // Values are JSON floats; -0.0 keeps its sign.
  const Json sum = group(rows(), {item(r_agg(AF::Sum, r_prop("n", "nope")))})[0].node("Sum(n.nope)")->payload_json();
  EXPECT_TRUE(sum["Sum(n.nope)"].is_number_float());
  // -0.0 == 0.0 holds for doubles, so a plain comparison would accept either; the sign bit tells
  // them apart.
  EXPECT_TRUE(std::signbit(sum["Sum(n.nope)"].get<double>()));
}

TEST(StatementAggregationTest, NumericArguments) {
  // These are the values that feed Sum and Avg: a bound variable counts as 1.0 and an unbound one
  // as no value, which is why Sum(n) over five rows gives 5.0.
  const QueryRow match_row = row_of({{"a", 1, {{"age", 30}}}, {"b", 2, Json::object()}});
  EXPECT_EQ(statement_numeric_argument(r_var("a"), match_row, false), 1.0);
  EXPECT_EQ(statement_numeric_argument(r_var("c"), match_row, false), std::nullopt);
  EXPECT_EQ(statement_numeric_argument(r_prop("a", "age"), match_row, false), 30.0);
  EXPECT_EQ(statement_numeric_argument(r_prop("a", "id"), match_row, false), 1.0);
  // Text made of digits is not converted to a number: "42" gives no value rather than 42.0.
  const QueryRow digits = row_of({{"a", 3, {{"age", "42"}}}});
  EXPECT_EQ(statement_numeric_argument(r_prop("a", "age"), digits, false), std::nullopt);
  EXPECT_EQ(statement_numeric_argument(r_scalar(add(prop("a", "age"), lit(1))), match_row, false), 31.0);
  EXPECT_EQ(statement_numeric_argument(r_scalar(lit("x")), match_row, false), std::nullopt);
  // Neither "*" nor a nested aggregate has a numeric value, which is why Sum(*) ends as the empty
  // sum -0.0.
  EXPECT_EQ(statement_numeric_argument(r_var("*"), match_row, false), std::nullopt);
  EXPECT_EQ(statement_numeric_argument(r_agg(AF::Sum, r_var("a")), match_row, false), std::nullopt);
}

TEST(StatementAggregationTest, DistinctCountsCities) {
  std::vector<QueryRow> rows;
  // rows.size() is read before the push, so the ids run from 1 to 5. The cities a, b, a, c, b hold
  // three distinct values, and the node without a city added below contributes none.
  for (const char* city : {"a", "b", "a", "c", "b"}) rows.push_back(row_of({{"n", rows.size() + 1, {{"city", city}}}}));
  rows.push_back(row_of({{"n", 9, Json::object()}}));
  EXPECT_EQ(dump(project({item(r_agg(AF::Count, r_prop("n", "city")), {}, true)}, rows)),
            std::vector<std::string>{"Count(n.city)=3"});
}

TEST(StatementAggregationTest, EmptyInput) {
  // Aggregates alone still answer over no input, with one row of their empty values.
  const std::vector<QueryRow> one = group({}, {item(r_agg(AF::Count, r_var("*"))), item(r_agg(AF::Sum, r_var("n"))),
                                               item(r_agg(AF::Avg, r_var("n"))), item(r_agg(AF::Collect, r_var("n")))});
  EXPECT_EQ(dump(one), std::vector<std::string>{"Count(*)=0 Sum(n)=-0.0 Avg(n)=null Collect(n)=[]"});
  // Aggregate cells are views with id 0, which dump() relies on to tell them from real nodes.
  EXPECT_EQ(one[0].node("Count(*)")->id, 0u);
  EXPECT_EQ(one[0].node("Count(*)")->edge_count, 0u);
  // With a grouping item there is no key without a row, hence no group and no output row.
  EXPECT_TRUE(group({}, {item(r_var("n")), item(r_agg(AF::Count, r_var("*")))}).empty());
}

TEST(StatementAggregationTest, GroupKeysAndOutputRows) {
  // Keys in text order: n:10 before n:9.
  std::vector<QueryRow> rows = {row_of({{"n", 9, Json::object()}}), row_of({{"n", 10, Json::object()}}),
                                row_of({{"n", 9, Json::object()}})};
  EXPECT_EQ(dump(group(rows, {item(r_var("n")), item(r_agg(AF::Count, r_var("*")))})),
            (std::vector<std::string>{"n:10 Count(*)=1", "n:9 Count(*)=2"}));
  // n.id groups by node even when payloads carry their own "id".
  rows = {row_of({{"n", 1, {{"id", 7}}}}), row_of({{"n", 2, {{"id", 7}}}}), row_of({{"n", 1, {{"id", 7}}}})};
  // Keying on the payload member would put all three rows into one group, since each holds 7.
  // Keyed on the node, rows one and three share node 1.
  EXPECT_EQ(dump(group(rows, {item(r_prop("n", "id")), item(r_agg(AF::Count, r_var("*")))})),
            (std::vector<std::string>{"n:1 Count(*)=2", "n:2 Count(*)=1"}));
  // A property item carries the whole binding; an aggregate named like a
  // grouping variable replaces it.
  rows = {row_of({{"a", 1, {{"c", "x"}}}, {"b", 5, Json::object()}}),
          row_of({{"a", 2, {{"c", "x"}}}, {"b", 6, Json::object()}})};
  // Nodes 1 and 2 share c = "x", so they form one group that shows the first row's a. No grouping
  // item names b, so it gets no cell.
  EXPECT_EQ(dump(group(rows, {item(r_prop("a", "c")), item(r_agg(AF::Count, r_var("b")))})),
            std::vector<std::string>{"a:1 Count(b)=2"});
  EXPECT_EQ(dump(group(rows, {item(r_prop("a", "c")), item(r_agg(AF::Count, r_var("b")), "a")})),
            std::vector<std::string>{"a=2"});
  EXPECT_EQ(dump(group(rows, {item(r_agg(AF::Count, r_var("a"))), item(r_agg(AF::Count, r_var("b")))})),
            std::vector<std::string>{"Count(a)=2 Count(b)=2"});
  // Two aggregates under one name leave a single cell, and the later one wins: 2.0 is the float of
  // Sum, where Count would have printed 2.
  EXPECT_EQ(dump(group(rows, {item(r_agg(AF::Count, r_var("a")), "c"), item(r_agg(AF::Sum, r_var("b")), "c")})),
            std::vector<std::string>{"c=2.0"});
  // Unbound grouping variables (OPTIONAL MATCH) form groups of their own.
  rows = {row_of({{"a", 1, Json::object()}, {"b", 5, Json::object()}}), row_of({{"a", 1, Json::object()}}),
          row_of({{"a", 1, Json::object()}, {"b", 5, Json::object()}})};
  // Row two has no b, so it stands apart from rows one and three, and its output row has no b cell
  // at all. It also sorts ahead of the group with b:5.
  EXPECT_EQ(dump(group(rows, {item(r_var("a")), item(r_var("b")), item(r_agg(AF::Count, r_var("*")))})),
            (std::vector<std::string>{"a:1 Count(*)=1", "a:1 b:5 Count(*)=2"}));
}

TEST(StatementAggregationTest, SeparatorsInsideValuesDoNotMergeGroups) {
  // The pieces n.a="p|m.b=1" alone and n.a="p", m.b=1 must stay apart.
  std::vector<QueryRow> rows = {row_of({{"n", 1, {{"a", "p|m.b=1"}}}}),
                                row_of({{"n", 2, {{"a", "p"}}}, {"m", 3, {{"b", 1}}}}),
                                row_of({{"n", 4, {{"a", "p\"|m.b=1"}}}})};
  // Joined bare with "|", the first two rows would give the same text, n.a=p|m.b=1. The third
  // value puts a quote before the separator, so quoting values without escaping the quotes inside
  // them would bring its key close to the second row's.
  EXPECT_EQ(group(rows, {item(r_prop("n", "a")), item(r_prop("m", "b")), item(r_agg(AF::Count, r_var("*")))}).size(),
            3u);
}

TEST(StatementAggregationTest, FindRefusesBareNames) {
  // A FIND row binds its node under "_", so a name such as `city` can only be a property written
  // without its "_." prefix.
  const auto rows = [] { return std::vector<QueryRow>{row_of({{"_", 1, {{"city", "x"}}}})}; };
  const std::string city = kExec +
                           "FIND 聚合中的裸标识符 `city` 不是属性；请写 `_.city` (Bare identifier `city` is not a FIND "
                           "property; use `_.city`)";
  EXPECT_EQ(zorvanedb::test::message_of(
                [&] { project({item(r_var("city")), item(r_agg(AF::Count, r_var("*")))}, rows(), true); }),
            city);
  // Two bare names stand in this list, city before n, and the message names the first in item
  // order. The qualified `_.city` ahead of them passes.
  EXPECT_EQ(zorvanedb::test::message_of([&] {
              project({item(r_prop("_", "city")), item(r_var("city")), item(r_var("n")),
                       item(r_agg(AF::Count, r_var("*")))},
                      rows(), true);
            }),
            city);
  EXPECT_EQ(dump(project({item(r_var("_")), item(r_agg(AF::Count, r_var("*")))}, rows(), true)),
            std::vector<std::string>{"_:1 Count(*)=1"});
  EXPECT_EQ(dump(project({item(r_prop("_", "city")), item(r_agg(AF::Count, r_var("*")))}, rows(), true)),
            std::vector<std::string>{"_:1 Count(*)=1"});
  // The check belongs to the aggregation road: DISTINCT alone is accepted,
  // and a MATCH statement is not checked.
  EXPECT_EQ(project({item(r_var("city"), {}, true)}, rows(), true).size(), 1u);
  // Under MATCH an unbound `city` is an ordinary grouping variable without a value, so the single
  // row forms one group.
  EXPECT_EQ(project({item(r_var("city")), item(r_agg(AF::Count, r_var("*")))}, rows(), false).size(), 1u);
  // FIND expressions read the "_" node.
  EXPECT_EQ(dump(project({item(r_scalar(add(prop("_", "n"), lit(1)))), item(r_agg(AF::Count, r_var("*")))},
                         {row_of({{"_", 1, {{"n", 1}}}}), row_of({{"_", 2, {{"n", 2}}}}), row_of({{"_", 3, {{"n", 1}}}})},
                         true)),
            (std::vector<std::string>{"_:1 Count(*)=2", "_:2 Count(*)=1"}));
}

std::vector<NodeId> ids(const std::vector<QueryRow>& rows, const std::string& var) {
  std::vector<NodeId> out;
  // 0 stands for a row where the variable is unbound, which works because the test nodes have
  // nonzero ids.
  for (const QueryRow& r : rows) out.push_back(r.node(var) ? r.node(var)->id : 0);
  return out;
}

TEST(StatementAggregationTest, DistinctRoad) {
  // Five rows with a = 1, 1, 2, unbound, unbound, while b repeats only across different values of
  // a.
  const std::vector<QueryRow> ab = {row_of({{"a", 1, Json::object()}, {"b", 5, Json::object()}}),
                                    row_of({{"a", 1, Json::object()}, {"b", 6, Json::object()}}),
                                    row_of({{"a", 2, Json::object()}, {"b", 5, Json::object()}}),
                                    row_of({{"b", 7, Json::object()}}), row_of({{"b", 8, Json::object()}})};
  // DISTINCT a, b: judged on a alone (unbound a is one null key).
  EXPECT_EQ(ids(project({item(r_var("a"), {}, true), item(r_var("b"))}, ab), "b"),
            (std::vector<NodeId>{5, 5, 7}));
  // With both items DISTINCT the key is the pair: (1,5), (1,6), (2,5) and unbound a with 7 and
  // with 8 all differ, so every row stays.
  EXPECT_EQ(ids(project({item(r_var("a"), {}, true), item(r_var("b"), {}, true)}, ab), "b"),
            (std::vector<NodeId>{5, 6, 5, 7, 8}));
  // No aggregate and no DISTINCT, or RETURN *: unchanged.
  EXPECT_EQ(ids(project({item(r_var("a")), item(r_var("b"))}, ab), "b"), (std::vector<NodeId>{5, 6, 5, 7, 8}));
  QueryMemoryBudget budget;
  // The two rows with a = 1 survive in both of these clause forms, so neither removes repeats.
  EXPECT_EQ(project_statement_rows(ReturnClause::Star{}, ab, false, budget).size(), 5u);
  EXPECT_EQ(project_statement_rows(ReturnClause::Variables{{"a"}}, ab, false, budget).size(), 5u);

  const std::vector<QueryRow> xs = {
      row_of({{"n", 1, {{"x", 1}, {"id", 3}, {"o", {{"p", 1}, {"q", 2}}}}}}),
      row_of({{"n", 2, {{"x", 1.0}, {"id", 3}, {"o", Json::parse(R"J({"q":2,"p":1})J")}}}}),
      row_of({{"n", 3, {{"x", nullptr}, {"a", 5}}}}), row_of({{"n", 4, {{"b", 5}}}}),
      row_of({{"n", 5, Json::array({1})}})};
  // 1 and 1.0 differ; n.id is the node id; a missing member equals null,
  // as does a payload that is not an object.
  EXPECT_EQ(ids(project({item(r_prop("n", "x"), {}, true)}, xs), "n"), (std::vector<NodeId>{1, 2, 3}));
  // Nodes 1 and 2 both carry a payload "id" of 3, yet both rows stay because the node's own id is
  // the key.
  EXPECT_EQ(ids(project({item(r_prop("n", "id"), {}, true)}, xs), "n"), (std::vector<NodeId>{1, 2, 3, 4, 5}));
  // Objects compare by content, not by the order their members were written in, so nodes 1 and 2
  // are equal; nodes 3 to 5 have no "o" and share the null key.
  EXPECT_EQ(ids(project({item(r_prop("n", "o"), {}, true)}, xs), "n"), (std::vector<NodeId>{1, 3}));
  // A DISTINCT expression keys on its value.
  EXPECT_EQ(ids(project({item(r_scalar(coalesce({prop("n", "a"), prop("n", "b")})), {}, true)}, xs), "n"),
            (std::vector<NodeId>{1, 3}));
  // A constant gives every row the same key, so only the first row is left.
  EXPECT_EQ(ids(project({item(r_scalar(lit(1)), {}, true)}, xs), "n"), (std::vector<NodeId>{1}));
  // FIND: a variable is judged on its payload member, else on the node id.
  const std::vector<QueryRow> cities = {row_of({{"city", 1, {{"city", "x"}}}}), row_of({{"city", 2, {{"city", "x"}}}}),
                                        row_of({{"city", 3, Json::object()}}), row_of({{"city", 4, Json::object()}})};
  // Nodes 1 and 2 share the city "x" and keep one row; nodes 3 and 4 have no such member and stay
  // apart by their ids.
  EXPECT_EQ(ids(project({item(r_var("city"), {}, true)}, cities, true), "city"), (std::vector<NodeId>{1, 3, 4}));
  // `state` is bound in no row, so it adds the same part to every key and changes nothing.
  EXPECT_EQ(ids(project({item(r_var("city"), {}, true), item(r_var("state"), {}, true)}, cities, true), "city"),
            (std::vector<NodeId>{1, 3, 4}));
  // Zero rows stay zero rows; an aggregate wins over DISTINCT.
  EXPECT_TRUE(project({item(r_var("a"), {}, true)}, {}).empty());
  // Grouping by a gives the two unbound rows, the two of node 1 and the one of node 2, the same
  // groups as without the DISTINCT mark.
  EXPECT_EQ(dump(project({item(r_var("a"), {}, true), item(r_agg(AF::Count, r_var("*")))}, ab)),
            (std::vector<std::string>{"Count(*)=2", "a:1 Count(*)=2", "a:2 Count(*)=1"}));
}

TEST(StatementAggregationTest, MemoryIsChargedAndGivenBack) {
  // Keys "n.c=\"ab\"" (8) and "n.c=\"cde\"" (9); per group two
  // accumulators (32); collected "ab", "ab", "cde" (7): 88 bytes.
  std::vector<QueryRow> rows = {row_of({{"n", 1, {{"c", "ab"}}}}), row_of({{"n", 2, {{"c", "ab"}}}}),
                                row_of({{"n", 3, {{"c", "cde"}}}})};
  const std::vector<ReturnItem> items = {item(r_prop("n", "c")), item(r_agg(AF::Count, r_var("*"))),
                                         item(r_agg(AF::Collect, r_prop("n", "c")))};
  // The sum is 8 + 9 for the keys, 2 groups times 32 = 64, and 7 collected, so 88 is the smallest
  // budget that passes. The second "ab" row adds no key, but its collected value is charged again.
  QueryMemoryBudget exact(88);
  EXPECT_EQ(group_statement_rows(rows, items, false, exact).size(), 2u);
  // Everything charged during the pass has been released by the time the rows are returned.
  EXPECT_EQ(exact.used(), 0u);
  QueryMemoryBudget short_by_one(87);
  EXPECT_EQ(zorvanedb::test::message_of([&] { group_statement_rows(rows, items, false, short_by_one); }),
            kExec + "排序或聚合内存超过预算 87 字节 (Sort or aggregation memory exceeds budget of 87 bytes)");
  // DISTINCT keys "DISTINCT n.c=\"ab\"" (17) and "DISTINCT n.c=\"cde\"" (18).
  QueryMemoryBudget distinct(35);
  // The repeated "ab" key is charged once: 17 + 18 = 35, and the next case fails with one byte
  // less.
  EXPECT_EQ(distinct_statement_rows(rows, {item(r_prop("n", "c"), {}, true)}, false, distinct).size(), 2u);
  QueryMemoryBudget distinct_short(34);
  EXPECT_EQ(zorvanedb::test::error_of(
                [&] { distinct_statement_rows(rows, {item(r_prop("n", "c"), {}, true)}, false, distinct_short); })
                .kind(),
            ErrorKind::QueryExecution);
}


// A long grouping pass over rows of every shape (the pass fetches rows
// ahead of the one it reads): rows without cells, cells that are no node,
// views without payload, payloads that are no object or an empty object.
// Rows without a node for `n` add nothing to the key; the others key on
// n.a (null when the payload has none).
TEST(StatementAggregationTest, LongPassOverRowsOfEveryShape) {
  std::vector<QueryRow> rows;
  std::map<std::string, uint64_t> want;
  // Each of the six shapes occurs 15 times, which gives "none" 30 rows and "null" 45. The last 15
  // rows run through the remainders 0 to 6, with 5 three times and the others twice, so nine
  // groups are expected.
  for (NodeId i = 1; i <= 90; ++i) {
    QueryRow row;
    switch (i % 6) {
      case 0: ++want["none"]; break;
      case 1:
        // The name n is bound here, but to an integer; such a row must join the rows that have no
        // n at all.
        row.insert("n", ResultValue::integer(static_cast<int64_t>(i)));
        ++want["none"];
        break;
      case 2:
        row.insert("n", ResultValue::node(NodeView{i, nullptr, 0}));
        ++want["null"];
        break;
      case 3:
        row.insert("n", ResultValue::node(view(i, Json::array({1, 2}))));
        ++want["null"];
        break;
      case 4:
        row.insert("n", ResultValue::node(view(i, Json::object())));
        ++want["null"];
        break;
      default:
        // The text cell goes in first, so n is not the first cell of these rows and has to be
        // found by its name.
        row.insert("m", ResultValue::text("x"));
        row.insert("n", ResultValue::node(view(i, Json{{"a", static_cast<int>(i % 7)}})));
        ++want[std::to_string(i % 7)];
    }
    rows.push_back(std::move(row));
  }
  const std::vector<QueryRow> out = group(std::move(rows), {item(r_prop("n", "a")), item(r_agg(AF::Count, r_var("*")), "c")});
  std::map<std::string, uint64_t> got;
  for (const QueryRow& r : out) {
    const NodeView* n = r.node("n");
    std::string key = "none";
    if (n) {
      const Json& payload = n->payload_json();
      // Rebuilds the key as `want` spells it. The type is tested before the member lookup because
      // a group's node may carry an array as its payload.
      key = payload.is_object() && payload.contains("a") ? json_dump(payload["a"]) : "null";
    }
    // Counts are added up, so a group wrongly split in two would still match `want`; the size
    // check at the end catches that case.
    got[key] += r.node("c")->payload_json()["c"].get<uint64_t>();
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(out.size(), want.size());
}

}  // namespace
}  // namespace zorvanedb::zql
