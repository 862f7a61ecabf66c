/*
 * Runs the background thread that, once per interval, refreshes the table's sign signatures,
 * flushes the MemTable to disk and resets the write-ahead log. The flush holds the store's write
 * lock and then the log's lock; flush_store_and_reset_log takes neither itself and hands the log
 * reset to flush_to_disk as callbacks. The worker and its thread share one CompactionStop, through
 * which stop() ends the wait between cycles and then joins.
 */
#include "storage/compaction.hpp"

#include "common/log.hpp"
#include "common/platform.hpp"

#include <chrono>
#include <system_error>

namespace zorvanedb {
namespace {

constexpr const char* kStorePoisonedRefresh =
    "Compaction 线程: MemTable 互斥锁中毒，正在恢复 (MemTable Mutex poisoned, recovering)";
constexpr const char* kStorePoisonedFlush =
    "Compaction 线程：MemTable 互斥锁中毒，正在恢复 (Compaction thread: MemTable mutex poisoned, recovering)";
constexpr const char* kWalPoisoned = "Compaction 线程: WAL 互斥锁中毒，正在恢复 (WAL Mutex poisoned, recovering)";

// The thread takes its locks directly and reports poisoned ones itself.
WriteGuard store_write_lock(PoisonableSharedMutex& rw, const char* poisoned_message) {
  // The poison flag is read once the lock is held. A poisoned lock only causes a warning, and the
  // cycle goes on with a guard that owns the lock.
  std::unique_lock lock(rw.native());
  if (rw.is_poisoned()) log::emit(log::Level::Warn, log::kCompaction, poisoned_message);
  return WriteGuard(std::move(lock), rw.poison_flag());
}

MutexGuard wal_lock(PoisonableMutex& m) {
  std::unique_lock lock(m.native());
  if (m.is_poisoned()) log::emit(log::Level::Warn, log::kCompaction, kWalPoisoned);
  return MutexGuard(std::move(lock), m.poison_flag());
}

// Waits one interval in slices; true when a stop was requested.
bool wait_interval(CompactionStop& stop, uint64_t interval_secs) {
  constexpr uint64_t kSlicesPerSecond = 1000 / kCompactionSliceMillis;
  // Clamped so that a huge interval cannot overflow into a short one. If a slice were 100 ms, 60
  // seconds would give 600 slices. An interval of 0 gives no slices, so the function returns at
  // once with the state of the stop flag.
  const uint64_t slices =
      interval_secs > UINT64_MAX / kSlicesPerSecond ? UINT64_MAX : interval_secs * kSlicesPerSecond;
  std::unique_lock lock(stop.mutex);
  for (uint64_t i = 0; i < slices; ++i) {
    if (stop.requested.load(std::memory_order_acquire)) return true;
    // Gives up the mutex while sleeping, so stop() can take it. The predicate keeps a spurious
    // wake-up from shortening the slice.
    stop.wake.wait_for(lock, std::chrono::milliseconds(kCompactionSliceMillis),
                       [&] { return stop.requested.load(std::memory_order_acquire); });
  }
  return stop.requested.load(std::memory_order_acquire);
}

}  // namespace

template <typename T>
std::optional<DatabaseError> flush_store_and_reset_log(MemTable<T>& store, const std::string& path,
                                                        StorageMode mode, WalWriter& wal, FileOps& ops,
                                                        bool save_vector_index) {
  std::optional<DatabaseError> reset_error;
  FlushLogReset reset;
  reset.prepare = [&wal] { wal.prepare_reset(); };
  // A writer without a file (a reset that failed earlier) may sit on a log
  // with records: never skip the flush then.
  reset.holds_records = [&wal] {
    // Buffered bytes are tested apart from the committed length, so records still waiting in the
    // writer count as well.
    return !wal.is_open() || wal.committed_length() > kWalHeaderBytes || wal.buffered_bytes() > 0;
  };
  reset.commit = [&wal, &reset_error] {
    try {
      wal.commit_reset();
    } catch (const DatabaseError& e) {
      // Kept instead of thrown, so that a failed log reset does not look like a failed flush. The
      // caller gets it as the return value, while errors that leave flush_to_disk arrive as
      // exceptions.
      reset_error = e;
    }
  };
  (void)flush_to_disk(store, path, mode, reset, ops, save_vector_index);
  return reset_error;
}

template <typename T>
void compaction_thread_main(CompactionContext<T> ctx) {
  set_current_thread_name(kCompactionThreadName);
  for (;;) {
    if (wait_interval(*ctx.stop, ctx.interval_secs)) return;
    try {
      {
        // The block releases the store lock before the flush takes it again, so other threads can
        // change the table in between.
        WriteGuard lock = store_write_lock(ctx.store->lock, kStorePoisonedRefresh);
        ctx.store->table->refresh_sign_signatures();
      }
      WriteGuard store_lock = store_write_lock(ctx.store->lock, kStorePoisonedFlush);
      log::logf(log::Level::Info, log::kCompaction, "Compaction I/O 开始，前台查询将被阻塞 (Compaction I/O started, foreground blocked): {}",
                ctx.path);
      try {
        // Taken after the store lock; code that needs both must keep this order, or two threads
        // can deadlock.
        MutexGuard log_lock = wal_lock(ctx.wal->mutex);
        // A failed rename of the fresh log is dropped: the files are safe and
        // the writer stays closed until a later reset succeeds.
        (void)flush_store_and_reset_log(*ctx.store->table, ctx.path, ctx.storage_mode, ctx.wal->writer);
      } catch (const DatabaseError& e) {
        // Caught inside the scope of store_lock, so the store guard ends through continue and not
        // through unwinding. The next attempt comes after another full interval.
        log::logf(log::Level::Error, log::kCompaction, "自动压实失败 (Auto-compaction failed): {}: {}", ctx.path,
                  e.message());
        continue;
      }
      // Released before logging, so foreground queries do not wait for the log call.
      store_lock.unlock();
      log::logf(log::Level::Debug, log::kCompaction, "自动压实完成 (Auto-compaction completed): {}", ctx.path);
    } catch (const std::exception& e) {
      // A broken invariant ends this cycle (the locks it unwound through are
      // poisoned); the thread keeps its schedule.
      log::logf(log::Level::Error, log::kCompaction, "自动压实失败 (Auto-compaction failed): {}: {}", ctx.path,
                e.what());
    }
  }
}

template <typename T>
std::unique_ptr<CompactionWorker> CompactionWorker::start(CompactionContext<T> ctx) {
  std::unique_ptr<CompactionWorker> worker(new CompactionWorker());
  worker->stop_ = std::make_shared<CompactionStop>();
  // Replaces any stop object the caller put in the context. Shared ownership keeps it alive for
  // whichever of worker and thread ends last.
  ctx.stop = worker->stop_;
  try {
    worker->thread_ = std::thread(compaction_thread_main<T>, std::move(ctx));
  } catch (const std::system_error&) {
    internal_failure("failed to spawn thread");
  }
  return worker;
}

void CompactionWorker::stop() noexcept {
  if (stop_) {
    {
      // Storing the flag under the mutex closes the gap between the waiter's check and its sleep;
      // otherwise the notification could fall into it and be missed until the slice runs out.
      std::lock_guard lock(stop_->mutex);
      stop_->requested.store(true, std::memory_order_release);
    }
    stop_->wake.notify_all();
  }
  // The flag is read only between cycles, so a flush in progress finishes before join returns. A
  // repeated call finds the thread no longer joinable and does nothing here.
  if (thread_.joinable()) thread_.join();
}

#define ZORVANEDB_INSTANTIATE_COMPACTION(T)                                                             \
  template std::optional<DatabaseError> flush_store_and_reset_log<T>(MemTable<T>&, const std::string&, \
                                                                     StorageMode, WalWriter&, FileOps&, bool); \
  template void compaction_thread_main<T>(CompactionContext<T>);                                        \
  template std::unique_ptr<CompactionWorker> CompactionWorker::start<T>(CompactionContext<T>);

ZORVANEDB_INSTANTIATE_COMPACTION(float)
ZORVANEDB_INSTANTIATE_COMPACTION(F16)
ZORVANEDB_INSTANTIATE_COMPACTION(uint64_t)

#undef ZORVANEDB_INSTANTIATE_COMPACTION

}  // namespace zorvanedb
