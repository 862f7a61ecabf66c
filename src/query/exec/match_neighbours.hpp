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
// NeighbourCursor hands on the same ids one at a time, without building the
// list: the walk of a hop range lists a node's neighbours lazily. It keeps
// pointers into the store's edge lists, so the store must not change while
// it is in use (the read lock held for the whole query guarantees that).
//
// Threading: reads the store under the caller's read lock; no lock of its
// own; never fails.
#pragma once

#include "common/element.hpp"
#include "query/parse/pattern.hpp"
#include "storage/memtable/memtable.hpp"

#include <span>
#include <string>
#include <vector>

namespace zorvanedb::zql {

class NeighbourCursor {
 public:
  // Lists nothing.
  NeighbourCursor() = default;
  // `labels` must outlive the cursor.
  NeighbourCursor(const MemTableBase& store, NodeId node, const std::vector<std::string>& labels,
                  EdgeDirection direction);

  // The next id of match_neighbours' list into `out`; false once the list
  // is done (and on every later call).
  bool next(NodeId& out);

 private:
  bool label_passes(const EdgeRecord& edge) const;

  const MemTableBase* store_ = nullptr;
  const std::vector<std::string>* labels_ = nullptr;
  NodeId node_ = 0;
  // The edges still to test: the node's own out-edges, then, on the
  // incoming side, the out-edges of `source_`.
  const EdgeRecord* edge_ = nullptr;
  const EdgeRecord* edge_end_ = nullptr;
  bool incoming_ = false;     // the incoming side is still to come or under way
  bool on_incoming_ = false;  // edge_ walks the out-edges of source_
  NodeId source_ = 0;
  std::span<const NodeId> sources_;  // incoming sources not yet opened
};

std::vector<NodeId> match_neighbours(const MemTableBase& store, NodeId node, const std::vector<std::string>& labels,
                                     EdgeDirection direction);

}  // namespace zorvanedb::zql
