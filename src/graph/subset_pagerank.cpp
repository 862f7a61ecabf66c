/*
 * Computes PageRank over the distinct out-edges of a node set by repeated rounds. Each round turns
 * the ranks into one share per node, then every node pulls the shares of its in-list, so parallel
 * ranges write only their own slots. The ranks stay in input node order until the last step pairs
 * them with ids and sorts them.
 */
#include "graph/graph_math.hpp"
#include "graph/subset_gather.hpp"
#include "graph/total_order.hpp"

#include <algorithm>
#include <cmath>

namespace zorvanedb {

using namespace subset_detail;

// Null means the work runs on the calling thread, which is how run_on reads it.
std::shared_ptr<GraphPool> subset_pool(uint64_t threads, uint64_t parallel_threshold, uint64_t n) {
  const uint64_t count = query_thread_count(n, parallel_threshold, threads);
  if (count <= 1) return nullptr;
  return query_thread_pool(count);
}

PageRankRanks subset_pagerank_ranks(const SubsetInput& input, const PageRankConfig& config, GraphPool* pool) {
  const double d = config.damping;
  // The negated range test also rejects a NaN damping, for which both comparisons are false.
  if (!(d >= 0.0 && d < 1.0) || config.iterations == 0 || !std::isfinite(config.tolerance) ||
      !(config.tolerance > 0.0)) {
    throw graph_error(GraphError::PageRankConfig);
  }
  if (input.nodes.empty()) return {};
  return run_on(pool, [&](bool parallel) {
    const OutLists gathered = gather_out_lists(input, parallel, GraphError::PageRankEdgeBudget);
    const size_t n = input.nodes.size();
    const Lists<Index> in = reverse_lists(gathered.out, n);
    const double nf = static_cast<double>(n);
    std::vector<double> rank(n, 1.0 / nf), next(n), share(n);
    PageRankRanks result;
    result.examined_edges = gathered.examined;
    for (uint64_t iteration = 1; iteration <= config.iterations; ++iteration) {
      // Summed serially in index order, so rounding does not vary with the thread count; -0.0 is
      // the start value that leaves any first addend unchanged.
      double dangling = -0.0;
      for (size_t i = 0; i < n; ++i) {
        if (gathered.out.of(i).empty()) dangling += rank[i];
      }
      // Rank held by nodes without out-edges is spread evenly over all nodes: n = 4, d = 0.85 and
      // dangling = 0.2 give 0.0425 + 0.0375 = 0.08.
      const double base = (dangling * d) / nf + (1.0 - d) / nf;
      for_range(parallel, n, [&](size_t begin, size_t end) {
        for (size_t u = begin; u < end; ++u) {
          const size_t degree = gathered.out.of(u).size();
          share[u] = degree == 0 ? 0.0 : (rank[u] * d) / static_cast<double>(degree);
        }
      });
      for_range(parallel, n, [&](size_t begin, size_t end) {
        for (size_t v = begin; v < end; ++v) {
          double sum = base;
          for (Index u : in.of(v)) sum += share[u];
          next[v] = sum;
        }
      });
      double change = 0.0;
      // Must precede the swap, while rank still holds the previous round.
      for (size_t i = 0; i < n; ++i) change += std::abs(next[i] - rank[i]);
      rank.swap(next);
      result.iterations = iteration;
      result.last_change = change;
      if (config.tolerance > change) {
        result.converged = true;
        break;
      }
    }
    result.rank = std::move(rank);
    return result;
  });
}

PageRankResult subset_pagerank(const SubsetInput& input, const PageRankConfig& config, GraphPool* pool) {
  PageRankRanks ranks = subset_pagerank_ranks(input, config, pool);
  PageRankResult result;
  result.iterations = ranks.iterations;
  result.last_change = ranks.last_change;
  result.examined_edges = ranks.examined_edges;
  result.converged = ranks.converged;
  const size_t n = ranks.rank.size();
  result.scores.resize(n);
  for (size_t i = 0; i < n; ++i) result.scores[i] = {input.nodes[i], ranks.rank[i]};
  std::sort(result.scores.begin(), result.scores.end(), [](const auto& a, const auto& b) {
    // Integer keys give a strict order for every double, and equal ranks fall back to the smaller
    // id.
    const int64_t ka = total_order_key(a.second), kb = total_order_key(b.second);
    return ka != kb ? ka > kb : a.first < b.first;
  });
  return result;
}

}  // namespace zorvanedb
