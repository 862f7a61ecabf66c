// Database<T>: one open database, generic over the vector element type
// (float, F16, uint64_t; explicitly instantiated for the three).
//
// Open (Database::open) checks the dimension, settles the canonical path and
// the lock file, verifies an immutable generation, finishes or rolls back an
// interrupted flush (read-write), loads the files or starts an empty store,
// migrates and replays the log (or refuses a pending log for readers with
// RecoveryRequired "<path>.wal"), applies the cache limits and the capacity
// reservation, and opens the log writer (a closed one for readers). It
// starts no thread.
//
// Every operation then works on shared state: the store behind its
// read-write lock, the log writer behind the WAL mutex, the operation gate,
// the refractory lock and the search-time build claims. Lock order: gate
// (briefly), store lock, WAL mutex; released in reverse, the operation guard
// last. The store lock admits new readers while a writer waits.
//
// Writes: every write refuses a handle that is not read_write with ReadOnly
// naming the operation, before anything else; then passes the gate
// (DatabaseClosed after close); refuses to run on a thread inside a search
// hook; checks everything the store could refuse under the store write lock
// before its log record is appended; and changes the store only after the
// append succeeded. Single writes share one sequence of steps, write_one
// (defined in database/single_write.hpp); multi-record writes go through
// commit_tx.
//
// Close: refuses inside a search hook; closing twice does nothing; marks the
// gate closing, stops the compaction worker, waits for operations in
// flight, flushes a read_write handle (a flush that finds nothing changed
// writes nothing; a failed flush reopens the gate and is thrown), releases
// the lock file and marks the gate closed. Reads that do not pass the gate
// (contains_node, get_edge, validate_graph, storage_info, the store itself)
// keep working after close.
//
// Destruction stops the compaction worker, flushes and syncs the log
// writer's buffer of a read_write handle (unless the WAL mutex is poisoned;
// errors ignored) and releases the lock file. It never rewrites the files.
//
// Errors: DatabaseError, as each member says. Threading: every member may be
// called from any thread; callers that hold the Python interpreter lock make
// the flush and every log append mutually exclusive.
#pragma once

#include "common/element.hpp"
#include "common/file_lock.hpp"
#include "common/json.hpp"
#include "common/locks.hpp"
#include "database/graph_health.hpp"
#include "database/operation_gate.hpp"
#include "database/options.hpp"
#include "database/storage_info.hpp"
#include "database/transaction.hpp"
#include "storage/compaction.hpp"
#include "storage/edge_record.hpp"
#include "storage/memtable.hpp"
#include "storage/snapshot.hpp"
#include "storage/wal_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace zorvanedb {

// Longest accepted JSON text of a payload (inclusive).
inline constexpr uint64_t kMaxPayloadBytes = uint64_t{8} << 20;
// Fixed bytes a single insert adds to the memory pre-check.
inline constexpr uint64_t kInsertOverheadBytes = 256;
inline constexpr uint64_t kMaxDimension = 65536;

// A payload as the Python conversion hands it over: the value, and whether
// the object nested deeper than 128 levels (the value is then incomplete and
// the write is refused).
struct PayloadArg {
  Json value;
  bool too_deep = false;
};

// What a single write is, for the steps it shares with the others.
struct SingleWriteSpec {
  // Named by the read-only refusal ("insert", "link", ...).
  const char* operation = "";
  // The write's new payload: its depth flag, its compact text and the size
  // limit. Null for writes without a payload.
  const PayloadArg* payload = nullptr;
  // Bytes of the memory pre-check besides the payload text; none skips the
  // pre-check.
  std::optional<uint64_t> memory_bytes;
  // Log the memory-limit warning after the write.
  bool warn_memory = false;
};

// The set of stores with a running search-time index build.
struct QuiverBuildClaims {
  PoisonableMutex mutex;
  std::unordered_set<const void*> running;
  std::condition_variable released;
};

template <typename T>
class Database {
 public:
  using Element = T;

  // See the contract above; every failure releases what open took.
  static std::unique_ptr<Database> open(const std::string& path, const OpenOptions& options);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // ---- lifecycle ---------------------------------------------------------------
  void close();
  bool is_read_write() const { return access_mode_ == AccessMode::ReadWrite; }

  // ---- record fields -----------------------------------------------------------
  const std::string& path() const { return path_; }
  AccessMode access_mode() const { return access_mode_; }
  StorageMode storage_mode() const { return storage_mode_; }
  std::optional<uint64_t> max_query_rows() const { return max_query_rows_; }
  bool row_overflow_break() const { return row_overflow_break_; }
  uint64_t query_memory_limit_bytes() const { return query_memory_limit_bytes_; }
  uint64_t memory_limit_bytes() const { return memory_limit_bytes_.load(std::memory_order_relaxed); }
  // The runtime setter: changes only the limit of the write checks and
  // warnings, never the query budget fixed at open.
  void set_memory_limit(uint64_t bytes) { memory_limit_bytes_.store(bytes, std::memory_order_relaxed); }
  const std::shared_ptr<LockedStore<T>>& store() const { return store_; }
  const std::shared_ptr<LockedWal>& wal() const { return wal_; }
  const std::shared_ptr<OperationGate>& gate() const { return gate_; }
  const std::shared_ptr<PoisonableMutex>& refractory_lock() const { return refractory_lock_; }
  const std::shared_ptr<QuiverBuildClaims>& quiver_builds() const { return quiver_builds_; }
  bool holds_lock_file() const { return lock_file_.is_open(); }

  // ---- writes ------------------------------------------------------------------
  // The single-write sequence: read-only refusal naming spec.operation, gate,
  // hook refusal, payload depth (InvalidInput "JSON 嵌套深度超过 128 层 ..."),
  // payload size (PayloadTooLarge), memory pre-check
  // (CapacityReservationRejected {1, size, estimate, limit}; the estimate
  // read under the store read lock), then under the store write lock
  // `validate(const MemTable<T>&)` (every check the change could fail),
  // under the WAL mutex the append of `make_entry(std::string payload_text)`
  // and `apply(MemTable<T>&)`, whose result is returned; release of the WAL
  // mutex, the store lock, the memory warning when asked, the guard.
  // Defined in database/single_write.hpp.
  template <class Validate, class MakeEntry, class Apply>
  std::invoke_result_t<Apply&, MemTable<T>&> write_one(const SingleWriteSpec& spec, Validate&& validate,
                                                        MakeEntry&& make_entry, Apply&& apply);

  // A new node under the store's next id (fixed under the write lock);
  // returns the id. Operation name "insert".
  NodeId insert(std::span<const T> vector, PayloadArg payload);
  // A new node under the caller's id. Operation name "insert_with_id".
  void insert_with_id(NodeId id, std::span<const T> vector, PayloadArg payload);
  // Creates or replaces the edge (src, dst, label) through a one-record
  // commit. Operation name "upsert_edge".
  void upsert_edge(NodeId src, NodeId dst, std::string_view label, float weight, Json metadata);

  // All-or-nothing write of a buffer; the ids of its Insert and
  // InsertWithId records in buffer order. In order: the gate, ReadOnly
  // "transaction commit", an empty buffer returns {}, the hook refusal, then
  // under the store write lock the dry run of every record in buffer order
  // (the first failure is thrown; nothing is logged, no id consumed), the
  // memory check (CapacityReservationRejected {inserts, needed, estimate,
  // limit}, also for a buffer without inserts), the payload texts (8 MiB
  // limit), one logged transaction, and the apply of the judged values.
  // Defined in transaction.cpp.
  std::vector<NodeId> commit_tx(TxBuilder<T> tx);

  // Writes the database files and empties the log (operation name "flush").
  // Takes no gate (close flushes while the gate is closing) but refuses a
  // closed handle with DatabaseClosed. A failure before the new files are
  // sealed leaves the log whole; a failure of the log reset after it is
  // thrown with the new files in place. `ops` carries the flush's file
  // operations (a seam for fault injection; the log writer keeps its own).
  // Nothing is written when nothing changed since the last flush.
  void flush(FileOps& ops = default_file_ops());
  // Refreshes stale sign signatures and flushes, under the locks of a flush
  // (operation name "compact"); DatabaseClosed after close.
  void compact();
  // Logs the memory warning when the store's estimate is above `limit`.
  static void warn_memory_limit(LockedStore<T>& store, uint64_t limit);

  // ---- administration ----------------------------------------------------------
  // Refusals in order: ReadOnly "enable_auto_compaction", DatabaseClosed,
  // InvalidInput "自动压缩间隔必须大于 0 秒"; then replaces a running worker.
  void enable_auto_compaction(uint64_t interval_secs);
  void disable_auto_compaction();
  bool auto_compaction_running() const;
  // ReadOnly "set_sync_mode" for readers; under the WAL mutex otherwise.
  void set_sync_mode(SyncMode mode);
  // ReadOnly "set_auto_build_quiver" for readers; under the store write lock.
  void set_auto_build_quiver(bool enabled);
  uint64_t estimated_memory() const;
  // ReadOnly "publish_generation_manifest", gate, flush, guard released,
  // then publish under the store read lock (which holds off the compaction
  // thread while the files are read).
  GenerationManifest publish_generation_manifest(const std::string& generation_id);

  // ---- reads -------------------------------------------------------------------
  // No gate; the store read lock only; never fail.
  bool contains_node(NodeId id) const;
  std::optional<EdgeRecord> get_edge(NodeId src, NodeId dst, std::string_view label) const;
  GraphValidationReport validate_graph() const;
  StorageInfo storage_info() const;

  // Prunes dangling and duplicate edges and rebuilds the graph indexes under
  // the store write lock, then passes the gate and flushes. Operation name
  // "repair_graph_indexes". The in-memory repair stays when the gate or the
  // flush fails.
  GraphRepairReport repair_graph_indexes();

 private:
  Database() = default;

  void stop_compaction_worker();
  void check_memory_precheck(uint64_t added) const;

  FileLock lock_file_;
  std::optional<uint64_t> max_query_rows_;
  uint64_t query_memory_limit_bytes_ = 0;
  bool row_overflow_break_ = false;
  std::string path_;
  std::shared_ptr<LockedStore<T>> store_;
  std::shared_ptr<LockedWal> wal_;
  std::shared_ptr<PoisonableMutex> refractory_lock_;
  std::shared_ptr<QuiverBuildClaims> quiver_builds_;
  std::shared_ptr<OperationGate> gate_;
  mutable std::mutex compaction_mutex_;
  std::unique_ptr<CompactionWorker> compaction_;
  std::atomic<uint64_t> memory_limit_bytes_{0};
  StorageMode storage_mode_ = StorageMode::Mmap;
  AccessMode access_mode_ = AccessMode::ReadWrite;
};

extern template class Database<float>;
extern template class Database<F16>;
extern template class Database<uint64_t>;

// Adds without overflow, holding the sum at the largest u64.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b;
}

// Refuses a text that is not valid UTF-8 with InvalidInput kTextNotUtf8: the
// log and the files store texts that their readers decode strictly, so such
// a text must never be written (one undecodable record ends log recovery).
inline constexpr const char* kTextNotUtf8 = "文本不是有效的 UTF-8 (Text is not valid UTF-8)";
void check_utf8_text(std::string_view text);

// The compact JSON text of a payload, refused with PayloadTooLarge when it is
// longer than kMaxPayloadBytes and with kTextNotUtf8 when a string in it is
// not valid UTF-8.
std::string payload_text_checked(const Json& payload);

}  // namespace zorvanedb
