// EXPLAIN ANALYZE: the keys written from hand-built measurements (stage
// actuals meeting the plan's operators by step), and the measured run
// through a runner of the test's own.
#include "common/error.hpp"
#include "query/exec/explain_analysis.hpp"
#include "query/exec/explain_measured_run.hpp"
#include "query/exec/explain_report.hpp"
#include "query/parse/statement_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

namespace zorvanedb::zql {
namespace {

// Checks the report that EXPLAIN ANALYZE returns, from the matching of measured stages to plan
// operators up to complete runs. Some tests fill an ExplainAnalysis by hand and pass it to
// build_explain_report, which makes exact numbers predictable. Others call
// explain_analyze_statement with a CountingRunner, where times vary and only their type, sign or
// keys are checked. Reports come back as the payload of a node bound to "plan", and most values
// are compared as dumped JSON text, so 0.0 and 0 count as different.
QueryStatement parse(const std::string& text) {
  ParseResult<QueryStatement> parsed = parse_zql(text);
  if (!parsed) throw std::runtime_error(parsed.error);
  return std::move(*parsed.value);
}

// The result refers to the payload held by the row, and callers pass temporary rows. They must
// copy the report, or finish using it within the same expression.
const Json& report_of(const std::vector<QueryRow>& rows) {
  // The size is tested first, so rows[0] is not touched when there are no rows.
  if (rows.size() != 1 || rows[0].node("plan") == nullptr) throw std::runtime_error("no report row");
  return rows[0].node("plan")->payload_json();
}

std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.insert(k);
  return keys;
}

// An empty step marks an operator of the statement's entry; a number ties it to the pipeline step
// with that index.
PhysicalOperator op_at(std::optional<uint64_t> step, PhysicalOperatorKind kind, uint64_t rows, EstimateSource source,
                       float confidence) {
  PhysicalOperator op;
  op.stage_index = step;
  op.op = kind;
  op.estimated_rows = rows;
  op.estimate_source = source;
  op.estimate_confidence = confidence;
  return op;
}

// Time and bytes are derived from the output rows, so each expected value can be worked out: 50
// rows give 1000 + 50 = 1050 ns and 50 * 304 = 15200 bytes.
StageActual actual(std::string_view name, std::optional<uint64_t> step, uint64_t in, uint64_t out) {
  StageActual a;
  a.stage_name = name;
  a.step_index = step;
  a.input_rows = in;
  a.output_rows = out;
  a.elapsed_ns = 1000 + out;
  a.node_set_bytes = out * 304;
  a.vector_read_bytes = 64;
  return a;
}

// Nodes 1..10 of dimension 2 with a = 1 (odd ids) or 2; 1 -> 2 -> 3 ("e").
struct ExplainAnalysisTest : ::testing::Test {
  MemTable<float> store{2};
  void SetUp() override {
    for (NodeId id = 1; id <= 10; ++id) {
      // The odd ids 1, 3, 5, 7 and 9 get a = 1, so a filter on n.a == 1 keeps five of the ten
      // nodes.
      store.insert_node(id, std::vector<float>{static_cast<float>(id), 1.0f}, Json{{"a", id % 2 == 1 ? 1 : 2}});
    }
    store.add_edge(1, 2, "e", 1.0f, nullptr);
    store.add_edge(2, 3, "e", 1.0f, nullptr);
  }
};

TEST_F(ExplainAnalysisTest, WithoutProfileOnlyTheThreeKeys) {
  const QueryStatement st = parse("EXPLAIN ANALYZE MATCH (n) WHERE n.a == 1 RETURN n");
  // With a null analysis the report says "analyze": false, although the statement text asks for
  // ANALYZE.
  const Json plain = report_of(build_explain_report(st, store, nullptr));
  EXPECT_EQ(json_dump(plain["analyze"]), "false");
  const struct {
    double elapsed_ms;
    // The text shows how the number is written: a whole value keeps its decimal point, while NaN
    // and infinity, which JSON cannot express, become null.
    const char* expected;
  } cases[] = {{1.5, "1.5"},
               {0.0, "0.0"},
               {std::numeric_limits<double>::quiet_NaN(), "null"},
               {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    // Seven is the row count to report; the empty last member means there is no pipeline profile.
    const ExplainAnalysis analysis{7, c.elapsed_ms, std::nullopt};
    Json analyzed = report_of(build_explain_report(st, store, &analysis));
    EXPECT_EQ(json_dump(analyzed["analyze"]), "true");
    EXPECT_EQ(json_dump(analyzed["actual_rows"]), "7");
    EXPECT_EQ(json_dump(analyzed["elapsed_ms"]), c.expected);
    // Everything else is the plain report.
    analyzed.erase("actual_rows");
    analyzed.erase("elapsed_ms");
    analyzed["analyze"] = false;
    // Comparing the complete dumps also catches a key that appears only when an analysis is given.
    EXPECT_EQ(json_dump(analyzed), json_dump(plain));
  }
}

// A WITH-WHERE pipeline: the WITH (step 0) builds no stage, the WHERE
// (step 1) two (an index filter, then the predicate), and the statement's
// own WHERE runs as step 2, past the last step. By position the index
// filter would meet the WITH's operator.
TEST_F(ExplainAnalysisTest, StageActualsMeetOperatorsByStep) {
  const QueryStatement st = parse("EXPLAIN ANALYZE MATCH (p) AS n WITH n WHERE n.a == 1 WHERE n.a == 1 RETURN n");
  ExplainAnalysis analysis{3, 2.0, PipelineProfile{}};
  // This is a reference into the analysis, so later changes to the plan show up in the next report
  // built from it.
  CascadesPlan& plan = analysis.profile->plan;
  // The values are total, statistics and memo time, in that order, while the dump sorts its keys
  // by name. The total is given separately and is not the sum of the other two.
  plan.planning_timing = PlanningTiming{9000, 2000, 5000};
  plan.estimated_memo_bytes = 168;
  // The operators cover the entry, step 0 and step 1. Step 0 gets no measurement below, step 1
  // gets two for its single operator, and step 2 is measured without having an operator.
  plan.pipeline_stages = {
      op_at(std::nullopt, PhysicalOperatorKind::NodeScan, 200, EstimateSource::Exact, 1.0f),
      op_at(0, PhysicalOperatorKind::ScopeProjection, 200, EstimateSource::Exact, 1.0f),
      op_at(1, PhysicalOperatorKind::PropertyHashLookup, 0, EstimateSource::IndexStatistics, 0.9f),
  };
  analysis.profile->stage_actuals = {actual("node_ids", std::nullopt, 0, 50), actual("property_hash_filter", 1, 50, 20),
                                     actual("zql_pipeline_filter", 1, 20, 10),
                                     actual("zql_pipeline_filter", 2, 10, 3)};
  const Json report = report_of(build_explain_report(st, store, &analysis));
  EXPECT_EQ(json_dump(report["planning_profile"]), R"({"memo_ns":5000,"stats_ns":2000,"total_ns":9000})");
  EXPECT_EQ(json_dump(report["estimated_memo_bytes"]), "168");
  // The error ratio is actual over estimated rows: 50 / 200 = 0.25. An estimate of 0 gives null
  // instead of a division by zero. The confidence 0.9f is a float widened to double, hence
  // 0.8999999761581421. The last entry has no operator, so its source and confidence are null
  // while its estimate is written as 0.
  const char* const expected[] = {
      R"({"actual_rows":50,"elapsed_ns":1050,"estimate_confidence":1.0,"estimate_error_ratio":0.25,)"
      R"("estimate_source":"exact","estimated_rows":200,"input_rows":0,"node_set_bytes":15200,)"
      R"("operator":"node_ids","vector_read_bytes":64})",
      R"({"actual_rows":20,"elapsed_ns":1020,"estimate_confidence":0.8999999761581421,"estimate_error_ratio":null,)"
      R"("estimate_source":"index_statistics","estimated_rows":0,"input_rows":50,"node_set_bytes":6080,)"
      R"("operator":"property_hash_filter","vector_read_bytes":64})",
      R"({"actual_rows":10,"elapsed_ns":1010,"estimate_confidence":0.8999999761581421,"estimate_error_ratio":null,)"
      R"("estimate_source":"index_statistics","estimated_rows":0,"input_rows":20,"node_set_bytes":3040,)"
      R"("operator":"zql_pipeline_filter","vector_read_bytes":64})",
      R"({"actual_rows":3,"elapsed_ns":1003,"estimate_confidence":null,"estimate_error_ratio":null,)"
      R"("estimate_source":null,"estimated_rows":0,"input_rows":10,"node_set_bytes":912,)"
      R"("operator":"zql_pipeline_filter","vector_read_bytes":64})",
  };
  const Json& actuals = report["pipeline_stage_actuals"];
  // A wrong count stops the test here, before the loop indexes four entries.
  ASSERT_EQ(actuals.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(json_dump(actuals[i]), expected[i]) << i;
  // A profile without planning timing writes null.
  plan.planning_timing.reset();
  EXPECT_TRUE(report_of(build_explain_report(st, store, &analysis))["planning_profile"].is_null());
}

// Step 1 has two operators and three measurements: "expand" takes the first, "exact_rerank" the
// second, and "extra" stays with the second because there is no third. The two source stages share
// the single entry operator in the same way.
TEST(ExplainStageMatching, KthActualOfAStepMeetsItsKthOperatorOrTheLast) {
  const std::vector<PhysicalOperator> ops = {
      op_at(std::nullopt, PhysicalOperatorKind::NodeScan, 10, EstimateSource::Exact, 1.0f),
      op_at(1, PhysicalOperatorKind::GraphExpandSerial, 20, EstimateSource::Heuristic, 0.35f),
      op_at(1, PhysicalOperatorKind::ExactRerankHeap, 5, EstimateSource::Heuristic, 0.35f),
      op_at(3, PhysicalOperatorKind::ScalarFilter, 4, EstimateSource::Heuristic, 0.35f),
  };
  const std::vector<StageActual> actuals = {
      actual("node_ids", std::nullopt, 0, 9), actual("filter", std::nullopt, 9, 9),  // two source stages
      actual("expand", 1, 9, 18),           actual("exact_rerank", 1, 18, 5),
      actual("extra", 1, 5, 5),             actual("dpp_diversify", 2, 5, 3),  // step 2 has no operator
      actual("zql_pipeline_filter", 3, 3, 2),
  };
  const std::vector<const PhysicalOperator*> matched = match_stage_operators(actuals, ops);
  // Addresses are compared, not contents, so the test pins down which element of ops was chosen.
  // Those pointers are valid only while ops is alive and unchanged.
  const std::vector<const PhysicalOperator*> expected = {&ops[0], &ops[0], &ops[1], &ops[2], &ops[2], nullptr, &ops[3]};
  EXPECT_EQ(matched, expected);
  EXPECT_TRUE(match_stage_operators({}, ops).empty());
  // Without operators the result still has one null per measurement, keeping both lists aligned by
  // index.
  EXPECT_EQ(match_stage_operators(actuals, {}), std::vector<const PhysicalOperator*>(actuals.size(), nullptr));
  EXPECT_EQ(json_dump(stage_actuals_to_json({}, ops)), "[]");
}

TEST(ExplainMeasuredRun, ElapsedMilliseconds) {
  // Each time is a pair of seconds and nanoseconds; equal times give zero.
  EXPECT_EQ(elapsed_ms_between({5, 100}, {5, 100}), 0.0);
  EXPECT_EQ(elapsed_ms_between({5, 100}, {4, 999999999}), 0.0);  // the clock went backwards
  EXPECT_EQ(elapsed_ms_between({1, 0}, {2, 500000000}), 1500.0);
  // From 1.9 s to 2.1 s the nanosecond part falls by 800000000, which has to be offset against the
  // full second to give 200 ms. The comparison allows for floating-point rounding.
  EXPECT_DOUBLE_EQ(elapsed_ms_between({1, 900000000}, {2, 100000000}), 200.0);
}

// A statement runner of the test's own: counts its calls, keeps the last
// statement and context, and answers every live node under "p" (the
// entry-only run reads the node cells), or throws when told to.
struct CountingRunner {
  int calls = 0;
  std::optional<QueryStatement> last;
  std::optional<uint64_t> last_row_limit;
  std::optional<DatabaseError> error;
  StatementRunner<float> runner() {
    // The returned function captures this, so the CountingRunner must outlive it.
    return [this](const QueryStatement& st, const MemTable<float>& store, QueryContext context) {
      // Counting comes before the throw, so a failed run is counted too.
      ++calls;
      last = st;
      last_row_limit = context.max_query_rows;
      if (error) throw *error;
      std::vector<QueryRow> rows;
      // The statement is ignored here, its LIMIT included: the fixture's store gives ten rows
      // whatever was asked.
      for (NodeId id : store.live_ids()) {
        QueryRow row;
        // The cell carries an id but a null payload, so a later filter on a property has to get
        // its value from the store.
        row.insert("p", ResultValue::node(NodeView{id, nullptr, 0}));
        rows.push_back(std::move(row));
      }
      return rows;
    };
  }
};

TEST_F(ExplainAnalysisTest, MeasuredRunWithoutStepsRunsTheStatementOnce) {
  const QueryStatement st = parse("EXPLAIN ANALYZE MATCH (p) RETURN p LIMIT 4");
  CountingRunner run;
  QueryContext context;
  context.max_query_rows = 77;
  const Json report = report_of(explain_analyze_statement<float>(st, store, context, run.runner()));
  EXPECT_EQ(run.calls, 1);
  ASSERT_TRUE(run.last.has_value());
  // Both flags are cleared in the statement handed to the runner, which makes it an ordinary
  // query, while the limit and the caller's row budget pass through.
  EXPECT_FALSE(run.last->explain);
  EXPECT_FALSE(run.last->analyze);
  EXPECT_EQ(run.last->limit, std::optional<uint64_t>(4));
  EXPECT_EQ(run.last_row_limit, std::optional<uint64_t>(77));
  EXPECT_EQ(json_dump(report["analyze"]), "true");
  EXPECT_EQ(json_dump(report["actual_rows"]), "10");  // what the runner returned
  EXPECT_TRUE(report["elapsed_ms"].is_number_float());
  EXPECT_GE(report["elapsed_ms"].get<double>(), 0.0);
  EXPECT_EQ(json_dump(report["entry"]), "\"MATCH\"");
  EXPECT_EQ(json_dump(report["limit"]), "4");
  // These keys belong to the pipeline profile, so a statement without steps must leave them out.
  for (const char* key : {"planning_profile", "estimated_memo_bytes", "pipeline_stage_actuals", "optimizer"}) {
    EXPECT_FALSE(report.contains(key)) << key;
  }
}

// Five nodes pass the WHERE, and paging then applies to them: LIMIT 3 OFFSET 4 skips four and
// leaves one, while OFFSET 9 goes past the end and leaves none.
TEST_F(ExplainAnalysisTest, MeasuredRunOfAPipelineCountsRowsAfterOffsetAndLimit) {
  const struct {
    const char* paging;
    const char* expected_rows;
  } cases[] = {{"LIMIT 3", "3"}, {"", "5"}, {"LIMIT 3 OFFSET 4", "1"}, {"OFFSET 9", "0"}, {"LIMIT 0", "0"}};
  for (const auto& c : cases) {
    const QueryStatement st =
        parse(std::string("EXPLAIN ANALYZE MATCH (p) AS n WITH n WHERE n.a == 1 RETURN n ") + c.paging);
    // A new runner for each case keeps the expected call count at one.
    CountingRunner run;
    const Json report = report_of(explain_analyze_statement<float>(st, store, QueryContext{}, run.runner()));
    EXPECT_EQ(run.calls, 1) << c.paging;  // the entry-only run of the MATCH
    ASSERT_TRUE(run.last.has_value());
    // The runner receives the entry without its steps; the WITH and WHERE are carried out on the
    // rows it returns.
    EXPECT_TRUE(run.last->steps.empty());
    EXPECT_EQ(json_dump(report["actual_rows"]), c.expected_rows) << c.paging;
    // Only the key names are checked, since the measured times differ from run to run.
    EXPECT_EQ(keys_of(report["planning_profile"]), (std::set<std::string>{"memo_ns", "stats_ns", "total_ns"}));
    EXPECT_TRUE(report["estimated_memo_bytes"].is_number_unsigned());
    // The profile's actuals meet the profiled plan: the source stage meets
    // the entry's operator, so its estimate is that operator's.
    const Json& actuals = report["pipeline_stage_actuals"];
    // An empty list must stop the test before its first and last entries are read.
    ASSERT_FALSE(actuals.empty());
    EXPECT_EQ(json_dump(actuals[0]["estimated_rows"]), json_dump(report["pipeline_stages"][0]["estimated_rows"]));
    EXPECT_EQ(json_dump(actuals.back()["actual_rows"]), "5");  // the five odd nodes, before paging
    EXPECT_EQ(json_dump(report["analyze"]), "true");
  }
}

TEST_F(ExplainAnalysisTest, AFailedRunGivesItsErrorAndNoReport) {
  CountingRunner run;
  // The limit of 5 is a marker: finding it again below shows that the runner's own error arrived
  // with its type and data intact.
  run.error = DatabaseError(err::QueryRowBudgetExceeded{5});
  try {
    explain_analyze_statement<float>(parse("EXPLAIN ANALYZE MATCH (p) RETURN p"), store, QueryContext{}, run.runner());
    // Reached only if nothing was thrown; the failure is recorded and the checks after the try
    // block still run.
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    // The assertion protects the dereference that follows, because get_if gives null for another
    // kind of error.
    ASSERT_NE(e.get_if<err::QueryRowBudgetExceeded>(), nullptr) << e.message();
    EXPECT_EQ(e.get_if<err::QueryRowBudgetExceeded>()->limit, 5u);
  }
  EXPECT_EQ(run.calls, 1);

  // Seventeen expansions exceed the pipeline's stage budget of 16.
  std::string text = "EXPLAIN ANALYZE MATCH (p) AS n";
  // Each round adds a WITH and an EXPAND, both reusing the name n, so the statement can grow to
  // any length.
  for (int i = 0; i < 17; ++i) text += " WITH n EXPAND n [*1..1] AS n";
  text += " RETURN n";
  CountingRunner pipeline_run;
  try {
    explain_analyze_statement<float>(parse(text), store, QueryContext{}, pipeline_run.runner());
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    const auto* failure = e.get_if<err::QueryExecution>();
    ASSERT_NE(failure, nullptr) << e.message();
    // A substring search leaves room for other text around the budget message.
    EXPECT_NE(failure->message.find("Pipeline stage count exceeds budget 16"), std::string::npos) << failure->message;
  }
  // Plain EXPLAIN of the same statement reports (it runs nothing).
  QueryStatement plain = parse(text);
  // Only analyze is switched off; explain stays set from the parsed text.
  plain.analyze = false;
  const Json report = report_of(build_explain_report(plain, store, nullptr));
  EXPECT_EQ(json_dump(report["analyze"]), "false");
  // The entry, the naming step of AS n, then 17 WITH and 17 EXPAND steps.
  EXPECT_EQ(report["pipeline_stages"].size(), 36u);
}

}  // namespace
}  // namespace zorvanedb::zql
