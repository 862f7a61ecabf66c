// The weighted and shortest path stages on one weighted graph, for
// bench/zql_graph_stages.py.
//
// Usage: zql_graph_stages_bench DIR [weighted|shortest|algorithms [REPEAT]]
//   (a second argument runs only that group of rows, REPEAT times over, for
//   profiling; the other groups print empty)
//   DIR/edges.txt    first line "n m", then m lines "src dst weight" (0-based
//                    vertex indexes; node id = index + 1)
//   DIR/queries.txt  one query per line: the source, then its targets
//                    (0-based)
//
// Only the call is timed: the stage's input rows and the kernel's arguments
// are made before the clock starts. Per query and row, ours and the bare
// kernel run alternately, each `kRepeats` times, every timed run right after
// an untimed one of the same call; one row's runs are all taken before the
// next row's; the times are medians in seconds. The stages keep the
// whole-graph workspace between calls on an unchanged graph; the kernel rows
// take it the same way (shared_graph_workspace), so that both sides pay the
// same for it. Rows:
//   weighted: "weighted_dijkstra" from the source to the targets, against
//     the workspace of every live node plus weighted_shortest_paths over the
//     targets (the kernel calls the stage makes);
//   shortest: "batch_shortest_paths" against the batch_shortest_paths kernel;
//   scc, k_core, triangle_count (once, not per query): the subset algorithm
//     stage over every node of the graph (bare rows, induced scope) against
//     the workspace of every node plus the kernel. Checks: per node
//     (ascending index) the smallest index of its strongly connected
//     component, its core number, its triangle count.
// Checks per query (what the driver compares with the peers): the weighted
// distance of every target (null when unreachable) and the hop count of every
// target's shortest path (null when unreachable), in target order; the stage
// and the kernel must agree, else the program stops.
// Budgets are raised so that no budget cuts a search.
#include "graph/analytics.hpp"
#include "graph/pathfinding.hpp"
#include "graph/workspace.hpp"
#include "graph/workspace_reuse.hpp"
#include "query/run/graph/subset_algorithm_stage.hpp"
#include "query/run/graph/traversal_path_stages.hpp"
#include "query/run/graph/weighted_path_stages.hpp"
#include "query/run/set_combine.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace zorvanedb;
using Clock = std::chrono::steady_clock;
constexpr int kRepeats = 6;  // even: each order of a pair as often
constexpr uint64_t kRoomy = 1000000000;

struct Query {
  NodeId source;
  std::vector<NodeId> targets;
};

double seconds_of(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void roomy(zql::PipelineContext& ctx) {
  ctx.max_edges = kRoomy;
  ctx.max_visited_nodes = kRoomy;
  ctx.max_frontier = kRoomy;
  ctx.max_nodeset_bytes = kRoomy * 100;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "stage and kernel differ: %s\n", what.c_str());
  std::exit(1);
}

std::string number(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", x);
  return buf;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc >= 3 ? argv[2] : "";
  if (argc < 2 || argc > 4 || std::string(argv[1]) == "--help" ||
      !(only.empty() || only == "weighted" || only == "shortest" || only == "algorithms")) {
    std::fprintf(stderr, "usage: zql_graph_stages_bench DIR [weighted|shortest|algorithms [REPEAT]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int repeat = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;
  const bool run_weighted = only.empty() || only == "weighted";
  const bool run_shortest = only.empty() || only == "shortest";
  const bool run_algorithms = only.empty() || only == "algorithms";
  std::ifstream edges(dir + "/edges.txt");
  uint64_t n = 0, m = 0;
  edges >> n >> m;
  MemTable<float> store(1);
  for (uint64_t i = 0; i < n; ++i) store.insert_node(i + 1, std::vector<float>{0.0f}, Json::object());
  for (uint64_t i = 0; i < m; ++i) {
    uint64_t a = 0, b = 0;
    float w = 0;
    edges >> a >> b >> w;
    store.add_edge(a + 1, b + 1, "e", w, nullptr);
  }
  std::vector<Query> queries;
  std::ifstream qf(dir + "/queries.txt");
  for (std::string line; std::getline(qf, line);) {
    std::istringstream in(line);
    Query q;
    in >> q.source;
    ++q.source;
    for (NodeId t; in >> t;) q.targets.push_back(t + 1);
    if (!q.targets.empty()) queries.push_back(std::move(q));
  }

  std::vector<std::string> w_stage, w_kernel, s_stage, s_kernel, w_checks, s_checks;
  for (int pass = 0; pass < repeat && (run_weighted || run_shortest); ++pass) {
  for (const Query& q : queries) {
    const zql::WeightedDijkstraStage weighted(q.targets, std::nullopt);
    const zql::ShortestPathsStage shortest(q.targets, std::nullopt);
    std::vector<double> ws, wk, ss, sk;
    std::vector<std::optional<double>> stage_dist, kernel_dist;
    std::vector<std::optional<uint64_t>> stage_hops, kernel_hops;
    auto weighted_stage = [&] {
        zql::PipelineContext ctx(store);
        roomy(ctx);
        zql::NodeSet input{zql::candidate_row_from_similarity(q.source, 1.0f)};
        auto start = Clock::now();
        const zql::NodeSet rows = weighted.execute(std::move(input), ctx);
        ws.push_back(seconds_of(start));
        stage_dist.assign(q.targets.size(), std::nullopt);
        for (size_t i = 0; i < q.targets.size(); ++i) {
          for (const zql::CandidateRow& row : rows) {
            if (row.node_id == q.targets[i]) stage_dist[i] = row.graph_score->value;
          }
        }
      };
    auto weighted_kernel = [&] {
        auto start = Clock::now();
        const std::vector<NodeId> nodes = store.sorted_node_ids();
        const std::shared_ptr<const GraphWorkspace> kept =
            shared_graph_workspace(store, nodes, std::nullopt, kRoomy, kRoomy * 100);
        const GraphWorkspace& ws_graph = *kept;
        const uint64_t budget = kRoomy / q.targets.size();
        std::vector<std::optional<double>> found;
        for (const WeightedTargetPath& t : weighted_shortest_paths(ws_graph, q.source, q.targets, budget)) {
          if (t.over_budget) fail("weighted budget");
          found.push_back(t.path ? std::optional<double>(static_cast<float>(t.path->total_weight)) : std::nullopt);
        }
        wk.push_back(seconds_of(start));
        kernel_dist = found;
      };
    auto shortest_stage = [&] {
        zql::PipelineContext ctx(store);
        roomy(ctx);
        zql::NodeSet input{zql::candidate_row_from_similarity(q.source, 1.0f)};
        auto start = Clock::now();
        const zql::NodeSet rows = shortest.execute(std::move(input), ctx);
        ss.push_back(seconds_of(start));
        stage_hops.assign(q.targets.size(), std::nullopt);
        for (size_t i = 0; i < q.targets.size(); ++i) {
          for (const zql::CandidateRow& row : rows) {
            if (row.node_id == q.targets[i]) stage_hops[i] = *row.depth;
          }
        }
      };
    auto shortest_kernel = [&] {
        const PathBudgets budgets{kRoomy, kRoomy, kRoomy, 64};
        const BatchShortestPathsStage record{q.targets, std::nullopt};
        const std::vector<PathSource> sources{{q.source, std::nullopt}};
        auto start = Clock::now();
        const std::vector<PathRow> found = batch_shortest_paths(store, record, sources, budgets);
        sk.push_back(seconds_of(start));
        kernel_hops.assign(q.targets.size(), std::nullopt);
        for (size_t i = 0; i < q.targets.size(); ++i) {
          for (const PathRow& row : found) {
            if (row.node_id == q.targets[i]) kernel_hops[i] = row.depth;
          }
        }
      };
    // Stage and kernel alternate which runs first; each timed run follows
    // an untimed run of the same call, so both are measured with warm
    // caches, whatever ran before.
    auto warm = [](auto&& run, std::vector<double>& times) {
      run();
      times.pop_back();
      run();
    };
    // Each row's runs are taken together, so that a stage and its kernel
    // only ever follow each other (never another row's runs, whose memory
    // use would fall on whichever of the two comes next).
    auto pairs = [&](auto&& stage_run, std::vector<double>& stage_times, auto&& kernel_run,
                     std::vector<double>& kernel_times) {
      for (int r = 0; r < kRepeats; ++r) {
        if (r % 2 == 0) {
          warm(stage_run, stage_times);
          warm(kernel_run, kernel_times);
        } else {
          warm(kernel_run, kernel_times);
          warm(stage_run, stage_times);
        }
      }
    };
    if (run_weighted) pairs(weighted_stage, ws, weighted_kernel, wk);
    if (run_shortest) pairs(shortest_stage, ss, shortest_kernel, sk);
    if (stage_dist != kernel_dist) fail("weighted distances from " + std::to_string(q.source));
    if (stage_hops != kernel_hops) fail("hop counts from " + std::to_string(q.source));
    if (!run_weighted || !run_shortest) continue;
    w_stage.push_back(number(median(ws)));
    w_kernel.push_back(number(median(wk)));
    s_stage.push_back(number(median(ss)));
    s_kernel.push_back(number(median(sk)));
    std::vector<std::string> d, h;
    for (const auto& x : stage_dist) d.push_back(x ? number(*x) : "null");
    for (const auto& x : stage_hops) h.push_back(x ? std::to_string(*x) : "null");
    w_checks.push_back(join(d));
    s_checks.push_back(join(h));
  }
  }
  // Whole-graph subset algorithms: (name, stage times, kernel times, check).
  std::string algorithms;
  const std::vector<NodeId> all_nodes = store.sorted_node_ids();
  const std::pair<const char*, zql::SubsetAlgorithm> kinds[] = {{"scc", zql::SubsetAlgorithm::Scc},
                                                                 {"k_core", zql::SubsetAlgorithm::KCore},
                                                                 {"triangle_count", zql::SubsetAlgorithm::TriangleCount}};
  for (int pass = 0; pass < repeat && run_algorithms; ++pass) {
  for (const auto& [name, kind] : kinds) {
    const zql::SubsetAlgorithmStage stage(std::nullopt, zql::SubsetScope{}, HitsConfig{20, 1e-6}, kind);
    std::vector<double> st, kt;
    std::vector<uint64_t> stage_values, kernel_values;
    auto run_stage = [&] {
      zql::PipelineContext ctx(store);
      roomy(ctx);
      ctx.threads = 1;
      zql::NodeSet input;
      input.reserve(all_nodes.size());
      for (NodeId id : all_nodes) input.push_back(zql::bare_candidate_row(id));
      auto start = Clock::now();
      const zql::NodeSet rows = stage.execute(std::move(input), ctx);
      st.push_back(seconds_of(start));
      stage_values.clear();
      for (const zql::CandidateRow& row : rows) {
        if (kind == zql::SubsetAlgorithm::Scc) {
          stage_values.push_back(*row.community - 1);
        } else {
          const zql::GraphMetricKind metric = kind == zql::SubsetAlgorithm::KCore ? zql::kMetricCoreNumber
                                                                             : zql::kMetricTriangleCount;
          stage_values.push_back(static_cast<uint64_t>(row.graph_metrics.find(metric)->value));
        }
      }
    };
    auto run_kernel = [&] {
      auto start = Clock::now();
      const std::vector<NodeId> nodes = store.sorted_node_ids();
      const std::shared_ptr<const GraphWorkspace> kept =
          shared_graph_workspace(store, nodes, std::nullopt, kRoomy, kRoomy * 100);
      const GraphWorkspace& ws = *kept;
      std::vector<uint64_t> values(ws.size());
      if (kind == zql::SubsetAlgorithm::Scc) {
        const std::vector<NodeId> root = strongly_connected_components(ws);
        for (size_t i = 0; i < values.size(); ++i) values[i] = root[i] - 1;
      } else if (kind == zql::SubsetAlgorithm::KCore) {
        values = k_core_numbers(ws);
      } else {
        const std::vector<TriangleStats> tri = triangle_counts(ws, kRoomy);
        for (size_t i = 0; i < values.size(); ++i) values[i] = tri[i].triangle_count;
      }
      kt.push_back(seconds_of(start));
      kernel_values = std::move(values);
    };
    auto warm = [](auto&& run, std::vector<double>& times) {
      run();
      times.pop_back();
      run();
    };
    for (int r = 0; r < kRepeats * 4; ++r) {
      if (r % 2 == 0) {
        warm(run_stage, st);
        warm(run_kernel, kt);
      } else {
        warm(run_kernel, kt);
        warm(run_stage, st);
      }
    }
    if (stage_values != kernel_values) fail(std::string(name) + " values");
    if (!only.empty()) continue;
    std::vector<std::string> check;
    for (uint64_t v : stage_values) check.push_back(std::to_string(v));
    algorithms += std::string(algorithms.empty() ? "" : ",") + "\"" + name + "\":{\"stage\":" +
                  number(median(st)) + ",\"kernel\":" + number(median(kt)) + ",\"checks\":" + join(check) + "}";
  }
  }
  std::printf("{\"weighted\":{\"stage\":%s,\"kernel\":%s,\"checks\":%s},"
              "\"shortest\":{\"stage\":%s,\"kernel\":%s,\"checks\":%s},\"algorithms\":{%s}}\n",
              join(w_stage).c_str(), join(w_kernel).c_str(), join(w_checks).c_str(), join(s_stage).c_str(),
              join(s_kernel).c_str(), join(s_checks).c_str(), algorithms.c_str());
  return 0;
}
