// Every output of the evaluation layer is independent of hash seeds: the
// same statement rows, pipeline rows and items give byte-identical results
// under three node-id hash keys and in a second process (whose hash seeds
// are drawn anew).
#include "common/crc32.hpp"
#include "common/id_hash.hpp"
#include "query/eval/ordering.hpp"
#include "query/eval/pipeline_aggregation.hpp"
#include "query/eval/statement_aggregation.hpp"

#include "zql_tree_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace zorvanedb::zql {
namespace {

using namespace test;
using AF = AggregateFunction;

// Writes each row as name=value; pairs in entry order, so a change in column order shows up in the
// text just like a change in row order.
void dump_rows(std::string& out, const std::vector<QueryRow>& rows) {
  for (const QueryRow& row : rows) {
    for (const auto& [name, cell] : row.entries()) {
      out += name;
      out += '=';
      if (cell.kind() == ResultValue::Kind::NodeBinding) {
        out += std::to_string(cell.as_node().id);
        out += json_dump(cell.as_node().payload_json());
      } else {
        // The row is const and the converter is handed an rvalue, so a copy is given up instead of
        // the cell.
        ResultValue copy = cell;
        out += json_dump(result_value_to_json(std::move(copy)));
      }
      out += ';';
    }
    out += '\n';
  }
}

// Runs grouping, DISTINCT, ORDER BY and pipeline aggregation over a store
// built under the current hash key and returns everything they produced.
std::string run_everything() {
  MemTable<float> store(1);
  const char* cities[] = {"oslo", "rome", "lima", "kyiv", "pune", "bern", "doha"};
  // Seed of a simple generator whose unsigned arithmetic wraps by definition, so each run builds
  // the same data and only the hashing can differ.
  uint64_t r = 99;
  for (NodeId id = 1; id <= 3000; ++id) {
    r = r * 6364136223846793005ull + 1442695040888963407ull;
    // Dividing by 7 gives scores that are mostly not exact in binary, so adding them in another
    // order can change the last digits of a sum.
    Json p = {{"city", cities[(r >> 40) % 7]}, {"age", (r >> 20) % 90}, {"score", static_cast<double>(r % 1000) / 7}};
    // Some nodes lack an age and only some have a tag, so the stages also meet absent members.
    if (id % 11 == 0) p.erase("age");
    if (id % 13 == 0) p["tag"] = Json::array({id % 3, "t"});
    // 100003 is prime and larger than 3000, so the ids are distinct but arrive out of order: 13
    // becomes 102947 % 100003 + 1 = 2945.
    store.insert_node(id * 7919 % 100003 + 1, std::vector<float>{1.0f}, std::move(p));
  }
  std::vector<QueryRow> rows;
  std::vector<CandidateRow> candidates;
  // Rows are built in id order, not in the table's own order, so the input is the same under every
  // key and a difference must come from the evaluation.
  for (NodeId id : store.sorted_node_ids()) {
    QueryRow row;
    row.insert("n", ResultValue::node(NodeView{id, store.payloads().get(id), 0}));
    // Every fifth id leaves m unbound. Elsewhere m carries the payload of n under one of only 97
    // ids, so many rows repeat an id with different payloads.
    if (id % 5 != 0) row.insert("m", ResultValue::node(NodeView{id % 97 + 1, store.payloads().get(id), 0}));
    rows.push_back(std::move(row));
    // Only 17 similarity values over 3000 rows, so the sorts below have many ties to settle.
    candidates.push_back(candidate_row_from_similarity(id, static_cast<float>(id % 17)));
  }
  // The stages take their rows over, so each one gets a copy of its own.
  const auto copy_rows = [&] {
    std::vector<QueryRow> c = rows;
    return c;
  };
  // Sum and Collect are the sensitive ones here: their results can depend on the order in which
  // rows reach a group.
  const std::vector<ReturnItem> grouped = {
      item(r_prop("n", "city")),
      item(r_scalar(bin(prop("n", "age"), BinaryOp::Divide, lit(10)))),
      item(r_agg(AF::Count, r_var("*"))),
      item(r_agg(AF::Count, r_prop("m", "tag")), "tags", true),
      item(r_agg(AF::Sum, r_prop("n", "score"))),
      item(r_agg(AF::Avg, r_prop("n", "age"))),
      item(r_agg(AF::Collect, r_prop("n", "tag")), {}, true),
  };
  std::string out;
  QueryMemoryBudget budget;
  dump_rows(out, group_statement_rows(copy_rows(), grouped, false, budget));
  dump_rows(out, distinct_statement_rows(copy_rows(), {item(r_prop("n", "city"), {}, true),
                                                        item(r_scalar(prop("m", "age")), {}, true)},
                                         false, budget));
  std::vector<QueryRow> sorted = copy_rows();
  sort_result_rows(sorted, {OrderKey{prop("n", "city"), true}, OrderKey{prop("m", "score"), false}}, budget);
  dump_rows(out, sorted);
  const AliasMap aliases = {{"s", fn<E::Similarity>("n")}};
  ItemContext<float> ctx{"n", aliases, store};
  dump_rows(out, aggregate_rows(candidates,
                                {item(r_var("s")), item(r_prop("n", "city")), item(r_agg(AF::Count, r_var("n")), {}, true),
                                 item(r_agg(AF::Collect, r_scalar(prop("n", "age"))))},
                                ctx, budget));
  // Sorts in place, so it has to come after aggregate_rows, which reads the candidates in id
  // order.
  sort_candidate_rows(candidates, {OrderKey{var("s"), true}, OrderKey{prop("n", "age"), false}}, aliases, store,
                      budget);
  for (const CandidateRow& c : candidates) out += std::to_string(c.node_id) + ',';
  return out;
}

// Length and checksum stand for the whole text, so the child process has to print only one short
// line.
std::string digest(const std::string& text) {
  return std::to_string(text.size()) + ":" + std::to_string(crc32(text.data(), text.size()));
}

TEST(ZqlDeterminismTest, SameResultsUnderThreeHashKeys) {
  std::vector<std::string> runs;
  for (uint64_t key = 1; key <= 3; ++key) {
    // Must be in place before run_everything(), which builds its store and tables under the
    // current key.
    ScopedNodeIdHashKey scoped({key * 0x9E3779B97F4A7C15ull, ~key});
    runs.push_back(run_everything());
  }
  // Guards against a hollow pass in which all runs agree because they produced next to nothing.
  ASSERT_GT(runs[0].size(), 10000u);
  EXPECT_EQ(runs[1], runs[0]);
  EXPECT_EQ(runs[2], runs[0]);
}

// Prints the digest for the test below when it runs this binary again.
TEST(ZqlDeterminismTest, PrintDigest) {
  // In an ordinary run the variable is unset and the test skips itself; only the command built
  // below sets it.
  if (std::getenv("ZORVANEDB_ZQL_EVAL_DIGEST") == nullptr) GTEST_SKIP() << "run by SameResultsInAnotherProcess";
  std::printf("DIGEST %s\n", digest(run_everything()).c_str());
}

TEST(ZqlDeterminismTest, SameResultsInAnotherProcess) {
  std::error_code ec;
  // The link names the running binary on Linux, so the child is this same program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec);
  // The filter keeps the child to PrintDigest, so it does not start another process in turn.
  const std::string cmd =
      "ZORVANEDB_ZQL_EVAL_DIGEST=1 '" + self + "' --gtest_filter=ZqlDeterminismTest.PrintDigest 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string child;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string s(line);
    // Drops the 7-character prefix and the newline: "DIGEST 5:9" plus its newline is 11
    // characters, leaving 11 - 8 = 3, the "5:9". The test runner's own output lacks the prefix and
    // is passed over.
    if (s.rfind("DIGEST ", 0) == 0) child = s.substr(7, s.size() - 8);
  }
  // A child that failed or crashed gives a nonzero status, which is reported before the digests
  // are compared.
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(child, digest(run_everything()));
}

}  // namespace
}  // namespace zorvanedb::zql
