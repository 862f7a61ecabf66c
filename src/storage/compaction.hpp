// The store and the log as a database shares them, the flush with its log
// reset, and the background compaction worker.
//
// LockedStore<T> is the store behind the database's read-write lock and
// LockedWal the log writer behind the WAL mutex; the database, running
// operations and the compaction thread share both by std::shared_ptr. Lock
// order everywhere: store lock, then WAL mutex; the WAL mutex is released
// first.
//
// flush_store_and_reset_log writes a new generation of the database files
// and empties the log at the flush's commit point (the fresh log is prepared
// just before the flush marker is renamed and moved into place right after),
// so the files and the log never both hold a record. The caller holds the
// store write lock and the WAL mutex. A failure before the marker is thrown
// and leaves the log whole; a failure of the final rename of the log cannot
// undo the committed flush: it is returned (the flush's later steps still
// run) and leaves the writer closed until a later reset succeeds, while the
// next read-write open finishes the reset from "<path>.wal.next".
//
// CompactionWorker: while it runs, one thread waits `interval` seconds (in
// slices of at most 200 ms that watch the stop flag), refreshes stale sign
// signatures under the store write lock, then, under the store write lock
// and the WAL mutex, flushes and resets the log, and waits again. Events go
// to target "zorvanedb::storage::compaction": INFO at the start of each
// flush, ERROR when it fails (the log is then left alone and the next cycle
// comes one interval later), DEBUG when it completed, WARN when a lock is
// found poisoned (it is used anyway). A failed log reset is silent. The
// interval is any u64 of seconds; the wait is clamped internally so no time
// arithmetic overflows.
// stop() sets the flag, wakes the thread and joins it: it returns at once
// from a wait, or after the cycle in progress. The destructor stops.
// Threading: start/stop/destruction from one owner at a time.
#pragma once

#include "common/locks.hpp"
#include "storage/files/flush.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/storage_options.hpp"
#include "storage/wal/wal_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zorvanedb {

template <typename T>
struct LockedStore {
  explicit LockedStore(std::unique_ptr<MemTable<T>> t) : table(std::move(t)) {}
  PoisonableSharedMutex lock;
  std::unique_ptr<MemTable<T>> table;
};

struct LockedWal {
  explicit LockedWal(WalWriter w) : writer(std::move(w)) {}
  PoisonableMutex mutex;
  WalWriter writer;
};

// See the contract above. Returns the error of the log's final rename, if
// any; throws every earlier failure.
template <typename T>
std::optional<DatabaseError> flush_store_and_reset_log(MemTable<T>& store, const std::string& path,
                                                        StorageMode mode, WalWriter& wal,
                                                        FileOps& ops = default_file_ops(),
                                                        bool save_vector_index = false);

// The OS name of the compaction thread (15 bytes at most).
inline constexpr const char* kCompactionThreadName = "zorvanedb-cmpct";
// Length of one slice of the wait between cycles.
inline constexpr uint64_t kCompactionSliceMillis = 200;

// The stop flag with a condition, so a stop wakes a waiting thread at once.
struct CompactionStop {
  std::atomic<bool> requested{false};
  std::mutex mutex;
  std::condition_variable wake;
};

template <typename T>
struct CompactionContext {
  std::string path;
  uint64_t interval_secs = 7200;
  std::shared_ptr<CompactionStop> stop;
  std::shared_ptr<LockedStore<T>> store;
  std::shared_ptr<LockedWal> wal;
  StorageMode storage_mode = StorageMode::Mmap;
};

// The thread body; returns when it sees the stop flag.
template <typename T>
void compaction_thread_main(CompactionContext<T> ctx);

class CompactionWorker {
 public:
  // Starts the thread (its context gets a new stop flag). Throws
  // InternalFailure "failed to spawn thread" when the OS refuses it.
  template <typename T>
  static std::unique_ptr<CompactionWorker> start(CompactionContext<T> ctx);

  CompactionWorker(const CompactionWorker&) = delete;
  CompactionWorker& operator=(const CompactionWorker&) = delete;
  ~CompactionWorker() { stop(); }

  void stop() noexcept;
  bool running() const { return thread_.joinable(); }

 private:
  CompactionWorker() = default;
  std::shared_ptr<CompactionStop> stop_;
  std::thread thread_;
};

}  // namespace zorvanedb
