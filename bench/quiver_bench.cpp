// QuIVer build and search over a whole data set, printed as one JSON line.
//
//   quiver_bench [--base FILE --queries FILE --dim D] [--n N] [--nq Q]
//                [--threads T] [--k K] [--ef 80,160,320,640] [--ids FILE]
//
// Data: raw little-endian float32 files of rows of D floats (--base,
// --queries, --dim), or without them a seeded clustered Gaussian set made
// here (N x 128 base rows, default 100,000, and Q query rows, default 1,000,
// drawn from the same clusters).
// The build runs build_from_vectors on a pool of T threads (default: all).
// Each search is the system's route: greedy descent, layer-0 search at width
// ef and an exact cosine re-rank of the candidates, one query at a time on
// one thread; recall@k is measured against an exact cosine scan of the base.
// Output keys: "n", "dim", "threads", "build_seconds",
// "heap_bytes_per_vector", "layer0_hash" (FNV-1a 64 of the layer-0 words,
// hex), "runs": [{"ef", "recall", "qps"}].
// --ids FILE writes the top-k ids of the last ef as little-endian u64, k per
// query (0 where fewer were found), ids being row number + 1.
//
// --store runs the database's own path instead: the rows go into a store as
// nodes 1..N, the index is built from the store's vectors on T threads and
// installed, and every query is a vector_recall at top_k K (--k) for each
// recall_k of --recall-k (default 10,16,24,32,48,64,96,128,192,256), the
// queries spread over T threads, one query per thread at a time. Then
// search_exact_scan answers --exact-queries queries (default 200) one after
// another, each scan spread over the T threads. Output keys: "mode":
// "store", "n", "dim", "threads", "build_seconds",
// "index_bytes_per_vector", "total_bytes_per_vector" (index plus the f32
// vectors), "runs": [{"recall_k", "ef", "qps", "cpu_us_per_query" (process
// CPU time per query)}], "scan_runs" (--scan-recall-k LIST: the same recalls
// forced onto the exact scan, one query at a time on the calling thread:
// [{"recall_k", "qps", "cpu_us_per_query"}]), "exact_qps". --ids writes
// the top-k ids of every run, one run after another. --index FILE (with
// --store) loads the index from FILE when it exists (build_seconds is then
// 0) and otherwise saves the index it built there: repeated search runs
// over one data set skip the build.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/platform.hpp"
#include "database/search/exact_search.hpp"
#include "index/vector/cosine.hpp"
#include "index/vector/quiver.hpp"
#include "index/vector/quiver_thread_search.hpp"
#include "index/vector/vector_recall.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {
namespace {

struct Options {
  std::string base, queries, ids_out, index_file;
  uint64_t dim = 128, n = 100000, nq = 1000, threads = 0, k = 10, exact_queries = 200;
  std::vector<uint64_t> efs{80, 160, 320, 640};
  std::vector<uint64_t> recall_ks{10, 16, 24, 32, 48, 64, 96, 128, 192, 256};
  std::vector<uint64_t> scan_recall_ks;
  bool store = false;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "quiver_bench: %s\n", why);
  std::exit(2);
}

uint64_t parse_u64(const char* s, const char* what) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s || *end != '\0') usage(what);
  return v;
}

std::vector<uint64_t> parse_list(const std::string& list, const char* what) {
  std::vector<uint64_t> out;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    out.push_back(parse_u64(list.substr(at, comma - at).c_str(), what));
    at = comma + 1;
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--base") o.base = value();
    else if (a == "--queries") o.queries = value();
    else if (a == "--ids") o.ids_out = value();
    else if (a == "--dim") o.dim = parse_u64(value(), "bad --dim");
    else if (a == "--n") o.n = parse_u64(value(), "bad --n");
    else if (a == "--nq") o.nq = parse_u64(value(), "bad --nq");
    else if (a == "--threads") o.threads = parse_u64(value(), "bad --threads");
    else if (a == "--k") o.k = parse_u64(value(), "bad --k");
    else if (a == "--exact-queries") o.exact_queries = parse_u64(value(), "bad --exact-queries");
    else if (a == "--store") o.store = true;
    else if (a == "--index") o.index_file = value();
    else if (a == "--ef") o.efs = parse_list(value(), "bad --ef");
    else if (a == "--recall-k") o.recall_ks = parse_list(value(), "bad --recall-k");
    else if (a == "--scan-recall-k") o.scan_recall_ks = parse_list(value(), "bad --scan-recall-k");
    else {
      usage(("unknown argument " + a).c_str());
    }
  }
  if (o.base.empty() != o.queries.empty()) usage("--base and --queries go together");
  if (o.dim == 0 || o.dim > kQuiverMaxDim) usage("--dim must be 1..3072");
  if (o.k == 0) usage("--k must be positive");
  if (o.threads == 0) o.threads = processor_count();
  return o;
}

std::vector<float> read_rows(const std::string& path, uint64_t dim) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage(("cannot open " + path).c_str());
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() % (4 * dim) != 0) usage((path + " is not whole rows of --dim floats").c_str());
  std::vector<float> rows(bytes.size() / 4);
  std::memcpy(rows.data(), bytes.data(), bytes.size());  // x86-64 is little-endian
  return rows;
}

// n + nq rows around 64 standard-normal centres with standard-normal noise.
void make_clustered(const Options& o, std::vector<float>& base, std::vector<float>& queries) {
  std::mt19937_64 rng(20261212);
  std::normal_distribution<float> g;
  const uint64_t clusters = 64;
  std::vector<float> centres(clusters * o.dim);
  for (auto& c : centres) c = g(rng);
  auto fill = [&](std::vector<float>& out, uint64_t rows) {
    out.resize(rows * o.dim);
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t c = rng() % clusters;
      for (uint64_t j = 0; j < o.dim; ++j) out[r * o.dim + j] = centres[c * o.dim + j] + g(rng);
    }
  };
  fill(base, o.n);
  fill(queries, o.nq);
}

std::string fnv1a_hex(std::span<const uint32_t> words) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const uint32_t w : words) {
    for (int b = 0; b < 4; ++b) {
      h ^= (w >> (8 * b)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// CPU time of the whole process (every thread): on a loaded machine it
// counts the searches' own work, where wall time counts waits for a core.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Top-k rows by cosine, best first (ties by row).
std::vector<uint32_t> top_k(std::vector<std::pair<float, uint32_t>>& scored, uint64_t k) {
  const size_t keep = std::min<size_t>(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(keep), scored.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
  std::vector<uint32_t> out;
  for (size_t i = 0; i < keep; ++i) out.push_back(scored[i].second);
  return out;
}

void write_ids(std::ofstream& out, const std::vector<std::vector<uint64_t>>& found, uint64_t k) {
  for (const auto& ids : found) {
    for (uint64_t j = 0; j < k; ++j) {
      const uint64_t id = j < ids.size() ? ids[j] : 0;
      out.write(reinterpret_cast<const char*>(&id), 8);
    }
  }
}

int run_store(const Options& o, const std::vector<float>& base, const std::vector<float>& queries) {
  const uint64_t n = base.size() / o.dim, nq = queries.size() / o.dim;
  auto row = [&](const std::vector<float>& set, uint64_t r) { return std::span<const float>(set).subspan(r * o.dim, o.dim); };
  MemTable<float> store(o.dim);
  for (uint64_t i = 0; i < n; ++i) store.insert_node(i + 1, row(base, i), Json::object());
  // What a database's first search does before it scans.
  store.vec_pool().compute_norms();

  tbb::task_arena arena(static_cast<int>(o.threads));
  const auto build_start = std::chrono::steady_clock::now();
  const bool saved = !o.index_file.empty() && std::ifstream(o.index_file).good();
  if (saved) {
    store.quiver_index_mut() = QuiverIndex::load(o.index_file);
  } else {
    std::vector<float> vectors, buffer;
    std::vector<uint64_t> ids, slots;
    vectors.reserve(n * o.dim);
    for (uint64_t s = 0; s < store.slot_count(); ++s) {
      if (!store.read_slot_f32(s, buffer)) continue;
      ids.push_back(store.slot_to_id()[s]);
      slots.push_back(s);
      vectors.insert(vectors.end(), buffer.begin(), buffer.end());
    }
    QuiverIndex index(o.dim, QuiverBuildParams{});
    arena.execute([&] { index.build_from_vectors(vectors, ids, slots); });
    if (!o.index_file.empty() && index.save(o.index_file)) usage(("cannot write " + o.index_file).c_str());
    store.quiver_index_mut() = std::move(index);
  }
  const double build_seconds = saved ? 0.0 : seconds_since(build_start);
  const uint64_t heap = store.quiver_index()->memory_stats().heap_bytes;

  std::ofstream ids_out;
  if (!o.ids_out.empty()) ids_out.open(o.ids_out, std::ios::binary);
  Json runs = Json::array();
  std::vector<std::vector<uint64_t>> found(nq);
  for (const uint64_t recall_k : o.recall_ks) {
    VectorRecallOptions options;
    options.top_k = o.k;
    options.recall_k = recall_k;
    options.min_score = -2.0f;  // every cosine counts
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    arena.execute([&] {
      tbb::parallel_for(uint64_t{0}, nq, [&](uint64_t q) {
        std::vector<std::pair<NodeId, float>> out;
        vector_recall(store, options, std::optional(row(queries, q)), out);
        found[q].clear();
        for (size_t j = 0; j < out.size() && j < o.k; ++j) found[q].push_back(out[j].first);
      });
    });
    const double elapsed = seconds_since(start);
    const double cpu = process_cpu_seconds() - cpu_start;
    runs.push_back({{"recall_k", recall_k},
                    {"ef", vector_recall_width(vector_recall_size(options), n)},
                    {"qps", static_cast<double>(nq) / elapsed},
                    {"cpu_us_per_query", 1e6 * cpu / static_cast<double>(nq)}});
    if (ids_out.is_open()) write_ids(ids_out, found, o.k);
  }
  if (ids_out.is_open() && !ids_out) usage(("cannot write " + o.ids_out).c_str());

  // The same recalls on the exact route (the scan a store without an index
  // takes), one query at a time on this thread.
  Json scan_runs = Json::array();
  for (const uint64_t recall_k : o.scan_recall_ks) {
    VectorRecallOptions options;
    options.top_k = o.k;
    options.recall_k = recall_k;
    options.min_score = -2.0f;
    options.force_brute_force = true;
    uint64_t kept = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    arena.execute([&] {
      std::vector<std::pair<NodeId, float>> out;
      for (uint64_t q = 0; q < nq; ++q) {
        out.clear();
        vector_recall(store, options, std::optional(row(queries, q)), out);
        kept += out.size();
      }
    });
    const double elapsed = seconds_since(start);
    const double cpu = process_cpu_seconds() - cpu_start;
    if (kept == 0) usage("the exact recalls returned nothing");
    scan_runs.push_back({{"recall_k", recall_k},
                         {"qps", static_cast<double>(nq) / elapsed},
                         {"cpu_us_per_query", 1e6 * cpu / static_cast<double>(nq)}});
  }

  const uint64_t exact_n = std::min(o.exact_queries, nq);
  uint64_t checksum = 0;
  const auto exact_start = std::chrono::steady_clock::now();
  for (uint64_t q = 0; q < exact_n; ++q) {
    arena.execute([&] { checksum += search_exact_scan(store, row(queries, q), o.k, store.slot_count()).size(); });
  }
  const double exact_elapsed = seconds_since(exact_start);
  if (checksum != exact_n * std::min(o.k, n)) usage("exact scan returned short lists");

  const Json line{{"mode", "store"},
                  {"n", n},
                  {"dim", o.dim},
                  {"threads", o.threads},
                  {"build_seconds", build_seconds},
                  {"index_bytes_per_vector", static_cast<double>(heap) / static_cast<double>(n)},
                  {"total_bytes_per_vector", static_cast<double>(heap + n * o.dim * 4) / static_cast<double>(n)},
                  {"runs", runs},
                  {"scan_runs", scan_runs},
                  {"exact_qps", exact_n == 0 ? 0.0 : static_cast<double>(exact_n) / exact_elapsed}};
  std::printf("%s\n", line.dump().c_str());
  return 0;
}

int run(const Options& o) {
  std::vector<float> base, queries;
  if (o.base.empty()) {
    make_clustered(o, base, queries);
  } else {
    base = read_rows(o.base, o.dim);
    queries = read_rows(o.queries, o.dim);
  }
  const uint64_t n = base.size() / o.dim, nq = queries.size() / o.dim;
  if (n == 0 || nq == 0) usage("empty base or query set");
  if (o.store) return run_store(o, base, queries);
  const std::span<const float> all(base);
  auto row = [&](std::span<const float> set, uint64_t r) { return set.subspan(r * o.dim, o.dim); };

  std::vector<uint64_t> ids(n), slots(n);
  for (uint64_t i = 0; i < n; ++i) {
    ids[i] = i + 1;
    slots[i] = i;
  }
  QuiverIndex index(o.dim, QuiverBuildParams{});
  tbb::task_arena arena(static_cast<int>(o.threads));
  const auto build_start = std::chrono::steady_clock::now();
  arena.execute([&] { index.build_from_vectors(base, ids, slots); });
  const double build_seconds = seconds_since(build_start);

  // Exact answers, computed on all threads.
  std::vector<std::vector<uint32_t>> truth(nq);
  arena.execute([&] {
    tbb::parallel_for(uint64_t{0}, nq, [&](uint64_t q) {
      std::vector<std::pair<float, uint32_t>> scored(n);
      for (uint64_t i = 0; i < n; ++i) scored[i] = {cosine_similarity(row(queries, q), row(all, i)), static_cast<uint32_t>(i)};
      truth[q] = top_k(scored, o.k);
    });
  });

  Json runs = Json::array();
  std::vector<std::vector<uint32_t>> found(nq);
  for (const uint64_t ef : o.efs) {
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t q = 0; q < nq; ++q) {
      const auto qv = row(queries, q);
      const auto cands = quiver_search_candidates(index, encode_bq_query(qv), ef);
      std::vector<std::pair<float, uint32_t>> scored;
      scored.reserve(cands.size());
      for (const auto& c : cands) scored.push_back({cosine_similarity(qv, row(all, c.index)), c.index});
      found[q] = top_k(scored, o.k);
    }
    const double elapsed = seconds_since(start);
    uint64_t hits = 0;
    for (uint64_t q = 0; q < nq; ++q) {
      for (const uint32_t t : truth[q]) hits += std::count(found[q].begin(), found[q].end(), t);
    }
    runs.push_back({{"ef", ef},
                    {"recall", static_cast<double>(hits) / static_cast<double>(nq * std::min<uint64_t>(o.k, n))},
                    {"qps", static_cast<double>(nq) / elapsed}});
  }
  if (!o.ids_out.empty()) {
    std::ofstream out(o.ids_out, std::ios::binary);
    for (uint64_t q = 0; q < nq; ++q) {
      for (uint64_t j = 0; j < o.k; ++j) {
        const uint64_t id = j < found[q].size() ? found[q][j] + 1 : 0;
        out.write(reinterpret_cast<const char*>(&id), 8);
      }
    }
    if (!out) usage(("cannot write " + o.ids_out).c_str());
  }
  const Json line{{"n", n},
                  {"dim", o.dim},
                  {"threads", o.threads},
                  {"build_seconds", build_seconds},
                  {"heap_bytes_per_vector", static_cast<double>(index.memory_stats().heap_bytes) / static_cast<double>(n)},
                  {"layer0_hash", fnv1a_hex(index.layer0)},
                  {"runs", runs}};
  std::printf("%s\n", line.dump().c_str());
  return 0;
}

}  // namespace
}  // namespace zorvanedb

int main(int argc, char** argv) { return zorvanedb::run(zorvanedb::parse(argc, argv)); }
