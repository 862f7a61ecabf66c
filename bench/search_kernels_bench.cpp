// Driver of bench/search_kernels.py: times the spreading-activation
// expansion and the FISTA, DPP and NMF kernels on inputs the script wrote,
// and prints one JSON object with the timings (median seconds) and the
// results the script compares with its reference implementations.
//
// Usage: search_kernels_bench <dir> <repeats>
//   <dir>/graph.bin   u64 nodes, u64 edges, then per edge u32 src, u32 dst,
//                     f32 weight (node ids are 1-based)
//   <dir>/seeds.bin   u64 count, then per seed u64 id, f32 score
//   <dir>/atoms.bin   u64 rows, u64 dim, rows x dim f32 (also DPP vectors
//                     and the NMF matrix)
//   <dir>/query.bin   u64 dim, dim f32
//   <dir>/quality.bin u64 rows, rows f32
#include "cognitive/dpp.hpp"
#include "cognitive/fista.hpp"
#include "cognitive/nmf.hpp"
#include "cognitive/spreading_activation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace zv = zorvanedb;

namespace {

// Reads a file front to back as raw memory images in the machine's own byte order, so the sequence
// of get and floats calls must match the file's layout exactly. A file that cannot be opened ends
// the process with status 2.
struct Reader {
  std::ifstream in;
  explicit Reader(const std::string& path) : in(path, std::ios::binary) {
    if (!in) {
      std::cerr << "cannot open " << path << "\n";
      std::exit(2);
    }
  }
  template <class T>
  T get() {
    // Zero-initialised, so a read after the stream has already failed yields 0 rather than an
    // indeterminate value; floats gets the same effect from its zero-filled vector.
    T v{};
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
  }
  std::vector<float> floats(size_t n) {
    std::vector<float> v(n);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
    return v;
  }
};

// Runs f repeats times and returns the middle of the sorted wall times. For an even count that is
// the upper of the two middle values: 4 runs give index 2, the third smallest. repeats must be at
// least 1, or the index would fall in an empty vector. Whatever f assigns to captured variables is
// left from the last run.
template <class F>
double median_seconds(int repeats, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Elements go through std::to_string without quoting, so T must be numeric; an empty vector gives
// "[]".
template <class T>
std::string json_list(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ",";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: search_kernels_bench <dir> <repeats>\n";
    return 2;
  }
  const std::string dir = argv[1];
  // atoi gives 0 for text that is not a number, and the clamp turns that into one run, which
  // median_seconds needs.
  const int repeats = std::max(1, std::atoi(argv[2]));
  std::string json = "{";

  {  // Graph expansion.
    Reader g(dir + "/graph.bin");
    const auto nodes = g.get<uint64_t>();
    const auto edges = g.get<uint64_t>();
    zv::MemTable<float> store(4);
    const std::vector<float> vec(4, 0.5f);
    for (zv::NodeId id = 1; id <= nodes; ++id) store.insert_node(id, vec, zv::Json::object());
    for (uint64_t e = 0; e < edges; ++e) {
      // Separate statements fix the read order as src, dst, weight; as arguments of one call their
      // evaluation order would be unspecified.
      const auto src = g.get<uint32_t>();
      const auto dst = g.get<uint32_t>();
      const auto w = g.get<float>();
      store.add_edge(src, dst, "related", w, nullptr);
    }
    Reader s(dir + "/seeds.bin");
    const auto count = s.get<uint64_t>();
    std::vector<zv::SearchHit> seeds;
    for (uint64_t i = 0; i < count; ++i) {
      const auto id = s.get<uint64_t>();
      const auto score = s.get<float>();
      seeds.push_back({id, score, zv::Json::object()});
    }
    for (uint64_t depth : {2, 3}) {
      zv::SearchConfig c;
      c.expand_depth = depth;
      c.teleport_alpha = 0.15f;
      std::vector<zv::SearchHit> result;
      const double t = median_seconds(repeats, [&] { result = zv::sa_ppr_expand(store, seeds, c); });
      std::vector<uint64_t> top;
      for (size_t i = 0; i < result.size() && i < 20; ++i) top.push_back(result[i].id);
      // Each section but the last ends with a comma, so the NMF section has to stay last.
      // std::to_string prints six decimals, which limits the seconds to whole microseconds.
      json += "\"expand_depth" + std::to_string(depth) + "\":{\"seconds\":" + std::to_string(t) +
              ",\"reached\":" + std::to_string(result.size()) + ",\"top20\":" + json_list(top) + "},";
    }
  }

  Reader a(dir + "/atoms.bin");
  const auto rows = a.get<uint64_t>();
  const auto dim = a.get<uint64_t>();
  const std::vector<float> flat = a.floats(rows * dim);
  std::vector<std::vector<float>> atoms(rows);
  // Row r is the half-open range from r * dim to (r + 1) * dim: with dim 4, row 2 takes elements 8
  // to 11. The flat copy is kept because the NMF call takes the matrix in that form.
  for (uint64_t r = 0; r < rows; ++r) atoms[r].assign(flat.begin() + r * dim, flat.begin() + (r + 1) * dim);
  Reader q(dir + "/query.bin");
  const auto qdim = q.get<uint64_t>();
  const std::vector<float> query = q.floats(qdim);
  Reader ql(dir + "/quality.bin");
  const auto qn = ql.get<uint64_t>();
  const std::vector<float> quality = ql.floats(qn);

  {
    zv::FistaSolution sol;
    const double t = median_seconds(repeats, [&] { sol = zv::fista_solve(query, atoms, 0.1f, 80); });
    size_t nonzero = 0;
    // Exact comparison: a tiny coefficient still counts, and only a true zero is left out.
    for (float c : sol.coefficients) nonzero += c != 0.0f;
    json += "\"fista\":{\"seconds\":" + std::to_string(t) + ",\"residual_norm\":" + std::to_string(sol.residual_norm) +
            ",\"nonzero\":" + std::to_string(nonzero) + "},";
  }
  {
    std::vector<uint64_t> sel;
    const double t = median_seconds(repeats, [&] { sel = zv::dpp_select(atoms, quality, 50, 1.0f); });
    json += "\"dpp\":{\"seconds\":" + std::to_string(t) + ",\"selected\":" + json_list(sel) + "},";
  }
  {
    zv::NmfFactors f;
    // Capped at three runs whatever repeats says: 5 becomes 3, and the median is then the second
    // smallest. The 32 passed here is also the inner dimension in the loop below, so both must
    // change together.
    const double t = median_seconds(std::min(repeats, 3), [&] { f = zv::nmf_factorize(flat, rows, dim, 32, 256); });
    // Relative Frobenius error, the root of err / norm, summed outside the timed call. The product
    // of w (rows x 32) and h (32 x dim) is compared with the absolute value of each input: an
    // entry of -3 rebuilt as 2.5 adds 0.25 to err and 9 to norm.
    double err = 0.0;
    double norm = 0.0;
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t c = 0; c < dim; ++c) {
        double wh = 0.0;
        for (uint64_t j = 0; j < 32; ++j) wh += static_cast<double>(f.w[r * 32 + j]) * f.h[j * dim + c];
        const double v = std::fabs(flat[r * dim + c]);
        err += (v - wh) * (v - wh);
        norm += v * v;
      }
    }
    json += "\"nmf\":{\"seconds\":" + std::to_string(t) + ",\"relative_error\":" + std::to_string(std::sqrt(err / norm)) +
            "}";
  }
  json += "}";
  std::cout << json << std::endl;
  return 0;
}
