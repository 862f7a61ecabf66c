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
template <class Count>
std::vector<uint64_t> starts_of(const std::vector<Count>& counts) {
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
  // The set is the whole view without a label filter (a whole-graph run):
  // workspace index i is view index i and every record is admitted, so the
  // builder needs no index map and no counting pass.
  const bool whole_view = labels.all() && n == view.size() &&
                          std::equal(nodes.begin(), nodes.end(), view.ids().begin());

  // Otherwise the set as view indices (kNone: no stored node), and back:
  // narrow[0] holds the workspace index of every view index in the set.
  ScratchLease scratch;
  StampedSlots<uint32_t>& local = scratch->narrow[0];
  std::vector<FlatAdjacency::Index> in_view;
  if (!whole_view) {
    local.begin(view.size());
    in_view.resize(n);
    for (Index u = 0; u < n; ++u) {
      in_view[u] = view.find(nodes[u]);
      if (in_view[u] != FlatAdjacency::kNone) local.set(in_view[u], u);
    }
  }
  auto view_index = [&](Index u) { return whole_view ? u : in_view[u]; };
  auto admitted_target = [&](FlatAdjacency::Index v, uint32_t word) { return labels.passes(word) && local.has(v); };

  // Every stored record of the set is examined; the budget fails at the
  // first one beyond it.
  uint64_t examined = 0;
  for (Index u = 0; u < n; ++u) {
    if (view_index(u) == FlatAdjacency::kNone) continue;
    examined = saturating_add(examined, view.out_range(view_index(u)).size());
    if (examined > max_edges) throw graph_error(GraphError::WorkspaceEdgeBudget);
  }
  // Counting pass: allocates nothing. Over the whole view every record is
  // admitted, and the examined count (which cannot saturate below 2^64
  // records) is already that number.
  uint64_t admitted = 0;
  if (whole_view) {
    admitted = examined;
  } else if (!labels.none()) {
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
  // Sized for every admitted record (left unset: each entry is written
  // before it is read) and cut to the entries written.
  ws.out_.resize(admitted);
  ws.out_weight_.resize(admitted);

  // Filling pass: the view lists a node's records by target, and workspace
  // indices ascend with view indices, so the admitted targets come in order;
  // each target keeps the smallest weight of its records.
  // A node has at most one entry per source, so its count fits 32 bits.
  std::vector<uint32_t> in_count(n, 0);
  Index* const out = ws.out_.data();
  double* const out_weight = ws.out_weight_.data();
  uint64_t entries = 0;
  auto append = [&](uint64_t first, Index v, double w) {
    if (entries > first && out[entries - 1] == v) {
      if (w < out_weight[entries - 1]) out_weight[entries - 1] = w;
      return;
    }
    out[entries] = v;
    out_weight[entries] = w;
    ++entries;
    ++in_count[v];
  };
  for (Index u = 0; u < n; ++u) {
    const uint64_t first = entries;
    if (whole_view) {
      const auto targets = view.out_nodes(u);
      const auto weights = view.out_weights(u);
      for (size_t k = 0; k < targets.size(); ++k) append(first, targets[k], static_cast<double>(weights[k]));
    } else if (in_view[u] != FlatAdjacency::kNone && !labels.none()) {
      const auto targets = view.out_nodes(in_view[u]);
      const auto words = view.out_labels(in_view[u]);
      const auto weights = view.out_weights(in_view[u]);
      for (size_t k = 0; k < targets.size(); ++k) {
        if (admitted_target(targets[k], words[k])) append(first, local.get(targets[k]), static_cast<double>(weights[k]));
      }
    }
    ws.out_start_[u + 1] = entries;
  }
  // The weight check sees each entry's final (smallest) weight.
  for (uint64_t k = 0; k < entries; ++k) {
    if (!std::isfinite(out_weight[k]) || out_weight[k] < 0.0) ws.weights_ok_ = false;
  }
  // Cut without giving back the room of merged parallel records: it is
  // within what the budget charged for them.
  ws.out_.resize(entries);
  ws.out_weight_.resize(entries);

  // The in lists' offsets now; the lists themselves (and the undirected
  // ones) when first read.
  ws.in_start_ = starts_of(in_count);
  return ws;
}

const GraphWorkspace::Derived& GraphWorkspace::derive() const {
  std::call_once(lazy_->once, [this] {
    Derived& d = lazy_->value;
    const size_t n = size();
    // In lists: sources visited in ascending order, so each list is sorted.
    d.in.resize(out_.size());
    auto scatter = [&](auto& fill) {
      std::copy(in_start_.begin(), in_start_.end() - 1, fill.begin());
      for (Index u = 0; u < n; ++u) {
        for (Index v : out(u)) d.in[fill[v]++] = u;
      }
    };
    // The write cursors are the hot random access: 32 bits halve their
    // cache footprint whenever every offset fits.
    // They are copied in before use, so they are left unset when sized.
    if (d.in.size() <= std::numeric_limits<uint32_t>::max()) {
      ListArray<uint32_t> fill(n);
      scatter(fill);
    } else {
      ListArray<uint64_t> fill(n);
      scatter(fill);
    }

    // Undirected lists: the merge of out and in, without the node itself,
    // written in one pass into room for both and cut to what was written.
    d.und_start.assign(n + 1, 0);
    d.und.resize(out_.size() + d.in.size());
    Index* const und = d.und.data();
    uint64_t written = 0;
    for (Index i = 0; i < n; ++i) {
      const auto a = out(i);
      const auto b = slice(d.in, in_start_, i);
      // Branch-free while both lists last: the smaller head is written
      // (once when both hold it) unless it is the node itself.
      size_t x = 0, y = 0;
      while (x < a.size() && y < b.size()) {
        const Index av = a[x], bv = b[y];
        const Index next = av < bv ? av : bv;
        x += av <= bv ? 1 : 0;
        y += bv <= av ? 1 : 0;
        und[written] = next;
        written += next != i ? 1 : 0;
      }
      for (; x < a.size(); ++x) {
        und[written] = a[x];
        written += a[x] != i ? 1 : 0;
      }
      for (; y < b.size(); ++y) {
        und[written] = b[y];
        written += b[y] != i ? 1 : 0;
      }
      d.und_start[i + 1] = written;
    }
    d.und.resize(written);
    lazy_->ready.store(&d, std::memory_order_release);
  });
  return lazy_->value;
}

}  // namespace zorvanedb
