#include "graph/subset_gather.hpp"

#include "graph/node_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvanedb::subset_detail {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Reads every analysed node's records; `keep(records, index_of, out)` turns
// one node's records into its list. Budget as the header says.
template <class E, class Keep>
Lists<E> gather(const SubsetInput& input, bool parallel, GraphError budget_error, uint64_t& examined, Keep keep) {
  const size_t n = input.nodes.size();
  const NodeIndex index(input.nodes);
  auto index_of = [&](const EdgeRecord& e) -> std::optional<Index> {
    if (input.label && e.label != *input.label) return std::nullopt;
    return index.find(e.target);
  };
  std::vector<std::vector<E>> per_node(n);
  std::vector<uint64_t> counts(n, 0);
  examined = 0;
  for_range(parallel, n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const EdgeList* edges = input.store.out_edges(input.nodes[i]);
      if (!edges) continue;
      counts[i] = edges->size();
      if (!parallel) {
        // Record by record: fail as soon as the count passes the maximum.
        const uint64_t room = input.max_edges - std::min(examined, input.max_edges);
        if (counts[i] > room) throw graph_error(budget_error);
        examined += counts[i];
      }
      keep(*edges, index_of, per_node[i]);
    }
  });
  if (parallel) {
    for (uint64_t c : counts) examined = c > kMax - examined ? kMax : examined + c;
    if (examined > input.max_edges) throw graph_error(budget_error);
  }
  Lists<E> lists;
  lists.start.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) lists.start[i + 1] = lists.start[i] + per_node[i].size();
  lists.entries.resize(lists.start[n]);
  for_range(parallel, n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      std::copy(per_node[i].begin(), per_node[i].end(), lists.entries.begin() + static_cast<std::ptrdiff_t>(lists.start[i]));
      std::vector<E>().swap(per_node[i]);
    }
  });
  return lists;
}

}  // namespace

OutLists gather_out_lists(const SubsetInput& input, bool parallel, GraphError budget_error) {
  OutLists result;
  result.out = gather<Index>(input, parallel, budget_error, result.examined,
                             [](const EdgeList& edges, auto& index_of, std::vector<Index>& out) {
                               out.reserve(edges.size());
                               for (const EdgeRecord& e : edges) {
                                 if (auto v = index_of(e)) out.push_back(*v);
                               }
                               std::sort(out.begin(), out.end());
                               out.erase(std::unique(out.begin(), out.end()), out.end());
                             });
  return result;
}

WeightedLists gather_weighted_lists(const SubsetInput& input, bool parallel, GraphError budget_error) {
  WeightedLists result;
  using Entry = std::pair<Index, double>;
  result.out = gather<Entry>(
      input, parallel, budget_error, result.examined,
      [](const EdgeList& edges, auto& index_of, std::vector<Entry>& out) {
        out.reserve(edges.size());
        for (const EdgeRecord& e : edges) {
          if (!std::isfinite(e.weight) || !(e.weight > 0.0f)) continue;
          if (auto v = index_of(e)) out.emplace_back(*v, static_cast<double>(e.weight));
        }
        // Records of one target are summed in stored order.
        std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
        size_t kept = 0;
        for (size_t k = 0; k < out.size(); ++k) {
          if (kept > 0 && out[kept - 1].first == out[k].first) {
            out[kept - 1].second += out[k].second;
          } else {
            out[kept++] = out[k];
          }
        }
        out.resize(kept);
      });
  return result;
}

Lists<Index> reverse_lists(const Lists<Index>& out, size_t n) {
  Lists<Index> in;
  in.start.assign(n + 1, 0);
  for (Index v : out.entries) ++in.start[v + 1];
  for (size_t i = 0; i < n; ++i) in.start[i + 1] += in.start[i];
  in.entries.resize(out.entries.size());
  std::vector<uint64_t> fill(in.start.begin(), in.start.end() - 1);
  for (size_t u = 0; u < n; ++u) {
    for (Index v : out.of(u)) in.entries[fill[v]++] = static_cast<Index>(u);
  }
  return in;
}

}  // namespace zorvanedb::subset_detail
