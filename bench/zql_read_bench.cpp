// ZQL read statements run end to end (parse + execute_zql_query), for
// bench/zql_read.py.
//
// Usage: zql_read_bench SCRIPT
// SCRIPT is a text file of commands, one a line, run in order:
//   store DIM                 a new empty store of f32 vectors of DIM
//   vectors FILE              n x DIM little-endian floats for the next `nodes`
//   nodes FILE                JSON payloads, one a line; node id = line number
//                             (1-based); vector from `vectors` (else all ones)
//   edges FILE                "src dst" lines of 0-based node indexes, label "L"
//   cache BYTES               the payload cache budget (entry limit kept)
//   hash FIELD | ordered FIELD | drop FIELD   build a hash / ordered index;
//                             drop both kinds on FIELD
//   query NAME REPS TEXT      parse TEXT and run it REPS times; one check
//   group NAME REPS FILE      the statements of FILE (one a line) each run
//                             once per repetition; a time is the sum over the
//                             file, one check per statement
//   scan NAME REPS K FILE FIELD   the bare exact top-K scan of each query of
//                             FILE (q x DIM floats) plus the fetch of payload
//                             FIELD of each hit, best first (equal scores
//                             by ascending id); time and
//                             checks as `group`
// Every statement runs with max_query_rows 0 (no row limit) and policy Throw.
//
// Prints one JSON object per command that times something, one a line:
// {"name", "times": [seconds per repetition], "checks": [[rows, "sum",
// [first rows]], ...]}. A row's text is its cells joined by '|' (an integer
// in decimal, a string as is, a node by its id, null as "null", other cells
// as compact JSON); "sum" is the sum mod 2^64 of mix(fnv1a(row text)), so
// that the driver can compare multisets with its peers; the first 20 row
// texts come in result order for ordered comparisons. The checks are those
// of the first repetition; every later one must give the same, else the
// program fails.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cognitive/ranking.hpp"
#include "common/json.hpp"
#include "database/search/exact_search.hpp"
#include "query/eval/result_value.hpp"
#include "query/exec/query_context.hpp"
#include "query/exec/zql_query.hpp"
#include "query/parse/statement_parser.hpp"
#include "storage/memtable/memtable.hpp"

namespace {

using namespace zorvanedb;
using namespace zorvanedb::zql;
using Clock = std::chrono::steady_clock;

constexpr size_t kShownRows = 20;

uint64_t mix(uint64_t x) {  // splitmix64 finaliser, mirrored by the driver
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const unsigned char c : s) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void bench_fail(const std::string& what) {
  std::fprintf(stderr, "zql_read_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string cell_text(const ResultValue& cell) {
  switch (cell.kind()) {
    case ResultValue::Kind::Int:
      return std::to_string(cell.as_int());
    case ResultValue::Kind::Str:
      return cell.as_str();
    case ResultValue::Kind::Null:
      return "null";
    case ResultValue::Kind::NodeBinding:
      return std::to_string(result_value_to_json(cell).get<uint64_t>());
    default:
      return result_value_to_json(cell).dump();
  }
}

// Accumulates the check of one result: count, multiset sum, first rows.
struct Check {
  uint64_t rows = 0;
  uint64_t sum = 0;
  std::vector<std::string> shown;

  void add(const std::string& text) {
    ++rows;
    sum += mix(fnv1a(text));
    if (shown.size() < kShownRows) shown.push_back(text);
  }
  std::string json() const {
    Json out = Json::array({rows, std::to_string(sum), shown});
    return out.dump();
  }
  bool operator==(const Check&) const = default;
};

Check row_check(const std::vector<QueryRow>& rows) {
  Check c;
  for (const QueryRow& row : rows) {
    std::string text;
    bool first = true;
    for (const auto& [name, cell] : row.entries()) {
      if (!first) text += '|';
      first = false;
      text += cell_text(cell);
    }
    c.add(text);
  }
  return c;
}

struct Result {
  std::string name;
  std::vector<double> times;
  std::vector<Check> checks;
};

void print(const Result& r) {
  std::string out = "{\"name\": \"" + r.name + "\", \"times\": [";
  for (size_t i = 0; i < r.times.size(); ++i) out += (i ? ", " : "") + std::to_string(r.times[i]);
  out += "], \"checks\": [";
  for (size_t i = 0; i < r.checks.size(); ++i) out += (i ? ", " : "") + r.checks[i].json();
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

// Records the checks of the first repetition and fails when a later one
// differs.
void keep_checks(Result& r, size_t rep, std::vector<Check> checks) {
  if (rep == 0) {
    r.checks = std::move(checks);
  } else if (checks != r.checks) {
    bench_fail(r.name + ": a repetition gave other rows");
  }
}

std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) bench_fail("cannot read " + path);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) bench_fail("cannot read " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

QueryContext unlimited() {
  QueryContext ctx = QueryContext::default_context();
  ctx.max_query_rows = 0;
  return ctx;
}

// Parse and execution of one statement text, timed together.
std::vector<QueryRow> run_text(const MemTable<float>& store, const std::string& text, double& seconds) {
  const auto t0 = Clock::now();
  ParseResult<QueryStatement> parsed = parse_zql(text);
  if (!parsed) bench_fail("statement does not parse: " + parsed.error + "\n  " + text);
  std::vector<QueryRow> rows = execute_zql_query<float>(*parsed.value, store, unlimited());
  seconds += seconds_since(t0);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCRIPT\n", argv[0]);
    return 2;
  }
  std::unique_ptr<MemTable<float>> store;
  uint64_t dim = 0;
  std::vector<float> vectors;
  for (const std::string& line : read_lines(argv[1])) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "store") {
      words >> dim;
      store = std::make_unique<MemTable<float>>(dim);
      continue;
    }
    if (!store) bench_fail("no store before: " + line);
    try {
      if (command == "vectors") {
        std::string file;
        words >> file;
        vectors = read_floats(file);
      } else if (command == "nodes") {
        std::string file;
        words >> file;
        std::ifstream in(file);
        if (!in) bench_fail("cannot read " + file);
        const std::vector<float> ones(dim, 1.0f);
        uint64_t i = 0;
        for (std::string text; std::getline(in, text); ++i) {
          const bool own = (i + 1) * dim <= vectors.size();
          const std::span<const float> v(own ? vectors.data() + i * dim : ones.data(), dim);
          store->insert_node(i + 1, v, Json::parse(text));
        }
        vectors.clear();
      } else if (command == "cache") {
        uint64_t budget = 0;
        words >> budget;
        store->payloads().set_cache_limits(budget, store->payloads().cache_entry_limit_bytes());
      } else if (command == "edges") {
        std::string file;
        words >> file;
        std::ifstream in(file);
        if (!in) bench_fail("cannot read " + file);
        for (uint64_t a = 0, b = 0; in >> a >> b;) store->add_edge(a + 1, b + 1, "L", 1.0f, nullptr);
      } else if (command == "hash" || command == "ordered" || command == "drop") {
        std::string field;
        words >> field;
        PropertyIndexSet& indexes = store->property_indexes();
        if (command == "hash") indexes.build_hash_index(field, store->node_source());
        if (command == "ordered") indexes.build_ordered_index(field, store->node_source());
        if (command == "drop") {
          indexes.drop_hash_index(field);
          indexes.drop_ordered_index(field);
        }
        store->invalidate_search_caches();
      } else if (command == "query") {
        Result r;
        size_t reps = 0;
        words >> r.name >> reps;
        std::string text;
        std::getline(words, text);
        for (size_t rep = 0; rep < reps; ++rep) {
          double s = 0;
          const std::vector<QueryRow> rows = run_text(*store, text, s);
          r.times.push_back(s);
          keep_checks(r, rep, {row_check(rows)});
        }
        print(r);
      } else if (command == "group") {
        Result r;
        size_t reps = 0;
        std::string file;
        words >> r.name >> reps >> file;
        const std::vector<std::string> texts = read_lines(file);
        for (size_t rep = 0; rep < reps; ++rep) {
          double s = 0;
          std::vector<Check> checks;
          for (const std::string& text : texts) checks.push_back(row_check(run_text(*store, text, s)));
          r.times.push_back(s);
          keep_checks(r, rep, std::move(checks));
        }
        print(r);
      } else if (command == "scan") {
        Result r;
        size_t reps = 0;
        uint64_t k = 0;
        std::string file, field;
        words >> r.name >> reps >> k >> file >> field;
        const std::vector<float> queries = read_floats(file);
        for (size_t rep = 0; rep < reps; ++rep) {
          std::vector<Check> checks;
          const auto t0 = Clock::now();
          for (size_t q = 0; q + dim <= queries.size(); q += dim) {
            const std::span<const float> query(queries.data() + q, dim);
            Check c;
            std::vector<TopKHeap::Entry> hits = search_exact_scan<float>(*store, query, k, store->slot_count());
            std::sort(hits.begin(), hits.end(), [](const TopKHeap::Entry& a, const TopKHeap::Entry& b) {
              return ranks_before(a.id, a.score, b.id, b.score);
            });
            for (const TopKHeap::Entry& hit : hits) {
              const PayloadRef payload = store->payloads().get(hit.id);
              const auto it = payload->find(field);
              c.add(it == payload->end() ? "null" : it->dump());
            }
            checks.push_back(std::move(c));
          }
          r.times.push_back(seconds_since(t0));
          keep_checks(r, rep, std::move(checks));
        }
        print(r);
      } else {
        bench_fail("unknown command: " + line);
      }
    } catch (const std::exception& e) {
      bench_fail("\"" + line + "\" failed: " + e.what());
    }
  }
  return 0;
}
