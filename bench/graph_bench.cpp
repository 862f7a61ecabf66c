// Graph traversal kernels on one graph, for bench/graph_vs_peers.py.
//
// Usage: graph_bench EDGES SOURCES PAIRS [ROWS [REPEAT]]
//   EDGES    text file: first line "n m", then m lines "src dst" (0-based
//            vertex indexes; node id = index + 1)
//   SOURCES  text file: one 0-based vertex index per line (the timed sources)
//   PAIRS    text file: "src dst" per line (the shortest-path pairs)
//   ROWS     optional: run only the rows whose names start with this text
//            (e.g. "expand_from_source_k3" for one row under a profiler)
//   REPEAT   optional: go over the sources (and pairs) this many times in
//            order, every time's figures kept (default 1): enough calls for
//            a profiler, or medians over more calls
// Prints one JSON object on stdout: per row the per-source times in seconds
// and a checksum of the results (see checksum_* below, mirrored by the
// driver), so the driver can check every result against its peers before it
// prints a time. Not a Google Benchmark run: the rows need whole-result
// checks and per-source medians over the same sources as the peers.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "common/platform.hpp"
#include "graph/pathfinding.hpp"
#include "graph/reachability.hpp"
#include "graph/reachability_expand.hpp"
#include "query/run/pipeline_pools.hpp"
#include "storage/memtable/memtable.hpp"

namespace {

using namespace zorvanedb;
using Clock = std::chrono::steady_clock;

uint64_t mix(uint64_t x) {  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
// Order-independent checksum of (vertex index, depth) pairs.
uint64_t checksum_pair(uint64_t vertex, uint64_t depth) { return mix(vertex * 1000003ull + depth); }
// Checksum of one path of vertex indexes.
uint64_t checksum_path(std::span<const NodeId> path) {
  uint64_t h = 0;
  for (NodeId id : path) h = mix(h ^ (id - 1));
  return h;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Row {
  std::string name;
  std::vector<double> times;
  std::vector<uint64_t> checks;  // one per source (or one per call)
};

void print_row(const Row& r, bool last) {
  std::printf("  \"%s\": {\"times\": [", r.name.c_str());
  for (size_t i = 0; i < r.times.size(); ++i) std::printf("%s%.9f", i ? ", " : "", r.times[i]);
  std::printf("], \"checks\": [");
  for (size_t i = 0; i < r.checks.size(); ++i) std::printf("%s\"%llu\"", i ? ", " : "", (unsigned long long)r.checks[i]);
  std::printf("]}%s\n", last ? "" : ",");
}

uint64_t outcome_checksum(const ExpansionOutcome& o) {
  uint64_t h = 0;
  for (const ExpansionHit& hit : o.hits) h += checksum_pair(hit.node_id - 1, hit.depth);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: %s EDGES SOURCES PAIRS [ROWS [REPEAT]]\n", argv[0]);
    return 2;
  }
  const std::string only = argc >= 5 ? argv[4] : "";
  const int repeat = argc == 6 ? std::max(1, std::atoi(argv[5])) : 1;
  auto wanted = [&](const std::string& row) { return row.compare(0, only.size(), only) == 0; };
  std::ifstream edges_in(argv[1]);
  uint64_t n = 0, m = 0;
  edges_in >> n >> m;
  MemTable<float> store(1);
  const std::vector<float> zero{0.0f};
  for (uint64_t i = 1; i <= n; ++i) store.insert_node(i, zero, nullptr);
  for (uint64_t i = 0; i < m; ++i) {
    uint64_t a = 0, b = 0;
    edges_in >> a >> b;
    store.add_edge(a + 1, b + 1, "related", 1.0f, nullptr);
  }
  std::vector<NodeId> sources;
  {
    std::ifstream in(argv[2]);
    for (uint64_t v; in >> v;) sources.push_back(v + 1);
  }
  std::vector<std::pair<NodeId, NodeId>> pairs;
  {
    std::ifstream in(argv[3]);
    for (uint64_t a, b; in >> a >> b;) pairs.emplace_back(a + 1, b + 1);
  }
  // The per-source and per-pair rows go over these: the lists REPEAT times.
  std::vector<NodeId> timed_sources;
  std::vector<std::pair<NodeId, NodeId>> timed_pairs;
  for (int i = 0; i < repeat; ++i) {
    timed_sources.insert(timed_sources.end(), sources.begin(), sources.end());
    timed_pairs.insert(timed_pairs.end(), pairs.begin(), pairs.end());
  }
  const uint64_t loaded_rss = process_resident_bytes();
  std::vector<Row> rows;
  // The flat adjacency every kernel reads, built once here (the first
  // traversal would build it otherwise) and timed on its own.
  const auto build_start = Clock::now();
  const uint64_t view_edges = store.flat_adjacency().edge_count();
  const double view_build = seconds_since(build_start);
  const uint64_t view_bytes = store.flat_adjacency_bytes();

  TraversalRequest unbounded;
  unbounded.max_visited_nodes = unbounded.max_results = unbounded.max_edges = unbounded.max_frontier = UINT64_MAX;

  // k-hop expansion, serial and parallel forms. A source's few hundred
  // nodes are cold the first time any form reads them and warm after: each
  // timed call follows an untimed one of the same call (as the driver times
  // the peers), so no form is charged for the memory the one before it
  // brought in.
  for (uint64_t k : {2u, 3u}) {
    TraversalRequest req = unbounded;
    req.min_depth = 0;
    req.max_depth = k;
    Row serial{"expand_from_source_k" + std::to_string(k), {}, {}};
    for (NodeId s : timed_sources) {
      if (!wanted(serial.name)) break;
      (void)expand_from_source(store, req, s);
      auto t = Clock::now();
      ExpansionOutcome o = expand_from_source(store, req, s);
      serial.times.push_back(seconds_since(t));
      serial.checks.push_back(outcome_checksum(o));
    }
    if (wanted(serial.name)) rows.push_back(serial);
    for (uint64_t threads : {1u, 2u, 8u}) {
      auto pool = query_thread_pool(threads);
      Row par{"expand_from_source_parallel_t" + std::to_string(threads) + "_k" + std::to_string(k), {}, {}};
      if (!wanted(par.name)) continue;
      // Called as the query pipeline's expand stage calls it: the kernel
      // enters the pool itself, and only for a level big enough to split.
      for (NodeId s : timed_sources) {
        (void)expand_from_source_parallel(*pool, store, req, s);
        auto t = Clock::now();
        ExpansionOutcome o = expand_from_source_parallel(*pool, store, req, s);
        par.times.push_back(seconds_since(t));
        par.checks.push_back(outcome_checksum(o));
      }
      rows.push_back(par);
    }
    // 4096 sources in one call (the sources list repeated in order).
    std::vector<NodeId> many;
    for (size_t i = 0; i < 4096; ++i) many.push_back(sources[i % sources.size()]);
    auto pool = query_thread_pool(8);
    Row multi{"expand_sources_parallel_t8_k" + std::to_string(k), {}, {}};
    if (!wanted(multi.name)) continue;
    for (int rep = 0; rep < 3 * repeat; ++rep) {
      auto t = Clock::now();
      std::vector<ExpansionOutcome> out = expand_sources_parallel(*pool, many, store, req);
      multi.times.push_back(seconds_since(t));
      uint64_t h = 0;
      for (const ExpansionOutcome& o : out) h += outcome_checksum(o);
      multi.checks.push_back(h);
    }
    rows.push_back(multi);
  }

  // Whole-graph reachability with paths.
  if (wanted("reachability_traverse")) {
    TraversalRequest req = unbounded;
    req.max_depth = UINT64_MAX;
    req.allow_partial = false;
    Row r{"reachability_traverse", {}, {}};
    for (NodeId s : timed_sources) {
      auto t = Clock::now();
      ReachabilityReport rep = reachability_traverse(store, s, req);
      r.times.push_back(seconds_since(t));
      uint64_t h = 0;
      for (const ReachabilityResult& res : rep.results) h += checksum_path(rep.path(res));
      r.checks.push_back(h);
    }
    rows.push_back(r);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const uint64_t peak_rss = static_cast<uint64_t>(usage.ru_maxrss) * 1024;

  // Batch shortest paths, one pair per call.
  if (wanted("batch_shortest_paths")) {
    PathBudgets budgets{UINT64_MAX, UINT64_MAX, UINT64_MAX, 64};
    Row r{"batch_shortest_paths", {}, {}};
    for (const auto& [a, b] : timed_pairs) {
      BatchShortestPathsStage stage{{b}, std::nullopt};
      auto t = Clock::now();
      std::vector<PathRow> out = batch_shortest_paths(store, stage, {PathSource{a, std::nullopt}}, budgets);
      r.times.push_back(seconds_since(t));
      r.checks.push_back(out.empty() ? UINT64_MAX : out[0].depth);
    }
    rows.push_back(r);
  }

  std::printf("{\n  \"processors\": %zu,\n  \"loaded_rss\": %llu,\n  \"peak_rss\": %llu,\n", processor_count(),
              (unsigned long long)loaded_rss, (unsigned long long)peak_rss);
  std::printf("  \"view_build_seconds\": %.9f,\n  \"view_bytes\": %llu,\n  \"view_edges\": %llu,\n", view_build,
              (unsigned long long)view_bytes, (unsigned long long)view_edges);
  for (size_t i = 0; i < rows.size(); ++i) print_row(rows[i], i + 1 == rows.size());
  std::printf("}\n");
  return 0;
}
