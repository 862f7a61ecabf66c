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
// (defined in database/writes/single_write.hpp); multi-record writes go through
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
#include "common/saturating.hpp"
#include "database/reads/graph_health.hpp"
#include "database/operation_gate.hpp"
#include "database/options.hpp"
#include "database/search/quiver_build_claims.hpp"
#include "database/storage_info.hpp"
#include "database/writes/transaction.hpp"
#include "hook/search_hook.hpp"
#include "storage/compaction.hpp"
#include "storage/memtable/edge_record.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/files/snapshot.hpp"
#include "storage/wal/wal_writer.hpp"

#include <atomic>
#include <mutex>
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

// Bounds and texts of the payload, delete and edge writes.
// Fixed bytes of the memory pre-check of a payload replace or swap.
inline constexpr uint64_t kPayloadWriteOverheadBytes = 128;
// Fixed bytes of the memory pre-check of a link, besides the label.
inline constexpr uint64_t kLinkOverheadBytes = 256;
// Longest accepted JSON text of an edge's metadata (inclusive).
inline constexpr uint64_t kMaxEdgeMetadataBytes = uint64_t{8} << 20;
inline constexpr const char* kEdgeMetadataTooLarge = "边元数据超过 8 MiB (Edge metadata exceeds 8 MiB)";
inline constexpr const char* kEdgeNotFound = "指定边不存在";
inline constexpr const char* kPayloadNotObject = "Payload 不是 JSON 对象";
inline constexpr const char* kPatchNotObject = "patch_payload 的 patch 参数必须是 JSON 对象";
inline constexpr const char* kPatchPlainFormRemoved = "patch_payload(普通对象简写)";
inline constexpr const char* kPatchPlainFormReplacement = "patch_payload({\"$set\": {...}}) 或 update_payload()";
inline constexpr const char* kEmptyConditionalField =
    "条件更新字段不能为空 (Conditional update field cannot be empty)";
// delete_many_atomic: most distinct ids, highest incident-edge total, and
// the bytes reserved per id and per incident edge.
inline constexpr uint64_t kDeleteNodeBudget = 100000;
inline constexpr uint64_t kDeleteIncidentEdgeBudget = 1000000;
inline constexpr uint64_t kDeleteBytesPerNode = 32 + 24;
inline constexpr uint64_t kDeleteBytesPerEdge = 16;

// A payload as the Python conversion hands it over: the value, and whether
// the object nested deeper than 128 levels (the value is then incomplete and
// the write is refused).
struct PayloadArg {
  Json value;
  bool too_deep = false;
};

// A node as a read copies it out of the store: its payload (shared and
// immutable, readable after the store lock is released), its vector and its
// out-edges in list order.
template <typename T>
struct NodeSnapshot {
  PayloadRef payload;
  // get_node_unparsed only: the stored text when `payload` is null.
  std::string payload_text;
  std::vector<T> vector;
  std::vector<EdgeRecord> edges;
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

// Refusal of fatigue-enabled searches on read-only and immutable handles.
inline constexpr const char* kFatigueReadOnly = "ReadOnly/Immutable Reader 禁止启用进程本地 refractory fatigue";

// What a search returns to the callers that want more than the final hits.
struct SearchWithContext {
  SearchResults results;
  HookContext context;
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
  // Defined in database/writes/single_write.hpp.
  template <class Validate, class MakeEntry, class Apply>
  std::invoke_result_t<Apply&, MemTable<T>&> write_one(const SingleWriteSpec& spec, Validate&& validate,
                                                        MakeEntry&& make_entry, Apply&& apply);

  // A new node under the store's next id (fixed under the write lock);
  // returns the id. Operation name "insert".
  NodeId insert(std::span<const T> vector, PayloadArg payload);
  // A new node under the caller's id. Operation name "insert_with_id".
  void insert_with_id(NodeId id, std::span<const T> vector, PayloadArg payload);
  // (node_writes.cpp)
  // Replaces the vector of a live node, keeping its id, slot, payload and
  // edges ("update_vector"; memory pre-check of elements x width + 128;
  // under the write lock DimensionMismatch, InvalidVector kVectorNotFinite,
  // NodeNotFound, in that order; no memory warning).
  void update_vector(NodeId id, std::span<const T> vector);
  // Inserts the node under `id` when it is absent, else replaces its vector
  // and its whole payload (edges kept), as one commit. ReadOnly
  // "upsert_with_id" before anything else; existence is decided under the
  // store read lock, and the commit's dry run tests it again, so a change in
  // between fails with NodeNotFound / NodeAlreadyExists instead of writing
  // half. Then as commit_tx.
  void upsert_with_id(NodeId id, std::vector<T> vector, PayloadArg payload);
  // One commit of inserts under new ids (returned in order) or under the
  // caller's ids; the sizes must agree (InternalFailure otherwise, the
  // caller checks them). Payloads that nested too deeply are refused by the
  // commit's dry run at their position. Then as commit_tx.
  std::vector<NodeId> insert_batch(std::vector<std::vector<T>> vectors, std::vector<PayloadArg> payloads);
  void insert_batch_with_ids(std::vector<NodeId> ids, std::vector<std::vector<T>> vectors,
                             std::vector<PayloadArg> payloads);
  // Grows the store's containers for `additional` more nodes; nothing is
  // logged or persisted. In order: ReadOnly "reserve_nodes", the hook
  // refusal, InvalidInput "reserve_nodes 的 additional 必须大于 0", then
  // under the store write lock the byte count (CapacityAllocationFailed on
  // overflow), the memory limit (CapacityReservationRejected {additional,
  // needed, estimate, limit}; equality passes) and the reservation. Passes
  // no gate.
  void reserve_nodes(uint64_t additional);
  // The flush a caller asks for: ReadOnly "flush", the gate (DatabaseClosed
  // after close), then flush() with save_vector_index.
  void flush_through_gate();
  // Creates or replaces the edge (src, dst, label) through a one-record
  // commit. Operation name "upsert_edge".
  void upsert_edge(NodeId src, NodeId dst, std::string_view label, float weight, Json metadata);
  // upsert_edge for metadata converted from a caller's object: metadata that
  // nested too deeply is refused (InvalidInput kJsonTooDeepMessage) right
  // after the read-only refusal.
  void upsert_edge_arg(NodeId src, NodeId dst, std::string_view label, float weight, PayloadArg metadata);
  // Rewrites an existing edge through upsert_edge, keeping the weight or the
  // metadata that is not given. The edge is looked up first (store read
  // lock, released again): a missing edge, missing endpoints included, is
  // InvalidInput kEdgeNotFound before any other refusal; then as
  // upsert_edge_arg.
  void update_edge(NodeId src, NodeId dst, std::string_view label, std::optional<float> weight,
                   std::optional<PayloadArg> metadata);

  // Single writes of payloads, nodes and edges, each on write_one with its
  // own operation name; none logs anything when it fails before the append.
  // (payload_writes.cpp)
  // Replaces the whole payload of a live node ("update_payload"; memory
  // pre-check of text + 128; NodeNotFound under the write lock; no memory
  // warning).
  void update_payload(NodeId id, PayloadArg payload);
  // Edits an object payload with the "$set"/"$inc"/"$unset" operators and
  // logs the whole edited payload ("patch_payload"). After the gate and the
  // hook refusal, under the store write lock: NodeNotFound (no readable
  // payload), InvalidInput kPayloadNotObject, InvalidInput kPatchNotObject,
  // ApiRemoved (no operator), nesting, PayloadTooLarge. No memory pre-check.
  void patch_payload(NodeId id, PayloadArg patch);
  // Replaces member `field` of the payload only when it currently equals
  // `expected` (strict JSON equality; a missing member never matches).
  // Order: ReadOnly "compare_and_set_payload_field", InvalidInput
  // kEmptyConditionalField, the memory pre-check (replacement text + 128,
  // before the gate), gate, hook refusal, then under the store write lock:
  // NodeNotFound, ConditionalUpdateMismatch, nesting, PayloadTooLarge.
  void compare_and_set_payload_field(NodeId id, std::string_view field, const PayloadArg& expected,
                                     PayloadArg replacement);
  // (node_delete.cpp)
  // Removes a live node with every edge out of and into it ("delete";
  // NodeNotFound under the write lock).
  void delete_node(NodeId id);
  // Removes every node of `ids` (duplicates dropped) in one commit and
  // returns how many distinct ids there were. Before the commit: more than
  // kDeleteNodeBudget distinct ids (InvalidInput), under the store read lock
  // in ascending id order NodeNotFound or an incident-edge total above
  // kDeleteIncidentEdgeBudget (InvalidInput), then the memory check
  // (CapacityReservationRejected {1, 56 per id + 16 per edge, estimate,
  // limit}). The commit then refuses as commit_tx does.
  uint64_t delete_many_atomic(std::span<const NodeId> ids);
  // (edge_writes.cpp)
  // Adds or replaces src -> dst with null metadata ("link"; memory
  // pre-check of label bytes + 256; under the write lock the checks of
  // MemTable::check_add_edge).
  void link(NodeId src, NodeId dst, std::string_view label, float weight);
  // Removes the edge with `label`, or every edge src -> dst without one
  // ("unlink_label" / "unlink"); NodeNotFound(src) only; logged even when
  // nothing matches.
  void unlink(NodeId src, NodeId dst, std::optional<std::string_view> label);

  // All-or-nothing write of a buffer; the ids of its Insert and
  // InsertWithId records in buffer order. In order: the gate, ReadOnly
  // "transaction commit", an empty buffer returns {}, the hook refusal, then
  // under the store write lock the dry run of every record in buffer order
  // (the first failure is thrown; nothing is logged, no id consumed), the
  // memory check (CapacityReservationRejected {inserts, needed, estimate,
  // limit}, also for a buffer without inserts), the payload texts (8 MiB,
  // PayloadTooLarge) and edge metadata texts (8 MiB, kEdgeMetadataTooLarge),
  // one logged transaction, and the apply of the judged values.
  // Defined in transaction.cpp.
  std::vector<NodeId> commit_tx(TxBuilder<T> tx);

  // Writes the database files and empties the log (operation name "flush").
  // Takes no gate (close flushes while the gate is closing) but refuses a
  // closed handle with DatabaseClosed. A failure before the new files are
  // sealed leaves the log whole; a failure of the log reset after it is
  // thrown with the new files in place. `ops` carries the flush's file
  // operations (a seam for fault injection; the log writer keeps its own).
  // Nothing is written when nothing changed since the last flush, except
  // that `save_vector_index` (an explicit flush) still saves the QuIVer pair
  // of an index installed or dropped without a data change.
  void flush(FileOps& ops = default_file_ops(), bool save_vector_index = false);
  // Refreshes stale sign signatures and flushes, under the locks of a flush
  // (operation name "compact"), saving the QuIVer pair as an explicit flush
  // does; DatabaseClosed after close.
  void compact();
  // Logs the memory warning when the store's estimate is above `limit`.
  static void warn_memory_limit(LockedStore<T>& store, uint64_t limit);

  // ---- text index --------------------------------------------------------------
  // (text_writes.cpp) Not logged: the flush saves the text index (close and
  // compaction flush too). index_text and index_keyword refuse, in order:
  // a text or keyword that is not valid UTF-8 (InvalidInput kTextNotUtf8),
  // ReadOnly naming the method, the gate (DatabaseClosed), the hook refusal;
  // then under the store write lock a live id loads the saved index if the
  // handle has not (its I/O error fails the call) and is indexed; an
  // unknown id changes nothing. build_text_index rebuilds the keyword matcher
  // and the BM25 statistics; its refusals (same three) are discarded.
  void index_text(NodeId id, std::string_view text);
  void index_keyword(NodeId id, std::string_view keyword);
  void build_text_index();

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
  // (node_reads.cpp) Copies taken under the store read lock.
  uint64_t node_count() const;
  uint64_t dim() const;
  // A live node with a readable payload and a vector, else nothing.
  std::optional<NodeSnapshot<T>> get_node(NodeId id) const;
  // The payload of a live node, else nullptr.
  PayloadRef get_payload(NodeId id) const;
  // get_node and get_payload for a caller that converts the payload itself:
  // a cache miss hands over a copy of the stored text instead of a parsed
  // value (PayloadStore::copy_for_reader), so the caller decides whether the
  // text reads back; get_node_unparsed only checks that the node has a text
  // and a vector.
  std::optional<NodeSnapshot<T>> get_node_unparsed(NodeId id) const;
  std::optional<PayloadCopy> get_payload_unparsed(NodeId id) const;
  // Every live id, ascending.
  std::vector<NodeId> all_node_ids() const;
  // The out-edges of `id` in list order (empty for a missing node).
  std::vector<EdgeRecord> get_edges(NodeId id) const;
  // The edges into `id` (only those labelled `label` when given), ordered by
  // source id, then label bytes.
  std::vector<IncomingEdge> get_incoming_edges(NodeId id, std::optional<std::string_view> label) const;
  GraphValidationReport validate_graph() const;
  StorageInfo storage_info() const;

  // ---- search (search_entry.cpp) ----------------------------------------------
  // The installed search hook (a NoopHook after open), as a new reference.
  std::shared_ptr<SearchHook> search_hook() const;
  // Replaces the installed hook (null installs a NoopHook). Never waits for
  // searches: each search keeps the hook it copied at its start, and the
  // replaced hook dies with its last reference.
  void install_hook(std::shared_ptr<SearchHook> hook);
  void clear_hook() { install_hook(nullptr); }
  // One search from a query vector (and an optional query text) to its
  // final hits. In order: a read-only or immutable handle asking for
  // refractory fatigue is refused (InvalidInput kFatigueReadOnly); the gate
  // (DatabaseClosed); with fatigue, a thread inside a search hook is refused
  // (InvalidInput kHookReentryMessage) and the refractory mutex is held for
  // the whole search; then the search pipeline (database/search/pipeline.hpp) with
  // the hook copied at the start, whose errors are thrown unchanged.
  std::vector<SearchHit> run_search(std::optional<std::string_view> query_text, std::span<const T> query,
                                    const SearchConfig& config);
  // run_search whose hits hold a share of each payload value instead of a
  // copy (search_pipeline's `shared_hits`): the same checks, errors, hits,
  // scores, order, payloads and counts, for a caller that only reads them.
  std::vector<SharedHit> run_search_shared(std::optional<std::string_view> query_text, std::span<const T> query,
                                           const SearchConfig& config);
  // The same entry returning all three lists and the search's context.
  // Without `context_kept` the caller drops the context, and a search whose
  // hook does nothing leaves it empty (search_pipeline's `context_kept`).
  SearchWithContext run_search_with_context(std::optional<std::string_view> query_text, std::span<const T> query,
                                            const SearchConfig& config, bool context_kept = true);
  // Empties the store's refractory-fatigue state under the refractory
  // mutex, then the store read lock. Refused on a thread inside a search
  // hook (InvalidInput kHookReentryMessage) before anything else, since a
  // fatigue search may hold the mutex while it runs that hook. Passes no
  // gate.
  void clear_search_state();

  // ---- property indexes (property_indexes.cpp) ----------------------------------
  // The create and drop methods, in order: ReadOnly naming the method,
  // DatabaseClosed, the argument checks (InvalidInput), then under the store
  // write lock the change and the cache invalidation. A change of the set
  // marks the store unflushed; the unique creators, and the drops that
  // remove a unique constraint, then flush. Builder errors (n-gram values,
  // unique keys and violations) leave the set unchanged.
  void create_index(const std::string& field);
  void create_ordered_index(const std::string& field);
  void create_composite_index(const FieldList& fields);
  void create_bitmap_index(const std::string& field);
  void create_ngram_index(const std::string& field);
  void create_unique_index(const std::string& field);
  void create_unique_composite_index(const FieldList& fields);
  void drop_index(const std::string& field);
  void drop_ordered_index(const std::string& field);
  void drop_composite_index(const FieldList& fields);
  void drop_bitmap_index(const std::string& field);
  void drop_ngram_index(const std::string& field);
  std::vector<FieldList> list_unique_indexes() const;
  // In listing order (kind name, then fields).
  std::vector<PropertyIndexInfo> index_info() const;
  // Nodes whose payload holds every equality (members in ascending key
  // order), found through the indexes only and verified against the
  // payloads; ascending. InvalidInput for no equality, max_results outside
  // 1..=1000000 or no usable index; QueryRowBudgetExceeded above max_results.
  std::vector<NodeId> indexed_lookup(const Json::object_t& equalities, uint64_t max_results) const;
  // Nodes whose string member `field` contains `needle` (bytes, case
  // sensitive), through the field's n-gram index; ascending. InvalidInput
  // for bad parameters, no n-gram index or a needle the grams refuse;
  // QueryRowBudgetExceeded above max_results.
  std::vector<NodeId> substring_lookup(const std::string& field, const std::string& needle,
                                       uint64_t max_results) const;

  // Prunes dangling and duplicate edges and rebuilds the graph indexes under
  // the store write lock, then passes the gate and flushes. Operation name
  // "repair_graph_indexes". The in-memory repair stays when the gate or the
  // flush fails.
  GraphRepairReport repair_graph_indexes();

 private:
  Database() = default;

  void stop_compaction_worker();
  // The frame of the index create and drop methods; `change` runs under the
  // store write lock and returns whether the set changed.
  template <class Check, class Change>
  void change_property_indexes(const char* operation, Check&& check, Change&& change, bool flush_after_change);
  void check_memory_precheck(uint64_t added) const;
  // The search entry behind run_search_with_context and run_search_shared.
  SearchWithContext search_entry(std::optional<std::string_view> query_text, std::span<const T> query,
                                 const SearchConfig& config, bool context_kept, std::vector<SharedHit>* shared_hits);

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
  mutable std::mutex hook_mutex_;
  std::shared_ptr<SearchHook> hook_ = std::make_shared<NoopHook>();
  mutable std::mutex compaction_mutex_;
  std::unique_ptr<CompactionWorker> compaction_;
  std::atomic<uint64_t> memory_limit_bytes_{0};
  StorageMode storage_mode_ = StorageMode::Mmap;
  AccessMode access_mode_ = AccessMode::ReadWrite;
};

extern template class Database<float>;
extern template class Database<F16>;
extern template class Database<uint64_t>;

// Refuses a text that is not valid UTF-8 with InvalidInput kTextNotUtf8: the
// log and the files store texts that their readers decode strictly, so such
// a text must never be written (one undecodable record ends log recovery).
inline constexpr const char* kTextNotUtf8 = "文本不是有效的 UTF-8 (Text is not valid UTF-8)";
void check_utf8_text(std::string_view text);

// The compact JSON text of a payload, refused with PayloadTooLarge when it is
// longer than kMaxPayloadBytes and with kTextNotUtf8 when a string in it is
// not valid UTF-8.
std::string payload_text_checked(const Json& payload);
// payload_text_checked for a payload whose dump `text` is made already: the
// same checks in the same order, the text returned as it is.
std::string checked_payload_text(std::string text);

// The compact JSON text of an edge's metadata, refused with InvalidInput
// kEdgeMetadataTooLarge when longer than kMaxEdgeMetadataBytes and with
// kTextNotUtf8 when a string in it is not valid UTF-8.
std::string edge_metadata_text_checked(const Json& metadata);

}  // namespace zorvanedb
