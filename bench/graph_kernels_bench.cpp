// Driver of bench/graph_algorithms.py for the graph kernels that Python
// cannot reach yet. Loads a directed weighted edge list into a store (not
// timed), then times each kernel including its reads of the store, and
// writes the timings and the answers for the script's checks.
//
// Usage: graph_kernels_bench EDGES PAIRS OUT_DIR THREADS
//   EDGES: text, first line "n m", then m lines "src dst weight" (ids 1..n);
//   PAIRS: text, one "source target" per line;
//   THREADS: 1 for the serial forms, else the pool size.
// Writes OUT_DIR/timings.json and one answer file per kernel.
#include "graph/analytics.hpp"
#include "graph/subset.hpp"

#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

using namespace zorvanedb;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: graph_kernels_bench EDGES PAIRS OUT_DIR THREADS\n";
    return 2;
  }
  const std::string out_dir = argv[3];
  const int threads = std::stoi(argv[4]);
  // At 1 thread nothing runs in parallel, the flat adjacency's build
  // included.
  std::optional<tbb::global_control> one_thread;
  if (threads <= 1) one_thread.emplace(tbb::global_control::max_allowed_parallelism, 1);
  std::ifstream edges_in(argv[1]);
  uint64_t n = 0, m = 0;
  edges_in >> n >> m;
  MemTable<float> store(1);
  const std::vector<float> zero{0.0f};
  for (NodeId id = 1; id <= n; ++id) store.insert_node(id, zero, Json());
  for (uint64_t i = 0; i < m; ++i) {
    NodeId a = 0, b = 0;
    float w = 0;
    edges_in >> a >> b >> w;
    store.add_edge(a, b, "e", w, nullptr);
  }
  std::vector<std::pair<NodeId, NodeId>> pairs;
  std::ifstream pairs_in(argv[2]);
  for (NodeId s = 0, t = 0; pairs_in >> s >> t;) pairs.emplace_back(s, t);

  const std::vector<NodeId> nodes = store.sorted_node_ids();
  const uint64_t big = UINT64_MAX;
  const SubsetInput input{store, big, nodes, std::nullopt};
  const std::shared_ptr<GraphPool> shared = threads > 1 ? query_thread_pool(threads) : nullptr;
  GraphPool* pool = shared.get();

  PageRankResult pr;
  WccResult wcc;
  std::vector<NodeId> scc;
  std::vector<uint64_t> core;
  std::vector<double> distances;
  // The flat adjacency every kernel reads, built once and timed on its own.
  uint64_t view_bytes = 0;
  const double t_view = timed([&] { view_bytes = store.flat_adjacency().memory_bytes(); });
  const double t_workspace =
      timed([&] { (void)build_graph_workspace(store, nodes, std::nullopt, big, big); });
  const double t_pagerank = timed([&] { pr = subset_pagerank(input, {0.85, 100, 1e-6}, pool); });
  const double t_wcc = timed([&] { wcc = subset_wcc(input, pool); });
  const double t_scc = timed([&] {
    const GraphWorkspace ws = build_graph_workspace(store, nodes, std::nullopt, big, big);
    scc = strongly_connected_components(ws);
  });
  const double t_core = timed([&] {
    const GraphWorkspace ws = build_graph_workspace(store, nodes, std::nullopt, big, big);
    core = k_core_numbers(ws);
  });
  const double t_paths = timed([&] {
    const GraphWorkspace ws = build_graph_workspace(store, nodes, std::nullopt, big, big);
    for (auto [s, t] : pairs) {
      auto p = weighted_shortest_path(ws, s, t, big);
      distances.push_back(p ? p->total_weight : -1.0);
    }
  });

  std::ofstream(out_dir + "/timings.json") << "{\"pagerank\": " << t_pagerank << ", \"wcc\": " << t_wcc
                                           << ", \"scc\": " << t_scc << ", \"k_core\": " << t_core
                                           << ", \"paths\": " << t_paths << ", \"workspace\": " << t_workspace
                                           << ", \"view_build\": " << t_view << ", \"view_bytes\": " << view_bytes
                                           << ", \"view_edges\": " << m << ", \"pagerank_iterations\": "
                                           << pr.iterations << "}\n";
  {
    std::ofstream out(out_dir + "/pagerank.txt");
    out.precision(17);
    for (auto [id, r] : pr.scores) out << id << ' ' << r << '\n';
  }
  {
    std::ofstream out(out_dir + "/wcc.txt");
    for (const auto& c : wcc.components) {
      for (NodeId id : c) out << id << ' ';
      out << '\n';
    }
  }
  {
    std::ofstream out(out_dir + "/scc.txt");
    for (NodeId label : scc) out << label << '\n';
  }
  {
    std::ofstream out(out_dir + "/core.txt");
    for (uint64_t k : core) out << k << '\n';
  }
  {
    std::ofstream out(out_dir + "/distances.txt");
    out.precision(17);
    for (double d : distances) out << d << '\n';
  }
  return 0;
}
