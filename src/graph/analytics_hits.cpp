// HITS authority and hub scores.
#include "graph/analytics.hpp"

#include "graph/algorithm_errors.hpp"

#include <cmath>
#include <limits>

namespace zorvanedb {

void l2_normalize_scores(std::vector<double>& scores) {
  double sum = 0.0;
  for (double s : scores) sum += s * s;
  // Leaves an all-zero vector as it is, avoiding 0/0; the negated test also returns when the sum
  // is NaN.
  if (!(sum > 0.0)) return;
  const double norm = std::sqrt(sum);
  for (double& s : scores) s /= norm;
}

std::vector<HitsScore> hits_scores(const GraphWorkspace& ws, const HitsConfig& config, uint64_t work_budget) {
  if (config.iterations == 0 || !std::isfinite(config.tolerance) || !(config.tolerance > 0.0)) {
    throw graph_error(GraphError::HitsParameters);
  }
  const size_t n = ws.size();
  if (n == 0) return {};
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t edges = ws.out_entry_count();
  // Saturates instead of wrapping, since a wrapped product would make a huge graph look cheap.
  const uint64_t cost = edges > kMax / 2 ? kMax : 2 * edges;
  const double start = 1.0 / std::sqrt(static_cast<double>(n));
  std::vector<double> authority(n, start), hub(n, start), next_authority(n), next_hub(n);
  uint64_t used = 0;
  for (uint64_t iteration = 0; iteration < config.iterations; ++iteration) {
    if (used > kMax - cost) throw graph_error(GraphError::HitsWorkOverflow);
    // The sum cannot wrap after the check above. With 10 out entries and a budget of 50,
    // iterations one and two bring used to 40, and a third would need 60 and throws.
    if (used + cost > work_budget) throw graph_error(GraphError::HitsEdgeBudget);
    used += cost;
    for (GraphWorkspace::Index v = 0; v < n; ++v) {
      double sum = 0.0;
      for (auto u : ws.in(v)) sum += hub[u];
      next_authority[v] = sum;
    }
    l2_normalize_scores(next_authority);
    // Hubs are built from this iteration's normalized authorities, not the previous ones, so this
    // loop must follow that normalization.
    for (GraphWorkspace::Index v = 0; v < n; ++v) {
      double sum = 0.0;
      for (auto u : ws.out(v)) sum += next_authority[u];
      next_hub[v] = sum;
    }
    l2_normalize_scores(next_hub);
    double change = 0.0;
    for (size_t v = 0; v < n; ++v) {
      change += std::abs(next_authority[v] - authority[v]) + std::abs(next_hub[v] - hub[v]);
    }
    // Swapping before the tolerance test means the newest scores are returned on convergence too;
    // the old buffers are fully overwritten next time.
    authority.swap(next_authority);
    hub.swap(next_hub);
    if (config.tolerance >= change) break;
  }
  std::vector<HitsScore> out(n);
  for (size_t v = 0; v < n; ++v) out[v] = {authority[v], hub[v]};
  return out;
}

}  // namespace zorvanedb
