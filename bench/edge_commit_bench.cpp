// Writing a graph through transactions, for bench/graph_vs_peers.py and for
// profiling the commit of long runs of links without the Python loop.
//
// Usage: edge_commit_bench EDGES [BATCH]
//   EDGES  text file: first line "n m", then m lines "src dst" (0-based
//          vertex indexes; node id = index + 1), as graph_bench reads
//   BATCH  links per transaction (default 10000)
// Creates a fresh database in a folder next to EDGES (removed afterwards) with nodes
// 1..n, then commits the m links in transactions of BATCH, in file order,
// label "related", weight 1. Prints one JSON object: the seconds spent
// filling the transaction buffers, the seconds in commit_tx, and the edge
// count the store holds afterwards (checked against m's distinct edges by
// the caller). Not a Google Benchmark run: one pass is the measurement.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "database/database.hpp"

namespace {

using namespace zorvanedb;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int run(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: edge_commit_bench EDGES [BATCH]\n";
    return 2;
  }
  const size_t batch = argc > 2 ? std::stoull(argv[2]) : 10'000;
  std::ifstream in(argv[1]);
  uint64_t n = 0;
  uint64_t m = 0;
  in >> n >> m;
  std::vector<std::pair<NodeId, NodeId>> edges(m);
  for (auto& [a, b] : edges) {
    in >> a >> b;
    ++a;
    ++b;
  }
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }

  // The database and its side files live in a folder of their own.
  const std::filesystem::path dir = std::filesystem::path(argv[1]).parent_path() / "edge_commit_bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  OpenOptions options;
  options.dim = 1;
  options.sync_mode = SyncMode::Off;
  double fill = 0;
  double commit = 0;
  uint64_t stored = 0;
  {
    auto db = Database<float>::open((dir / "graph.zdb").string(), options);
    const std::vector<float> zero{0.0f};
    for (uint64_t start = 1; start <= n; start += 100'000) {
      TxBuilder<float> nodes;
      for (NodeId id = start; id <= n && id < start + 100'000; ++id) {
        nodes.push(tx::InsertWithId<float>{id, zero, Json()});
      }
      db->commit_tx(std::move(nodes));
    }
    for (size_t start = 0; start < edges.size(); start += batch) {
      const size_t end = std::min(edges.size(), start + batch);
      auto t0 = Clock::now();
      TxBuilder<float> tx;
      for (size_t i = start; i < end; ++i) tx.push_link(edges[i].first, edges[i].second, "related", 1.0f, Json());
      fill += seconds_since(t0);
      t0 = Clock::now();
      db->commit_tx(std::move(tx));
      commit += seconds_since(t0);
    }
    stored = db->store()->table->in_memory_edge_count();
  }
  std::filesystem::remove_all(dir);
  std::printf("{\"edges\": %llu, \"stored_edges\": %llu, \"fill_seconds\": %.6f, \"commit_seconds\": %.6f}\n",
              static_cast<unsigned long long>(m), static_cast<unsigned long long>(stored), fill, commit);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
