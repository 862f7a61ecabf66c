// ZQL evaluation throughput, driven by bench/zql_eval.py.
//
// Usage: zql_eval_bench <payloads.jsonl> <pipeline rows> <repeat>
// Loads one node per line (node i = line i, a one-element vector), then
// times, best of <repeat>, wall and process CPU seconds:
//   where          the predicate of the statement below on every node
//                  (eval_predicate_on_node, naming the nodes evaluated next
//                  in a NodeLookahead);
//   where_entry    the statement below through its MATCH entry
//                  (execute_match_entry): the rows that pass, counted;
//   order          ORDER BY n.score over one statement row per node
//                  (sort_result_rows); result: sum of position x node id;
//   group_rows     RETURN n.status, count(*), sum(n.score), avg(n.score),
//                  collect(n.tenant) over one statement row per node
//                  (group_statement_rows);
//   group_pipeline the same RETURN over the first <pipeline rows> nodes as
//                  pipeline rows (aggregate_rows).
// Warm: the payload cache holds every payload and statement rows are built
// beforehand. Cold: the default payload cache (64 MiB), and statement rows
// are built inside the timing by the statement's MATCH entry
// (execute_match_entry), as the statement builds them.
// Prints one JSON object. One thread throughout.
#include "common/json.hpp"
#include "query/eval/eval_expr.hpp"
#include "query/eval/ordering.hpp"
#include "query/eval/pipeline_aggregation.hpp"
#include "query/eval/statement_aggregation.hpp"
#include "query/exec/match_entry.hpp"
#include "query/parse/statement_parser.hpp"
#include "storage/memtable/memtable.hpp"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

using Clock = std::chrono::steady_clock;
using namespace zql;

constexpr const char* kWhere =
    "MATCH (n) WHERE n.status == 'active' AND n.tenant < 500 AND n.score * 100 > 75 RETURN n";
constexpr const char* kOrder = "MATCH (n) RETURN n ORDER BY n.score";
constexpr const char* kGroup =
    "MATCH (n) RETURN n.status, count(*), sum(n.score), avg(n.score), collect(n.tenant)";

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

QueryStatement parse_or_die(const char* text) {
  ParseResult<QueryStatement> r = parse_zql(text);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", text, r.error.c_str());
    std::exit(2);
  }
  return std::move(*r.value);
}

struct Timing {
  double wall = 1e300;
  double cpu = 1e300;
};

// Best of `repeat` runs of `fn(setup())`, only `fn` timed; the result must
// be the same every run.
template <class S, class F>
auto timed_with(int repeat, Timing& t, S setup, F fn) {
  decltype(fn(setup())) result{};
  for (int i = 0; i < repeat; ++i) {
    auto input = setup();
    const auto start = Clock::now();
    const double cpu = cpu_now();
    result = fn(std::move(input));
    t.cpu = std::min(t.cpu, cpu_now() - cpu);
    t.wall = std::min(t.wall, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return result;
}

template <class F>
auto timed(int repeat, Timing& t, F fn) {
  return timed_with(repeat, t, [] { return 0; }, [&](int) { return fn(); });
}

// The statement rows of `statement`'s MATCH entry, one per node, as a
// statement builds them.
std::vector<QueryRow> statement_rows(const MemTable<float>& store, const QueryStatement& statement) {
  const PathPattern& pattern = std::get<QueryEntry::Match>(statement.entry.node).pattern;
  return execute_match_entry(pattern, statement, store, UINT64_MAX, false, nullptr);
}

uint64_t order_checksum(const std::vector<QueryRow>& rows) {
  uint64_t sum = 0;
  for (size_t i = 0; i < rows.size(); ++i) sum += (i + 1) * rows[i].node("n")->id;
  return sum;
}

// One group as the driver compares it; `value(column)` reads a column.
template <class Value>
Json group_figures(Json status, Value value) {
  const Json collected = value("Collect(n.tenant)");
  int64_t collected_sum = 0;
  for (const Json& t : collected) collected_sum += t.template get<int64_t>();
  return Json{{"status", std::move(status)}, {"count", value("Count(*)")},     {"sum", value("Sum(n.score)")},
              {"avg", value("Avg(n.score)")}, {"collected", collected.size()}, {"collected_sum", collected_sum}};
}

// Statement rows carry aggregates in synthetic nodes; pipeline rows as cells.
Json statement_groups(const std::vector<QueryRow>& rows) {
  Json out = Json::array();
  for (const QueryRow& r : rows) {
    out.push_back(group_figures(r.node("n")->payload_json()["status"],
                                [&](const char* column) { return r.node(column)->payload_json()[column]; }));
  }
  return out;
}

Json pipeline_groups(std::vector<QueryRow> rows) {
  Json out = Json::array();
  for (QueryRow& r : rows) {
    auto value = [&](const char* column) { return result_value_to_json(std::move(*r.find(column))); };
    out.push_back(group_figures(value("n.status"), value));
  }
  return out;
}

int run(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <payloads.jsonl> <pipeline rows> <repeat> [cases]\n", argv[0]);
    return 2;
  }
  // Optional: the cases to run, as a comma-separated list of
  // where, order, group_rows, group_pipeline, warm, cold (for profiling).
  const std::string only = argc == 5 ? std::string(",") + argv[4] + "," : std::string();
  auto wanted = [&](const char* name) { return only.empty() || only.find(std::string(",") + name + ",") != std::string::npos; };
  const uint64_t pipeline_rows = std::stoull(argv[2]);
  int repeat = std::stoi(argv[3]);
  const QueryStatement where = parse_or_die(kWhere);
  const QueryStatement order = parse_or_die(kOrder);
  const QueryStatement group = parse_or_die(kGroup);
  const auto& group_items = std::get<ReturnClause::Items>(group.return_clause.node).items;

  MemTable<float> store(1);
  store.payloads().set_cache_limits(UINT64_MAX, kDefaultPayloadCacheEntryLimit);  // warm: keep everything
  NodeId nodes = 0;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      JsonParseResult r = json_parse(line);
      if (r.status != JsonParseStatus::Ok) {
        std::fprintf(stderr, "bad line %llu\n", static_cast<unsigned long long>(nodes + 1));
        return 2;
      }
      store.insert_node(++nodes, std::vector<float>{1.0f}, std::move(r.value));
    }
  }
  for (NodeId id = 1; id <= nodes; ++id) store.payloads().get(id);
  std::vector<CandidateRow> candidates;
  for (NodeId id = 1; id <= std::min(nodes, pipeline_rows); ++id) candidates.push_back(candidate_row_from_similarity(id, 1.0f));
  const AliasMap no_aliases;
  const ItemContext<float> ctx{"n", no_aliases, store};

  struct Case {
    Timing warm, cold;
    Json result, cold_result;
  };
  Case c_where, c_where_entry, c_order, c_group, c_pipe;
  auto run_where = [&] {
    uint64_t matches = 0;
    // Each evaluation takes the fetches of the nodes a few on a stage on.
    constexpr NodeId kAhead = NodeLookahead::kDistance;
    NodeLookahead window;
    for (NodeId id = 1; id <= nodes; ++id) {
      window.name(id + kAhead <= nodes ? id + kAhead : 0);
      matches += eval_predicate_on_node(*where.where, id, store, window);
    }
    return matches;
  };
  // The same predicate as a statement runs it: its MATCH entry walks the
  // starts with their payload lookups batched and returns the passing rows.
  auto run_where_entry = [&] { return static_cast<uint64_t>(statement_rows(store, where).size()); };
  auto run_pipe = [&] {
    QueryMemoryBudget budget;
    return pipeline_groups(aggregate_rows(candidates, group_items, ctx, budget));
  };

  // Warm.
  if (wanted("warm") && wanted("where")) c_where.result = timed(repeat, c_where.warm, run_where);
  if (wanted("warm") && wanted("where_entry")) {
    c_where_entry.result = timed(repeat, c_where_entry.warm, run_where_entry);
  }
  // Each case's rows are built before its timing and freed after it.
  if (wanted("warm") && wanted("order")) {
    const std::vector<QueryRow> rows = statement_rows(store, order);
    // Sorted rows go on to the projection: they are freed outside the timing.
    std::vector<QueryRow> sorted;
    auto copy = [&] {
      sorted.clear();
      return rows;
    };
    c_order.result = timed_with(repeat, c_order.warm, copy, [&](std::vector<QueryRow> input) {
      QueryMemoryBudget budget;
      sort_result_rows(input, order.order_by, budget);
      sorted = std::move(input);
      return order_checksum(sorted);
    });
  }
  if (wanted("warm") && wanted("group_rows")) {
    const std::vector<QueryRow> rows = statement_rows(store, group);
    c_group.result = timed_with(repeat, c_group.warm, [&] { return rows; }, [&](std::vector<QueryRow> input) {
      QueryMemoryBudget budget;
      return statement_groups(group_statement_rows(std::move(input), group_items, false, budget));
    });
  }
  if (wanted("warm") && wanted("group_pipeline")) c_pipe.result = timed(repeat, c_pipe.warm, run_pipe);

  // Cold: the default cache.
  store.payloads().set_cache_limits(kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
  if (!wanted("cold")) repeat = 0;
  if (wanted("where")) c_where.cold_result = timed(repeat, c_where.cold, run_where);
  if (wanted("where_entry")) c_where_entry.cold_result = timed(repeat, c_where_entry.cold, run_where_entry);
  if (wanted("order")) c_order.cold_result = timed(repeat, c_order.cold, [&] {
    std::vector<QueryRow> rows = statement_rows(store, order);
    QueryMemoryBudget budget;
    sort_result_rows(rows, order.order_by, budget);
    return order_checksum(rows);
  });
  if (wanted("group_rows")) c_group.cold_result = timed(repeat, c_group.cold, [&] {
    QueryMemoryBudget budget;
    return statement_groups(group_statement_rows(statement_rows(store, group), group_items, false, budget));
  });
  if (wanted("group_pipeline")) c_pipe.cold_result = timed(repeat, c_pipe.cold, run_pipe);

  Json cases = Json::object();
  auto put = [&](const char* name, const Case& c, bool groups) {
    Json j{{"warm_secs", c.warm.wall}, {"cold_secs", c.cold.wall}, {"warm_cpu", c.warm.cpu},
           {"cold_cpu", c.cold.cpu},   {"result", c.result}};
    if (groups) {
      j["cold_result_equal"] = c.cold_result == c.result;
    } else {
      j["cold_result"] = c.cold_result;
    }
    cases[name] = std::move(j);
  };
  put("where", c_where, false);
  put("where_entry", c_where_entry, false);
  put("order", c_order, false);
  put("group_rows", c_group, true);
  put("group_pipeline", c_pipe, true);
  std::cout << json_dump(Json{{"nodes", nodes}, {"cases", std::move(cases)}}) << "\n";
  return 0;
}

}  // namespace
}  // namespace zorvanedb

int main(int argc, char** argv) { return zorvanedb::run(argc, argv); }
