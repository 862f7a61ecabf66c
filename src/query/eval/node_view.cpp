/*
 * Builds node views from a memtable and reads their payloads, whether parsed or deferred. The
 * materialize functions check for a vector first and then record the edge count, so a node without
 * one yields no view. Reads prefer the parsed payload and turn to the deferred one only when it is
 * null.
 */
#include "query/eval/node_view.hpp"

#include <memory>

namespace zorvanedb::zql {

const Json& NodeView::payload_json() const {
  // Static because the function returns a reference, which must outlive the call.
  static const Json kNull;
  if (payload) return *payload;
  return deferred ? deferred->whole() : kNull;
}

const Json* NodeView::member(std::string_view field) const {
  // Asking the deferred payload directly avoids whole(), which payload_json() would call.
  if (!payload && deferred) return deferred->member(field);
  return payload_member(payload_json(), field);
}

template <typename T>
std::optional<NodeView> materialize_node_view(NodeId id, PayloadRef payload, const MemTable<T>& store,
                                              bool live_has_vector) {
  if (!live_has_vector && !store.vector_of(id)) return std::nullopt;
  const EdgeList* edges = store.out_edges(id);
  return NodeView{id, std::move(payload), edges ? edges->size() : 0};
}

template <typename T>
std::optional<NodeView> materialize_deferred_node_view(NodeId id, std::string_view text,
                                                       const std::shared_ptr<const DeferredPayload::Fields>& fields,
                                                       const MemTable<T>& store) {
  // Checked before DeferredPayload is built, so a rejected node costs no allocation.
  if (!store.vector_of(id)) return std::nullopt;
  const EdgeList* edges = store.out_edges(id);
  return NodeView{id, nullptr, edges ? edges->size() : 0, std::make_shared<const DeferredPayload>(text, fields)};
}

// The template bodies are in this source file, so each element type used elsewhere needs an
// instantiation in both groups; without it the program fails to link.
template std::optional<NodeView> materialize_node_view(NodeId, PayloadRef, const MemTable<float>&, bool);
template std::optional<NodeView> materialize_node_view(NodeId, PayloadRef, const MemTable<F16>&, bool);
template std::optional<NodeView> materialize_node_view(NodeId, PayloadRef, const MemTable<uint64_t>&, bool);

template std::optional<NodeView> materialize_deferred_node_view(
    NodeId, std::string_view, const std::shared_ptr<const DeferredPayload::Fields>&, const MemTable<float>&);
template std::optional<NodeView> materialize_deferred_node_view(
    NodeId, std::string_view, const std::shared_ptr<const DeferredPayload::Fields>&, const MemTable<F16>&);
template std::optional<NodeView> materialize_deferred_node_view(
    NodeId, std::string_view, const std::shared_ptr<const DeferredPayload::Fields>&, const MemTable<uint64_t>&);

NodeView clone_node_view(const NodeView& view) { return view; }

NodeView synthetic_node_view(Json payload) {
  return NodeView{0, std::make_shared<const Json>(std::move(payload)), 0};
}

}  // namespace zorvanedb::zql
