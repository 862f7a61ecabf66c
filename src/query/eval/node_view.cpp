#include "query/eval/node_view.hpp"

#include <memory>

namespace zorvanedb::zql {

const Json& NodeView::payload_json() const {
  static const Json kNull;
  return payload ? *payload : kNull;
}

template <typename T>
std::optional<NodeView> materialize_node_view(NodeId id, PayloadRef payload, const MemTable<T>& store) {
  if (!store.vector_of(id)) return std::nullopt;
  const EdgeList* edges = store.out_edges(id);
  return NodeView{id, std::move(payload), edges ? edges->size() : 0};
}

template std::optional<NodeView> materialize_node_view(NodeId, PayloadRef, const MemTable<float>&);
template std::optional<NodeView> materialize_node_view(NodeId, PayloadRef, const MemTable<F16>&);
template std::optional<NodeView> materialize_node_view(NodeId, PayloadRef, const MemTable<uint64_t>&);

NodeView clone_node_view(const NodeView& view) { return view; }

NodeView synthetic_node_view(Json payload) {
  return NodeView{0, std::make_shared<const Json>(std::move(payload)), 0};
}

}  // namespace zorvanedb::zql
