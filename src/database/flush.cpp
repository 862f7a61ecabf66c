// Database<T>: flush, manual compaction and generation publishing.
#include "common/heap_release.hpp"
#include "common/log.hpp"
#include "database/database.hpp"
#include "database/store_lock.hpp"
#include "database/hook_depth.hpp"

namespace zorvanedb {

template <typename T>
void Database<T>::flush(FileOps& ops, bool save_vector_index) {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"flush"});
  refuse_inside_search_hook();
  // Close flushes while the gate is closing; once closed, the lock file is
  // released and the files are no longer this handle's to write.
  if (gate_->state() == GateState::Closed) throw DatabaseError(err::DatabaseClosed{});
  std::optional<DatabaseError> reset_error;
  bool had_changes = false;
  {
    // The log is reset at the flush's commit point while the store is still
    // held, so no write can fall between the new files and the empty log.
    WriteGuard store_lock = lock_store_for_write(*store_);
    MutexGuard log_lock = lock_mutex_recover(wal_->mutex);
    had_changes = store_->table->has_unflushed_changes();
    reset_error =
        flush_store_and_reset_log(*store_->table, path_, storage_mode_, wal_->writer, ops, save_vector_index);
  }
  // A flush that wrote files has freed their encoded sidecars and sort
  // buffers by now; one that found nothing to write allocated nothing.
  if (had_changes) release_free_heap();
  if (reset_error) throw *reset_error;
}

template <typename T>
void Database<T>::compact() {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"compact"});
  // Never touches the files of a closed handle: its lock file is released.
  OperationGuard guard = gate_->begin();
  refuse_inside_search_hook();
  std::optional<DatabaseError> reset_error;
  {
    WriteGuard store_lock = lock_store_for_write(*store_);
    log::logf(log::Level::Info, log::kDatabase, "手动压实开始 (Manual compaction started): {}", path_);
    store_->table->refresh_sign_signatures();
  }
  {
    WriteGuard store_lock = lock_store_for_write(*store_);
    MutexGuard log_lock = lock_mutex_recover(wal_->mutex);
    reset_error = flush_store_and_reset_log(*store_->table, path_, storage_mode_, wal_->writer, default_file_ops(),
                                            /*save_vector_index=*/true);
  }
  release_free_heap();
  if (reset_error) throw *reset_error;
  log::logf(log::Level::Info, log::kDatabase, "手动压实完成 (Manual compaction completed): {}", path_);
}

template <typename T>
GenerationManifest Database<T>::publish_generation_manifest(const std::string& generation_id) {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"publish_generation_manifest"});
  {
    OperationGuard guard = gate_->begin();
    flush();
  }
  // The read lock keeps the compaction thread from replacing the files
  // while they are measured.
  ReadGuard lock = read_lock_recover(store_->lock);
  const MemTable<T>& table = *store_->table;
  return GenerationManifest::publish(path_, generation_id, manifest_dtype_name<T>(), table.dim(),
                                     table.node_count());
}

#define ZORVANEDB_INSTANTIATE_FLUSH(T)                                   \
  template void Database<T>::flush(FileOps&, bool);                                 \
  template void Database<T>::compact();                                  \
  template GenerationManifest Database<T>::publish_generation_manifest( \
      const std::string&);

ZORVANEDB_INSTANTIATE_FLUSH(float)
ZORVANEDB_INSTANTIATE_FLUSH(F16)
ZORVANEDB_INSTANTIATE_FLUSH(uint64_t)

#undef ZORVANEDB_INSTANTIATE_FLUSH

}  // namespace zorvanedb
