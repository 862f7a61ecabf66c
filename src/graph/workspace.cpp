#include "graph/workspace.hpp"

#include "common/saturating.hpp"
#include "graph/algorithm_errors.hpp"
#include "graph/traversal_scratch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvanedb {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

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

namespace {

// The node-side checks, made before any edge is read.
uint64_t checked_node_bytes(uint64_t n, uint64_t temp_bytes) {
  if (n > kMax / kWorkspaceNodeBytes) throw graph_error(GraphError::WorkspaceSizeOverflow);
  const uint64_t node_bytes = n * kWorkspaceNodeBytes;
  if (node_bytes > temp_bytes) throw graph_error(GraphError::WorkspaceOverMemory);
  if (n > std::numeric_limits<GraphWorkspace::Index>::max()) throw graph_error(GraphError::WorkspaceOverMemory);
  return node_bytes;
}

// The checks after the counting pass.
void check_admitted(uint64_t node_bytes, uint64_t admitted, uint64_t temp_bytes) {
  if (admitted > kMax / kWorkspaceEdgeBytes) throw graph_error(GraphError::AdjacencySizeOverflow);
  const uint64_t edge_bytes = admitted * kWorkspaceEdgeBytes;
  const uint64_t total = edge_bytes > kMax - node_bytes ? kMax : node_bytes + edge_bytes;
  if (total > temp_bytes) throw graph_error(GraphError::AdjacencyOverMemory);
}

}  // namespace

void check_graph_workspace_budgets(uint64_t nodes, uint64_t examined, uint64_t admitted, uint64_t max_edges,
                                   uint64_t temp_bytes) {
  const uint64_t node_bytes = checked_node_bytes(nodes, temp_bytes);
  // The build fails at the first record beyond the budget; the running
  // count only grows, so this is the same outcome.
  if (examined > max_edges) throw graph_error(GraphError::WorkspaceEdgeBudget);
  check_admitted(node_bytes, admitted, temp_bytes);
}

GraphWorkspace build_graph_workspace(const MemTableBase& store, std::span<const NodeId> nodes,
                                     std::optional<std::string_view> label, uint64_t max_edges,
                                     uint64_t temp_bytes) {
  const uint64_t n = nodes.size();
  const uint64_t node_bytes = checked_node_bytes(n, temp_bytes);

  using Index = GraphWorkspace::Index;
  const FlatAdjacency& view = store.flat_adjacency();
  const LabelSet labels(view, label);
  // The set as view indices (kNone: no stored node), and back: narrow[0]
  // holds the workspace index of every view index in the set.
  ScratchLease scratch;
  StampedSlots<uint32_t>& local = scratch->narrow[0];
  local.begin(view.size());
  std::vector<FlatAdjacency::Index> in_view(n);
  for (Index u = 0; u < n; ++u) {
    in_view[u] = view.find(nodes[u]);
    if (in_view[u] != FlatAdjacency::kNone) local.set(in_view[u], u);
  }
  auto admitted_target = [&](FlatAdjacency::Index v, uint32_t word) { return labels.passes(word) && local.has(v); };

  // Every stored record of the set is examined; the budget fails at the
  // first one beyond it.
  uint64_t examined = 0;
  for (Index u = 0; u < n; ++u) {
    if (in_view[u] == FlatAdjacency::kNone) continue;
    examined = saturating_add(examined, view.out_range(in_view[u]).size());
    if (examined > max_edges) throw graph_error(GraphError::WorkspaceEdgeBudget);
  }
  // Counting pass: allocates nothing.
  uint64_t admitted = 0;
  if (!labels.none()) {
    for (Index u = 0; u < n; ++u) {
      if (in_view[u] == FlatAdjacency::kNone) continue;
      const auto targets = view.out_nodes(in_view[u]);
      const auto words = view.out_labels(in_view[u]);
      for (size_t k = 0; k < targets.size(); ++k) admitted += admitted_target(targets[k], words[k]) ? 1 : 0;
    }
  }
  check_admitted(node_bytes, admitted, temp_bytes);

  GraphWorkspace ws;
  ws.examined_edges_ = examined;
  ws.admitted_records_ = admitted;
  ws.ids_.assign(nodes.begin(), nodes.end());
  ws.out_start_.assign(n + 1, 0);
  ws.out_.reserve(admitted);
  ws.out_weight_.reserve(admitted);

  // Filling pass: the view lists a node's records by target, and workspace
  // indices ascend with view indices, so the admitted targets come in order;
  // each target keeps the smallest weight of its records.
  std::vector<uint64_t> in_count(n, 0);
  for (Index u = 0; u < n; ++u) {
    if (in_view[u] != FlatAdjacency::kNone && !labels.none()) {
      const auto targets = view.out_nodes(in_view[u]);
      const auto words = view.out_labels(in_view[u]);
      const auto weights = view.out_weights(in_view[u]);
      const uint64_t first = ws.out_.size();
      for (size_t k = 0; k < targets.size(); ++k) {
        if (!admitted_target(targets[k], words[k])) continue;
        const Index v = local.get(targets[k]);
        const double w = static_cast<double>(weights[k]);
        if (ws.out_.size() > first && ws.out_.back() == v) {
          if (w < ws.out_weight_.back()) ws.out_weight_.back() = w;
          continue;
        }
        ws.out_.push_back(v);
        ws.out_weight_.push_back(w);
        ++in_count[v];
      }
      for (uint64_t k = first; k < ws.out_.size(); ++k) {
        if (!std::isfinite(ws.out_weight_[k]) || ws.out_weight_[k] < 0.0) ws.weights_ok_ = false;
      }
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
