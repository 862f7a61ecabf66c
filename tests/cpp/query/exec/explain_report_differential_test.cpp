// The EXPLAIN report, written in place over the previous report's tree,
// against the reference report (explain_reference.hpp: every key assigned
// into a fresh tree): the statements of every explain case file over their
// own stores and over seeded random stores, in file order and shuffled, with
// and without ANALYZE measurements, must serialise to the same bytes. A row
// that is kept must not change while later reports are built, and a report
// tree is reused only once no row holds it.
#include "common/element.hpp"
#include "common/json.hpp"
#include "query/exec/explain_reference.hpp"
#include "query/exec/explain_report.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/plan/cascades.hpp"
#include "query/run/composable_pipeline.hpp"
#include "query/zql_case_file.hpp"
#include "query/zql_store_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zorvanedb::zql::testing {
namespace {

const std::string kExplainFolder =
    (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "zql" / "explain").lexically_normal().string();

struct CaseStatement {
  std::string where;  // file:line
  std::string fixture;
  QueryStatement statement;
};

std::string option_value(const ZqlCase& c, const std::string& name) {
  for (const std::string& option : c.options) {
    if (option.starts_with(name + "=")) return option.substr(name.size() + 1);
  }
  return "";
}

// Every explain statement of the case files that parses (a few cases check
// parse errors).
std::vector<CaseStatement> case_statements() {
  std::vector<CaseStatement> out;
  for (const std::string& file : find_zql_case_files(kExplainFolder)) {
    for (const ZqlCase& c : read_zql_case_file(file)) {
      if (c.directive != "explain") continue;
      ParseResult<QueryStatement> parsed = parse_zql(c.statement);
      if (!parsed || !parsed.value->explain) continue;
      const std::string fixture = (std::filesystem::path(file).parent_path() / option_value(c, "store")).string();
      out.push_back({c.file + ":" + std::to_string(c.line), fixture, std::move(*parsed.value)});
    }
  }
  return out;
}

// Measurements for an ANALYZE statement: with a profile whose stage actuals
// name the plan's steps (and one past the last), or without one.
ExplainAnalysis analysis_for(const QueryStatement& statement, const MemTableBase& store, bool profiled) {
  ExplainAnalysis analysis{7, profiled ? 1.25 : 0.5, std::nullopt};
  if (!profiled) return analysis;
  PipelineProfile profile;
  profile.plan = cascades_optimize(statement, store, ElementTraits<float>::width, kPipelineOptimizerLimits, true);
  profile.stage_actuals.push_back(StageActual{"node_ids", std::nullopt, 0, 12, 900, 96, 0, 0, 0});
  for (uint64_t step = 0; step <= statement.steps.size(); ++step) {
    profile.stage_actuals.push_back(StageActual{"zql_pipeline_filter", step, 12, 5 + step, 400, 40, 128, 0, 0});
  }
  analysis.profile = std::move(profile);
  return analysis;
}

std::string dump_of(const std::vector<QueryRow>& rows) {
  EXPECT_EQ(rows.size(), 1u);
  const NodeView* plan = rows.empty() ? nullptr : rows[0].node("plan");
  EXPECT_NE(plan, nullptr);
  return plan == nullptr ? std::string() : json_dump(plan->payload_json());
}

// Builds every statement's report through the reusing row path in `order`,
// keeping some rows alive for a while, and compares each with the
// reference; the kept rows must read as they were built.
void check_reports(const std::vector<CaseStatement>& cases, const std::vector<size_t>& order,
                   const std::map<std::string, const MemTable<float>*>& stores, std::mt19937_64& rng,
                   const std::string& label) {
  std::vector<std::pair<std::vector<QueryRow>, std::string>> kept;
  for (size_t i : order) {
    const CaseStatement& c = cases[i];
    const MemTable<float>& store = *stores.at(c.fixture);
    std::optional<ExplainAnalysis> analysis;
    if (c.statement.analyze) analysis = analysis_for(c.statement, store, rng() % 2 == 0);
    const ExplainAnalysis* measured = analysis ? &*analysis : nullptr;
    const std::string expected =
        json_dump(reference_explain_report(c.statement, store, ElementTraits<float>::width, measured));
    std::vector<QueryRow> rows = build_explain_report(c.statement, store, measured);
    ASSERT_EQ(dump_of(rows), expected) << label << " " << c.where;
    ASSERT_EQ(json_dump(explain_report_json(c.statement, store, ElementTraits<float>::width, measured)), expected)
        << label << " " << c.where;
    if (rng() % 4 == 0) kept.emplace_back(std::move(rows), expected);
    if (kept.size() > 3 || (!kept.empty() && rng() % 3 == 0)) {
      for (const auto& [held, text] : kept) ASSERT_EQ(dump_of(held), text) << label << " kept report changed";
      kept.erase(kept.begin());
    }
  }
  for (const auto& [held, text] : kept) ASSERT_EQ(dump_of(held), text) << label << " kept report changed";
}

TEST(ExplainReportDifferential, CaseFilesOverTheirStoresInAnyOrder) {
  const std::vector<CaseStatement> cases = case_statements();
  ASSERT_GT(cases.size(), 50u) << "explain case files not found under " << kExplainFolder;
  std::map<std::string, std::unique_ptr<MemTable<float>>> owned;
  std::map<std::string, const MemTable<float>*> stores;
  for (const CaseStatement& c : cases) {
    if (!owned.contains(c.fixture)) {
      owned[c.fixture] = load_store_fixture(c.fixture);
      stores[c.fixture] = owned[c.fixture].get();
    }
  }
  std::vector<size_t> order(cases.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937_64 rng(35);
  check_reports(cases, order, stores, rng, "file order");
  for (int round = 0; round < 3; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    check_reports(cases, order, stores, rng, "shuffled " + std::to_string(round));
  }
}

// A random fixture: people-like payloads with values of every JSON kind
// ("name" always a text, for its n-gram index), edges under three labels,
// indexes of every kind on random fields, the vector index sometimes.
std::string random_fixture(std::mt19937_64& rng) {
  const auto below = [&](uint64_t n) { return rng() % n; };
  static const std::vector<std::string> fields = {"name", "city", "age", "tier", "a", "b", "c", "a,b", "n", "score"};
  static const std::vector<std::string> values = {"\"oslo\"", "\"rome\"", "\"alice\"", "\"a long text value over sixteen\"",
                                                  "1", "2", "31", "-4", "2.5", "1e20", "null", "true", "false",
                                                  "[1,\"x\"]", "{\"k\":1}", "\"\""};
  std::string out = "{\"dim\": 4}\n";
  const uint64_t nodes = 1 + below(40);
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= nodes; ++id) {
    if (id > 1 && below(8) == 0) continue;  // a gap in the ids
    ids.push_back(id);
    out += "{\"node\": " + std::to_string(id) + ", \"payload\": {";
    bool first = true;
    for (const std::string& field : fields) {
      if (below(3) == 0) continue;
      const std::string& value = field == "name" ? values[below(4)] : values[below(values.size())];
      out += std::string(first ? "" : ", ") + "\"" + field + "\": " + value;
      first = false;
    }
    out += "}}\n";
  }
  static const std::vector<std::string> labels = {"knows", "likes", "owns"};
  for (uint64_t e = below(3 * nodes); e > 0; --e) {
    const uint64_t a = ids[below(ids.size())], b = ids[below(ids.size())];
    out += "{\"edge\": [" + std::to_string(a) + ", " + std::to_string(b) + ", \"" + labels[below(3)] + "\"]}\n";
  }
  static const std::vector<std::string> kinds = {"hash", "ordered", "bitmap"};
  if (below(2) == 0) out += "{\"index\": \"ngram\", \"field\": \"name\"}\n";
  for (uint64_t i = below(7); i > 0; --i) {
    if (below(4) == 0) {
      out += "{\"index\": \"composite\", \"fields\": [\"" + fields[below(fields.size())] + "\", \"" +
             fields[below(fields.size())] + "\"]}\n";
    } else {
      out += "{\"index\": \"" + kinds[below(kinds.size())] + "\", \"field\": \"" + fields[below(fields.size())] + "\"}\n";
    }
  }
  if (below(3) == 0) out += "{\"quiver\": true}\n";
  return out;
}

TEST(ExplainReportDifferential, CaseStatementsOverRandomStores) {
  const std::vector<CaseStatement> cases = case_statements();
  ASSERT_FALSE(cases.empty());
  std::mt19937_64 rng(2026);
  const std::string path = ::testing::TempDir() + "/explain_random_store.jsonl";
  for (int round = 0; round < 12; ++round) {
    const std::string fixture = random_fixture(rng);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << fixture;
    const std::unique_ptr<MemTable<float>> store = load_store_fixture(path);
    std::map<std::string, const MemTable<float>*> stores;
    for (const CaseStatement& c : cases) stores[c.fixture] = store.get();
    std::vector<size_t> order(cases.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    check_reports(cases, order, stores, rng, "random store " + std::to_string(round) + ":\n" + fixture);
  }
  std::filesystem::remove(path);
}

TEST(ExplainReportDifferential, TreeReusedOnlyOnceNoRowHoldsIt) {
  const std::vector<CaseStatement> cases = case_statements();
  ASSERT_GE(cases.size(), 2u);
  const std::unique_ptr<MemTable<float>> store = load_store_fixture(cases[0].fixture);
  const auto tree_of = [](const std::vector<QueryRow>& rows) { return &rows.at(0).node("plan")->payload_json(); };
  const QueryStatement& a = cases[0].statement;
  const QueryStatement& b = cases[1].statement;

  const Json* first = nullptr;
  {
    const std::vector<QueryRow> rows = build_explain_report(a, *store, nullptr);
    first = tree_of(rows);
  }
  const std::vector<QueryRow> again = build_explain_report(b, *store, nullptr);
  EXPECT_EQ(tree_of(again), first) << "a released report's tree is not reused";
  const std::string held = dump_of(again);
  // `again` is held: the next report gets a tree of its own and leaves it be.
  const std::vector<QueryRow> other = build_explain_report(a, *store, nullptr);
  EXPECT_NE(tree_of(other), tree_of(again));
  EXPECT_EQ(dump_of(again), held);
  // A copy of the row shares the tree: still not reused after the original
  // row is gone.
  std::vector<QueryRow> copy;
  const Json* shared = nullptr;
  {
    std::vector<QueryRow> rows = build_explain_report(b, *store, nullptr);
    copy = rows;
    shared = tree_of(rows);
  }
  const std::string copied = dump_of(copy);
  const std::vector<QueryRow> after = build_explain_report(a, *store, nullptr);
  EXPECT_NE(tree_of(after), shared);
  EXPECT_EQ(dump_of(copy), copied);
}

// A report with more than 64 KiB of clause text is not kept for reuse: the
// next report does not inherit its buffers (a kept tree would hand its
// 70,000-byte predicate buffer on); a small one is kept and reused.
TEST(ExplainReportDifferential, LargeReportIsNotKept) {
  const std::vector<CaseStatement> cases = case_statements();
  ASSERT_FALSE(cases.empty());
  const std::unique_ptr<MemTable<float>> store = load_store_fixture(cases[0].fixture);
  const auto statement_of = [](const std::string& text) {
    ParseResult<QueryStatement> parsed = parse_zql(text);
    EXPECT_TRUE(parsed) << parsed.error;
    return std::move(*parsed.value);
  };
  const auto predicate_capacity = [](const std::vector<QueryRow>& rows) {
    return rows.at(0).node("plan")->payload_json().at("predicate").get_ref<const std::string&>().capacity();
  };
  const QueryStatement large =
      statement_of("EXPLAIN MATCH (n) WHERE n.a == \"" + std::string(70000, 'x') + "\" RETURN n");
  const QueryStatement small = statement_of("EXPLAIN MATCH (n) WHERE n.a == 1 RETURN n");
  {
    const std::vector<QueryRow> rows = build_explain_report(large, *store, nullptr);
    EXPECT_GE(predicate_capacity(rows), 70000u);
    EXPECT_EQ(dump_of(rows), json_dump(reference_explain_report(large, *store, ElementTraits<float>::width, nullptr)));
  }
  const Json* small_tree = nullptr;
  {
    const std::vector<QueryRow> rows = build_explain_report(small, *store, nullptr);
    EXPECT_LT(predicate_capacity(rows), 70000u) << "the large report's tree was kept";
    small_tree = &rows.at(0).node("plan")->payload_json();
  }
  const std::vector<QueryRow> again = build_explain_report(small, *store, nullptr);
  EXPECT_EQ(&again.at(0).node("plan")->payload_json(), small_tree);
  EXPECT_EQ(dump_of(again), json_dump(reference_explain_report(small, *store, ElementTraits<float>::width, nullptr)));
}

// Threads building reports at once over one store, handing their rows to
// one another so that a report is released on another thread than the one
// that wrote it (and whose next report may then reuse the tree).
TEST(ExplainReportDifferential, ThreadsHandingRowsOver) {
  std::vector<CaseStatement> cases = case_statements();
  std::erase_if(cases, [](const CaseStatement& c) { return c.statement.analyze; });
  ASSERT_FALSE(cases.empty());
  const std::unique_ptr<MemTable<float>> store = load_store_fixture(cases[0].fixture);
  std::vector<std::string> expected;
  for (const CaseStatement& c : cases) {
    expected.push_back(json_dump(reference_explain_report(c.statement, *store, ElementTraits<float>::width, nullptr)));
  }
  std::mutex mutex;
  std::vector<QueryRow> exchange;
  std::string exchange_text;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 3 * cases.size(); ++round) {
        const size_t i = (round * 7 + t * 13) % cases.size();
        std::vector<QueryRow> rows = build_explain_report(cases[i].statement, *store, nullptr);
        std::string text = dump_of(rows);
        std::lock_guard lock(mutex);
        if (text != expected[i]) failures.push_back(cases[i].where);
        // The rows left here by another thread must read as they were built.
        if (!exchange.empty() && dump_of(exchange) != exchange_text) failures.push_back("handed-over rows changed");
        std::swap(exchange, rows);
        std::swap(exchange_text, text);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " differences, first: " << failures.front();
}

}  // namespace
}  // namespace zorvanedb::zql::testing
