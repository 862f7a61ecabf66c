// Flush and open of whole databases: 100k and 1M nodes of dimension 128
// (f32), payloads of a few dozen bytes, an out-edge on every fourth node
// (one in eight with metadata).
//
//   BM_FirstFlush   a store flushed into an empty directory: vector file
//                   written whole, main file, payload sidecar, marker, graph
//                   blocks; reports bytes_per_node over every file written.
//   BM_AppendFlush  1000 inserts, then the flush (vectors appended, the rest
//                   rewritten).
//   BM_NoopFlush    a flush with nothing to write (the marker check only).
//   BM_Open         load_main_file read-write / read-only of the flushed
//                   files (warm page cache).
// Every flush syncs its files: the figures include the disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "storage/files/flush.hpp"
#include "storage/files/load.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {
namespace {

constexpr uint64_t kDim = 128;

std::vector<float> vector_for(uint64_t id) {
  std::vector<float> v(kDim);
  for (uint64_t k = 0; k < kDim; ++k) v[k] = static_cast<float>((id * 31 + k * 7) % 97) / 97.0f - 0.5f;
  return v;
}

Json payload_for(uint64_t id) { return Json{{"i", id}, {"group", id % 16}, {"name", "node"}}; }

void add_node(MemTable<float>& s, NodeId id) {
  s.insert_node(id, vector_for(id), payload_for(id));
  if (id % 4 == 0 && id > 1) {
    const NodeId target = 1 + (id * 7919) % (id - 1);
    s.add_edge(id, target, "related", 1.0f, id % 32 == 0 ? Json{{"since", id % 100}} : Json());
  }
}

// One store per size, built once and shared by the benchmarks.
MemTable<float>& store_of(uint64_t n) {
  static std::map<uint64_t, std::unique_ptr<MemTable<float>>> stores;
  auto& slot = stores[n];
  if (!slot) {
    slot = std::make_unique<MemTable<float>>(kDim);
    for (NodeId id = 1; id <= n; ++id) add_node(*slot, id);
  }
  return *slot;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorvanedb-flush-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string db() const { return (dir_ / "bench.zdb").string(); }
  uint64_t bytes_on_disk() const {
    uint64_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) total += e.file_size();
    return total;
  }
  void clear() {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }

 private:
  std::filesystem::path dir_;
};

void BM_FirstFlush(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  MemTable<float>& store = store_of(n);
  TempDir dir;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dir.clear();
    state.ResumeTiming();
    flush_to_disk(store, dir.db(), StorageMode::Mmap);
    state.PauseTiming();
    bytes = dir.bytes_on_disk();
    state.ResumeTiming();
  }
  state.counters["bytes_per_node"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.counters["MB_on_disk"] = static_cast<double>(bytes) / 1e6;
}

void BM_AppendFlush(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  TempDir dir;
  flush_to_disk(store_of(n), dir.db(), StorageMode::Mmap);
  auto store = load_main_file<float>(dir.db(), LoadOptions{});
  NodeId next = n + 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i, ++next) add_node(*store, next);
    state.ResumeTiming();
    flush_to_disk(*store, dir.db(), StorageMode::Mmap);
  }
}

void BM_NoopFlush(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  TempDir dir;
  flush_to_disk(store_of(n), dir.db(), StorageMode::Mmap);
  auto store = load_main_file<float>(dir.db(), LoadOptions{});
  for (auto _ : state) {
    if (flush_to_disk(*store, dir.db(), StorageMode::Mmap)) state.SkipWithError("the flush wrote");
  }
}

void BM_Open(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const bool read_write = state.range(1) != 0;
  TempDir dir;
  flush_to_disk(store_of(n), dir.db(), StorageMode::Mmap);
  LoadOptions options;
  options.read_write = read_write;
  options.reader = !read_write;
  for (auto _ : state) {
    auto store = load_main_file<float>(dir.db(), options);
    benchmark::DoNotOptimize(store->node_count());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetLabel(read_write ? "read-write" : "read-only");
}

BENCHMARK(BM_FirstFlush)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendFlush)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoopFlush)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Args({100'000, 1})->Args({100'000, 0})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFlush)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendFlush)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoopFlush)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Args({1'000'000, 1})->Args({1'000'000, 0})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvanedb

BENCHMARK_MAIN();
