// Node similarity (Jaccard over undirected neighbour sets) and triangles.
#include "graph/analytics.hpp"

#include "graph/algorithm_errors.hpp"
#include "graph/total_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvanedb {

namespace {

using Index = GraphWorkspace::Index;
// Scores node pairs by neighbour overlap and counts triangles, both by walking the workspace's
// undirected neighbour lists, which must be ascending and free of repeats for the merge and the
// binary searches to hold. Each function charges its steps to a work budget and throws once that
// is exceeded, so no partial result is returned. The pair ranking stays sorted and bounded while
// it is built.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// PairSet order: score descending (total order), then node_a, then node_b.
bool pair_before(const ScoredPair& a, const ScoredPair& b) {
  const int64_t ka = total_order_key(a.score);
  const int64_t kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  if (a.node_a != b.node_a) return a.node_a < b.node_a;
  return a.node_b < b.node_b;
}

}  // namespace

PairSet node_similarity_pairs(const GraphWorkspace& ws, const NodeSimilarityConfig& config) {
  if (config.top_k == 0 || !std::isfinite(config.threshold) || config.threshold < 0.0 || config.threshold > 1.0) {
    throw graph_error(GraphError::SimilarityParameters);
  }
  const uint64_t n = ws.size();
  // Tests n * (n - 1) before the halving, since the product itself must fit 64 bits.
  if (n > 1 && n - 1 > kMax / n) throw graph_error(GraphError::PairCountOverflow);
  const uint64_t pairs = n < 2 ? 0 : n * (n - 1) / 2;
  // Every pair costs at least one unit of work, so a budget below the pair count fails here before
  // any list is read.
  if (config.work_budget < pairs) throw graph_error(GraphError::SimilarityComparisonBudget);
  const uint64_t held = std::min(pairs, config.top_k);
  if (held > kMax / 24) throw graph_error(GraphError::PairSetSizeOverflow);
  if (held * 24 > config.temp_bytes) throw graph_error(GraphError::PairSetOverMemory);

  PairSet set;
  // The extra slot holds the entry that briefly exceeds top_k between insert and pop_back.
  set.reserve(held + 1);
  uint64_t work = 0;
  for (Index u = 0; u < n; ++u) {
    const auto a = ws.undirected(u);
    for (Index v = u + 1; v < n; ++v) {
      if (work == kMax) throw graph_error(GraphError::SimilarityWorkOverflow);
      if (work + 1 > config.work_budget) throw graph_error(GraphError::SimilarityComparisonBudget);
      ++work;
      const auto b = ws.undirected(v);
      uint64_t common = 0;
      size_t x = 0, y = 0;
      // Merges the two ascending lists, each step charging one unit on top of the pair's own.
      while (x < a.size() && y < b.size()) {
        if (work == kMax) throw graph_error(GraphError::SimilarityWorkOverflow);
        if (work + 1 > config.work_budget) throw graph_error(GraphError::SimilarityIntersectionBudget);
        ++work;
        if (a[x] == b[y]) {
          ++common;
          ++x;
          ++y;
        } else if (a[x] < b[y]) {
          ++x;
        } else {
          ++y;
        }
      }
      // Union size by inclusion and exclusion: lists of 3 and 4 sharing 2 give 7 - 2 = 5, a score
      // of 0.4. Two empty lists score 0.
      const uint64_t sizes = a.size() > kMax - b.size() ? kMax : a.size() + b.size();
      const uint64_t denominator = sizes - common;
      const double score =
          denominator == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(denominator);
      if (!(score >= config.threshold)) continue;
      const ScoredPair entry{ws.id(u), ws.id(v), score};
      // Once full, an entry must rank before the current last one to enter; equal scores are
      // settled by the ids.
      if (set.size() == config.top_k && !pair_before(entry, set.back())) continue;
      set.insert(std::upper_bound(set.begin(), set.end(), entry, pair_before), entry);
      if (set.size() > config.top_k) set.pop_back();
    }
  }
  return set;
}

std::vector<TriangleStats> triangle_counts(const GraphWorkspace& ws, uint64_t work_budget) {
  const size_t n = ws.size();
  std::vector<uint64_t> count(n, 0);
  uint64_t work = 0;
  for (Index u = 0; u < n; ++u) {
    const auto nu = ws.undirected(u);
    // Requiring u < v < w finds each triangle once, from its smallest corner, and then credits all
    // three corners.
    for (auto vi = std::upper_bound(nu.begin(), nu.end(), u); vi != nu.end(); ++vi) {
      const Index v = *vi;
      const auto nv = ws.undirected(v);
      for (auto wi = std::upper_bound(nv.begin(), nv.end(), v); wi != nv.end(); ++wi) {
        if (work != kMax) ++work;
        if (work > work_budget) throw graph_error(GraphError::TriangleWorkBudget);
        if (std::binary_search(nu.begin(), nu.end(), *wi)) {
          ++count[u];
          ++count[v];
          ++count[*wi];
        }
      }
    }
  }
  std::vector<TriangleStats> stats(n);
  for (Index i = 0; i < n; ++i) {
    // Of the d * (d - 1) / 2 neighbour pairs, the fraction that is linked: d = 4 with 3 triangles
    // gives 6 / 12 = 0.5.
    const uint64_t d = ws.undirected(i).size();
    stats[i].triangle_count = count[i];
    stats[i].clustering_coefficient =
        d < 2 ? 0.0 : (static_cast<double>(count[i]) * 2.0) / static_cast<double>(d * (d - 1));
  }
  return stats;
}

}  // namespace zorvanedb
