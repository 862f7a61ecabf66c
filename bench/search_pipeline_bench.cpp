// The search pipeline beside the bare vector recall on one store, for
// bench/search_pipeline.py.
//
// Usage: search_pipeline_bench <dir> <dim> <k> <repeats> [recall_ks [modes]]
// <dir> holds vectors.f32 (n x dim), queries.f32 (q x dim) and, optionally,
// edges.u32 (pairs of 1-based node ids). The store gets node ids 1..n in
// file order. Prints one JSON object: the search-time build's seconds and,
// for every (route, recall_k, mode), the best of `repeats` wall times over
// all queries and the k ids of every query.
// Modes: "recall" (vector_recall under the store read lock), "pipeline"
// (run_search, expand_depth 0), "expand2" (expand_depth 2), "sparse"
// (sparse residual at its defaults), "dpp" (DPP at its defaults).
// Routes: "quiver" (the index built by the first search) and "exact"
// (force_brute_force). The optional comma-separated lists narrow the run
// (for profiling one setting): the quiver route's recall_k values (the exact
// route runs only when the list holds "exact") and the modes.
#include "database/database.hpp"
#include "index/vector/vector_recall.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace zorvanedb;

namespace {

template <typename V>
std::vector<V> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto bytes = static_cast<size_t>(in.tellg());
  in.seekg(0);
  std::vector<V> out(bytes / sizeof(V));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(V)));
  return out;
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <dir> <dim> <k> <repeats>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const uint64_t dim = std::strtoull(argv[2], nullptr, 10);
  const uint64_t k = std::strtoull(argv[3], nullptr, 10);
  const int repeats = std::max(1, std::atoi(argv[4]));
  const std::vector<float> data = read_all<float>(dir + "/vectors.f32");
  const std::vector<float> queries = read_all<float>(dir + "/queries.f32");
  const std::vector<uint32_t> edges = read_all<uint32_t>(dir + "/edges.u32");
  const uint64_t n = data.size() / dim;
  const uint64_t q = queries.size() / dim;

  const std::string db_dir = dir + "/db";
  std::filesystem::remove_all(db_dir);
  std::filesystem::create_directories(db_dir);
  const std::string db_path = db_dir + "/bench";
  OpenOptions options;
  options.dim = dim;
  options.sync_mode = SyncMode::Off;
  auto db = Database<float>::open(db_path, options);
  {
    std::vector<std::vector<float>> vectors(n);
    std::vector<PayloadArg> payloads(n);
    std::vector<NodeId> ids(n);
    for (uint64_t i = 0; i < n; ++i) {
      vectors[i].assign(data.begin() + static_cast<ptrdiff_t>(i * dim), data.begin() + static_cast<ptrdiff_t>((i + 1) * dim));
      payloads[i].value = Json::object();
      ids[i] = i + 1;
    }
    db->insert_batch_with_ids(std::move(ids), std::move(vectors), std::move(payloads));
  }
  for (size_t e = 0; e + 1 < edges.size(); e += 2) db->link(edges[e], edges[e + 1], "rel", 1.0f);

  auto query_of = [&](uint64_t i) { return std::span<const float>(queries.data() + i * dim, dim); };
  SearchConfig warm;
  warm.top_k = k;
  auto t0 = std::chrono::steady_clock::now();
  db->run_search(std::nullopt, query_of(0), warm);  // builds the index
  const double build_seconds = seconds_since(t0);

  std::printf("{\"build_seconds\": %.6f, \"indexed\": %s, \"runs\": [", build_seconds,
              db->store()->table->quiver_index() ? "true" : "false");
  bool first_run = true;
  std::vector<uint64_t> recall_ks = {10, 20, 40, 80, 160, 320};
  std::vector<std::string> modes = {"recall", "pipeline", "expand2", "sparse", "dpp"};
  bool run_exact = true;
  if (argc > 5) {
    recall_ks.clear();
    run_exact = false;
    for (const std::string& item : split_list(argv[5])) {
      if (item == "exact") {
        run_exact = true;
      } else {
        recall_ks.push_back(std::strtoull(item.c_str(), nullptr, 10));
      }
    }
  }
  if (argc > 6) modes = split_list(argv[6]);
  for (const std::string route : {"quiver", "exact"}) {
    if (route == "exact" && !run_exact) continue;
    for (uint64_t recall_k : route == "exact" ? std::vector<uint64_t>{10} : recall_ks) {
      for (const std::string& mode : modes) {
        if (mode == "expand2" && edges.empty()) continue;
        if ((mode == "expand2" || mode == "sparse" || mode == "dpp") && recall_k != 80 && route == "quiver" &&
            argc <= 6) {
          continue;
        }
        SearchConfig config;
        config.top_k = k;
        config.recall_k = recall_k;
        config.force_brute_force = route == "exact";
        if (mode == "expand2") config.expand_depth = 2;
        if (mode == "sparse") config.enable_advanced_pipeline = config.enable_sparse_residual = true;
        if (mode == "dpp") config.enable_advanced_pipeline = config.enable_dpp = true;
        VectorRecallOptions bare;
        bare.top_k = k;
        bare.recall_k = recall_k;
        bare.force_brute_force = config.force_brute_force;
        std::vector<std::vector<NodeId>> ids(q);
        double best = 1e300;
        for (int r = 0; r < repeats; ++r) {
          t0 = std::chrono::steady_clock::now();
          for (uint64_t i = 0; i < q; ++i) {
            ids[i].clear();
            if (mode == "recall") {
              std::vector<std::pair<NodeId, float>> out;
              ReadGuard lock = read_lock_recover(db->store()->lock);
              vector_recall(*db->store()->table, bare, std::optional<std::span<const float>>(query_of(i)), out);
              for (size_t j = 0; j < out.size() && j < k; ++j) ids[i].push_back(out[j].first);
            } else {
              for (const SearchHit& h : db->run_search(std::nullopt, query_of(i), config)) ids[i].push_back(h.id);
            }
          }
          best = std::min(best, seconds_since(t0));
        }
        std::printf("%s{\"route\": \"%s\", \"recall_k\": %llu, \"mode\": \"%s\", \"seconds\": %.6f, \"ids\": [",
                    first_run ? "" : ", ", route.c_str(), static_cast<unsigned long long>(recall_k), mode.c_str(),
                    best);
        first_run = false;
        for (uint64_t i = 0; i < q; ++i) {
          std::printf("%s[", i ? ", " : "");
          for (size_t j = 0; j < ids[i].size(); ++j) {
            std::printf("%s%llu", j ? ", " : "", static_cast<unsigned long long>(ids[i][j]));
          }
          std::printf("]");
        }
        std::printf("]}");
      }
    }
  }
  std::printf("]}\n");
  db.reset();
  std::filesystem::remove_all(db_dir);
  return 0;
}
