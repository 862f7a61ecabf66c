// Node deletion: one node on the single-write path, or a set of nodes in
// one atomic commit after bounded checks. MemTable::delete_node removes a
// node together with its out-edges and every edge pointing at it.
#include "database/writes/single_write.hpp"
#include "storage/wal/wal_format.hpp"

#include <fmt/format.h>

#include <set>

namespace zorvanedb {

template <typename T>
void Database<T>::delete_node(NodeId id) {
  SingleWriteSpec spec{"delete", nullptr, std::nullopt, false};
  write_one(
      spec,
      [&](const MemTable<T>& store) {
        store.check_node_exists(id);
        store.ensure_text_index_loaded();
      },
      [&](std::string) { return WalEntry<T>(wal::Delete{id}); },
      [&](MemTable<T>& store) { store.delete_node(id); });
}

namespace {

// Out-edges (the in-memory list, else the graph-block sidecar's) plus the
// in-degree: a self-loop counts at both ends.
uint64_t incident_edge_count(const MemTableBase& store, NodeId id) {
  uint64_t count = 0;
  if (const EdgeList* out = store.out_edges(id)) count = out->size();
  return saturating_add(count, store.in_degree(id).value_or(0));
}

}  // namespace

template <typename T>
uint64_t Database<T>::delete_many_atomic(std::span<const NodeId> ids) {
  const std::set<NodeId> distinct(ids.begin(), ids.end());
  const uint64_t n = distinct.size();
  if (n > kDeleteNodeBudget) {
    throw DatabaseError::invalid_input(
        fmt::format("批量删除超过节点预算 {} (Delete set exceeds node budget)", kDeleteNodeBudget));
  }

  // Existence and the edge budget, smallest id first; an oversized set is
  // refused without visiting the rest.
  uint64_t edges = 0;
  {
    ReadGuard lock = read_lock_recover(store_->lock);
    const MemTable<T>& table = *store_->table;
    for (NodeId id : distinct) {
      if (!table.contains_node(id)) throw DatabaseError(err::NodeNotFound{id});
      edges = saturating_add(edges, incident_edge_count(table, id));
      if (edges > kDeleteIncidentEdgeBudget) {
        throw DatabaseError::invalid_input(fmt::format(
            "批量删除超过关联边预算 {} (Delete set exceeds incident edge budget)", kDeleteIncidentEdgeBudget));
      }
    }
  }

  const uint64_t reservation = saturating_add(saturating_mul(kDeleteBytesPerNode, n),
                                              saturating_mul(kDeleteBytesPerEdge, edges));
  check_memory_precheck(reservation);

  // Another writer may delete one of the nodes after the checks above: the
  // commit's dry run refuses it then, and nothing changes.
  TxBuilder<T> tx;
  for (NodeId id : distinct) tx.push(tx::Delete{id});
  (void)commit_tx(std::move(tx));
  return n;
}

#define ZORVANEDB_INSTANTIATE_NODE_DELETE(T)       \
  template void Database<T>::delete_node(NodeId); \
  template uint64_t Database<T>::delete_many_atomic(std::span<const NodeId>);

ZORVANEDB_INSTANTIATE_NODE_DELETE(float)
ZORVANEDB_INSTANTIATE_NODE_DELETE(F16)
ZORVANEDB_INSTANTIATE_NODE_DELETE(uint64_t)

#undef ZORVANEDB_INSTANTIATE_NODE_DELETE

}  // namespace zorvanedb
