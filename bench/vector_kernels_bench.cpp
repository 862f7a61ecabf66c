// Nanoseconds per call of the vector kernels, side by side with their
// baselines: every cosine kernel at dims 128, 384, 768 and 1536 against a
// plain scalar loop, and every code-distance kernel at W = 2, 6, 12, 24 and 48
// words against the portable loop. After the Google Benchmark table a second
// table prints each kernel's speed as a ratio (baseline time / kernel time;
// above 1 is faster).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/vector/bq_distance.hpp"
#include "index/vector/cosine.hpp"

namespace zorvanedb {
namespace {

constexpr size_t kPairs = 64;  // cycled, so the inputs stay in cache like a re-rank batch

// Both vectors hold kPairs inputs back to back, so input k begins at k * dim: at dim 384, pair 3
// starts at element 1152 of a and of b.
struct FloatPairs {
  size_t dim;
  std::vector<float> a, b;
};

// Builds the inputs for a dimension on first use and hands back the same ones afterwards. The
// reference stays valid while other dimensions are added, because std::map never moves its
// elements.
const FloatPairs& float_pairs(size_t dim) {
  static std::map<size_t, FloatPairs> cache;
  auto it = cache.find(dim);
  if (it != cache.end()) return it->second;
  // Seeding with the dimension gives every kernel at that dimension identical inputs, in this run
  // and in the next.
  std::mt19937 rng(static_cast<uint32_t>(dim));
  std::normal_distribution<float> g;
  FloatPairs p{dim, std::vector<float>(kPairs * dim), std::vector<float>(kPairs * dim)};
  for (auto& x : p.a) x = g(rng);
  for (auto& x : p.b) x = g(rng);
  return cache.emplace(dim, std::move(p)).first->second;
}

// The plain scalar loop the kernels are measured against.
__attribute__((noinline)) float scalar_cosine(std::span<const float> a, std::span<const float> b) {
  float dot = 0, na = 0, nb = 0;
  const size_t m = std::min(a.size(), b.size());
  for (size_t i = 0; i < m; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // A zero vector has no direction; returning 0 here avoids 0 / 0, which would give NaN.
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// The kernel is a template argument, so each instantiation has its own loop, and one iteration is
// one call. The inputs are fetched before the loop, which keeps their generation out of the
// timing.
template <float (*Kernel)(std::span<const float>, std::span<const float>)>
void BM_Cosine(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  const FloatPairs& p = float_pairs(dim);
  size_t k = 0;
  for (auto _ : state) {
    const std::span<const float> a(p.a.data() + k * dim, dim), b(p.b.data() + k * dim, dim);
    benchmark::DoNotOptimize(Kernel(a, b));
    k = (k + 1) % kPairs;
  }
}

// Times one fixed vector against many: a stays at pair 0 and its squared norm is computed once
// before the loop, so the figure leaves that cost out, while the BM_Cosine kernels get only the
// two vectors on each call.
void BM_Cosine384Pair(benchmark::State& state) {
  const FloatPairs& p = float_pairs(384);
  const float na = squared_norm_384(p.a.data());
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cosine_384_with_norm(p.a.data(), p.b.data() + k * 384, na));
    k = (k + 1) % kPairs;
  }
}

// Two codes per pair, each split over two word arrays (as with ag, bs with bg). All four arrays
// share one layout: code k starts at word k * words.
struct CodePairs {
  std::vector<uint64_t> as, ag, bs, bg;
};

const CodePairs& code_pairs(size_t words) {
  static std::map<size_t, CodePairs> cache;
  auto it = cache.find(words);
  if (it != cache.end()) return it->second;
  std::mt19937_64 rng(words);
  CodePairs p;
  for (auto* v : {&p.as, &p.ag, &p.bs, &p.bg}) {
    v->resize(kPairs * words);
    for (auto& w : *v) w = rng();
  }
  return cache.emplace(words, std::move(p)).first->second;
}

using DistanceFn = uint32_t (*)(const uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t);

// kWordsArgument picks the unit of the kernel's last parameter: the word count when true, the bit
// count when false. For 12 words that is 12 or 768.
template <DistanceFn Fn, bool kWordsArgument>
void BM_Code(benchmark::State& state) {
  const size_t words = static_cast<size_t>(state.range(0));
  const CodePairs& p = code_pairs(words);
  const uint64_t arg = kWordsArgument ? words : words * 64;
  size_t k = 0;
  for (auto _ : state) {
    const size_t o = k * words;
    benchmark::DoNotOptimize(Fn(p.as.data() + o, p.ag.data() + o, p.bs.data() + o, p.bg.data() + o, arg));
    k = (k + 1) % kPairs;
  }
}

// bq_hamming takes both the word count and the dimension, so this adapter derives the second from
// the first to fit DistanceFn.
uint32_t dispatched_hamming(const uint64_t* as, const uint64_t* ag, const uint64_t* bs, const uint64_t* bg,
                            uint64_t words) {
  return bq_hamming(as, ag, bs, bg, words, words * 64);
}
// The width is fixed at 768 bits, so the word count is ignored and this may only be registered
// with 12 words.
uint32_t hamming_768(const uint64_t* as, const uint64_t* ag, const uint64_t* bs, const uint64_t* bg, uint64_t) {
  return bq_hamming_768_avx512(as, ag, bs, bg);
}
// Likewise fixed at 384 bits: register it with 6 words only.
uint32_t hamming_384(const uint64_t* as, const uint64_t* ag, const uint64_t* bs, const uint64_t* bg, uint64_t) {
  return bq_distance_384(as, ag, bs, bg);
}
uint32_t dispatched_distance(const uint64_t* as, const uint64_t* ag, const uint64_t* bs, const uint64_t* bg,
                             uint64_t d) {
  return bq_distance(as, ag, bs, bg, d);
}

// Names must keep the form family/kernel; the library appends "/arg", and print_ratios splits on
// those slashes and looks up scalar_loop or portable as the baseline. Kernels whose availability
// check fails are not registered, so they appear in neither table.
void register_all() {
  const std::vector<int64_t> dims{128, 384, 768, 1536};
  const std::vector<int64_t> words{2, 6, 12, 24, 48};
  auto cos = [&](const char* name, auto fn) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    for (auto d : dims) b->Arg(d);
  };
  cos("cosine/scalar_loop", BM_Cosine<scalar_cosine>);
  cos("cosine/portable", BM_Cosine<cosine_similarity_portable>);
  if (avx2_cosine_available()) cos("cosine/avx2", BM_Cosine<cosine_similarity_avx2>);
  if (avx512_cosine_available()) cos("cosine/avx512", BM_Cosine<cosine_similarity_avx512>);
  cos("cosine/dispatched", BM_Cosine<cosine_similarity>);
  if (avx2_cosine_available()) benchmark::RegisterBenchmark("cosine/pair384", BM_Cosine384Pair)->Arg(384);

  auto code = [&](const char* name, auto fn, std::vector<int64_t> ws) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    for (auto w : ws) b->Arg(w);
  };
  code("bq_distance/portable", BM_Code<bq_distance_portable, false>, words);
  if (bq_avx2_available()) code("bq_distance/avx2", BM_Code<bq_distance_avx2, false>, words);
  if (bq_avx512_available()) code("bq_distance/avx512", BM_Code<bq_distance_avx512, false>, words);
  code("bq_distance/dispatched", BM_Code<dispatched_distance, false>, words);
  code("hamming/portable", BM_Code<bq_hamming_portable, true>, words);
  if (bq_avx512_available()) code("hamming/avx512", BM_Code<bq_hamming_avx512, true>, words);
  if (bq_avx512_768_available()) code("hamming/avx512_768", BM_Code<hamming_768, true>, {12});
  if (bq_popcnt_available()) code("hamming/popcnt_384", BM_Code<hamming_384, true>, {6});
  code("hamming/dispatched", BM_Code<dispatched_hamming, true>, words);
}

// Collects nanoseconds per call by benchmark name ("family/kernel/arg").
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // With repetitions only the medians are compared.
      const std::string name = r.benchmark_name();
      const bool aggregate = r.run_type == Run::RT_Aggregate;
      // With 3 repetitions, the three single runs are skipped, as are the mean and the deviation,
      // and the median stays. Without repetitions the single run itself is kept.
      if (aggregate ? r.aggregate_name != "median" : r.repetitions > 1) continue;
      times_[name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nRatios (baseline ns / kernel ns; above 1 means faster than the baseline)\n");
    for (const auto& [name, ns] : times_) {
      const size_t first = name.find('/');
      const size_t last = name.rfind('/');
      const std::string family = name.substr(0, first);
      // For a median the library ends the name in "_median", so arg becomes "384_median" and still
      // matches the baseline's own median entry.
      const std::string arg = name.substr(last + 1);
      const std::string baseline = family == "cosine" ? "cosine/scalar_loop/" + arg : family + "/portable/" + arg;
      if (name == baseline) continue;
      print_ratio(name, baseline, ns);
      // The cosine dispatcher is also held against the portable kernel.
      if (family == "cosine" && name.find("/dispatched/") != std::string::npos) {
        print_ratio(name, "cosine/portable/" + arg, ns);
      }
    }
  }

 private:
  void print_ratio(const std::string& name, const std::string& baseline, double ns) const {
    const auto it = times_.find(baseline);
    // A benchmark filter can leave the baseline out; the ratio is then skipped silently.
    if (it == times_.end()) return;
    // A baseline of 40 ns against a kernel of 10 ns prints 4.00x.
    std::printf("  %-32s vs %-30s %7.2fx  (%.2f ns vs %.2f ns)\n", name.c_str(), baseline.c_str(), it->second / ns, ns,
                it->second);
  }

  // CPU time per call, filled by ReportRuns and read once the runs are over. The map sorts names
  // as text, so 1536 is listed before 384.
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace zorvanedb

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, and has to come before the run so that filters and
  // repetitions apply.
  benchmark::Initialize(&argc, argv);
  zorvanedb::register_all();
  zorvanedb::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
