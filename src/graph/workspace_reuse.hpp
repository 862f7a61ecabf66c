// shared_graph_workspace: build_graph_workspace with the last workspace
// built kept for the next call on the same graph.
//
// The store's flat adjacency cache keeps one workspace beside its view (see
// "Stamp" in storage/memtable/flat_adjacency.hpp), with the view's stamp,
// the node set and the label it was built for. A call whose view stamp (read
// under the store lock the caller holds), node set and label are equal takes
// it; any other call builds as build_graph_workspace does and keeps the new
// one in its place. A graph write gives the view a new stamp at the next
// read, which drops the kept workspace, so a workspace never serves a graph
// it was not built from. The budgets are checked on every call: a kept
// workspace passes or fails them with the build's texts, in its order, as a
// new build of the same set would (check_graph_workspace_budgets).
//
// Memory: at most one workspace per store is kept (plus those callers still
// hold); it goes with the view, with the store, or when replaced.
//
// Ownership and threading: the returned workspace is shared and immutable;
// the caller holds the store read lock for the call, as for the build. Any
// number of readers may call at once: one that misses builds on its own
// thread without holding any lock, and the last build kept wins.
// Errors: those of build_graph_workspace; nothing is kept on failure.
#pragma once

#include "graph/workspace.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace zorvanedb {

std::shared_ptr<const GraphWorkspace> shared_graph_workspace(const MemTableBase& store,
                                                             std::span<const NodeId> nodes,
                                                             std::optional<std::string_view> label,
                                                             uint64_t max_edges, uint64_t temp_bytes);

}  // namespace zorvanedb
