/*
 * Checks the cells and rows that carry query results. Conversions are compared through json_dump,
 * so the expected strings also fix the key order and the null written for non-finite numbers. The
 * row tests look at insertion order and lookups, then count the shares of one common payload to
 * show that copies add a share and moves pass it on. The paging tests number their rows from 1, so
 * the surviving rows can be read straight from the result.
 */
#include "query/eval/paging.hpp"
#include "query/eval/result_value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace zorvanedb::zql {
namespace {

using RK = ResultValue::Kind;

TEST(ResultValueTest, JsonToResultValueTable) {
  struct Case {
    const char* json;
    RK kind;
    std::string shown;  // the cell's JSON form
  };
  // Integers up to 9223372036854775807 stay Int, and the larger unsigned one falls back to Float.
  // An array keeps its structure, but an object becomes a string holding its JSON text with sorted
  // keys, hence the escaped quotes in the last row.
  const std::vector<Case> cases = {
      {"null", RK::Null, "null"},
      {"true", RK::Bool, "true"},
      {"9223372036854775807", RK::Int, "9223372036854775807"},
      {"18446744073709551615", RK::Float, "1.8446744073709552e19"},
      {"-5", RK::Int, "-5"},
      {"2.5", RK::Float, "2.5"},
      {"\"x\"", RK::Str, "\"x\""},
      {"[1,\"x\"]", RK::JsonArray, "[1,\"x\"]"},
      {"{\"b\": 1, \"a\": 2}", RK::Str, "\"{\\\"a\\\":2,\\\"b\\\":1}\""},
  };
  for (const Case& c : cases) {
    ResultValue v = json_to_result_value(Json::parse(c.json));
    // The kind is checked before the value is moved away in the next check. The JSON text is
    // appended so that a failure names its row.
    EXPECT_EQ(v.kind(), c.kind) << c.json;
    EXPECT_EQ(json_dump(result_value_to_json(std::move(v))), c.shown) << c.json;
  }
  // The input is 2^64 - 1, which a double cannot hold; the nearest double is 2^64, so the exact
  // comparison is against a number one higher.
  EXPECT_EQ(json_to_result_value(Json::parse("18446744073709551615")).as_float(), 18446744073709551616.0);
  EXPECT_EQ(json_to_result_value(Json::parse("{\"b\":1,\"a\":2}")).as_str(), "{\"a\":2,\"b\":1}");
  EXPECT_EQ(json_to_result_value(Json::parse("-5")).as_int(), -5);
}

TEST(ResultValueTest, CellsToJson) {
  // The plain form of a node is its bare id; the edge count 3 and the missing payload leave no
  // trace.
  EXPECT_EQ(json_dump(result_value_to_json(ResultValue::node(NodeView{42, nullptr, 3}))), "42");
  EdgeBinding e{1, 2, "knows", 0.5f, Json::parse("{\"k\":1}")};
  EXPECT_EQ(json_dump(result_value_to_json(ResultValue::edge(e))),
            "{\"label\":\"knows\",\"metadata\":{\"k\":1},\"source\":1,\"target\":2,\"weight\":0.5}");
  // JSON has no infinity, so the weight turns to null while the rest of the edge is kept.
  e.weight = std::numeric_limits<float>::infinity();
  EXPECT_EQ(json_dump(result_value_to_json(ResultValue::edge(e))),
            "{\"label\":\"knows\",\"metadata\":{\"k\":1},\"source\":1,\"target\":2,\"weight\":null}");
  // A float cell follows the same rule as an edge weight: NaN and infinity both become null.
  EXPECT_EQ(json_dump(result_value_to_json(ResultValue::real(std::nan("")))), "null");
  EXPECT_EQ(json_dump(result_value_to_json(ResultValue::real(INFINITY))), "null");
  EXPECT_EQ(json_dump(result_value_to_json(ResultValue::integer(-3))), "-3");
  EXPECT_EQ(json_dump(result_value_to_json(ResultValue::ids({4, 9}))), "[4,9]");
  // Evaluation values map one to one.
  EXPECT_EQ(eval_value_to_result(EvalValue::ids({1, 2})).kind(), RK::IdList);
  EXPECT_EQ(eval_value_to_result(EvalValue::text("s")).as_str(), "s");
  EXPECT_EQ(eval_value_to_result(EvalValue::null()).kind(), RK::Null);
}

TEST(ResultValueTest, CellsToRowJson) {
  // Bindings become objects; every other kind keeps its plain JSON form.
  auto payload = std::make_shared<const Json>(Json::parse(R"({"b":[1,{"c":null}],"a":"é"})"));
  // The target is the largest unsigned 64-bit number, so it must not pass through a signed or
  // floating type. The weight 0.1f is widened to double, which is why 0.10000000149011612 is
  // expected below.
  EdgeBinding e{1, 18446744073709551615ull, "knows", 0.1f, Json::parse("{\"k\":1}")};
  EdgeBinding bad = e;
  bad.weight = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    ResultValue cell;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {ResultValue::node(NodeView{9223372036854775809ull, payload, 3}),
       "{\"id\":9223372036854775809,\"num_edges\":3,\"payload\":{\"a\":\"\u00e9\",\"b\":[1,{\"c\":null}]}}"},
      {ResultValue::node(NodeView{5, nullptr, 0}), "{\"id\":5,\"num_edges\":0,\"payload\":null}"},
      {ResultValue::edge(e),
       "{\"label\":\"knows\",\"metadata\":{\"k\":1},\"source\":1,\"target\":18446744073709551615,"
       "\"type\":\"edge\",\"weight\":0.10000000149011612}"},
      {ResultValue::edge(bad),
       "{\"label\":\"knows\",\"metadata\":{\"k\":1},\"source\":1,\"target\":18446744073709551615,"
       "\"type\":\"edge\",\"weight\":null}"},
      {ResultValue::integer(-3), "-3"},
      {ResultValue::integer(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {ResultValue::real(std::nan("")), "null"},
      {ResultValue::real(-INFINITY), "null"},
      {ResultValue::real(2.5), "2.5"},
      {ResultValue::text("\u00fc"), "\"\u00fc\""},
      {ResultValue::boolean(false), "false"},
      {ResultValue::ids({4, 18446744073709551615ull}), "[4,18446744073709551615]"},
      {ResultValue::array(Json::parse("[[1],{\"x\":2}]").get<Json::array_t>()), "[[1],{\"x\":2}]"},
      {ResultValue::null(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_dump(result_value_to_row_json(c.cell)), c.shown);
    // Apart from the bindings it agrees with the plain JSON form.
    if (c.cell.kind() != RK::NodeBinding && c.cell.kind() != RK::EdgeBinding) {
      // The cases are const and the plain conversion is handed an rvalue, so it gets a copy.
      ResultValue copy = c.cell;
      EXPECT_EQ(json_dump(result_value_to_json(std::move(copy))), c.shown);
    }
  }
  // The cell is left as it was.
  EXPECT_EQ(cases[0].cell.as_node().payload.get(), payload.get());
}

TEST(QueryRowTest, KeepsInsertionOrderAndReplacesInPlace) {
  QueryRow row;
  row.insert("b", ResultValue::integer(1));
  row.insert("a", ResultValue::integer(2));
  row.insert("c", ResultValue::integer(3));
  // Overwrites the 2 with a value of another kind. The name keeps its second place, so the order
  // stays b, a, c.
  row.insert("a", ResultValue::text("x"));
  std::vector<std::string> names;
  for (const auto& [name, cell] : row.entries()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
  // ASSERT ends the test here on a null pointer, before the next line dereferences it.
  ASSERT_NE(row.find("a"), nullptr);
  EXPECT_EQ(row.find("a")->as_str(), "x");
  EXPECT_EQ(row.find("z"), nullptr);
  // The cell exists but holds text, so asking for it as a node gives null, just as find does for
  // an unknown name.
  EXPECT_EQ(row.node("a"), nullptr);
  row.insert("n", ResultValue::node(NodeView{7, nullptr, 0}));
  ASSERT_NE(row.node("n"), nullptr);
  EXPECT_EQ(row.node("n")->id, 7u);
}

// Rows of no cell, one cell (held inside the row) and several cells keep
// their cells through copies, moves, swaps and the growth of a vector of
// rows; a node cell's payload is shared by copies and handed on by moves, and
// the last row to go gives its share back.
TEST(QueryRowTest, CellsSurviveCopiesMovesAndSwaps) {
  const auto payload = std::make_shared<const Json>(Json{{"k", 1}});
  // Puts names, order and contents of a row into one string, so a single comparison covers them
  // all. A row without cells gives the empty string, which the count below relies on.
  const auto shown = [](const QueryRow& row) {
    std::string text;
    for (const auto& [name, cell] : row.entries()) {
      text += name + "=" + (cell.kind() == ResultValue::Kind::NodeBinding ? "node" + std::to_string(cell.as_node().id)
                                                                          : json_dump(result_value_to_json(cell)));
      text += ";";
    }
    return text;
  };
  std::vector<QueryRow> rows;
  std::vector<std::string> want;
  for (size_t i = 0; i < 40; ++i) {
    QueryRow row;
    // Cycles through no cell, one cell and three cells, so that neighbouring rows in the vector
    // differ in how they store their cells.
    const size_t cells = i % 3 == 0 ? 0 : (i % 3 == 1 ? 1 : 3);
    for (size_t c = 0; c < cells; ++c) {
      const std::string name = "c" + std::to_string(c);
      if (c == 0) {
        row.insert(name, ResultValue::node(NodeView{i, payload, 0}));
      } else {
        // The texts have 20 or 40 x's before the row number; the longer one exceeds the inline
        // buffer of common string implementations, so its heap memory is exercised too.
        row.insert(name, ResultValue::text(std::string(c * 20, 'x') + std::to_string(i)));
      }
    }
    // The expected text is taken before the row is copied anywhere.
    want.push_back(shown(row));
    // Nothing is reserved, so the vector also relocates its earlier rows as it grows. The local
    // row gives back its own share at the end of each round.
    rows.push_back(row);             // a copy: the payload shared once more
    if (i % 2 == 0) rows.back() = QueryRow(row);  // a moved-in copy
  }
  // One share per node cell in `rows`, plus this test's own.
  const long node_cells = std::count_if(want.begin(), want.end(), [](const std::string& t) { return !t.empty(); });
  EXPECT_EQ(payload.use_count(), node_cells + 1);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(shown(rows[i]), want[i]) << i;
  // Reversed by swaps, moved into a new vector, copied back.
  std::reverse(rows.begin(), rows.end());
  // The texts are reversed along with the rows so that equal indexes still belong together.
  std::reverse(want.begin(), want.end());
  std::vector<QueryRow> moved;
  for (QueryRow& row : rows) moved.push_back(std::move(row));
  for (size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(shown(moved[i]), want[i]) << i;
  // The count is unchanged although the old vector still has its 40 rows: a moved-from row must
  // not keep a share.
  EXPECT_EQ(payload.use_count(), node_cells + 1);
  std::vector<QueryRow> copied = moved;
  // Copying adds one share per node cell: 2 x 26 + 1 = 53.
  EXPECT_EQ(payload.use_count(), 2 * node_cells + 1);
  for (size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(shown(copied[i]), want[i]) << i;
  // A one-cell row's cell replaced in place stays its only cell.
  QueryRow one;
  one.insert("a", ResultValue::integer(1));
  one.insert("a", ResultValue::integer(2));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.find("a")->as_int(), 2);
  // All three vectors have to go, the moved-from rows included, before the test's own share is the
  // last one. A higher count would mean a leaked share.
  rows.clear();
  moved.clear();
  copied.clear();
  EXPECT_EQ(payload.use_count(), 1);
}

// Builds n rows numbered from 1, cuts them and returns the numbers left. An empty optional stands
// for no offset or no limit.
std::vector<int> paged(size_t n, std::optional<uint64_t> offset, std::optional<uint64_t> limit) {
  std::vector<QueryRow> rows(n);
  for (size_t i = 0; i < n; ++i) rows[i].insert("i", ResultValue::integer(static_cast<int64_t>(i + 1)));
  apply_offset_limit_rows(rows, offset, limit);
  std::vector<int> out;
  for (const QueryRow& r : rows) out.push_back(static_cast<int>(r.find("i")->as_int()));
  return out;
}

TEST(PagingTest, OffsetThenLimit) {
  // The offset comes first: skip 1 and 2, then keep three. Limiting first would leave only row 3.
  EXPECT_EQ(paged(10, 2, 3), (std::vector<int>{3, 4, 5}));
  // An offset equal to the row count, or beyond it, empties the result and is no error.
  EXPECT_EQ(paged(10, 10, std::nullopt), std::vector<int>{});
  EXPECT_EQ(paged(10, 11, 1), std::vector<int>{});
  EXPECT_EQ(paged(10, 0, std::nullopt).size(), 10u);
  // A limit of zero keeps nothing, unlike an absent limit, which keeps everything.
  EXPECT_EQ(paged(10, std::nullopt, 0), std::vector<int>{});
  EXPECT_EQ(paged(10, std::nullopt, 20).size(), 10u);
  // Only one row is left after the offset, so a limit of 5 yields just row 10.
  EXPECT_EQ(paged(10, 9, 5), (std::vector<int>{10}));
  // The largest limit keeps every row and the largest offset drops every row, so neither may wrap
  // around in the arithmetic.
  EXPECT_EQ(paged(10, std::nullopt, UINT64_MAX).size(), 10u);
  EXPECT_EQ(paged(10, UINT64_MAX, std::nullopt), std::vector<int>{});

  // Candidate rows follow the same rule: of ids 1 to 4, offset 1 and limit 2 leave 2 and 3.
  std::vector<CandidateRow> rows(4);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].node_id = i + 1;
  apply_offset_limit_candidates(rows, 1, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].node_id, 2u);
  EXPECT_EQ(rows[1].node_id, 3u);
}

}  // namespace
}  // namespace zorvanedb::zql
