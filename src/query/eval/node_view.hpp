// NodeView: one bound node as the query engine hands it around (the cell of
// a node binding), built from the store when the node is bound.
//
// A view is light: the node id, the node's parsed payload as the store's
// shared, immutable `PayloadRef`, and the number of out-going edges the node
// had. It copies neither the vector nor the edge records: no ZQL result
// reads them, and RANK reads vectors from the store. A consumer that needs
// them (the Python NodeView) reads `MemTable::vector_of` and
// `MemTableBase::out_edges` by the id while it still holds the store read
// lock. Column pruning sets `edge_count` to 0 for a view whose edges the
// result does not need.
//
// Snapshot: the payload is never changed in place (writers replace a
// payload, readers share the old value), so a view stays as it was bound
// after later writes and after the read lock is released. A copy shares the
// payload; replacing `payload` of one view leaves every other view alone.
//
// Threading: plain values; the functions read the store under the caller's
// read lock and take no lock of their own.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/memtable/payload_store.hpp"

#include <cstdint>
#include <optional>

namespace zorvanedb::zql {

struct NodeView {
  NodeId id = 0;
  PayloadRef payload;       // never null in a view built by materialize_node_view
  uint64_t edge_count = 0;  // out-going edges when the node was bound

  // The payload, or JSON null when the view holds none.
  const Json& payload_json() const;
};

// The view of node `id` with the payload the caller fetched (taken over and
// released whatever the result); nothing when the node has no vector. The
// edge count is the size of `out_edges(id)` (the in-memory list when the
// node has one, even empty, else the sidecar's), 0 when neither has a list.
template <typename T>
std::optional<NodeView> materialize_node_view(NodeId id, PayloadRef payload, const MemTable<T>& store);

// An equal view; the payload is shared, not copied (it is immutable).
NodeView clone_node_view(const NodeView& view);

// A view that is not a stored node: id 0, no edges, the given payload (the
// carrier of a statement-road aggregate value).
NodeView synthetic_node_view(Json payload);

}  // namespace zorvanedb::zql
