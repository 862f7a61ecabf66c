// Database<T>: vector update, upsert under a caller id, batch inserts,
// capacity reservation and the caller's flush.
#include "database/writes/single_write.hpp"

#include "common/element.hpp"
#include "database/hook_depth.hpp"
#include "storage/wal/wal_format.hpp"

namespace zorvanedb {

namespace {

// Fixed bytes a vector update adds to the memory pre-check.
constexpr uint64_t kVectorUpdateOverheadBytes = 128;

// A commit judges payload depth in its dry run, in buffer order. A payload
// whose Python object nested too deeply arrives cut short, so it is handed
// to the commit as a value just past the limit: the dry run then refuses it
// at its own position with the usual message.
Json commit_payload(PayloadArg payload) {
  // A payload that converted whole is moved through untouched, and one nested past the limit is
  // still judged by the commit.
  if (!payload.too_deep) return std::move(payload.value);
  Json deep = Json::array();
  // The innermost array already counts as level 1 and the loop wraps it kMaxJsonDepth times, so a
  // limit of 128 yields 129 nested arrays. Each pass moves the inner value, so the nest is never
  // copied.
  for (uint64_t level = 1; level < kMaxJsonDepth + 1; ++level) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  return deep;
}

}  // namespace

template <typename T>
void Database<T>::update_vector(NodeId id, std::span<const T> vector) {
  // With a width of 4, 100 elements ask for 4 * 100 + 128 = 528 bytes. Saturating arithmetic keeps
  // a huge length from wrapping to a small figure that would pass the memory pre-check.
  const uint64_t bytes =
      saturating_add(saturating_mul(vector.size(), ElementTraits<T>::width), kVectorUpdateOverheadBytes);
  SingleWriteSpec spec{"update_vector", nullptr, bytes, false};
  // The log entry takes its own copy of the elements because the apply step still reads the
  // caller's span after the append. The span must therefore stay valid until write_one returns.
  write_one(
      spec, [&](const MemTable<T>& store) { store.check_update_vector(id, vector); },
      [&](std::string) { return WalEntry<T>(wal::UpdateVector<T>{id, std::vector<T>(vector.begin(), vector.end())}); },
      [&](MemTable<T>& store) { store.update_vector(id, vector); });
}

// An existing id turns into two operations of one transaction, so vector and payload change
// together or not at all; an id not found becomes a single insert. The lookup comes before the
// commit and is not covered by its locks.
template <typename T>
void Database<T>::upsert_with_id(NodeId id, std::vector<T> vector, PayloadArg payload) {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"upsert_with_id"});
  TxBuilder<T> tx;
  if (contains_node(id)) {
    tx.push(tx::UpdateVector<T>{id, std::move(vector)});
    tx.push(tx::UpdatePayload{id, commit_payload(std::move(payload))});
  } else {
    tx.push(tx::InsertWithId<T>{id, std::move(vector), commit_payload(std::move(payload))});
  }
  (void)commit_tx(std::move(tx));
}

template <typename T>
std::vector<NodeId> Database<T>::insert_batch(std::vector<std::vector<T>> vectors, std::vector<PayloadArg> payloads) {
  // The loop indexes both lists with the same i, so a shorter payload list would be read past its
  // end.
  if (vectors.size() != payloads.size()) internal_failure("insert_batch: vectors and payloads differ in length");
  TxBuilder<T> tx;
  tx.ops().reserve(vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) {
    tx.push(tx::Insert<T>{std::move(vectors[i]), commit_payload(std::move(payloads[i]))});
  }
  // The contents now belong to the transaction; clearing destroys the emptied elements before the
  // commit runs.
  vectors.clear();
  payloads.clear();
  return commit_tx(std::move(tx));
}

template <typename T>
void Database<T>::insert_batch_with_ids(std::vector<NodeId> ids, std::vector<std::vector<T>> vectors,
                                        std::vector<PayloadArg> payloads) {
  // Comparing two pairs is enough to prove all three lengths equal, which the shared index below
  // relies on.
  if (vectors.size() != payloads.size() || ids.size() != vectors.size()) {
    internal_failure("insert_batch_with_ids: ids, vectors and payloads differ in length");
  }
  TxBuilder<T> tx;
  tx.ops().reserve(vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) {
    tx.push(tx::InsertWithId<T>{ids[i], std::move(vectors[i]), commit_payload(std::move(payloads[i]))});
  }
  vectors.clear();
  payloads.clear();
  (void)commit_tx(std::move(tx));
}

template <typename T>
void Database<T>::reserve_nodes(uint64_t additional) {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"reserve_nodes"});
  // lock_store_for_write refuses hook threads too, but asking here first means a call from a hook
  // gets that refusal even when additional is 0.
  refuse_inside_search_hook();
  if (additional == 0) throw DatabaseError::invalid_input("reserve_nodes 的 additional 必须大于 0");
  // The lock is held from the estimate to the reservation, so no other writer can use up the room
  // in between. For the same reason check_memory_precheck cannot be called here: it would ask for
  // this lock again.
  WriteGuard lock = lock_store_for_write(*store_);
  MemTable<T>& table = *store_->table;
  const uint64_t needed = table.reserve_bytes_needed(additional);
  const uint64_t estimate = table.estimated_memory_bytes();
  const uint64_t limit = memory_limit_bytes();
  // A limit of 0 means no limit. Reaching the limit exactly is allowed: with an estimate of 900
  // and a limit of 1000, a need of 100 passes and 101 is refused.
  if (limit != 0 && saturating_add(estimate, needed) > limit) {
    throw DatabaseError(err::CapacityReservationRejected{additional, needed, estimate, limit});
  }
  table.reserve_capacity(additional);
}

// Read-only is tested before the gate, so a read-only database reports that even while closing.
// The guard spans the whole flush and is released last.
template <typename T>
void Database<T>::flush_through_gate() {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"flush"});
  OperationGuard guard = gate_->begin();
  flush(default_file_ops(), /*save_vector_index=*/true);
  guard.release();
}

// The bodies live in this source file, so other files can link only to the methods listed here,
// for the three element types below. A new method called from elsewhere needs its own entry.
#define ZORVANEDB_INSTANTIATE_NODE_WRITES(T)                                                                      \
  template void Database<T>::update_vector(NodeId, std::span<const T>);                                         \
  template void Database<T>::upsert_with_id(NodeId, std::vector<T>, PayloadArg);                                \
  template std::vector<NodeId> Database<T>::insert_batch(std::vector<std::vector<T>>, std::vector<PayloadArg>); \
  template void Database<T>::insert_batch_with_ids(std::vector<NodeId>, std::vector<std::vector<T>>,             \
                                                   std::vector<PayloadArg>);                                    \
  template void Database<T>::reserve_nodes(uint64_t);                                                           \
  template void Database<T>::flush_through_gate();

ZORVANEDB_INSTANTIATE_NODE_WRITES(float)
ZORVANEDB_INSTANTIATE_NODE_WRITES(F16)
ZORVANEDB_INSTANTIATE_NODE_WRITES(uint64_t)

#undef ZORVANEDB_INSTANTIATE_NODE_WRITES

}  // namespace zorvanedb
