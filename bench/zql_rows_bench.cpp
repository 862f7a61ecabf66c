// The C++ side of the ZQL rows benchmark, driven by bench/zql_write.py:
// execute_zql_query alone, without any Python conversion.
//
// Usage: zql_rows_bench <database path> <repeat> <statement> [<statement> ...]
// Opens the database read-only, runs each statement <repeat> times under the
// store read lock (parse outside the timing, as zql parses before it locks)
// and prints one JSON object: {"<statement>": {"median_s": ..., "rows": n}}.
// One thread.
#include "database/database.hpp"
#include "query/exec/zql_query.hpp"
#include "query/parse/statement_parser.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

using Clock = std::chrono::steady_clock;

int run(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zql_rows_bench <database> <repeat> <statement>...\n");
    return 2;
  }
  OpenOptions options;
  options.dim = 1;
  options.access_mode = AccessMode::ReadOnly;
  auto db = Database<float>::open(argv[1], options);
  const int repeat = std::max(1, std::atoi(argv[2]));
  std::string out = "{";
  for (int s = 3; s < argc; ++s) {
    zql::ParseResult<zql::QueryStatement> parsed = zql::parse_zql(argv[s]);
    if (!parsed) {
      std::fprintf(stderr, "parse: %s\n", parsed.error.c_str());
      return 1;
    }
    std::vector<double> times;
    size_t rows = 0;
    for (int r = 0; r < repeat; ++r) {
      const auto start = Clock::now();
      {
        ReadGuard lock = read_lock_recover(db->store()->lock);
        zql::QueryContext context = zql::QueryContext::default_context();
        rows = zql::execute_zql_query(*parsed.value, *db->store()->table, context).size();
      }
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(argv[s]) + "\":{\"median_s\":" + std::to_string(times[times.size() / 2]) +
           ",\"rows\":" + std::to_string(rows) + "}";
  }
  std::printf("%s}\n", out.c_str());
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
