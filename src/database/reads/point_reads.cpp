// Database<T>: node existence and single-edge reads. They take only the
// store read lock and pass no gate, so they keep answering after close.
#include "database/database.hpp"

namespace zorvanedb {

template <typename T>
bool Database<T>::contains_node(NodeId id) const {
  ReadGuard lock = read_lock_recover(store_->lock);
  return store_->table->contains_node(id);
}

template <typename T>
std::optional<EdgeRecord> Database<T>::get_edge(NodeId src, NodeId dst, std::string_view label) const {
  ReadGuard lock = read_lock_recover(store_->lock);
  // The in-memory list when the source has one (even empty), else the
  // graph-block sidecar's.
  const EdgeList* edges = store_->table->out_edges(src);
  if (edges == nullptr) return std::nullopt;
  for (const EdgeRecord& e : *edges) {
    if (e.target == dst && e.label == label) return e;
  }
  return std::nullopt;
}

#define ZORVANEDB_INSTANTIATE_POINT_READS(T)                \
  template bool Database<T>::contains_node(NodeId) const;  \
  template std::optional<EdgeRecord> Database<T>::get_edge(NodeId, NodeId, std::string_view) const;

ZORVANEDB_INSTANTIATE_POINT_READS(float)
ZORVANEDB_INSTANTIATE_POINT_READS(F16)
ZORVANEDB_INSTANTIATE_POINT_READS(uint64_t)

#undef ZORVANEDB_INSTANTIATE_POINT_READS

}  // namespace zorvanedb
