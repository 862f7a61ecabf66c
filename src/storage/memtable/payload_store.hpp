// PayloadStore: the JSON payload of every node, plus a least-recently-used
// cache of parsed values.
//
// Contract
// - The directory (node id -> payload text) is the store's node table: a node
//   exists exactly when the directory has an entry for it. A text is held
//   either inline (an owned copy) or as a byte range of the attached payload
//   sidecar map; either way exactly as it was stored or read, never
//   re-encoded.
// - Every stored text is exactly one JSON value followed only by spaces, tabs,
//   line feeds or carriage returns, nested at most kMaxJsonDepth levels, so
//   everything stored reads back. validate_payload_json enforces this:
//   syntax errors are DatabaseError::CorruptedFile "Payload JSON 无效: {}",
//   trailing bytes "Payload JSON 尾部无效: {}" (the reader's description with
//   line and column), deeper nesting InvalidInput
//   "JSON 嵌套深度超过 128 层 (JSON nesting deeper than 128 levels)". The scan
//   is iterative: no input can overflow the stack.
// - get() parses on a miss and offers the value to the cache;
//   copy_for_reader() hands out the text on a miss and leaves the cache as
//   it is. Cached values
//   are shared (PayloadRef) or borrowed (peek_borrowed, get_borrowed: valid
//   while the reader's borrow is open); a reader must not modify one. The cache is
//   bounded by an estimate of heap bytes (json_value_heap_bytes): values over
//   the per-entry limit or the budget are never cached; a budget of 0 turns
//   caching off. Eviction is strictly least recently used. Counters (hits,
//   misses, evictions, lookups, parsed bytes) saturate and only a new cache
//   (attach_sidecar) resets them. Wherever the lookup and parsed-byte
//   counters grow, the payload meters installed on the reading thread
//   (payload_meter.hpp) grow with them.
//
// Threading
// - get, copy_for_reader, raw_bytes, contains, stats and memory_bytes run under the owner's
//   (MemTable's) read lock from any number of threads; the directory is only
//   read there. The cache locks itself (see PayloadCache: a hit takes only
//   its thread's slot lock), never while a text is parsed or a size
//   estimated.
// - Every other member runs under the owner's write lock.
//
// Ownership: the store owns its directory, its cache and a shared handle to
// the sidecar map; a returned raw_bytes view is valid until the next write.
#pragma once

#include "common/element.hpp"
#include "common/hash_map.hpp"
#include "common/hash_prefetch.hpp"
#include "common/json.hpp"
#include "common/mmap.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zorvanedb {

using PayloadRef = std::shared_ptr<const Json>;

// The only message for payloads and edge metadata nested too deeply.
inline constexpr const char* kJsonTooDeepMessage =
    "JSON 嵌套深度超过 128 层 (JSON nesting deeper than 128 levels)";

// Throws InvalidInput kJsonTooDeepMessage when `value` nests deeper than
// kMaxJsonDepth (checked without recursion).
void check_json_depth(const Json& value);

// See the contract above.
void validate_payload_json(std::string_view text);

// Estimated heap bytes of a parsed value: 32 per value; strings add their
// allocated bytes, arrays 32 per allocated element slot plus their
// elements, objects their keys' allocated bytes plus their values. A string
// held in the small-string buffer counts its length.
uint64_t json_value_heap_bytes(const Json& value);

// At least json_value_heap_bytes of the value of any stored text of
// `text_bytes` bytes, known without reading it: 128 per byte plus 64. Each
// value takes a byte of text at least; the readers give an array at most
// two slots per element and a string or key at most two bytes per byte of
// its text (32 + 64 per value, 2 per byte). Saturates.
uint64_t json_heap_bytes_bound(uint64_t text_bytes);

// Entries a hash map holds before it must grow: the open-addressing table
// grows when it is seven eighths full. A map that has never allocated holds
// none.
template <class Map>
uint64_t hash_map_capacity(const Map& map) {
  const uint64_t slots = map.capacity();
  return slots - slots / 8;
}

// One payload of an attached sidecar: the text is map[start, end).
struct PayloadRange {
  NodeId id = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

// A payload as copy_for_reader hands it out: the shared parsed value, or
// (when `value` is null) the stored text.
struct PayloadCopy {
  PayloadRef value;
  std::string text;
};

// A payload as peek hands it out: the shared cached value, or (when `value`
// is null) a view of the stored text.
struct PayloadPeek {
  PayloadRef value;
  std::string_view text;
};

// A payload as peek_borrowed hands it out: the cached value, valid while the
// borrow is open, or (when `value` is null) a view of the stored text.
struct PayloadBorrowedPeek {
  const Json* value = nullptr;
  std::string_view text;
};

struct PayloadStoreStats {
  uint64_t directory_bytes = 0;  // 32 x directory capacity, saturating
  uint64_t inline_bytes = 0;
  uint64_t cached_bytes = 0;
  uint64_t cached_entries = 0;
  uint64_t shared_entries = 0;  // cached values a reader also holds a share of now
  uint64_t mapped_bytes = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
  uint64_t lookups = 0;
  uint64_t parsed_bytes = 0;
};

inline constexpr uint64_t kDefaultPayloadCacheBudget = 64ull * 1024 * 1024;
inline constexpr uint64_t kDefaultPayloadCacheEntryLimit = 8ull * 1024 * 1024;

// The LRU cache of parsed payloads, safe to use from any number of threads.
//
// Hits do not serialise readers: a lookup takes only the lock of its
// thread's slot (one of kSlots, each on its own cache line), reads the entry
// map, which only exclusive members change, and stamps the entry it hit
// with a ticket from one counter (keeping the larger stamp when two threads
// hit it at once). Inserts stamp their entry from the same counter under
// every slot lock. Tickets are drawn in an order that agrees with every
// happens-before relation between hits and inserts, so ordering the entries
// by stamp gives exactly the order strict least-recently-used bookkeeping
// would give had every hit moved its entry at once. A long run of lookups
// (lookup_run_with, 64 ids or more) that finds every other slot lock free
// takes them with try_lock (never waiting) and holds them for the run: no
// other thread can then stamp, so the run stamps its hits with plain
// stores; a lookup arriving meanwhile waits for that one run, and a run
// that finds any lock taken stamps as single hits do. Exclusive members
// (insert, erase, evict_to, reset, snapshot, recency_order) hold every slot
// lock; eviction takes the entry of the smallest stamp from a queue of
// (stamp, id) records kept in stamp order, where an entry hit since its
// record was queued is queued again under its new stamp when its record
// comes up.
//
// Borrowed reads: lookup_borrowed hands out the cached value itself rather
// than a share of it, for a reader that uses it only while its Borrow is
// open. While any borrow is open, values the cache drops are retired rather
// than freed; they are freed by the first exclusive member, or the last
// borrow to end, that finds no borrow open.
class PayloadCache {
  struct Slot;
  // The slot lock of a call, unless the calling thread's WriteRun holds
  // every lock of the cache already.
  class SlotLock {
   public:
    SlotLock(PayloadCache& cache, Slot& slot);
    ~SlotLock() {
      if (mutex_ != nullptr) mutex_->unlock();
    }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

   private:
    std::mutex* mutex_ = nullptr;
  };

 public:
  // A hit reads the value and writes the stamp: they come first, so that
  // with the key before them they share a cache line more often.
  struct Entry {
    PayloadRef value;
    // The ticket of the entry's insert or latest hit: its recency.
    std::atomic<uint64_t> stamp{0};
    uint64_t size = 0;
    // The stamp its record in the eviction queue carries.
    uint64_t queued = 0;

    Entry() = default;
    Entry(Entry&& other) noexcept
        : value(std::move(other.value)), stamp(other.stamp.load(std::memory_order_relaxed)),
          size(other.size), queued(other.queued) {}
    Entry& operator=(Entry&& other) noexcept {
      value = std::move(other.value);
      stamp.store(other.stamp.load(std::memory_order_relaxed), std::memory_order_relaxed);
      size = other.size;
      queued = other.queued;
      return *this;
    }
  };
  struct Counters {
    uint64_t cached_bytes = 0;
    uint64_t entries = 0;
    uint64_t shared_entries = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
    uint64_t lookups = 0;
    uint64_t parsed_bytes = 0;
  };

  // A reader's claim on the values its borrowed lookups gave: they stay
  // alive until end() (or destruction). Opened by the first borrowed lookup
  // through it; one borrow covers any number of lookups of one thread. It
  // must end on the thread that opened it, before the cache is destroyed.
  class Borrow {
   public:
    Borrow() = default;
    ~Borrow() { end(); }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    // Ends the borrow: no value it gave may be used after.
    void end() {
      if (cache_ != nullptr) cache_->end_borrow(*slot_);
      cache_ = nullptr;
      slot_ = nullptr;
      kept_.clear();
    }
    bool open() const { return cache_ != nullptr; }

   private:
    friend class PayloadCache;
    PayloadCache* cache_ = nullptr;
    Slot* slot_ = nullptr;
    // Shares taken instead of opening the borrow while dropped values wait
    // to be freed (see lookup_borrowed).
    std::vector<PayloadRef> kept_;
  };

  PayloadCache() = default;
  PayloadCache(const PayloadCache&) = delete;
  PayloadCache& operator=(const PayloadCache&) = delete;

  // A hit refreshes the entry's recency; counts hits/misses and lookups.
  PayloadRef lookup(NodeId id);
  // lookup(id) that also starts fetching the hash slot of `ahead` (an id the
  // caller looks up soon) under the same hold of the slot lock. Only `id` is
  // looked up and counted.
  PayloadRef lookup(NodeId id, NodeId ahead);
  // lookup(id) / lookup(id, ahead) counted and moving recency the same way,
  // whose hit is borrowed through `borrow` (opened if it is not): the value
  // stays valid until the borrow ends. Null on a miss. `ahead` 0: none.
  const Json* lookup_borrowed(NodeId id, Borrow& borrow, NodeId ahead = 0);
  // Starts fetching the hash slot of `id`; counts and changes nothing.
  void prefetch(NodeId id);
  // The ids a reader looks up soon, each at the stage of its fetch that a
  // lookup moves on (0: none): the hash slot of `slot` is fetched; the
  // entry of `value` is found and its value fetched; the value of `object`
  // is read and its object block fetched; the object block of `members` is
  // read and its members fetched (json_prefetch_members). A reader names an
  // id at each stage in turn, a few lookups apart, so that every stage finds
  // at hand what the one before fetched; ids the cache does not hold are
  // passed over.
  struct Ahead {
    NodeId slot = 0;
    NodeId value = 0;
    NodeId object = 0;
    NodeId members = 0;
  };
  // lookup_borrowed(id, borrow) that also moves `ahead` on one stage under
  // the same hold of the slot lock: only `id` is looked up, counted and
  // stamped.
  const Json* lookup_borrowed(NodeId id, Borrow& borrow, const Ahead& ahead);
  // lookup() of ids[0], ids[1], ... in order, probes started a few ids
  // ahead, under one hold of the slot lock, up to and including the first
  // miss. Returns how many ids were looked up; out[i] is what lookup(ids[i])
  // returned (null for the miss, which is then the last one). Counters,
  // meters and recency are exactly those of that many lookup() calls: the
  // entries cannot change while the slot lock is held.
  size_t lookup_run(std::span<const NodeId> ids, PayloadRef* out);
  // lookup_run() whose hits are borrowed through `borrow` (opened if it is
  // not, as lookup_borrowed opens it): out[i] is the cached value itself,
  // valid until the borrow ends, and no share is taken. The same counts,
  // meters and recency as lookup_run().
  // `wanted` (null: every id; else one byte per id) names the ids whose
  // values the caller reads: only theirs are fetched ahead. Nothing else
  // depends on it.
  size_t lookup_run_borrowed(std::span<const NodeId> ids, const Json** out, Borrow& borrow,
                             const uint8_t* wanted = nullptr);
  // lookup_borrowed() of ids[0], ids[1], ... in order, every one of them
  // (a miss does not end the run), under one hold of the slot lock, the
  // probes of a chunk of ids overlapped: out[i] is the cached value of a
  // hit, borrowed through `borrow` (opened if it is not, as lookup_borrowed
  // opens it), null on a miss. Returns the number of hits. Counters, meters
  // and recency are exactly those of that many lookup_borrowed() calls.
  size_t lookup_each_borrowed(std::span<const NodeId> ids, const Json** out, Borrow& borrow);
  // The calling thread's slot lock, held until the Hold is destroyed: the
  // entries cannot change meanwhile (inserts, erases and evictions wait for
  // it). No other lookup may run on this thread while it is held.
  class Hold {
   public:
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    friend class PayloadCache;
    Hold(PayloadCache& cache, Slot& slot) : slot_(slot), lock_(cache, slot) {}
    Slot& slot_;
    SlotLock lock_;
  };
  Hold hold() { return Hold(*this, own_slot()); }
  // Every lock of the cache held by the calling thread for a run of
  // writes (a commit's payload replacements): the thread's own lookups,
  // counts, inserts and erases within the run take no lock of their own,
  // and do exactly what they do outside it (the same counts, stamps,
  // entries, evictions and freed values). Other threads' calls wait for the
  // run to end, as they wait for an exclusive member. For a thread that
  // makes no call of the cache wait on another thread meanwhile (the
  // owner's write lock keeps readers out). A run opened while the thread
  // holds one already holds nothing more.
  class WriteRun {
   public:
    explicit WriteRun(PayloadCache& cache);
    ~WriteRun();
    WriteRun(const WriteRun&) = delete;
    WriteRun& operator=(const WriteRun&) = delete;

   private:
    PayloadCache* cache_ = nullptr;  // null: an inner run
  };
  // lookup_each_borrowed(ids, out, borrow) under `hold`, for a caller that
  // knows of some ids that the cache holds no entry for them: an id whose
  // maybe[i] is 0 is counted as the miss its probe would give, without a
  // probe (maybe.size() == ids.size()). The same counts, meters, recency
  // and values as lookup_each_borrowed when every 0 is right.
  size_t lookup_each_borrowed_held(Hold& hold, std::span<const NodeId> ids, std::span<const uint8_t> maybe,
                                   const Json** out, Borrow& borrow);
  // The lookups of a whole scan at once, for a caller that splits them over
  // threads: the lookup_run_borrowed of every id of `ids` in order, when
  // every one of them hits, decided as one run that holds every slot lock.
  // The ids are distinct.
  // - The constructor (on the scanning thread) try_locks every slot lock
  //   (never waiting). It holds nothing (held() false) within a WriteRun,
  //   when a lock is taken, when `ids` is empty, or when dropped values
  //   wait to be freed and `borrow` is not open (a hit would then keep a
  //   share rather than borrow). While held, no entry changes and no other
  //   thread can stamp or draw a ticket; a lookup of another thread waits
  //   for the sweep to end.
  // - take(begin, end, out, wanted), on any thread, for disjoint ranges of
  //   positions: looks up ids[begin, end) (after a range that missed, it
  //   may stop at once): out[i - begin] is the cached value of ids[i]; every
  //   hit is stamped with the ticket that position i gets in a run of them
  //   all. False when an id missed (out is then not all set). `wanted` as
  //   lookup_run_borrowed's (one byte per position of the range).
  // - finish(), on the constructing thread after every range: true when no
  //   id missed, and then the counts, meters, stamps and borrow are exactly
  //   those of lookup_run_borrowed(ids) with no other thread's lookup in
  //   between. Otherwise (and at destruction without finish) every stamp is
  //   put back and the ticket drawn returned: the cache is as it was before
  //   the sweep, nothing counted, the borrow left as it was.
  // The locks are released at destruction: the borrowed values stay valid
  // while `borrow` is open.
  class Sweep {
   public:
    Sweep(PayloadCache& cache, Borrow& borrow, std::span<const NodeId> ids);
    ~Sweep();
    Sweep(const Sweep&) = delete;
    Sweep& operator=(const Sweep&) = delete;
    bool held() const { return held_; }
    bool take(size_t begin, size_t end, const Json** out, const uint8_t* wanted);
    bool finish();

   private:
    // Puts back the stamps saved by take() and the ticket counter.
    void undo();
    PayloadCache& cache_;
    Borrow& borrow_;
    std::span<const NodeId> ids_;
    Slot* slot_ = nullptr;
    uint32_t taken_ = 0;  // bit k: slot lock k is held
    bool held_ = false;
    bool finished_ = false;
    uint64_t first_ticket_ = 0;
    // The stamp each position had before take() stamped it, written only
    // for the positions it stamped (never cleared: a position i is stamped
    // exactly when its entry holds ticket first_ticket_ + i, which no other
    // stamp can be while the sweep holds every slot lock).
    std::unique_ptr<uint64_t[]> old_;
    std::atomic<bool> missed_{false};
  };
  // Told of every id the entries gain (`cached` true: the insert of an id
  // not held) or lose (false: erase and eviction), under the exclusive
  // hold, after the change; reset() tells nothing. `owner` is handed back.
  using MembershipHook = void (*)(const void* owner, NodeId id, bool cached);
  void set_membership_hook(MembershipHook hook, const void* owner) {
    hook_ = hook;
    hook_owner_ = owner;
  }
  // A share of `borrowed`, the value a borrowed lookup of `id` gave through
  // a borrow that is still open: the cached value itself while the entry
  // of `id` holds it, else (dropped since) a share of a copy of it. Counts
  // nothing and leaves recency and entries alone.
  PayloadRef share_borrowed(NodeId id, const Json* borrowed);
  // out[i] = share_borrowed(ids[i], borrowed[i]) for every i, under one
  // hold of the slot lock, the hash slots of the ids a few on fetched while
  // one is looked up (borrowed.size() == ids.size()).
  void share_each_borrowed(std::span<const NodeId> ids, std::span<const Json* const> borrowed, PayloadRef* out);
  // Counts `n` lookups that the caller knows hit, without probing; recency
  // and entries are left alone.
  void count_hits(uint64_t n);
  // Counts a lookup that the caller knows hits (`hit`) or misses without
  // probing the entries; a miss also adds `parsed_bytes`. Recency and
  // entries are left alone.
  void count_unprobed(bool hit, uint64_t parsed_bytes);
  void add_parsed_bytes(uint64_t n);
  // Inserts or replaces the entry of `id` with a fresh stamp, then evicts
  // down to `budget`. With `within_room` nothing happens unless `size` more
  // bytes fit the budget as the cache stands (has_room).
  void insert(NodeId id, PayloadRef value, uint64_t size, uint64_t budget, bool within_room = false);
  // insert(ids[i], values[i], sizes[i], budget) for every i, in order, under
  // one hold of every slot lock: the same entries, stamps, evictions and
  // counts as those inserts one after another (no hit of another thread
  // comes between them).
  void insert_many(std::span<const NodeId> ids, std::span<PayloadRef> values, std::span<const uint64_t> sizes,
                   uint64_t budget);
  // Whether `size` more bytes stay within `budget` (ignoring any entry of
  // the same id, which a caller about to insert has already dropped). Reads
  // the byte total without a lock: exact when no exclusive member runs at
  // the same time (as under the owner's write lock).
  bool has_room(uint64_t size, uint64_t budget) const {
    const uint64_t cached = cached_bytes_.load(std::memory_order_relaxed);
    return size <= budget && cached <= budget - size;
  }
  // Drops the entry of `id` without counting an eviction.
  void erase(NodeId id);
  // Evicts least recently used entries until cached_bytes <= budget.
  void evict_to(uint64_t budget);
  // Drops every entry and zeroes every counter.
  void reset();
  Counters snapshot();
  uint64_t cached_bytes() const { return cached_bytes_.load(std::memory_order_relaxed); }
  // The number of entries, without a lock: exact when no exclusive member
  // runs at the same time.
  uint64_t entries() const { return entry_count_.load(std::memory_order_relaxed); }
  // Ids from least to most recently used (for tests and diagnostics).
  std::vector<NodeId> recency_order();
  // Values dropped while a borrow was open and not freed yet (tests).
  size_t retired_values();

  // The number of slot locks.
  static constexpr size_t kSlots = 16;

 private:
  struct alignas(64) Slot {
    std::mutex mutex;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t lookups = 0;
    uint64_t parsed_bytes = 0;
    // Open borrows of this slot's threads: raised under the mutex, lowered
    // without it.
    std::atomic<uint64_t> borrows{0};
  };
  // Whether the calling thread holds a WriteRun of this cache.
  bool in_write_run() const;
  // The locks of an exclusive hold, in their order: the exclusive lock,
  // then every slot lock; released in the opposite order.
  void lock_all();
  void unlock_all();
  // The work of every exclusive hold once its locks are held: folds the
  // slots' counters and frees the retired values when no borrow is open.
  void absorb_slots();
  // (stamp, id): an entry's place in the eviction queue.
  using Record = std::pair<uint64_t, NodeId>;
  // Holds the exclusive lock and every slot lock; folds the slots' counters
  // and frees the retired values when no borrow is open.
  class Exclusive;

  Slot& own_slot();
  // The body of every lookup form, under the slot lock: `before_probe` runs
  // just before the entry is looked up (a prefetch, or nothing); `take`
  // turns the entry of a hit into the result (a default Out on a miss).
  template <class Out, class BeforeProbe, class Take>
  Out lookup_counted(NodeId id, BeforeProbe before_probe, Take take);
  // The body of both run forms: `take(found, hits, out_at)` hands out the
  // hit entries of a chunk, under the slot lock, after they are stamped;
  // `miss(out_at)` marks the miss that ends a run. `shares`: the caller
  // takes shares of the values (their counts are fetched for writing).
  // `wanted`: as lookup_run_borrowed's.
  template <class Take, class Miss>
  size_t lookup_run_with(std::span<const NodeId> ids, bool shares, const uint8_t* wanted, Take take, Miss miss);
  // Lets `borrow` read a value this slot's lookup hit, under the slot lock:
  // opens it, or (while dropped values wait to be freed) keeps a share of
  // `value` in it instead.
  void borrow_hit(Slot& slot, Borrow& borrow, const PayloadRef& value);
  // Moves a hit entry to the most recently used place.
  void touch(Entry& e);
  // The fetches of lookup_borrowed's `ahead`, under the slot lock.
  void fetch_ahead(const Ahead& ahead);
  void end_borrow(Slot& slot);
  bool borrows_open() const;
  // Lets go of a value the cache drops: retired while a borrow is open.
  void release(PayloadRef& value);
  // The entry of the smallest stamp (the cache is not empty).
  HashMap<NodeId, Entry>::iterator oldest();
  void drop(HashMap<NodeId, Entry>::iterator it);
  // Rebuilds the queue from the entries once erased entries' records
  // outnumber the live ones.
  void compact_queue();
  void evict_locked(uint64_t budget);
  // insert()'s work under the exclusive hold.
  void insert_locked(NodeId id, PayloadRef value, uint64_t size, uint64_t budget);
  void add_bytes(uint64_t n);
  void sub_bytes(uint64_t n);

  std::mutex exclusive_;
  std::array<Slot, kSlots> slots_;
  std::atomic<uint64_t> next_ticket_{1};
  HashMap<NodeId, Entry> entries_;
  // Records in ascending stamp order: every insert appends one.
  std::deque<Record> queue_;
  // Records of entries hit since they were queued, a min-heap by stamp.
  std::vector<Record> requeued_;
  std::vector<PayloadRef> retired_;
  std::atomic<bool> has_retired_{false};
  std::atomic<uint64_t> cached_bytes_{0};
  std::atomic<uint64_t> entry_count_{0};  // entries_.size(), kept by exclusive members
  MembershipHook hook_ = nullptr;
  const void* hook_owner_ = nullptr;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  uint64_t evictions_ = 0;
  uint64_t lookups_ = 0;
  uint64_t parsed_bytes_ = 0;
};

class PayloadStore {
 private:
  // A payload's stored text: an owned heap copy of `end` bytes at `owned`,
  // or (with `owned` null) the range [start, end) of the mapped sidecar.
  // Plain data, so the directory is freed as one block; the store frees the
  // owned copies itself and walks the directory for that only while it has
  // any (a store just opened from a sidecar has none).
  // The top bit of `start` (kCachedBit) is set whenever the cache holds an
  // entry of the id (kept in step by the cache's membership hook), so that
  // a reader who reads the directory entry anyway need not probe the cache
  // for an id it does not hold. The hook changes it under the shared lock
  // while other readers read `start`: both go through std::atomic_ref.
  struct Entry {
    char* owned = nullptr;
    mutable uint64_t start = 0;
    uint64_t end = 0;
  };
  static constexpr uint64_t kCachedBit = uint64_t{1} << 63;
  static_assert(std::is_trivially_destructible_v<Entry>);

 public:
  PayloadStore() { cache_.set_membership_hook(&PayloadStore::note_cached, this); }
  ~PayloadStore();
  PayloadStore(const PayloadStore&) = delete;
  PayloadStore& operator=(const PayloadStore&) = delete;

  // The parsed payload, or nullptr when the node has no entry or its text
  // cannot be read back.
  PayloadRef get(NodeId id) const;
  // get(id) that also starts fetching the cache slot of `ahead`, an id the
  // caller reads soon; counted exactly as get(id).
  PayloadRef get(NodeId id, NodeId ahead) const;
  // get() of ids[i] into out[i] for every i, in order (out.size() ==
  // ids.size()): the same values, counters, meters, recency, insertions and
  // evictions as one get() per id, with the cache probes of a run of hits
  // overlapped. Ids may repeat or have no entry.
  void get_many(std::span<const NodeId> ids, std::span<PayloadRef> out) const;
  // get_many() for a reader that uses the values only while `borrow` is
  // open: out[i] is a hit's value borrowed instead of shared
  // (PayloadCache::lookup_run_borrowed), or what get() reads on a miss, a
  // share of which is appended to `kept` (a null read is not). The same
  // counts, meters, recency, inserts and evictions as get_many(ids).
  void get_many_borrowed(std::span<const NodeId> ids, std::span<const Json*> out, PayloadCache::Borrow& borrow,
                         std::vector<PayloadRef>& kept) const;
  // For a reader that converts the payload into objects of its own (the
  // Python record reads): the cached value on a hit; on a miss a copy of the
  // stored text, whose length is added to parsed_bytes. The cache is looked
  // up and counted as by get() but not filled: the caller converts the text
  // in one pass and builds no value that could be cached. Nothing when the
  // node has no entry.
  std::optional<PayloadCopy> copy_for_reader(NodeId id) const;
  // For a reader that evaluates the payload and keeps nothing of it (a
  // filter over the stored text): the cached value on a hit; on a miss a
  // view of the stored text (valid until the next write), whose length is
  // added to parsed_bytes. Counted as get() counts, but the cache is not
  // filled. Nothing when the node has no entry.
  std::optional<PayloadPeek> peek(NodeId id) const;
  // peek(id) that also starts fetching the cache slot of `ahead`; counted
  // exactly as peek(id).
  std::optional<PayloadPeek> peek(NodeId id, NodeId ahead) const;
  // peek(id) (with `ahead` other than 0: peek(id, ahead)) for a reader that
  // uses a cached value only while `borrow` is open: the same counts,
  // meters and recency, the hit's value borrowed instead of shared
  // (PayloadCache::lookup_borrowed).
  std::optional<PayloadBorrowedPeek> peek_borrowed(NodeId id, PayloadCache::Borrow& borrow, NodeId ahead = 0) const;
  // peek_borrowed(id, borrow) that also moves the fetches of the ids the
  // reader peeks soon on one stage (PayloadCache::Ahead): the same counts,
  // meters and recency.
  std::optional<PayloadBorrowedPeek> peek_borrowed(NodeId id, PayloadCache::Borrow& borrow,
                                                   const PayloadCache::Ahead& ahead) const;
  // get(id) (with `ahead` other than 0: get(id, ahead)) for such a reader:
  // a hit's value borrowed; on a miss what get() reads is kept in `keep`
  // (replacing what it held) and returned from there.
  const Json* get_borrowed(NodeId id, PayloadCache::Borrow& borrow, PayloadRef& keep, NodeId ahead = 0) const;
  // peek() of ids[0], ids[1], ... in order, up to and including the first
  // miss, the cache probes overlapped under one hold of the slot lock
  // (PayloadCache::lookup_run). Returns how many ids were peeked (at least
  // one when `ids` is not empty); out[i] is the cached value of a hit. When
  // the run ended at a miss, its out entry is null and `missed` is what
  // peek() gives for that id (the stored text, its bytes counted, or nothing
  // for an id without an entry); otherwise `missed` is empty. Counters,
  // meters and recency are exactly those of that many peek() calls.
  size_t peek_run(std::span<const NodeId> ids, PayloadRef* out, std::optional<PayloadPeek>& missed) const;
  // peek_run() for a reader that uses the cached values only while
  // `borrow` is open: out[i] is a hit's value, borrowed instead of shared
  // (PayloadCache::lookup_run_borrowed); the same counts, meters, recency
  // and `missed`. `wanted` (null: every id) names the ids whose values the
  // caller reads, as lookup_run_borrowed's does.
  size_t peek_run_borrowed(std::span<const NodeId> ids, const Json** out, PayloadCache::Borrow& borrow,
                           std::optional<PayloadPeek>& missed, const uint8_t* wanted = nullptr) const;
  // peek_borrowed() of ids[i] into out[i] for every i, in order (out.size()
  // == ids.size(); nothing for an id without an entry): the same values,
  // texts, counts, meters and recency as one peek_borrowed() per id. For a
  // reader of many nodes that needs no other read in between (a count the
  // index proves, which reads each payload only to count the read): under
  // one hold of the slot lock (callers pass a few hundred ids at most), the
  // directory entries are read first and the cache probed only for ids whose
  // cached bit is set or that have no entry (lookup_each_borrowed_held);
  // while the cache holds half the payloads or more, it is probed first and
  // the directory read for the misses alone (lookup_each_borrowed). The
  // misses' bytes are counted once.
  void peek_each_borrowed(std::span<const NodeId> ids, std::span<std::optional<PayloadBorrowedPeek>> out,
                          PayloadCache::Borrow& borrow) const;
  // A share of a value a borrowed read of `id` gave, its borrow still open
  // (PayloadCache::share_borrowed): counts nothing, moves no recency.
  PayloadRef share_borrowed(NodeId id, const Json* borrowed) const { return cache_.share_borrowed(id, borrowed); }
  void share_each_borrowed(std::span<const NodeId> ids, std::span<const Json* const> borrowed, PayloadRef* out) const {
    cache_.share_each_borrowed(ids, borrowed, out);
  }
  // Starts fetching the cache's hash slot of `id` (for a get or peek of it
  // soon); counts and changes nothing. expect() fetches the directory entry.
  void prefetch_cached(NodeId id) const { cache_.prefetch(id); }
  // Counts `n` reads that get() would have answered from the cache, without
  // probing it (the caller holds the values and knows they are cached):
  // lookups and hits grow by n, with the reading thread's meters; recency
  // is left alone.
  void count_hits(uint64_t n) const { cache_.count_hits(n); }
  // A sweep of the cache over `ids` (PayloadCache::Sweep): when it finishes,
  // the counts, meters, recency and values of peek_run_borrowed(ids), every
  // id a hit.
  PayloadCache::Sweep sweep(PayloadCache::Borrow& borrow, std::span<const NodeId> ids) const {
    return PayloadCache::Sweep(cache_, borrow, ids);
  }
  // The number of cached values, in O(1) without walking or locking the
  // cache (stats().cached_entries does both). Every cached value belongs to
  // an entry of the directory, so cached_entries() == size() says that every
  // payload is cached.
  uint64_t cached_entries() const { return cache_.entries(); }
  // The value of `id` from the text a peek of it handed out, after all: the
  // text is parsed and the value offered to the cache as get() does on a
  // miss, but nothing is counted again (the peek counted the lookup, the
  // miss and the bytes). Null when the text cannot be read back.
  PayloadRef get_peeked(NodeId id, std::string_view text) const;
  // get_peeked in two steps, for a reader that parses many texts at once:
  // parse_peeked(text) is its parse alone (null when the text cannot be
  // read back), which counts nothing and touches neither the cache nor the
  // store, so any thread may run it; adopt_peeked(id, value) then offers
  // that value to the cache as get_peeked does and returns it (a null
  // value is returned with nothing offered).
  // get_peeked(id, text) == adopt_peeked(id, parse_peeked(text)).
  static PayloadRef parse_peeked(std::string_view text);
  PayloadRef adopt_peeked(NodeId id, PayloadRef value) const;
  // adopt_peeked(ids[i], values[i]) for every i, in order (values not
  // null), the values offered to the cache under one hold of its locks: the
  // same entries, stamps, evictions and counts. The values are moved out.
  void adopt_peeked_many(std::span<const NodeId> ids, std::span<PayloadRef> values) const;
  // For a reader that took the text of a peek that missed and reads the
  // same node again, no other payload read in between: counts what get()
  // counts at this read had the peek been a get() (which parsed the text
  // and offered the value to the cache), without parsing and without
  // filling the cache. That is a hit when the value would have been cached
  // (json_heap_bytes_bound of the text's length within the entry limit and
  // the budget), a miss that parses the text again when nothing can be
  // cached (a budget or entry limit below the 32 bytes of any value). False, with nothing counted, when the text's length
  // cannot decide it: the caller then parses (get_peeked) and reads through
  // get(). Stored texts always read back (validated when written), so the
  // outcome never hinges on a failed parse.
  bool count_repeat_read(std::string_view text) const;
  std::optional<std::string_view> raw_bytes(NodeId id) const;
  bool contains(NodeId id) const { return directory_.find(id) != directory_.end(); }
  // A hint that `id` is written soon: starts fetching its directory entry.
  void expect(NodeId id) const { hash_prefetch(directory_, id); }
  uint64_t size() const { return directory_.size(); }
  // Every id of the directory, ascending.
  std::vector<NodeId> sorted_ids() const;

  // Stores an inline copy of `text` after validate_payload_json; on failure
  // nothing changes.
  void put_bytes(NodeId id, std::string_view text);
  // put_bytes for the loader, which fills a new store: `id` has no entry
  // yet and the cache is empty, so neither is consulted.
  void put_loaded_bytes(NodeId id, std::string_view text);
  // Serialises `value` compactly (keys sorted), stores it and caches it.
  // InvalidInput when it nests too deeply; nothing changes then.
  void put_json(NodeId id, Json value);
  // put_json for a value already known to pass check_json_depth (the store's
  // writes check before they change anything). With CacheFill::WithinRoom
  // the value is cached only when it fits the budget without evicting
  // anything (the writes of a large commit would otherwise push every value
  // readers use out of the cache, for values no one has read yet).
  enum class CacheFill { Evicting, WithinRoom };
  void put_checked_json(NodeId id, Json value, CacheFill fill = CacheFill::Evicting);
  // put_checked_json for a caller that has dumped the value already (a
  // commit logs the same text): `text` must be json_dump(value), and is
  // stored as it is instead of dumping the value again.
  void put_checked_json_text(NodeId id, Json value, std::string_view text, CacheFill fill = CacheFill::Evicting);
  // Drops the cache entry and the directory entry; an unknown id does nothing.
  void remove(NodeId id);
  // Drops only the cache entry.
  void evict_cached(NodeId id) const;
  // Offers a value to the cache, within the limits; nothing for an id
  // without a payload.
  void cache_insert(NodeId id, PayloadRef value) const;

  // PayloadCache::WriteRun over this store's cache, for a run of payload
  // writes under the owner's write lock (put_checked_json_text and the
  // get() of the replaced value take no cache lock of their own meanwhile).
  class WriteRun {
   public:
    explicit WriteRun(const PayloadStore& store) : run_(store.cache_) {}

   private:
    PayloadCache::WriteRun run_;
  };

  void set_cache_limits(uint64_t budget_bytes, uint64_t entry_limit_bytes);
  uint64_t cache_budget_bytes() const { return cache_budget_bytes_; }
  uint64_t cache_entry_limit_bytes() const { return cache_entry_limit_bytes_; }

  // Replaces the whole directory by mapped entries of `map` (ranges in
  // ascending id order) and starts a new empty cache (limits kept). Every
  // range is checked first: a zero or repeated id or an end below its start
  // gives CorruptedFile "Payload 目录包含非法或重复 NodeId/范围", a range
  // outside the map "Payload mmap 范围越界", and its text must pass
  // validate_payload_json; on any failure the store is unchanged.
  // `texts_validated`: the caller (the sidecar reader) has already run
  // validate_payload_json over every range, so the texts are not scanned a
  // second time; the range checks always run.
  void attach_sidecar(std::shared_ptr<const MappedFile> map, std::vector<PayloadRange> entries,
                      bool texts_validated = false);
  // The directory attach_sidecar builds for a list of ranges, made ahead
  // (by the sidecar reader, on a thread of its own while the file is still
  // being checked, from the same bytes its checked ranges come from).
  class MappedDirectory {
   public:
    MappedDirectory() = default;
    uint64_t size() const { return map_.size(); }

   private:
    friend class PayloadStore;
    HashMap<NodeId, Entry> map_;
  };
  // The directory of range(0), ..., range(count - 1), as attach_sidecar
  // builds it from those ranges: reserved for `count` entries, filled in
  // that order (a repeated id keeps its first range). Checks nothing.
  template <class RangeAt>
  static MappedDirectory make_mapped_directory(uint64_t count, RangeAt&& range_at);
  // attach_sidecar with the directory made ahead from exactly `entries`
  // (make_mapped_directory over them, in order): the same checks in the same
  // order, then `made` becomes the directory instead of one built here. A
  // `made` of another size than `entries` is ignored.
  void attach_sidecar(std::shared_ptr<const MappedFile> map, std::vector<PayloadRange> entries,
                      bool texts_validated, MappedDirectory made);
  const std::shared_ptr<const MappedFile>& sidecar() const { return sidecar_; }

  PayloadStoreStats stats() const;
  // directory_bytes + inline_bytes + cached_bytes, saturating (the figures
  // of the memory estimate), without walking the cache.
  uint64_t memory_bytes() const;

  // Capacity of the directory (entries it holds before it must grow) and its
  // reservation, for the store's capacity planning.
  uint64_t directory_capacity() const;
  void reserve_directory(uint64_t entries);

  // Cache recency order, least recently used first (tests, diagnostics).
  std::vector<NodeId> cache_recency_order() const;

 private:
  // The checks of attach_sidecar, in its order.
  static void check_sidecar_ranges(const MappedFile& map, const std::vector<PayloadRange>& entries,
                                   bool texts_validated);
  // Installs a checked directory of mapped entries.
  void install_sidecar(std::shared_ptr<const MappedFile> map, HashMap<NodeId, Entry> directory);

  std::string_view text_of(const Entry& e) const;
  // The text's first byte in the sidecar (0 for an owned copy), without the
  // cached bit; whether the bit is set.
  static uint64_t start_of(const Entry& e) {
    return std::atomic_ref<uint64_t>(e.start).load(std::memory_order_relaxed) & ~kCachedBit;
  }
  static bool cached_bit(const Entry& e) {
    return (std::atomic_ref<uint64_t>(e.start).load(std::memory_order_relaxed) & kCachedBit) != 0;
  }
  // The cache's membership hook: sets or clears the cached bit of `id`'s
  // directory entry (an id without one has nothing to keep).
  static void note_cached(const void* owner, NodeId id, bool cached);
  // Points `e` at a new owned copy of `text`, freeing what it owned before.
  void set_owned(Entry& e, std::string_view text);
  void free_owned(Entry& e);
  void free_all_owned();

  void store_inline(NodeId id, std::string_view text);
  // store_inline that leaves the cache entry of `id` to the caller; true
  // when the id had an entry in the directory before.
  bool store_inline_keeping_cache(NodeId id, std::string_view text);
  void cache_insert(NodeId id, PayloadRef value, CacheFill fill) const;
  // What get() and peek() do after the cache missed.
  PayloadRef read_missed(NodeId id) const;
  std::optional<PayloadPeek> peek_missed(NodeId id) const;

  HashMap<NodeId, Entry> directory_;
  std::shared_ptr<const MappedFile> sidecar_;
  mutable PayloadCache cache_;
  uint64_t cache_budget_bytes_ = kDefaultPayloadCacheBudget;
  uint64_t cache_entry_limit_bytes_ = kDefaultPayloadCacheEntryLimit;
  uint64_t inline_bytes_ = 0;
  uint64_t owned_entries_ = 0;
};

template <class RangeAt>
PayloadStore::MappedDirectory PayloadStore::make_mapped_directory(uint64_t count, RangeAt&& range_at) {
  MappedDirectory made;
  HashMap<NodeId, Entry>& directory = made.map_;
  directory.reserve(static_cast<size_t>(count));
  // Fetching a few entries ahead hides the cache misses of a directory
  // larger than the caches.
  constexpr uint64_t kLookahead = 8;
  for (uint64_t i = 0; i < count; ++i) {
    if (i + kLookahead < count) hash_prefetch(directory, range_at(i + kLookahead).id);
    const PayloadRange r = range_at(i);
    directory.emplace(r.id, Entry{nullptr, r.start, r.end});
  }
  return made;
}

}  // namespace zorvanedb
