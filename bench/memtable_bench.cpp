// Throughput of the in-memory store on its own: insert, get (vector and
// payload of a record), link and delete over 100k nodes of dimension 128
// (f32). Every benchmark reports operations per second as items/s.
#include "storage/memtable/memtable.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>

namespace zorvanedb {
namespace {

// Node ids run from 1 to kNodes in every benchmark here, so the record of a node sits at index id
// - 1 in arrays built alongside the store.
constexpr uint64_t kNodes = 100'000;
constexpr uint64_t kDim = 128;
const char* const kLabels[] = {"related", "cites", "owns", "follows"};

std::vector<float> vector_for(uint64_t id) {
  std::vector<float> v(kDim);
  // The remainder lies in 0 to 96, so components range from -0.5 to just under 0.5. For id 1 and k
  // 0 it is 31 / 97 - 0.5, about -0.18. Ids that are 97 apart get the same vector.
  for (uint64_t k = 0; k < kDim; ++k) v[k] = static_cast<float>((id * 31 + k * 7) % 97) / 97.0f - 0.5f;
  return v;
}

Json payload_for(uint64_t id) { return Json{{"i", id}, {"group", id % 16}, {"name", "node"}}; }

std::unique_ptr<MemTable<float>> filled_store() {
  auto s = std::make_unique<MemTable<float>>(kDim);
  for (NodeId id = 1; id <= kNodes; ++id) s->insert_node(id, vector_for(id), payload_for(id));
  return s;
}

// Three random out-edges per node (a few repeats simply update in place).
void add_random_edges(MemTable<float>& s, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (NodeId src = 1; src <= kNodes; ++src) {
    for (int k = 0; k < 3; ++k) {
      // The target is drawn from 1 to kNodes, so it is an existing node, and it may be the source
      // itself.
      s.add_edge(src, 1 + rng() % kNodes, kLabels[rng() % 4], 1.0f, nullptr);
    }
  }
}

void BM_Insert(benchmark::State& state) {
  std::vector<std::vector<float>> vectors;
  std::vector<Json> payloads;
  for (NodeId id = 1; id <= kNodes; ++id) vectors.push_back(vector_for(id));
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<MemTable<float>>(kDim);
    // insert_node receives the payloads by move, so they are built again for each iteration. The
    // vectors are passed as lvalues and reused.
    payloads.clear();
    for (NodeId id = 1; id <= kNodes; ++id) payloads.push_back(payload_for(id));
    state.ResumeTiming();
    for (NodeId id = 1; id <= kNodes; ++id) s->insert_node(id, vectors[id - 1], std::move(payloads[id - 1]));
    state.PauseTiming();
    // The store is destroyed while the clock is paused. Left to the end of the scope, its teardown
    // would count as insert time.
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNodes));
}

void BM_Get(benchmark::State& state) {
  auto s = filled_store();
  std::vector<NodeId> order(kNodes);
  std::iota(order.begin(), order.end(), NodeId{1});
  // A fixed seed gives the same shuffled order on each run, and lookups do not follow insertion
  // order.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  for (auto _ : state) {
    for (NodeId id : order) {
      auto v = s->vector_of(id);
      PayloadRef p = s->payloads().get(id);
      benchmark::DoNotOptimize(v);
      benchmark::DoNotOptimize(p);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNodes));
}

void BM_Link(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = filled_store();
    state.ResumeTiming();
    add_random_edges(*s, 11);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  // Counts add_edge calls, including repeats that only update an edge.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNodes * 3));
}

// state.range(0): 0 = isolated nodes, 1 = three random out-edges per node.
void BM_Delete(benchmark::State& state) {
  std::vector<NodeId> order(kNodes);
  std::iota(order.begin(), order.end(), NodeId{1});
  std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
  for (auto _ : state) {
    state.PauseTiming();
    auto s = filled_store();
    if (state.range(0) == 1) add_random_edges(*s, 13);
    state.ResumeTiming();
    // Each id occurs once in the order, so the loop removes every node of the filled store.
    for (NodeId id : order) s->delete_node(id);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNodes));
}

BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Get)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Link)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Delete)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zorvanedb

BENCHMARK_MAIN();
