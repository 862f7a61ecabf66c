// The C++ side of the ZQL rows benchmark, driven by bench/zql_write.py:
// execute_zql_query alone, without any Python conversion.
//
// Usage: zql_rows_bench <database path> <statement> [<statement> ...]
// Opens the database read-only and parses each statement once (zql parses
// before it locks, and the parse is counted on zql's side). Then, for each
// line read from standard input holding a count n, runs each statement n
// times under the store read lock and prints one JSON line
// {"<statement>": {"times_s": [...], "rows": r}, ...}; it ends at end of
// input. Serving rounds on request lets the driver alternate this side and
// zql's in short turns within one pair of live processes, so that a change
// of the machine's load meets both sides alike. One thread.
#include "database/database.hpp"
#include "query/exec/zql_query.hpp"
#include "query/parse/statement_parser.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

using Clock = std::chrono::steady_clock;

// A JSON string literal of `text` (statements hold quotes and braces).
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zql_rows_bench <database> <statement>...  (counts on standard input)\n");
    return 2;
  }
  OpenOptions options;
  options.dim = 1;
  options.access_mode = AccessMode::ReadOnly;
  auto db = Database<float>::open(argv[1], options);
  std::vector<std::string> texts;
  std::vector<zql::QueryStatement> statements;
  for (int s = 2; s < argc; ++s) {
    zql::ParseResult<zql::QueryStatement> parsed = zql::parse_zql(argv[s]);
    if (!parsed) {
      std::fprintf(stderr, "parse: %s\n", parsed.error.c_str());
      return 1;
    }
    texts.emplace_back(argv[s]);
    statements.push_back(std::move(*parsed.value));
  }
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const int repeat = std::max(1, std::atoi(line));
    std::string out = "{";
    for (size_t s = 0; s < statements.size(); ++s) {
      std::string times;
      size_t rows = 0;
      for (int r = 0; r < repeat; ++r) {
        const auto start = Clock::now();
        {
          ReadGuard lock = read_lock_recover(db->store()->lock);
          zql::QueryContext context = zql::QueryContext::default_context();
          rows = zql::execute_zql_query(statements[s], *db->store()->table, context).size();
        }
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (!times.empty()) times += ",";
        times += std::to_string(t);
      }
      if (out.size() > 1) out += ",";
      out += json_string(texts[s]) + ":{\"times_s\":[" + times + "],\"rows\":" + std::to_string(rows) + "}";
    }
    std::printf("%s}\n", out.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace zorvanedb

int main(int argc, char** argv) {
  try {
    return zorvanedb::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
