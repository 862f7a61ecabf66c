// Database<T>: open, close, destruction and the administration members.
#include "database/database.hpp"
#include "database/store_lock.hpp"

#include "common/log.hpp"
#include "database/db_path.hpp"
#include "database/hook_depth.hpp"
#include "storage/files/flush.hpp"
#include "storage/files/load.hpp"
#include "storage/files/snapshot.hpp"
#include "storage/wal/wal_format.hpp"
#include "storage/wal/wal_recovery.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>

namespace zorvanedb {
namespace {

// Runs first in open, so a bad dimension is refused before any directory, lock or file is touched.
// In the message, dim >> 18 turns 1048576 into 4 MB.
void check_dimension(uint64_t dim) {
  if (dim == 0) throw DatabaseError::invalid_input("Vector dimension must be at least 1");
  if (dim > kMaxDimension) {
    // One vector of 4-byte elements in whole MiB: dim * 4 / 2^20, computed
    // without the multiplication so no dimension overflows.
    throw DatabaseError::invalid_input(
        fmt::format("Vector dimension {} exceeds maximum allowed {} (would require {}MB per vector pool page)", dim,
                    kMaxDimension, dim >> 18));
  }
}

// True when the main file exists; only a missing file (ENOENT) means a new
// database, any other failure to examine it is Io.
bool main_file_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw DatabaseError::io(errno);
}

// Cuts the log back to the safe offset first, then replays the entries into the store in the order
// wal_recover returned them. The log is truncated even when no entry was recovered.
template <typename T>
void recover_log(MemTable<T>& store, const std::string& path) {
  WalRecovery<T> recovered = wal_recover<T>(path);
  wal_truncate_log(path, recovered.safe_offset);
  const size_t count = recovered.entries.size();
  if (count > 0) {
    log::logf(log::Level::Info, log::kDatabase,
              "正在从 WAL 恢复 {} 条记录，安全截断至偏移 {} (Recovering {} entries from WAL, truncated at offset {})",
              count, recovered.safe_offset, count, recovered.safe_offset);
  } else {
    log::logf(log::Level::Info, log::kDatabase,
              "已清除损坏/未提交的 WAL 数据，回退至偏移 {} (Cleared corrupt/uncommitted WAL, truncated to {})",
              recovered.safe_offset, recovered.safe_offset);
  }
  for (WalEntry<T>& entry : recovered.entries) replay_wal_entry(store, std::move(entry));
}

// Reserves room only for the nodes still lacking: 1000 expected with 400 present asks for 600, and
// an expectation at or below the current count asks for 0.
template <typename T>
void reserve_expected(MemTable<T>& store, uint64_t expected_nodes, uint64_t memory_limit) {
  const uint64_t current = store.node_count();
  const uint64_t additional = expected_nodes > current ? expected_nodes - current : 0;
  const uint64_t needed = store.reserve_bytes_needed(additional);
  const uint64_t estimate = store.estimated_memory_bytes();
  // A limit of 0 means no limit. The sum saturates, so a huge request cannot wrap to a small
  // number and slip under the limit, and the refusal comes before any capacity is reserved.
  if (memory_limit != 0 && saturating_add(estimate, needed) > memory_limit) {
    throw DatabaseError(err::CapacityReservationRejected{additional, needed, estimate, memory_limit});
  }
  store.reserve_capacity(additional);
}

}  // namespace

// Works in a fixed order: lock or manifest check, interrupted flush, main file, log replay, then
// the log writer. The Database object is built only after these succeed, so a throw on the way
// gives the caller no half-open database.
template <typename T>
std::unique_ptr<Database<T>> Database<T>::open(const std::string& given_path, const OpenOptions& options) {
  check_dimension(options.dim);
  const AccessMode mode = options.access_mode;
  const bool read_write = mode == AccessMode::ReadWrite;
  if (read_write) create_parent_directories(given_path);

  const std::string path = normalize_database_path(given_path);
  if (!wal_valid_utf8(path)) {
    throw DatabaseError::invalid_input("数据库规范路径不是有效 UTF-8 (Canonical database path is not valid UTF-8)");
  }
  // Modes other than ReadWrite do not create a database, so a missing main file is refused here
  // instead of reaching the branch below that makes an empty table.
  if (!read_write) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      throw DatabaseError::invalid_input(fmt::format("只读模式要求数据库文件已存在: {}", path));
    }
  }

  FileLock lock_file;
  // Immutable takes no lock: it checks the manifest against the element type and dimension, and
  // lock_file stays empty. In the other modes the lock is taken before recovery and loading touch
  // the files.
  if (mode == AccessMode::Immutable) {
    (void)GenerationManifest::open_verified(path, manifest_dtype_name<T>(), options.dim);
  } else {
    lock_file = acquire_database_lock(path, mode);
  }

  // A flush cut short by a crash is finished or rolled back before anything
  // reads the files or the log.
  if (read_write) recover_interrupted_flush(path);

  std::unique_ptr<MemTable<T>> table;
  if (main_file_exists(path)) {
    LoadOptions load;
    load.load_text_index = options.load_text_index;
    load.read_write = read_write;
    load.missing_index_policy = options.missing_index_policy;
    load.reader = !read_write;
    table = load_main_file<T>(path, load);
  } else {
    table = std::make_unique<MemTable<T>>(options.dim);
  }

  // Migration comes before the pending check, so the check and the replay both see the log as
  // migration left it.
  if (read_write) wal_migrate_v2<T>(path);
  if (wal_has_pending_records(path)) {
    // Recovery truncates the log, which a mode without write access must not do, so pending
    // records stop the open instead of being left out silently.
    if (!read_write) throw DatabaseError(err::RecoveryRequired{wal_log_path(path)});
    recover_log(*table, path);
  }

  table->payloads().set_cache_limits(options.payload_cache_bytes, options.payload_cache_entry_bytes);
  // Without write access, the option alone is not enough: the missing-index policy must also be
  // BuildInMemory.
  table->set_auto_build_quiver(read_write ? options.auto_build_quiver
                                          : options.auto_build_quiver &&
                                                options.missing_index_policy == MissingIndexPolicy::BuildInMemory);
  if (options.expected_nodes) reserve_expected(*table, *options.expected_nodes, options.memory_limit_bytes);

  // Opened after recover_log has cut the log, so the writer does not start on a tail that is about
  // to be dropped.
  WalWriter writer = read_write ? WalWriter::open(path, options.sync_mode) : WalWriter::closed(path, options.sync_mode);

  std::unique_ptr<Database> db(new Database());
  db->lock_file_ = std::move(lock_file);
  db->max_query_rows_ = options.max_query_rows;
  db->query_memory_limit_bytes_ = options.memory_limit_bytes;
  db->row_overflow_break_ = options.row_overflow_break;
  db->path_ = path;
  db->store_ = std::make_shared<LockedStore<T>>(std::move(table));
  db->wal_ = std::make_shared<LockedWal>(std::move(writer));
  db->refractory_lock_ = std::make_shared<PoisonableMutex>();
  db->quiver_builds_ = std::make_shared<QuiverBuildClaims>();
  db->gate_ = OperationGate::create();
  db->memory_limit_bytes_.store(options.memory_limit_bytes, std::memory_order_relaxed);
  db->storage_mode_ = options.storage_mode;
  db->access_mode_ = mode;
  return db;
}

// Unlike close, this does not flush the store: it stops the worker and syncs the log. wal_ can be
// null when open throws while filling the object, and a poisoned mutex skips the sync. A
// DatabaseError is swallowed because an exception leaving a destructor ends the process.
template <typename T>
Database<T>::~Database() {
  stop_compaction_worker();
  if (is_read_write() && wal_ && !wal_->mutex.is_poisoned()) {
    std::lock_guard lock(wal_->mutex.native());
    try {
      wal_->writer.sync();
    } catch (const DatabaseError&) {
      // Nothing to report to: the records stay in the buffer's last state.
    }
  }
}

// Takes the worker out under the mutex but stops it after the mutex is released, so
// auto_compaction_running does not block during the stop. With no worker installed it does
// nothing, which lets close call it twice.
template <typename T>
void Database<T>::stop_compaction_worker() {
  std::unique_ptr<CompactionWorker> worker;
  {
    std::lock_guard lock(compaction_mutex_);
    worker = std::move(compaction_);
  }
  if (worker) worker->stop();
}

// Only a call that gets true from mark_closing goes on; otherwise close returns at once. The flush
// waits until running operations have ended, and the file lock is given up only after the flush,
// so the files stay locked while they are written.
template <typename T>
void Database<T>::close() {
  refuse_inside_search_hook();
  if (!gate_->mark_closing()) return;
  stop_compaction_worker();
  gate_->wait_until_idle();
  // A worker enabled by an operation that was still in flight.
  stop_compaction_worker();
  if (is_read_write()) {
    try {
      flush();
    } catch (...) {
      // After a failed flush the database is open again and still holds its file lock, so close
      // can be called once more. The compaction worker is not restarted.
      gate_->reopen();
      throw;
    }
  }
  lock_file_ = FileLock();
  gate_->mark_closed();
}

// A zero interval is refused before the current worker is stopped, so such a call leaves it
// running. The old worker is stopped before the new one starts; if the start throws, no worker is
// installed.
template <typename T>
void Database<T>::enable_auto_compaction(uint64_t interval_secs) {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"enable_auto_compaction"});
  // Holding an operation keeps close from passing its worker stop while the
  // new worker is installed.
  OperationGuard guard = gate_->begin();
  if (interval_secs == 0) throw DatabaseError::invalid_input("自动压缩间隔必须大于 0 秒");
  stop_compaction_worker();
  CompactionContext<T> ctx;
  ctx.path = path_;
  ctx.interval_secs = interval_secs;
  ctx.store = store_;
  ctx.wal = wal_;
  ctx.storage_mode = storage_mode_;
  std::unique_ptr<CompactionWorker> worker = CompactionWorker::start(std::move(ctx));
  std::lock_guard lock(compaction_mutex_);
  compaction_ = std::move(worker);
}

template <typename T>
void Database<T>::disable_auto_compaction() {
  stop_compaction_worker();
}

// False both when no worker is installed and when the installed one is no longer running.
template <typename T>
bool Database<T>::auto_compaction_running() const {
  std::lock_guard lock(compaction_mutex_);
  return compaction_ != nullptr && compaction_->running();
}

template <typename T>
void Database<T>::set_sync_mode(SyncMode mode) {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"set_sync_mode"});
  MutexGuard lock = lock_mutex_recover(wal_->mutex);
  wal_->writer.set_sync_mode(mode);
}

template <typename T>
void Database<T>::set_auto_build_quiver(bool enabled) {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"set_auto_build_quiver"});
  // The flag lives in the table, which the compaction context shares, so it is changed under the
  // store's write lock.
  WriteGuard lock = lock_store_for_write(*store_);
  store_->table->set_auto_build_quiver(enabled);
}

template <typename T>
uint64_t Database<T>::estimated_memory() const {
  ReadGuard lock = read_lock_recover(store_->lock);
  return store_->table->estimated_memory_bytes();
}

// The members above are defined only in this .cpp, so a further element type needs a line here to
// link.
template class Database<float>;
template class Database<F16>;
template class Database<uint64_t>;

}  // namespace zorvanedb
