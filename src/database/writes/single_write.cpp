// The core's single inserts and the edge upsert, built on write_one.
#include "database/writes/single_write.hpp"

#include "common/element.hpp"
#include "storage/wal/wal_format.hpp"

namespace zorvanedb {

void check_utf8_text(std::string_view text) {
  if (!wal_valid_utf8(text)) throw DatabaseError::invalid_input(kTextNotUtf8);
}

std::string payload_text_checked(const Json& payload) { return checked_payload_text(json_dump(payload)); }

// Size is tested before UTF-8, so the scan never runs over more than kMaxPayloadBytes. A text of
// exactly that size is accepted.
std::string checked_payload_text(std::string text) {
  if (text.size() > kMaxPayloadBytes) throw DatabaseError(err::PayloadTooLarge{text.size(), kMaxPayloadBytes});
  check_utf8_text(text);
  return text;
}


// Takes the store read lock itself, so call it with no store lock held. The lock is dropped before
// the comparison, so the estimate describes the store at that moment and not at the time of the
// later write.
template <typename T>
void Database<T>::check_memory_precheck(uint64_t added) const {
  const uint64_t limit = memory_limit_bytes();
  if (limit == 0) return;
  uint64_t estimate = 0;
  {
    ReadGuard lock = read_lock_recover(store_->lock);
    estimate = store_->table->estimated_memory_bytes();
  }
  if (saturating_add(estimate, added) > limit) {
    throw DatabaseError(err::CapacityReservationRejected{1, added, estimate, limit});
  }
}

// write_one calls this after its write lock is gone, since the estimate needs the read lock. The
// write has already been applied by then, so passing the limit only logs and never fails the call.
template <typename T>
void Database<T>::warn_memory_limit(LockedStore<T>& store, uint64_t limit) {
  if (limit == 0) return;
  uint64_t estimate = 0;
  {
    ReadGuard lock = read_lock_recover(store.lock);
    estimate = store.table->estimated_memory_bytes();
  }
  if (estimate <= limit) return;
  // Shifting by 20 drops the fraction of a MiB, so a small overrun can print the same figure on
  // both sides.
  log::logf(log::Level::Warn, log::kDatabase,
            "内存压力超过预算，已释放冷 mmap 页且后续新增负载将被拒绝；不会自动全量重写 (Memory budget exceeded; cold "
            "mmap pages were released and subsequent growth will be rejected; automatic full rewrite is disabled): "
            "{}MB > {}MB",
            estimate >> 20, limit >> 20);
}

namespace {

// Covers the vector and the fixed overhead only; write_one adds the length of the payload text
// itself.
template <typename T>
uint64_t insert_memory_bytes(size_t elements) {
  return saturating_add(saturating_mul(elements, ElementTraits<T>::width), kInsertOverheadBytes);
}

}  // namespace

template <typename T>
NodeId Database<T>::insert(std::span<const T> vector, PayloadArg payload) {
  // The id is chosen in the validate step and reused by the log entry and the apply step. All
  // three run under one hold of the store write lock, so no other insert can take the same id and
  // the log and store agree on it.
  NodeId id = 0;
  SingleWriteSpec spec{"insert", &payload, insert_memory_bytes<T>(vector.size()), true};
  return write_one(
      spec,
      [&](const MemTable<T>& store) {
        // The next id is never 0 nor live, so this checks the length, the
        // elements and an exhausted id space, in that order.
        id = store.next_id();
        store.check_insert(id, vector);
        store.property_indexes().check_payload_write(id, payload.value);
      },
      [&](std::string text) {
        return WalEntry<T>(wal::Insert<T>{id, std::vector<T>(vector.begin(), vector.end()), std::move(text)});
      },
      [&](MemTable<T>& store) {
        // The payload is moved only here, because the index check in the validate step still reads
        // it.
        store.insert_node(id, vector, std::move(payload.value));
        return id;
      });
}

template <typename T>
void Database<T>::insert_with_id(NodeId id, std::span<const T> vector, PayloadArg payload) {
  SingleWriteSpec spec{"insert_with_id", &payload, insert_memory_bytes<T>(vector.size()), true};
  write_one(
      spec,
      [&](const MemTable<T>& store) {
        store.check_insert(id, vector);
        // Loading belongs to the validate step, so a failure there comes before anything is
        // logged. Ids at or above next_id skip the load.
        if (id < store.next_id()) store.ensure_text_index_loaded();
        store.property_indexes().check_payload_write(id, payload.value);
      },
      [&](std::string text) {
        return WalEntry<T>(wal::Insert<T>{id, std::vector<T>(vector.begin(), vector.end()), std::move(text)});
      },
      [&](MemTable<T>& store) { store.insert_node(id, vector, std::move(payload.value)); });
}

// Runs as a transaction of one link operation instead of through write_one. The metadata carries
// no too_deep flag, so a caller holding a PayloadArg must refuse a cut-short value first, as
// upsert_edge_arg does.
template <typename T>
void Database<T>::upsert_edge(NodeId src, NodeId dst, std::string_view label, float weight, Json metadata) {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"upsert_edge"});
  TxBuilder<T> tx;
  tx.push_link(src, dst, label, weight, std::move(metadata));
  (void)commit_tx(std::move(tx));
}

// The two memory helpers are listed because write_one is a header template: the other write files
// instantiate it and need these definitions at link time.
#define ZORVANEDB_INSTANTIATE_SINGLE_WRITES(T)                                          \
  template void Database<T>::check_memory_precheck(uint64_t) const;                     \
  template void Database<T>::warn_memory_limit(LockedStore<T>&, uint64_t);              \
  template NodeId Database<T>::insert(std::span<const T>, PayloadArg);                  \
  template void Database<T>::insert_with_id(NodeId, std::span<const T>, PayloadArg);    \
  template void Database<T>::upsert_edge(NodeId, NodeId, std::string_view, float, Json);

ZORVANEDB_INSTANTIATE_SINGLE_WRITES(float)
ZORVANEDB_INSTANTIATE_SINGLE_WRITES(F16)
ZORVANEDB_INSTANTIATE_SINGLE_WRITES(uint64_t)

#undef ZORVANEDB_INSTANTIATE_SINGLE_WRITES

}  // namespace zorvanedb
