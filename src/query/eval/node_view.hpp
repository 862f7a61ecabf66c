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
// Deferred views: a view may hold, instead of the parsed payload (`payload`
// null), the stored text in `deferred` (see deferred_payload.hpp), parsed
// at the first read of the whole payload. Every reader goes through
// payload_json() or member(), which give a deferred view's values exactly
// as they give a parsed one's, so no reader can tell the two apart by
// value; member() of a member read when the view was built parses nothing.
// A copy shares the deferred payload, and with it the one parse.
//
// Threading: plain values (a deferred view's first whole read may come from
// several threads at once: see deferred_payload.hpp); the functions read the
// store under the caller's read lock and take no lock of their own.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"
#include "query/eval/deferred_payload.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/memtable/payload_store.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvanedb::zql {

struct NodeView {
  NodeId id = 0;
  PayloadRef payload;       // never null in a view built by materialize_node_view
  uint64_t edge_count = 0;  // out-going edges when the node was bound
  // The stored text of a deferred view (then `payload` is null), else null.
  std::shared_ptr<const DeferredPayload> deferred = {};

  // The payload, or JSON null when the view holds none.
  const Json& payload_json() const;
  // The top-level member `field` of payload_json(), or null when it lacks
  // it or is no object.
  const Json* member(std::string_view field) const;
};

// The top-level member `field` of a parsed payload, or null when it lacks
// it or is no object (NodeView::member of a view holding `payload`). Keys
// are unique, so in an object of a few members the one equal to `field` is
// found by a scan for equality, as the object's own search would find it.
inline const Json* payload_member(const Json& payload, std::string_view field) {
  if (!payload.is_object()) return nullptr;
  const auto& object = payload.get_ref<const Json::object_t&>();
  if (object.size() > kFlatObjectLinearKeys) {
    const auto it = object.find(field);
    return it == object.end() ? nullptr : &it->second;
  }
  for (const auto& member : object) {
    const std::string& key = member.first;
    if (key.size() != field.size()) continue;
    // Short keys compared in place, without a call.
    bool same = true;
    if (key.size() > 16) {
      same = std::string_view(key) == field;
    } else {
      for (size_t i = 0; i < key.size() && same; ++i) same = key[i] == field[i];
    }
    if (same) return &member.second;
  }
  return nullptr;
}

// The view of node `id` with the payload the caller fetched (taken over and
// released whatever the result); nothing when the node has no vector. The
// edge count is the size of `out_edges(id)` (the in-memory list when the
// node has one, even empty, else the sidecar's), 0 when neither has a list.
// With `live_has_vector` the caller knows the node has a vector (it is live
// and MemTable::every_slot_has_vector holds): the id table is not consulted.
template <typename T>
std::optional<NodeView> materialize_node_view(NodeId id, PayloadRef payload, const MemTable<T>& store,
                                              bool live_has_vector = false);

// The deferred view of node `id` (materialize_node_view's vector and edge
// rules) whose payload is the stored text `text` with the members `fields`
// names read from it; nothing when the node has no vector, and then the
// text is not copied.
template <typename T>
std::optional<NodeView> materialize_deferred_node_view(NodeId id, std::string_view text,
                                                       const std::shared_ptr<const DeferredPayload::Fields>& fields,
                                                       const MemTable<T>& store);

// An equal view; the payload is shared, not copied (it is immutable).
NodeView clone_node_view(const NodeView& view);

// A view that is not a stored node: id 0, no edges, the given payload (the
// carrier of a statement-road aggregate value).
NodeView synthetic_node_view(Json payload);

}  // namespace zorvanedb::zql
