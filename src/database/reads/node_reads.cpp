// Database<T>: the plain record reads. Each takes only the store read lock,
// copies what it needs and releases it; none passes the gate, so they keep
// answering after close and on every access mode.
#include "common/roaring_count.hpp"
#include "database/database.hpp"

namespace zorvanedb {

// Each call locks on its own, so a writer may run between two reads: this count and the size of a
// later all_node_ids() can differ.
template <typename T>
uint64_t Database<T>::node_count() const {
  ReadGuard lock = read_lock_recover(store_->lock);
  return store_->table->node_count();
}

template <typename T>
uint64_t Database<T>::dim() const {
  ReadGuard lock = read_lock_recover(store_->lock);
  return store_->table->dim();
}

// Payload, vector and edges are read under one lock, so they describe the same state of the node.
// The result is all or nothing for payload and vector: if either is missing, the node is reported
// as absent.
template <typename T>
std::optional<NodeSnapshot<T>> Database<T>::get_node(NodeId id) const {
  ReadGuard lock = read_lock_recover(store_->lock);
  const MemTable<T>& table = *store_->table;
  NodeSnapshot<T> node;
  node.payload = table.payloads().get(id);
  if (!node.payload) return std::nullopt;
  const std::optional<std::span<const T>> vector = table.vector_of(id);
  if (!vector) return std::nullopt;
  // The span refers to the table's own storage, so the elements must be copied before the lock is
  // released.
  node.vector.assign(vector->begin(), vector->end());
  // A node without an edge list is still a valid result; its edges just stay empty.
  if (const EdgeList* edges = table.out_edges(id)) node.edges.assign(edges->begin(), edges->end());
  return node;
}

// Does not look at the vector, so it can return a payload for an id that get_node reports as
// absent.
template <typename T>
PayloadRef Database<T>::get_payload(NodeId id) const {
  ReadGuard lock = read_lock_recover(store_->lock);
  return store_->table->payloads().get(id);
}

// Applies the same presence rules as get_node, but takes the payload through copy_for_reader,
// which delivers a value and a text; both go into the snapshot. A change to what get_node copies
// usually belongs here too.
template <typename T>
std::optional<NodeSnapshot<T>> Database<T>::get_node_unparsed(NodeId id) const {
  ReadGuard lock = read_lock_recover(store_->lock);
  const MemTable<T>& table = *store_->table;
  std::optional<PayloadCopy> payload = table.payloads().copy_for_reader(id);
  if (!payload) return std::nullopt;
  const std::optional<std::span<const T>> vector = table.vector_of(id);
  if (!vector) return std::nullopt;
  NodeSnapshot<T> node;
  node.payload = std::move(payload->value);
  node.payload_text = std::move(payload->text);
  node.vector.assign(vector->begin(), vector->end());
  if (const EdgeList* edges = table.out_edges(id)) node.edges.assign(edges->begin(), edges->end());
  return node;
}

template <typename T>
std::optional<PayloadCopy> Database<T>::get_payload_unparsed(NodeId id) const {
  ReadGuard lock = read_lock_recover(store_->lock);
  return store_->table->payloads().copy_for_reader(id);
}

template <typename T>
std::vector<NodeId> Database<T>::all_node_ids() const {
  ReadGuard lock = read_lock_recover(store_->lock);
  const Roaring64Map& ids = store_->table->live_ids();
  // toUint64Array writes through a bare pointer with no bound, so the vector must already have the
  // exact size. Counting and filling under the same lock keeps the two in step: ids {3, 7, 12}
  // size it to 3 and are written in ascending order.
  std::vector<NodeId> out(roaring64_cardinality(ids));
  ids.toUint64Array(out.data());
  return out;
}

template <typename T>
std::vector<EdgeRecord> Database<T>::get_edges(NodeId id) const {
  ReadGuard lock = read_lock_recover(store_->lock);
  const EdgeList* edges = store_->table->out_edges(id);
  // An id without a list and a node with an empty list give the same empty result; contains_node
  // tells an unknown id apart.
  if (edges == nullptr) return {};
  return std::vector<EdgeRecord>(edges->begin(), edges->end());
}

template <typename T>
std::vector<IncomingEdge> Database<T>::get_incoming_edges(NodeId id, std::optional<std::string_view> label) const {
  ReadGuard lock = read_lock_recover(store_->lock);
  return store_->table->incoming_edges(id, label);
}

// The member definitions are in this source file, so other translation units can link only against
// the types instantiated here. A new read or element type needs its own entry.
#define ZORVANEDB_INSTANTIATE_NODE_READS(T)                                               \
  template uint64_t Database<T>::node_count() const;                                      \
  template uint64_t Database<T>::dim() const;                                             \
  template std::optional<NodeSnapshot<T>> Database<T>::get_node(NodeId) const;            \
  template PayloadRef Database<T>::get_payload(NodeId) const;                             \
  template std::optional<NodeSnapshot<T>> Database<T>::get_node_unparsed(NodeId) const;   \
  template std::optional<PayloadCopy> Database<T>::get_payload_unparsed(NodeId) const;    \
  template std::vector<NodeId> Database<T>::all_node_ids() const;                         \
  template std::vector<EdgeRecord> Database<T>::get_edges(NodeId) const;                  \
  template std::vector<IncomingEdge> Database<T>::get_incoming_edges(NodeId, std::optional<std::string_view>) const;

ZORVANEDB_INSTANTIATE_NODE_READS(float)
ZORVANEDB_INSTANTIATE_NODE_READS(F16)
ZORVANEDB_INSTANTIATE_NODE_READS(uint64_t)

#undef ZORVANEDB_INSTANTIATE_NODE_READS

}  // namespace zorvanedb
