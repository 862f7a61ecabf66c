// The EXPLAIN reports of every explain case file are the same text over
// stores built in shuffled orders and in separate processes (each with its
// own hash seed and addresses).
#include "query/explain_case.hpp"
#include "query/zql_case_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zorvanedb::zql::testing {
namespace {

constexpr const char* kDumpVariable = "ZORVANEDB_EXPLAIN_DUMP";

// Every explain block of the case files, built with the store order `seed`,
// one report after the other.
std::string all_reports(uint64_t seed) {
  const std::string folder = std::string(ZORVANEDB_ZQL_CASES_DIR) + "/explain";
  ExplainCaseState state;
  std::string out;
  for (const std::string& file : find_zql_case_files(folder)) {
    for (ZqlCase c : read_zql_case_file(file)) {
      if (c.directive != "explain") continue;
      std::erase_if(c.options, [](const std::string& o) { return o.starts_with("seed="); });
      if (seed != 0) c.options.push_back("seed=" + std::to_string(seed));
      out += c.file + ":" + std::to_string(c.line) + "\n" + run_explain_case(state, c) + "\n";
    }
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ExplainDeterminism, SameTextOverBuildOrdersAndProcesses) {
  if (const char* dump = std::getenv(kDumpVariable)) {
    // The child run of this test: write the reports and stop.
    std::ofstream(dump, std::ios::binary) << all_reports(0);
    return;
  }
  const std::string reference = all_reports(0);
  ASSERT_NE(reference.find("\"entry\""), std::string::npos) << "no report was built";
  ASSERT_EQ(reference.find("error: store fixture"), std::string::npos) << reference;
  for (uint64_t seed : {5u, 17u, 1234u}) EXPECT_EQ(all_reports(seed), reference) << "seed " << seed;

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string dir = ::testing::TempDir();
  for (int run = 0; run < 2; ++run) {
    const std::string path = dir + "/explain_reports_" + std::to_string(run) + ".txt";
    std::filesystem::remove(path);
    const std::string command = std::string(kDumpVariable) + "='" + path + "' '" + self +
                                "' --gtest_filter=ExplainDeterminism.SameTextOverBuildOrdersAndProcesses >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(read_file(path), reference) << "process " << run;
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace zorvanedb::zql::testing
