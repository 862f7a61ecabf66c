/*
 * Counts each analysed node's distinct in- and out-neighbours within the set and ranks the nodes
 * by their sum. The gathered out-lists are already filtered and free of duplicates, so list sizes
 * give out-degrees and a pass over the entries gives in-degrees. Rows stay in index order until
 * the sorted form permutes them.
 */
#include "graph/graph_math.hpp"
#include "graph/subset_gather.hpp"

#include <algorithm>
#include <atomic>

namespace zorvanedb {

using namespace subset_detail;

std::vector<DegreeCentralityRow> subset_degree_records(const SubsetInput& input, GraphPool* pool) {
  if (input.nodes.empty()) return {};
  return run_on(pool, [&](bool parallel) {
    const OutLists gathered = gather_out_lists(input, parallel, GraphError::DegreeEdgeBudget);
    const size_t n = input.nodes.size();
    std::vector<std::atomic<uint64_t>> in_degree(n);
    for_range(parallel, n, [&](size_t begin, size_t end) {
      for (size_t u = begin; u < end; ++u) {
        // Ranges on different threads can reach the same v, hence the atomic add; relaxed order
        // suffices because the counts are read only in the later pass.
        for (Index v : gathered.out.of(u)) in_degree[v].fetch_add(1, std::memory_order_relaxed);
      }
    });
    // The early return keeps n at least 1, so n - 1 cannot wrap; a single node gives 0 and divides
    // by 1.
    const uint64_t twice = saturating_mul(2, n - 1);
    const double divisor = static_cast<double>(twice == 0 ? 1 : twice);
    std::vector<DegreeCentralityRow> rows(n);
    for_range(parallel, n, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        DegreeCentralityRow& row = rows[i];
        row.node_id = input.nodes[i];
        row.out_degree = gathered.out.of(i).size();
        row.in_degree = in_degree[i].load(std::memory_order_relaxed);
        row.degree = row.out_degree + row.in_degree;
        row.centrality = static_cast<double>(row.degree) / divisor;
      }
    });
    return rows;
  });
}

std::vector<uint32_t> degree_order(std::span<const DegreeCentralityRow> records) {
  uint64_t top = 0;
  for (const DegreeCentralityRow& r : records) top = std::max(top, r.degree);
  // start[top - d]: where the positions of degree d begin.
  std::vector<uint32_t> start(top + 2, 0);
  for (const DegreeCentralityRow& r : records) ++start[top - r.degree + 1];
  for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
  std::vector<uint32_t> order(records.size());
  // Ascending i keeps equal degrees in position order. Degrees {1, 3, 1} give starts 0 for degree
  // 3 and 1 for degree 1, hence order {1, 0, 2}.
  for (size_t i = 0; i < records.size(); ++i) order[start[top - records[i].degree]++] = static_cast<uint32_t>(i);
  return order;
}

std::vector<DegreeCentralityRow> subset_degree_centrality(const SubsetInput& input, GraphPool* pool) {
  const std::vector<DegreeCentralityRow> records = subset_degree_records(input, pool);
  std::vector<DegreeCentralityRow> rows;
  rows.reserve(records.size());
  for (const uint32_t i : degree_order(records)) rows.push_back(records[i]);
  return rows;
}

}  // namespace zorvanedb
