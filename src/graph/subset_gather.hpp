// Gathering of the subset kernels: the analysed nodes' out-edges, turned
// into per-node lists of target indices, under the examined-edge budget.
//
// Contract: with `parallel` false the records are counted one by one on the
// calling thread and `budget_error` is thrown at the first record beyond
// max_edges; with `parallel` true (called inside a pool) every node is read
// on the pool and the saturating total is compared once. Same outcome.
#pragma once

#include "graph/algorithm_errors.hpp"
#include "graph/subset.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>
#include <vector>

namespace zorvanedb::subset_detail {

using Index = uint32_t;

// Runs f(begin, end) over [0, n): in pieces on the current pool when
// `parallel`, else once on the calling thread.
template <class F>
void for_range(bool parallel, size_t n, F&& f) {
  if (!parallel) {
    f(size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    f(r.begin(), r.end());
  });
}

// Runs body(parallel) inside `pool` (parallel = true), or on the calling
// thread (parallel = false) when pool is null.
template <class F>
auto run_on(GraphPool* pool, F&& body) {
  if (!pool) return body(false);
  return pool->run([&] { return body(true); });
}

// Compressed per-node lists: entries [start[i], start[i + 1]).
template <class E>
struct Lists {
  std::vector<uint64_t> start;
  std::vector<E> entries;
  std::span<const E> of(size_t i) const { return {entries.data() + start[i], entries.data() + start[i + 1]}; }
};

// Distinct admitted target indices per node, ascending.
struct OutLists {
  Lists<Index> out;
  uint64_t examined = 0;
};
OutLists gather_out_lists(const SubsetInput& input, bool parallel, GraphError budget_error);

// Per node: (target index, summed weight of its admitted records with a
// finite weight > 0, added in stored order), ascending by target.
struct WeightedLists {
  Lists<std::pair<Index, double>> out;
  uint64_t examined = 0;
};
WeightedLists gather_weighted_lists(const SubsetInput& input, bool parallel, GraphError budget_error);

// In-lists of `out`: per node the sources, ascending.
Lists<Index> reverse_lists(const Lists<Index>& out, size_t n);

}  // namespace zorvanedb::subset_detail
