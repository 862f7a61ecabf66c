// The property index descriptions (the index statistics EXPLAIN lists) on
// one large store, for bench/index_infos.py.
//
// Usage: index_infos_bench [--nodes N] [--runs R]
// The store: N nodes (default 1,000,000) of dimension 1, payloads with uid,
// city, n, bucket, flag; indexes: hash (uid, city), ordered (n), composite
// (bucket, city), bitmap (bucket, flag), n-gram none. Timed, median of R
// runs (default 21): "kept" is PropertyIndexSet::index_infos(), "walked" the
// walk over every posting that it replaced (the tests' reference). Both must
// agree or the run fails.
//
// Prints one JSON object (times in microseconds). Not a Google Benchmark run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/cpp/index/property/index_infos_walk.hpp"
#include "index/property/property_index_set.hpp"
#include "storage/memtable/memtable.hpp"

namespace {

using zorvanedb::Json;

template <class F>
double median_us(int runs, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t nodes = 1000000;
  int runs = 21;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--nodes") == 0) nodes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  zorvanedb::MemTable<float> store{1};
  const float v[1] = {0};
  for (uint64_t id = 1; id <= nodes; ++id) {
    store.insert_node(id, v,
                      Json{{"uid", id},
                           {"city", "city" + std::to_string(id % 500)},
                           {"n", static_cast<double>(id % 100000) * 0.5},
                           {"bucket", id % 16},
                           {"flag", id % 7 == 0 ? Json(nullptr) : Json(id % 2 == 0)}});
  }
  zorvanedb::PropertyIndexSet& set = store.property_indexes();
  const zorvanedb::NodeSource source = store.node_source();
  set.build_hash_index("uid", source);
  set.build_hash_index("city", source);
  set.build_ordered_index("n", source);
  set.build_composite_index({"bucket", "city"}, source);
  set.build_bitmap_index("bucket", source);
  set.build_bitmap_index("flag", source);

  const std::string difference = zorvanedb::test::index_infos_walk_difference(set);
  if (!difference.empty()) {
    std::fprintf(stderr, "kept and walked descriptions differ: %s\n", difference.c_str());
    return 1;
  }
  size_t sink = 0;
  const double kept = median_us(runs, [&] { sink += set.index_infos().size(); });
  const double walked = median_us(runs, [&] { sink += zorvanedb::test::walked_index_infos(set).size(); });
  std::printf("{\"nodes\": %llu, \"indexes\": %zu, \"runs\": %d, \"kept_us\": %.3f, \"walked_us\": %.3f}\n",
              static_cast<unsigned long long>(nodes), set.index_infos().size(), runs, kept, walked);
  return sink == 0 ? 1 : 0;
}
