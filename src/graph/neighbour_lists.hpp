// Neighbour indices of one node on the flat adjacency, as every traversal
// reads them.
//
// Contract: neighbour_indices replaces `out` with the distinct neighbour
// indices of node i, ascending (= ascending ids), under a direction and a
// label set: out-edge targets, in-edge sources, or both merged. Without a
// label filter the in-edge sources are every source the store's incoming
// index lists for i (records or not); with one, the sources of the records
// whose label passes. Self loops list i itself. `merge` is scratch. Never
// fails.
//
// Threading: reads the view only; any number of threads.
#pragma once

#include "graph/reachability.hpp"
#include "storage/memtable/flat_adjacency.hpp"

#include <vector>

namespace zorvanedb {

void neighbour_indices(const FlatAdjacency& view, FlatAdjacency::Index i, TraversalDirection direction,
                       const LabelSet& labels, std::vector<FlatAdjacency::Index>& out,
                       std::vector<FlatAdjacency::Index>& merge);

}  // namespace zorvanedb
