// Weakly connected components by lock-free union-find over index arrays.
// A root only ever points to a smaller index, so the root of every tree is
// its smallest index whatever the interleaving of the threads; finds halve
// paths by compare-and-swap, which keeps every parent below its child.
#include "graph/subset_gather.hpp"

#include <algorithm>
#include <atomic>

namespace zorvanedb {

using namespace subset_detail;

namespace {

Index find_root(std::vector<std::atomic<Index>>& parent, Index x) {
  while (true) {
    Index p = parent[x].load(std::memory_order_acquire);
    if (p == x) return x;
    const Index gp = parent[p].load(std::memory_order_acquire);
    if (gp != p) parent[x].compare_exchange_weak(p, gp, std::memory_order_acq_rel);
    x = gp;
  }
}

void unite(std::vector<std::atomic<Index>>& parent, Index a, Index b) {
  while (true) {
    const Index ra = find_root(parent, a);
    const Index rb = find_root(parent, b);
    if (ra == rb) return;
    Index hi = std::max(ra, rb);
    const Index lo = std::min(ra, rb);
    if (parent[hi].compare_exchange_strong(hi, lo, std::memory_order_acq_rel)) return;
  }
}

}  // namespace

WccNumbers subset_wcc_numbers(const SubsetInput& input, GraphPool* pool) {
  if (input.nodes.empty()) return {};
  return run_on(pool, [&](bool parallel) {
    const OutLists gathered = gather_out_lists(input, parallel, GraphError::WccEdgeBudget);
    const size_t n = input.nodes.size();
    std::vector<std::atomic<Index>> parent(n);
    for (size_t i = 0; i < n; ++i) parent[i].store(static_cast<Index>(i), std::memory_order_relaxed);
    for_range(parallel, n, [&](size_t begin, size_t end) {
      for (size_t u = begin; u < end; ++u) {
        for (Index v : gathered.out.of(u)) unite(parent, static_cast<Index>(u), v);
      }
    });
    // Roots in one ascending pass: a parent always has the smaller index.
    // The roots' entries count their members first, then hold their number.
    WccNumbers result;
    result.examined_edges = gathered.examined;
    std::vector<Index>& root = result.number;
    root.resize(n);
    std::vector<uint32_t> size(n, 0);
    std::vector<Index> roots;
    for (size_t i = 0; i < n; ++i) {
      const Index p = parent[i].load(std::memory_order_relaxed);
      root[i] = p == i ? static_cast<Index>(i) : root[p];
      if (p == i) roots.push_back(static_cast<Index>(i));
      ++size[root[i]];
    }
    std::stable_sort(roots.begin(), roots.end(), [&](Index a, Index b) { return size[a] > size[b]; });
    for (size_t c = 0; c < roots.size(); ++c) size[roots[c]] = static_cast<uint32_t>(c + 1);
    for (size_t i = 0; i < n; ++i) root[i] = size[root[i]];
    result.component_count = roots.size();
    return result;
  });
}

WccResult subset_wcc(const SubsetInput& input, GraphPool* pool) {
  const WccNumbers numbers = subset_wcc_numbers(input, pool);
  WccResult result;
  result.examined_edges = numbers.examined_edges;
  result.components.resize(numbers.component_count);
  std::vector<uint64_t> size(numbers.component_count, 0);
  for (const uint32_t c : numbers.number) ++size[c - 1];
  for (size_t c = 0; c < size.size(); ++c) result.components[c].reserve(size[c]);
  for (size_t i = 0; i < numbers.number.size(); ++i) result.components[numbers.number[i] - 1].push_back(input.nodes[i]);
  return result;
}

}  // namespace zorvanedb
