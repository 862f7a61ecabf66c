#include "graph/workspace.hpp"

#include "graph/algorithm_errors.hpp"
#include "graph/node_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvanedb {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool admitted_label(const EdgeRecord& e, std::optional<std::string_view> label) {
  return !label || e.label == *label;
}

// Prefix sums of per-node counts into start offsets (size n + 1).
std::vector<uint64_t> starts_of(const std::vector<uint64_t>& counts) {
  std::vector<uint64_t> start(counts.size() + 1, 0);
  for (size_t i = 0; i < counts.size(); ++i) start[i + 1] = start[i] + counts[i];
  return start;
}

}  // namespace

std::optional<GraphWorkspace::Index> GraphWorkspace::index_of(NodeId id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return std::nullopt;
  return static_cast<Index>(it - ids_.begin());
}

std::optional<double> GraphWorkspace::weight(Index i, Index v) const {
  auto targets = out(i);
  auto it = std::lower_bound(targets.begin(), targets.end(), v);
  if (it == targets.end() || *it != v) return std::nullopt;
  return out_weights(i)[static_cast<size_t>(it - targets.begin())];
}

GraphWorkspace build_graph_workspace(const MemTableBase& store, std::span<const NodeId> nodes,
                                     std::optional<std::string_view> label, uint64_t max_edges,
                                     uint64_t temp_bytes) {
  const uint64_t n = nodes.size();
  if (n > kMax / kWorkspaceNodeBytes) throw graph_error(GraphError::WorkspaceSizeOverflow);
  const uint64_t node_bytes = n * kWorkspaceNodeBytes;
  if (node_bytes > temp_bytes) throw graph_error(GraphError::WorkspaceOverMemory);
  if (n > std::numeric_limits<GraphWorkspace::Index>::max()) throw graph_error(GraphError::WorkspaceOverMemory);

  // Within the n x 80 bytes just checked.
  const NodeIndex index(nodes);

  // Counting pass: allocates nothing.
  uint64_t examined = 0;
  uint64_t admitted = 0;
  for (NodeId u : nodes) {
    const EdgeList* edges = store.out_edges(u);
    if (!edges) continue;
    for (const EdgeRecord& e : *edges) {
      examined = examined == kMax ? kMax : examined + 1;
      if (examined > max_edges) throw graph_error(GraphError::WorkspaceEdgeBudget);
      if (admitted_label(e, label) && index.find(e.target) && admitted != kMax) ++admitted;
    }
  }
  if (admitted > kMax / kWorkspaceEdgeBytes) throw graph_error(GraphError::AdjacencySizeOverflow);
  const uint64_t edge_bytes = admitted * kWorkspaceEdgeBytes;
  const uint64_t total = edge_bytes > kMax - node_bytes ? kMax : node_bytes + edge_bytes;
  if (total > temp_bytes) throw graph_error(GraphError::AdjacencyOverMemory);

  using Index = GraphWorkspace::Index;
  GraphWorkspace ws;
  ws.examined_edges_ = examined;
  ws.ids_.assign(nodes.begin(), nodes.end());
  ws.out_start_.assign(n + 1, 0);
  ws.out_.reserve(admitted);
  ws.out_weight_.reserve(admitted);

  // Filling pass: per node, its admitted (target, weight) sorted by target
  // then weight; the first of each run carries the smallest weight.
  std::vector<std::pair<Index, double>> scratch;
  std::vector<uint64_t> in_count(n, 0);
  for (Index u = 0; u < n; ++u) {
    scratch.clear();
    if (const EdgeList* edges = store.out_edges(ws.ids_[u])) {
      for (const EdgeRecord& e : *edges) {
        if (!admitted_label(e, label)) continue;
        if (auto v = index.find(e.target)) scratch.emplace_back(*v, static_cast<double>(e.weight));
      }
    }
    std::sort(scratch.begin(), scratch.end());
    for (size_t k = 0; k < scratch.size(); ++k) {
      if (k > 0 && scratch[k].first == scratch[k - 1].first) continue;
      ws.out_.push_back(scratch[k].first);
      ws.out_weight_.push_back(scratch[k].second);
      if (!std::isfinite(scratch[k].second) || scratch[k].second < 0.0) ws.weights_ok_ = false;
      ++in_count[scratch[k].first];
    }
    ws.out_start_[u + 1] = ws.out_.size();
  }
  ws.out_.shrink_to_fit();
  ws.out_weight_.shrink_to_fit();

  // In lists: sources visited in ascending order, so each list is sorted.
  ws.in_start_ = starts_of(in_count);
  ws.in_.resize(ws.out_.size());
  {
    std::vector<uint64_t> fill(ws.in_start_.begin(), ws.in_start_.end() - 1);
    for (Index u = 0; u < n; ++u) {
      for (Index v : ws.out(u)) ws.in_[fill[v]++] = u;
    }
  }

  // Undirected lists: the merge of out and in, without the node itself.
  auto merge_into = [&](Index i, auto&& emit) {
    auto a = ws.out(i);
    auto b = ws.in(i);
    size_t x = 0, y = 0;
    while (x < a.size() || y < b.size()) {
      Index next;
      if (y == b.size() || (x < a.size() && a[x] < b[y])) {
        next = a[x++];
      } else if (x == a.size() || b[y] < a[x]) {
        next = b[y++];
      } else {
        next = a[x++];
        ++y;
      }
      if (next != i) emit(next);
    }
  };
  std::vector<uint64_t> und_count(n, 0);
  for (Index i = 0; i < n; ++i) merge_into(i, [&](Index) { ++und_count[i]; });
  ws.und_start_ = starts_of(und_count);
  ws.und_.reserve(ws.und_start_[n]);
  for (Index i = 0; i < n; ++i) merge_into(i, [&](Index v) { ws.und_.push_back(v); });
  return ws;
}

}  // namespace zorvanedb
