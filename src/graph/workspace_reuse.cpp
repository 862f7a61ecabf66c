#include "graph/workspace_reuse.hpp"

#include <algorithm>
#include <string>

namespace zorvanedb {

// What the flat adjacency cache keeps: the workspace and what it was built
// from.
struct DerivedGraphWorkspace {
  uint64_t stamp = 0;
  std::optional<std::string> label;
  std::shared_ptr<const GraphWorkspace> workspace;
};

namespace {

bool same_label(const std::optional<std::string>& kept, std::optional<std::string_view> label) {
  if (kept.has_value() != label.has_value()) return false;
  return !kept || *kept == *label;
}

}  // namespace

std::shared_ptr<const GraphWorkspace> shared_graph_workspace(const MemTableBase& store,
                                                             std::span<const NodeId> nodes,
                                                             std::optional<std::string_view> label,
                                                             uint64_t max_edges, uint64_t temp_bytes) {
  const FlatAdjacencyCache& cache = store.flat_adjacency_cache();
  // The view first: a write since the kept workspace was built gives it a
  // new stamp here (and drops what was kept).
  const uint64_t stamp = store.flat_adjacency().stamp();
  if (const std::shared_ptr<const DerivedGraphWorkspace> kept = cache.derived_workspace()) {
    const GraphWorkspace& ws = *kept->workspace;
    if (kept->stamp == stamp && same_label(kept->label, label) &&
        std::equal(nodes.begin(), nodes.end(), ws.ids().begin(), ws.ids().end())) {
      check_graph_workspace_budgets(ws.size(), ws.examined_edges(), ws.admitted_records(), max_edges, temp_bytes);
      return kept->workspace;
    }
  }
  auto built =
      std::make_shared<const GraphWorkspace>(build_graph_workspace(store, nodes, label, max_edges, temp_bytes));
  auto entry = std::make_shared<DerivedGraphWorkspace>();
  entry->stamp = stamp;
  if (label) entry->label.emplace(*label);
  entry->workspace = built;
  cache.keep_derived_workspace(std::move(entry));
  return built;
}

}  // namespace zorvanedb
