// match_neighbours: the one-hop neighbour list of a MATCH edge element.
//
// (store, node, labels, direction) -> node ids, one per qualifying edge:
//   1. Outgoing and Both: the target of every edge of out_edges(node) (the
//      in-memory list when the node has one, even empty, else the
//      sidecar's) whose label passes, in list order;
//   2. Incoming and Both, after the out-edges: for every source of
//      incoming_sources(node) (each source once, in order of its first
//      edge), the source once per edge of ITS out-edge list that ends at the
//      node and whose label passes. So a reversed walk sees one entry per
//      edge, exactly as the forward walk does, and a source without an
//      out-edge list is passed over.
// The label test: an empty list admits every edge; otherwise the label must
// equal one of the listed labels byte for byte. Nothing is de-duplicated:
// parallel edges give repeated ids, a self-loop under Both gives the node
// twice.
//
// Threading: reads the store under the caller's read lock; no lock of its
// own; never fails.
#pragma once

#include "common/element.hpp"
#include "query/parse/pattern.hpp"
#include "storage/memtable/memtable.hpp"

#include <string>
#include <vector>

namespace zorvanedb::zql {

std::vector<NodeId> match_neighbours(const MemTableBase& store, NodeId node, const std::vector<std::string>& labels,
                                     EdgeDirection direction);

// match_neighbours appended to `out` (which keeps what it held before), for
// callers that reuse one buffer.
void append_match_neighbours(std::vector<NodeId>& out, const MemTableBase& store, NodeId node,
                             const std::vector<std::string>& labels, EdgeDirection direction);

}  // namespace zorvanedb::zql
