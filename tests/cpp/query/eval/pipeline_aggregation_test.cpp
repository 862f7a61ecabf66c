#include "query/eval/pipeline_aggregation.hpp"

#include "storage/memtable/payload_meter.hpp"
#include "test_util.hpp"
#include "zql_tree_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>

#include <fmt/format.h>

namespace zorvanedb::zql {
namespace {

using namespace test;
using RK = ResultValue::Kind;
using AF = AggregateFunction;

const std::string kExec = "查询执行错误 (Query execution error): ";

// The JSON form of every cell, for compact comparison.
std::string dump(const QueryRow& row) {
  Json out = Json::array();
  for (const auto& [name, cell] : row.entries()) {
    ResultValue copy = cell;
    out.push_back(Json::array({name, result_value_to_json(std::move(copy))}));
  }
  return json_dump(out);
}

std::vector<std::string> dump(const std::vector<QueryRow>& rows) {
  std::vector<std::string> out;
  for (const QueryRow& r : rows) out.push_back(dump(r));
  return out;
}

// Cells of two calls (the second starts from the cache the first left),
// then of one call under each statement memory limit, or its error text.
template <class Context>
std::vector<std::string> cells_under_budgets(const std::vector<CandidateRow>& rows,
                                             const std::vector<ReturnItem>& items, Context& ctx,
                                             std::initializer_list<uint64_t> limits) {
  std::vector<std::string> cells;
  for (int round = 0; round < 2; ++round) {
    QueryMemoryBudget memory;
    for (const std::string& c : dump(aggregate_rows(rows, items, ctx, memory))) cells.push_back(c);
  }
  for (uint64_t limit : limits) {
    QueryMemoryBudget memory(limit);
    try {
      for (const std::string& c : dump(aggregate_rows(rows, items, ctx, memory))) cells.push_back(c);
    } catch (const DatabaseError& e) {
      cells.push_back(e.what());
    }
  }
  return cells;
}

// Two roads over twin stores: the same payload reads, counted alike and
// leaving the same recency order.
void expect_same_reads(const PayloadStoreStats (&stats)[2], const std::vector<NodeId> (&recency)[2]) {
  EXPECT_EQ(stats[1].lookups, stats[0].lookups);
  EXPECT_EQ(stats[1].hits, stats[0].hits);
  EXPECT_EQ(stats[1].misses, stats[0].misses);
  EXPECT_EQ(stats[1].parsed_bytes, stats[0].parsed_bytes);
  EXPECT_EQ(stats[1].evictions, stats[0].evictions);
  EXPECT_EQ(recency[1], recency[0]);
  EXPECT_GT(stats[0].lookups, 0u);
}

class PipelineAggregationTest : public ::testing::Test {
 protected:
  // Nodes 1..n with the given payloads; rows in the order given.
  std::vector<CandidateRow> rows_of(const std::vector<Json>& payloads) {
    std::vector<CandidateRow> rows;
    for (const Json& p : payloads) {
      const NodeId id = next_id_++;
      put_nodes(store, {{id, p}});
      rows.push_back(candidate_row_from_similarity(id, 0.5f));
    }
    return rows;
  }
  std::vector<QueryRow> aggregate(const std::vector<CandidateRow>& rows, const std::vector<ReturnItem>& items) {
    QueryMemoryBudget budget;
    ItemContext<float> ctx{"n", aliases, store};
    return aggregate_rows(rows, items, ctx, budget);
  }
  std::string error(const std::vector<CandidateRow>& rows, const std::vector<ReturnItem>& items) {
    return zorvanedb::test::message_of([&] { aggregate(rows, items); });
  }

  MemTable<float> store{1};
  AliasMap aliases;
  NodeId next_id_ = 1;
};

TEST_F(PipelineAggregationTest, ProjectionItems) {
  std::vector<CandidateRow> rows = rows_of({Json{{"name", "ann"}, {"tags", {"a"}}, {"qty", 4}, {"id", 77}}});
  rows[0].edit_extras().path = SharedIdList::of({1, 5});
  aliases = {{"s", fn<E::Similarity>("n")}, {"q", prop("a", "qty")}};
  ItemContext<float> ctx{"n", aliases, store};
  const ResultValue node = eval_projection_item(r_var("n"), rows[0], ctx);
  ASSERT_EQ(node.kind(), RK::NodeBinding);
  EXPECT_EQ(node.as_node().id, 1u);
  EXPECT_EQ(node.as_node().payload_json()["name"], "ann");
  EXPECT_EQ(eval_projection_item(r_var("s"), rows[0], ctx).as_float(), 0.5);
  CandidateRow no_score = rows[0];
  no_score.similarity.reset();
  EXPECT_EQ(eval_projection_item(r_var("s"), no_score, ctx).kind(), RK::Null);
  EXPECT_EQ(zorvanedb::test::message_of([&] { eval_projection_item(r_var("x"), rows[0], ctx); }),
            kExec + "未知管线别名 x");
  // A scalar item sees the WITH aliases: q + 1 is qty + 1, s + 1 the score + 1.
  EXPECT_EQ(eval_projection_item(r_scalar(add(var("q"), lit(1))), rows[0], ctx).as_float(), 5.0);
  EXPECT_EQ(eval_projection_item(r_scalar(add(var("s"), lit(1))), rows[0], ctx).as_float(), 1.5);
  // Names that are not aliases read as the node id inside an expression.
  EXPECT_EQ(eval_projection_item(r_scalar(add(var("zz"), lit(1))), rows[0], ctx).as_float(), 2.0);
  EXPECT_EQ(eval_projection_item(r_prop("m", "name"), rows[0], ctx).as_str(), "ann");
  EXPECT_EQ(eval_projection_item(r_prop("n", "id"), rows[0], ctx).as_int(), 1);
  EXPECT_EQ(eval_projection_item(r_prop("n", "tags"), rows[0], ctx).kind(), RK::Null);
  EXPECT_EQ(eval_projection_item(r_scalar(fn<E::Path>("n")), rows[0], ctx).as_ids(), (std::vector<NodeId>{1, 5}));
  EXPECT_EQ(zorvanedb::test::message_of(
                [&] { eval_projection_item(r_agg(AF::Count, r_var("*")), rows[0], ctx); }),
            kExec + "不允许嵌套聚合 (Nested aggregation is not supported)");
  // A row whose node is not stored.
  EXPECT_EQ(zorvanedb::test::message_of(
                [&] { eval_projection_item(r_var("n"), candidate_row_from_similarity(42, 0), ctx); }),
            kExec + "管线节点 42 不存在");
  EXPECT_EQ(json_dump(projection_item_json(r_var("n"), rows[0], ctx)), "1");
  CandidateRow inf = rows[0];
  inf.similarity = Score{std::numeric_limits<float>::infinity(), ScoreGrade::High};
  EXPECT_EQ(json_dump(projection_item_json(r_var("s"), inf, ctx)), "null");
}

TEST_F(PipelineAggregationTest, EmptyInput) {
  EXPECT_EQ(dump(aggregate({}, {item(r_agg(AF::Count, r_var("*")))})),
            std::vector<std::string>{R"J([["Count(*)",0]])J"});
  EXPECT_TRUE(aggregate({}, {item(r_prop("n", "city")), item(r_agg(AF::Count, r_var("*")))}).empty());
  EXPECT_EQ(dump(aggregate({}, {item(r_agg(AF::Sum, r_prop("n", "x"))), item(r_agg(AF::Avg, r_prop("n", "x"))),
                                item(r_agg(AF::Min, r_prop("n", "x"))), item(r_agg(AF::Max, r_prop("n", "x"))),
                                item(r_agg(AF::Collect, r_prop("n", "x")))})),
            std::vector<std::string>{
                R"J([["Sum(n.x)",null],["Avg(n.x)",null],["Min(n.x)",null],["Max(n.x)",null],["Collect(n.x)",[]]])J"});
  // A nested aggregate is not evaluated without rows.
  EXPECT_EQ(dump(aggregate({}, {item(r_agg(AF::Count, r_agg(AF::Count, r_var("*"))))})),
            std::vector<std::string>{R"J([["Count(Count(*))",0]])J"});
  EXPECT_EQ(aggregate({}, {item(r_agg(AF::Count, r_var("*")))})[0].find("Count(*)")->kind(), RK::Int);
}

TEST_F(PipelineAggregationTest, GroupsInKeyTextOrder) {
  const std::vector<CandidateRow> rows =
      rows_of({Json{{"v", 9}}, Json{{"v", 10}}, Json{{"v", "s"}}, Json{{"v", -3}}, Json{{"v", true}},
               Json{{"v", false}}, Json::object(), Json{{"v", 1}}, Json{{"v", 1.0}}, Json{{"v", "1"}}});
  const std::vector<QueryRow> out = aggregate(rows, {item(r_prop("n", "v")), item(r_agg(AF::Count, r_var("*")))});
  std::vector<std::string> keys;
  for (const QueryRow& r : out) {
    ResultValue v = *r.find("n.v");
    keys.push_back(json_dump(result_value_to_json(std::move(v))));
  }
  // "s" and "1" (strings) before -3 before 1, 1.0, 10, 9; then false, null, true.
  EXPECT_EQ(keys, (std::vector<std::string>{"\"1\"", "\"s\"", "-3", "1", "1.0", "10", "9", "false", "null", "true"}));
}

TEST_F(PipelineAggregationTest, GroupKeysJoinCompactTextsWithUnitSeparators) {
  std::vector<CandidateRow> rows = rows_of({Json{{"a", "a"}, {"b", 1}}, Json{{"a", "a\x1f" "1"}, {"b", 1}}});
  ItemContext<float> ctx{"n", aliases, store};
  const ReturnItem ia = item(r_prop("n", "a")), ib = item(r_prop("n", "b"));
  const std::vector<const ReturnItem*> grouping = {&ia, &ib};
  const std::vector<std::string> texts = aggregate_group_values(grouping, rows[0], ctx);
  EXPECT_EQ(texts, (std::vector<std::string>{"\"a\"", "1"}));
  const std::string key = texts[0] + '\x1f' + texts[1];
  EXPECT_EQ(key, std::string("\"a\"\x1f" "1", 5));
  EXPECT_EQ(aggregate_group_values(grouping, rows[1], ctx)[0], "\"a\\u001f1\"");
  EXPECT_EQ(aggregate(rows, {ia, ib, item(r_agg(AF::Count, r_var("*")))}).size(), 2u);
}

TEST_F(PipelineAggregationTest, AggregateValues) {
  const std::vector<CandidateRow> rows =
      rows_of({Json{{"x", 1}}, Json{{"x", 2}}, Json{{"x", "x"}}, Json{{"x", nullptr}}, Json{{"x", ""}},
               Json{{"x", {1}}}, Json{{"x", {{"k", 1}}}}, Json::object()});
  const std::vector<QueryRow> out =
      aggregate(rows, {item(r_agg(AF::Sum, r_prop("n", "x"))), item(r_agg(AF::Avg, r_prop("n", "x"))),
                       item(r_agg(AF::Count, r_prop("n", "x"))), item(r_agg(AF::Collect, r_prop("n", "x"))),
                       item(r_agg(AF::Min, r_prop("n", "x"))), item(r_agg(AF::Max, r_prop("n", "x")))});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(dump(out[0]),
            R"J([["Sum(n.x)",3.0],["Avg(n.x)",1.5],["Count(n.x)",4],["Collect(n.x)",[1,2,"x",""]],)J"
            R"J(["Min(n.x)",1.0],["Max(n.x)",2.0]])J");
  EXPECT_EQ(out[0].find("Sum(n.x)")->kind(), RK::Float);
  // max over 3 and the string 9.
  const std::vector<CandidateRow> mixed = rows_of({Json{{"y", 3}}, Json{{"y", "9"}}});
  EXPECT_EQ(aggregate(mixed, {item(r_agg(AF::Max, r_prop("n", "y")))})[0].find("Max(n.y)")->as_float(), 3.0);
  // Without any number: Null.
  EXPECT_EQ(aggregate(mixed, {item(r_agg(AF::Sum, r_prop("n", "zz")))})[0].find("Sum(n.zz)")->kind(), RK::Null);
}

TEST_F(PipelineAggregationTest, DistinctAndStar) {
  const std::vector<CandidateRow> rows =
      rows_of({Json{{"x", 1}}, Json{{"x", 1}}, Json{{"x", 2}}, Json{{"x", nullptr}}, Json{{"x", 1.0}}});
  const std::vector<CandidateRow> four(rows.begin(), rows.begin() + 4);
  const std::vector<QueryRow> out =
      aggregate(four, {item(r_agg(AF::Count, r_prop("n", "x")), "c", true),
                       item(r_agg(AF::Collect, r_prop("n", "x")), {}, true)});
  EXPECT_EQ(dump(out[0]), R"J([["c",2],["DISTINCT Collect(n.x)",[1,2]]])J");
  const std::vector<CandidateRow> ones = {rows[0], rows[4]};
  EXPECT_EQ(aggregate(ones, {item(r_agg(AF::Count, r_prop("n", "x")), "c", true)})[0].find("c")->as_int(), 2);
  EXPECT_EQ(dump(aggregate(four, {item(r_agg(AF::Count, r_var("*")), "d", true), item(r_agg(AF::Sum, r_var("*"))),
                                  item(r_agg(AF::Collect, r_var("*")))})[0]),
            R"J([["d",1],["Sum(*)",null],["Collect(*)",[true,true,true,true]]])J");
  // Every value null: an empty collection.
  const std::vector<CandidateRow> nulls = {rows[3]};
  EXPECT_EQ(dump(aggregate(nulls, {item(r_agg(AF::Collect, r_prop("n", "x")))})[0]), R"J([["Collect(n.x)",[]]])J");
}

TEST_F(PipelineAggregationTest, NodeGroupsAliasesAndErrors) {
  std::vector<CandidateRow> rows = rows_of({Json{{"c", "x"}}, Json{{"c", "y"}}});
  rows.push_back(rows[0]);
  rows.back().similarity = Score{0.9f, ScoreGrade::High};
  const std::vector<QueryRow> by_node =
      aggregate(rows, {item(r_var("n")), item(r_agg(AF::Count, r_var("*"))), item(r_agg(AF::Sum, r_var("n")))});
  ASSERT_EQ(by_node.size(), 2u);
  EXPECT_EQ(by_node[0].node("n")->id, 1u);
  EXPECT_EQ(dump(by_node[0]), R"J([["n",1],["Count(*)",2],["Sum(n)",2.0]])J");
  EXPECT_EQ(dump(by_node[1]), R"J([["n",2],["Count(*)",1],["Sum(n)",2.0]])J");
  // The later of two items named c wins, in the earlier's place.
  EXPECT_EQ(dump(aggregate(rows, {item(r_agg(AF::Count, r_var("*")), "c"), item(r_prop("n", "c"), "c")})),
            (std::vector<std::string>{R"J([["c","x"]])J", R"J([["c","y"]])J"}));
  EXPECT_EQ(error(rows, {item(r_agg(AF::Count, r_agg(AF::Count, r_var("*"))))}),
            kExec + "不允许嵌套聚合 (Nested aggregation is not supported)");
  EXPECT_EQ(error(rows, {item(r_var("x")), item(r_agg(AF::Count, r_var("*")))}), kExec + "未知管线别名 x");
  // Group keys are computed for every row before any aggregate: the grouping
  // item's error comes first, whatever the item order.
  std::vector<CandidateRow> broken = rows;
  broken.push_back(candidate_row_from_similarity(42, 0));
  EXPECT_EQ(error(broken, {item(r_agg(AF::Sum, r_var("x"))), item(r_var("n"))}), kExec + "管线节点 42 不存在");
}

TEST_F(PipelineAggregationTest, MemoryIsChargedAndGivenBack) {
  const std::vector<CandidateRow> rows = rows_of({Json{{"c", "ab"}}, Json{{"c", "ab"}}, Json{{"c", "cde"}}});
  const std::vector<ReturnItem> items = {item(r_prop("n", "c")), item(r_agg(AF::Collect, r_prop("n", "c")))};
  // Keys "\"ab\"" (4) and "\"cde\"" (5), two accumulators (32), collected
  // values 2 + 2 + 3 bytes: 48 bytes in all.
  ItemContext<float> ctx{"n", aliases, store};
  QueryMemoryBudget exact(48);
  EXPECT_EQ(aggregate_rows(rows, items, ctx, exact).size(), 2u);
  EXPECT_EQ(exact.used(), 0u);
  QueryMemoryBudget short_by_one(47);
  EXPECT_EQ(zorvanedb::test::message_of([&] { aggregate_rows(rows, items, ctx, short_by_one); }),
            kExec + "排序或聚合内存超过预算 47 字节 (Sort or aggregation memory exceeds budget of 47 bytes)");
}

// Where several items of a group read the same members, each member's
// payload is read once and shared. Checked against the per-item road,
// which the same items take when their arguments are written as scalar
// expressions (same reads, same values): the same cells, the same lookups,
// hits, misses and parsed bytes, and the same cache recency order, at
// budgets that cache nothing, a few, and everything.
TEST(PipelineAggregationSharedReads, SameCellsCountersAndRecencyAsPerItemReads) {
  using Items = std::vector<ReturnItem>;
  // Property arguments take the shared road; as scalars the per-item one.
  auto p = [](bool shared, const char* field) {
    return shared ? r_prop("n", field) : r_scalar(prop("n", field));
  };
  const std::vector<std::function<Items(bool)>> shapes = {
      [&](bool s) {
        return Items{item(p(s, "status"), "g"), item(r_agg(AF::Count, r_var("*")), "c"),
                     item(r_agg(AF::Sum, p(s, "score")), "s"), item(r_agg(AF::Avg, p(s, "score")), "a"),
                     item(r_agg(AF::Collect, p(s, "tenant")), "t")};
      },
      // A grouping column and id reads inside the run, DISTINCT, a missing field.
      [&](bool s) {
        return Items{item(r_agg(AF::Max, p(s, "score")), "m"), item(p(s, "status"), "g"),
                     item(r_agg(AF::Count, p(s, "id")), "ids"), item(r_agg(AF::Collect, p(s, "tenant")), "t", true),
                     item(r_agg(AF::Sum, p(s, "missing")), "x"), item(p(s, "tenant"), "g2")};
      },
      // No grouping column at all: one group.
      [&](bool s) {
        return Items{item(r_agg(AF::Min, p(s, "score")), "lo"), item(r_agg(AF::Count, p(s, "status")), "c", true)};
      },
  };
  const char* statuses[] = {"active", "idle", "gone"};
  std::vector<std::pair<NodeId, Json>> nodes;
  for (NodeId id = 1; id <= 40; ++id) {
    Json payload{{"status", statuses[id % 3]}, {"tenant", static_cast<int>(id % 4)}};
    if (id % 5 != 0) payload["score"] = 0.25 * static_cast<double>(id);
    // Mixed values: a text, -0.0, an integer past 2^53, 1 beside 1.0.
    if (id % 7 == 0) payload["score"] = "high";
    if (id == 9) payload["score"] = -0.0;
    if (id == 33) payload["tenant"] = uint64_t{9007199254740993};
    if (id == 25) payload["tenant"] = 1.0;
    nodes.emplace_back(id, std::move(payload));
  }
  // Rows in a scattered order, a node twice, and a node without a payload.
  std::vector<CandidateRow> rows;
  for (NodeId id : {7, 3, 40, 12, 3, 99, 25, 1, 18, 33, 9, 2, 30, 14, 21, 5})
    rows.push_back(candidate_row_from_similarity(id, 0.5f));

  for (uint64_t budget : {uint64_t{0}, uint64_t{300}, uint64_t{20000}, uint64_t{64} << 20}) {
    for (size_t shape = 0; shape < shapes.size(); ++shape) {
      SCOPED_TRACE("budget " + std::to_string(budget) + ", shape " + std::to_string(shape));
      std::vector<std::string> cells[2];
      PayloadStoreStats stats[2];
      std::vector<NodeId> recency[2];
      for (int shared = 0; shared < 2; ++shared) {
        MemTable<float> store{1};
        store.payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
        put_nodes(store, nodes);
        // The same earlier reads on both stores, in a scattered order.
        for (NodeId id = 1; id <= 40; ++id) (void)store.payloads().get((id * 17) % 41);
        AliasMap aliases;
        ItemContext<float> ctx{"n", aliases, store};
        const Items items = shapes[shape](shared == 1);
        // Statement memory budgets that run out part way: the same failure
        // after the same reads.
        cells[shared] = cells_under_budgets(rows, items, ctx, {100, 180, 260, 400});
        stats[shared] = store.payloads().stats();
        recency[shared] = store.payloads().cache_recency_order();
      }
      EXPECT_EQ(cells[1], cells[0]);
      expect_same_reads(stats, recency);
    }
  }
}

// Group keys and the shared reads taken from the payload the key read
// found: checked against the per-item road (the same items as scalar
// expressions) on random payload texts with every number form (2^63 - 1,
// 2^63, 2^64 - 1, beyond, -0.0, negative, integral floats), strings with
// escapes and control bytes, null, nested values, repeated keys, payloads
// that are no object, objects of more than 16 members and missing members;
// rows repeat nodes and name one without a payload. Cache budgets that
// hold every payload, a few, and none; statement budgets that run out in
// the key pass and part way through a group.
TEST(PipelineAggregationSharedReads, KeyPassValuesMatchPerItemReadsOnRandomPayloads) {
  using Items = std::vector<ReturnItem>;
  auto p = [](bool fast, const char* field) { return fast ? r_prop("n", field) : r_scalar(prop("n", field)); };
  const std::vector<std::function<Items(bool)>> shapes = {
      [&](bool f) {
        return Items{item(p(f, "g"), "g"), item(r_agg(AF::Count, r_var("*")), "c"),
                     item(r_agg(AF::Sum, p(f, "x")), "s"),
                     item(r_agg(AF::Avg, p(f, "x")), "a"), item(r_agg(AF::Collect, p(f, "t")), "t")};
      },
      // Two keys, a DISTINCT collect first in the run (it can fail mid-group).
      [&](bool f) {
        return Items{item(p(f, "g"), "g"), item(p(f, "t"), "g2"), item(r_agg(AF::Collect, p(f, "x")), "xs", true),
                     item(r_agg(AF::Min, p(f, "x")), "lo"), item(r_agg(AF::Max, p(f, "t")), "hi")};
      },
      // Aggregates around the grouping column, an id read, a member nobody has.
      [&](bool f) {
        return Items{item(r_agg(AF::Sum, p(f, "x")), "s"), item(p(f, "g"), "g"),
                     item(r_agg(AF::Count, p(f, "id")), "ids"),
                     item(r_agg(AF::Count, p(f, "t")), "ct", true), item(r_agg(AF::Max, p(f, "none")), "none")};
      },
      // A scalar aggregate outside the run: the rows are never read by members.
      [&](bool f) {
        return Items{item(p(f, "g"), "g"), item(r_agg(AF::Sum, p(f, "x")), "s"),
                     item(r_agg(AF::Collect, p(f, "t")), "t"),
                     item(r_agg(AF::Sum, r_scalar(add(prop("n", "x"), lit(1)))), "s1")};
      },
      // A key that is no plain property beside one that is.
      [&](bool f) {
        return Items{item(r_scalar(add(prop("n", "t"), lit(0))), "k"), item(p(f, "g"), "g"),
                     item(r_agg(AF::Avg, p(f, "x")), "a"), item(r_agg(AF::Collect, p(f, "g")), "gs")};
      },
  };
  const std::vector<std::string> g_values = {R"("a")", R"("b")", R"("a\"b")", R"("\u0001\n")", R"("\u00e9")",
                                             R"("a long group name past the short string size")", "1", "-2", "1.0",
                                             "-0.0", "9223372036854775808", "true", "null", "[1]", "{\"k\": 1}"};
  const std::vector<std::string> x_values = {"0", "1", "-3", "2.5", "-0.0", "4.0", "9223372036854775807",
                                             "9223372036854775808", "18446744073709551615", "18446744073709551616",
                                             "1e308", "-1e-7", "\"3\"", "[1, [2]]", "{\"v\": {\"w\": 1}}", "null",
                                             "false"};
  const std::vector<std::string> t_values = {"[1, \"x\"]", "4", "\"t\"", "{}", "false", "4.0", "-5", "null"};
  std::mt19937_64 rng(54);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::vector<std::string> texts;
  for (NodeId id = 1; id <= 100; ++id) {
    if (rng() % 12 == 0) {
      texts.push_back(rng() % 2 == 0 ? "[1, 2]" : "7");
      continue;
    }
    std::string text = "{";
    auto add_member = [&](const std::string& member) { text += (text.size() > 1 ? ", " : "") + member; };
    if (rng() % 4 == 0) {
      for (int k = 0; k < 18; ++k) add_member(fmt::format("\"k{:02}\": {}", k, k));
    }
    if (rng() % 5 == 0) add_member("\"g\": \"overridden\"");
    if (rng() % 7 != 0) add_member("\"g\": " + pick(g_values));
    if (rng() % 6 != 0) add_member("\"x\": " + pick(x_values));
    if (rng() % 4 != 0) add_member("\"t\": " + pick(t_values));
    texts.push_back(text + "}");
  }
  std::vector<CandidateRow> rows;
  for (int i = 0; i < 160; ++i) rows.push_back(candidate_row_from_similarity(1 + rng() % 101, 0.5f));

  for (uint64_t budget : {uint64_t{0}, uint64_t{3000}, uint64_t{64} << 20}) {
    for (size_t shape = 0; shape < shapes.size(); ++shape) {
      SCOPED_TRACE("budget " + std::to_string(budget) + ", shape " + std::to_string(shape));
      std::vector<std::string> cells[2];
      PayloadStoreStats stats[2];
      std::vector<NodeId> recency[2];
      for (int fast = 0; fast < 2; ++fast) {
        MemTable<float> store{1};
        store.payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
        for (NodeId id = 1; id <= texts.size(); ++id) {
          store.insert_node(id, std::vector<float>{0.5f}, Json(nullptr));
          store.payloads().put_bytes(id, texts[id - 1]);
        }
        for (NodeId id = 1; id <= texts.size(); ++id) (void)store.payloads().get((id * 37) % 101);
        AliasMap aliases;
        ItemContext<float> ctx{"n", aliases, store};
        const Items items = shapes[shape](fast == 1);
        cells[fast] = cells_under_budgets(rows, items, ctx, {40, 150, 400, 900, 2500});
        stats[fast] = store.payloads().stats();
        recency[fast] = store.payloads().cache_recency_order();
      }
      EXPECT_EQ(cells[1], cells[0]);
      expect_same_reads(stats, recency);
    }
  }
}

// Where every payload is cached and the group keys read the values the
// aggregates take, the first aggregate's reads of a group are only counted
// and stamped, in batches. Checked against the per-item road (the same
// items as scalar expressions, one counted read per item and row) on
// groups several batches long: the same cells, lookups, hits, misses,
// parsed bytes, recency order and per-thread meter, with payloads holding
// NaN, integers past 2^63, mixed kinds, missing members and no object,
// rows naming nodes without a payload, and statement budgets that run out
// in the key pass and part way through a group.
TEST(PipelineAggregationSharedReads, BatchedCountingReadsMatchPerItemReads) {
  using Items = std::vector<ReturnItem>;
  auto p = [](bool fast, const char* field) { return fast ? r_prop("n", field) : r_scalar(prop("n", field)); };
  const std::vector<std::function<Items(bool)>> shapes = {
      [&](bool f) {
        return Items{item(p(f, "g"), "g"), item(r_agg(AF::Count, r_var("*")), "c"),
                     item(r_agg(AF::Sum, p(f, "x")), "s"), item(r_agg(AF::Avg, p(f, "x")), "a"),
                     item(r_agg(AF::Collect, p(f, "t")), "t")};
      },
      // The grouping column inside the run, an id read and a DISTINCT count.
      [&](bool f) {
        return Items{item(r_agg(AF::Max, p(f, "x")), "hi"), item(p(f, "g"), "g"),
                     item(r_agg(AF::Count, p(f, "id")), "ids"), item(r_agg(AF::Count, p(f, "t")), "ct", true),
                     item(r_agg(AF::Min, p(f, "t")), "lo")};
      },
  };
  const Json g_values[] = {"a", "b", 1, Json(nullptr), true};
  const Json x_values[] = {0.5, std::nan(""), uint64_t{18446744073709551615u}, int64_t{-7}, "3", Json::array({1}),
                           -0.0, 1e308};
  std::mt19937_64 rng(81);
  std::vector<std::pair<NodeId, Json>> nodes;
  for (NodeId id = 1; id <= 600; ++id) {
    if (rng() % 40 == 0) {
      nodes.emplace_back(id, Json::array({1, 2}));
      continue;
    }
    Json payload = Json::object();
    if (rng() % 9 != 0) payload["g"] = g_values[rng() % 3 == 0 ? rng() % 5 : rng() % 2];
    if (rng() % 6 != 0) payload["x"] = x_values[rng() % 8];
    if (rng() % 5 != 0) payload["t"] = static_cast<int64_t>(rng() % 50) - 10;
    nodes.emplace_back(id, std::move(payload));
  }
  // Rows repeat nodes and name some (601..620) without a payload.
  std::vector<CandidateRow> rows;
  for (int i = 0; i < 1500; ++i) rows.push_back(candidate_row_from_similarity(1 + rng() % 620, 0.5f));

  for (size_t shape = 0; shape < shapes.size(); ++shape) {
    SCOPED_TRACE("shape " + std::to_string(shape));
    std::vector<std::string> cells[2];
    PayloadStoreStats stats[2];
    std::vector<NodeId> recency[2];
    uint64_t metered[2] = {0, 0};
    for (int fast = 0; fast < 2; ++fast) {
      MemTable<float> store{1};
      store.payloads().set_cache_limits(uint64_t{64} << 20, kDefaultPayloadCacheEntryLimit);
      put_nodes(store, nodes);
      for (NodeId id = 1; id <= 600; ++id) (void)store.payloads().get((id * 37) % 601);
      ASSERT_EQ(store.payloads().cached_entries(), store.payloads().size());
      AliasMap aliases;
      ItemContext<float> ctx{"n", aliases, store};
      const Items items = shapes[shape](fast == 1);
      PayloadMeter meter;
      {
        PayloadMeterScope scope(&meter);
        cells[fast] = cells_under_budgets(rows, items, ctx, {60, 200, 2000, 6000, 20000});
      }
      metered[fast] = meter.lookups();
      stats[fast] = store.payloads().stats();
      recency[fast] = store.payloads().cache_recency_order();
    }
    EXPECT_EQ(cells[1], cells[0]);
    expect_same_reads(stats, recency);
    EXPECT_EQ(metered[1], metered[0]);
    EXPECT_GT(metered[0], 0u);
  }
}

// Over payloads the cache does not all hold, property items read each
// row's members once from its stored text: checked against the per-item
// road (the same items as scalar expressions) on random texts that carry
// what a text read could get wrong: integer against float (2^63 - 1,
// 2^64 - 1, 2^64, -0.0), escaped keys and strings, repeated keys (the later
// wins), nested values, payloads that are no object, missing members.
TEST(PipelineAggregationMemberReads, SameCellsCountersAndRecencyAsPerItemReads) {
  using Items = std::vector<ReturnItem>;
  auto p = [](bool members, const char* field) {
    return members ? r_prop("n", field) : r_scalar(prop("n", field));
  };
  const std::vector<std::function<Items(bool)>> shapes = {
      [&](bool m) {
        return Items{item(p(m, "s"), "g"), item(r_agg(AF::Count, r_var("*")), "c"),
                     item(r_agg(AF::Sum, p(m, "x")), "sum"), item(r_agg(AF::Avg, p(m, "x")), "avg"),
                     item(r_agg(AF::Collect, p(m, "t")), "t")};
      },
      [&](bool m) {
        return Items{item(r_agg(AF::Collect, p(m, "x")), "xs", true), item(p(m, "s"), "g"), item(p(m, "t"), "g2"),
                     item(r_agg(AF::Min, p(m, "x")), "lo"), item(r_agg(AF::Count, p(m, "id")), "ids"),
                     item(r_agg(AF::Max, p(m, "gone")), "none")};
      },
      [&](bool m) { return Items{item(r_agg(AF::Collect, p(m, "s")), "all"), item(r_agg(AF::Max, p(m, "x")), "hi")}; },
      [&](bool m) { return Items{item(p(m, "id"), "i"), item(p(m, "x"), "v"), item(r_agg(AF::Count, r_var("*")), "c")}; },
  };
  const std::vector<std::string> s_values = {R"("a")", R"("b")", R"("a\"b")", R"("\u00e9")", "1", "null", "true"};
  const std::vector<std::string> x_values = {"0",  "1",    "-3",   "2.5",   "-0.0", "9223372036854775807",
                                             "18446744073709551615", "18446744073709551616", "1e308", "\"3\"",
                                             "[1]", "{\"v\": 1}", "null"};
  const std::vector<std::string> t_values = {"[1, \"x\"]", "4", "\"t\"", "{}", "false", "4.0"};
  std::mt19937_64 rng(21);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto key = [&](const char* k) {
    return rng() % 4 == 0 ? std::string("\"\\u00") + fmt::format("{:02x}", static_cast<unsigned>(k[0])) + (k + 1) + "\""
                          : "\"" + std::string(k) + "\"";
  };
  std::vector<std::string> texts;
  for (NodeId id = 1; id <= 80; ++id) {
    if (rng() % 10 == 0) {
      texts.push_back(rng() % 2 == 0 ? "[1, 2]" : "\"text\"");
      continue;
    }
    std::string text = "{";
    auto add = [&](const std::string& member) { text += (text.size() > 1 ? ", " : "") + member; };
    if (rng() % 4 == 0) add(key("x") + ": \"early\"");  // overridden by the later x
    if (rng() % 6 != 0) add(key("s") + ": " + pick(s_values));
    if (rng() % 6 != 0) add(key("x") + ": " + pick(x_values));
    if (rng() % 3 != 0) add(key("t") + ": " + pick(t_values));
    texts.push_back(text + "}");
  }
  // Rows in a scattered order, repeated nodes, and a node without a payload.
  std::vector<CandidateRow> rows;
  for (int i = 0; i < 120; ++i) rows.push_back(candidate_row_from_similarity(1 + rng() % 81, 0.5f));

  for (uint64_t budget : {uint64_t{0}, uint64_t{500}, uint64_t{20000}}) {
    for (size_t shape = 0; shape < shapes.size(); ++shape) {
      SCOPED_TRACE("budget " + std::to_string(budget) + ", shape " + std::to_string(shape));
      std::vector<std::string> cells[2];
      PayloadStoreStats stats[2];
      std::vector<NodeId> recency[2];
      for (int members = 0; members < 2; ++members) {
        MemTable<float> store{1};
        store.payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
        for (NodeId id = 1; id <= texts.size(); ++id) {
          store.insert_node(id, std::vector<float>{0.5f}, Json(nullptr));
          store.payloads().put_bytes(id, texts[id - 1]);
        }
        for (NodeId id = 1; id <= texts.size(); id += 3) (void)store.payloads().get((id * 17) % 81);
        AliasMap aliases;
        ItemContext<float> ctx{"n", aliases, store};
        const Items items = shapes[shape](members == 1);
        cells[members] = cells_under_budgets(rows, items, ctx, {60, 200, 700});
        stats[members] = store.payloads().stats();
        recency[members] = store.payloads().cache_recency_order();
      }
      EXPECT_EQ(cells[1], cells[0]);
      expect_same_reads(stats, recency);
      EXPECT_GT(stats[0].misses, 0u);
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
