#include "storage/memtable/payload_store.hpp"

#include "common/error.hpp"
#include "common/hash_prefetch.hpp"
#include "common/json_prefetch.hpp"
#include "common/json_scan.hpp"
#include "common/radix_sort.hpp"
#include "storage/files/payload_sidecar.hpp"
#include "storage/memtable/payload_meter.hpp"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace zorvanedb {

namespace {

// A thread keeps its dump buffer between writes up to this size.
constexpr size_t kDumpScratchKeepBytes = 64 * 1024;

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::string position_text(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// Checks the syntax of one JSON value without building it. The library's
// event parser is iterative; this handler only counts nesting, so any input
// is scanned in constant stack space. `complete` records that the top-level
// value has ended, which tells a fault inside the value from a fault in the
// bytes after it.
class SyntaxScan {
 public:
  explicit SyntaxScan(size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
  bool string(Json::string_t&) { return scalar(); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) { return open(); }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(); }
  bool end_array() { return close(); }

  bool parse_error(size_t position, const std::string&, const Json::exception& ex) {
    error_position_ = position;
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      size_t close_at = what.find("] ");
      if (close_at != std::string_view::npos) what.remove_prefix(close_at + 2);
    }
    message_.assign(what);
    return false;
  }

  bool complete() const { return complete_; }
  bool too_deep() const { return too_deep_; }
  size_t error_position() const { return error_position_; }
  const std::string& message() const { return message_; }

 private:
  bool scalar() {
    if (depth_ == 0) complete_ = true;
    return true;
  }
  bool open() {
    if (depth_ >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 0) complete_ = true;
    return true;
  }

  size_t max_depth_;
  size_t depth_ = 0;
  bool complete_ = false;
  bool too_deep_ = false;
  size_t error_position_ = 0;
  std::string message_;
};

[[noreturn]] void throw_invalid(const std::string& description) {
  throw DatabaseError::corrupted("Payload JSON 无效: " + description);
}

[[noreturn]] void throw_trailing(const std::string& description) {
  throw DatabaseError::corrupted("Payload JSON 尾部无效: " + description);
}

// A message of the library that lacks a position gets one.
std::string with_position(std::string_view text, const SyntaxScan& scan) {
  if (scan.message().find(" at line ") != std::string::npos) return scan.message();
  return "parse error at " + position_text(text, std::min(scan.error_position(), text.size())) +
         ": " + scan.message();
}

}  // namespace

void check_json_depth(const Json& value) {
  if (json_too_deep(value)) throw DatabaseError::invalid_input(kJsonTooDeepMessage);
}

void validate_payload_json(std::string_view text) {
  // Stored payloads nearly always pass the quick scan; only a text it does
  // not accept goes through the library's parser, which gives the verdict
  // and the message.
  if (json_quick_accept(text, kMaxJsonDepth)) return;
  // The library stops at a NUL byte as if the text ended there and skips a
  // leading byte order mark; the reader refuses both, so the scan does too.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    throw_invalid("parse error at line 1, column 1: unexpected byte order mark");
  }
  const size_t nul = text.find('\0');
  const std::string_view scanned = nul == std::string_view::npos ? text : text.substr(0, nul);

  SyntaxScan scan(kMaxJsonDepth);
  const char* begin = scanned.data();
  const char* end = begin + scanned.size();
  const bool ok = Json::sax_parse(begin, end, &scan, Json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (scan.too_deep()) throw DatabaseError::invalid_input(kJsonTooDeepMessage);
  if (!ok) {
    if (scan.complete()) throw_trailing(with_position(text, scan));
    // The scan ran into the NUL byte (seen as the end of the text).
    if (nul != std::string_view::npos && scan.error_position() >= scanned.size()) {
      throw_invalid("parse error at " + position_text(text, nul) + ": unexpected NUL byte");
    }
    throw_invalid(with_position(text, scan));
  }
  if (nul != std::string_view::npos) {
    throw_trailing("parse error at " + position_text(text, nul) + ": unexpected NUL byte");
  }
}

uint64_t json_value_heap_bytes(const Json& value) {
  // A string in the small-string buffer allocates nothing, so its length
  // stands for its buffer (an exact fit).
  auto string_bytes = [](const std::string& s) -> uint64_t {
    std::string empty;
    return s.capacity() > empty.capacity() ? s.capacity() : s.size();
  };
  uint64_t total = 0;
  // Values still to visit, last in first out; a payload of a few dozen
  // members at each level is sized without allocating.
  absl::InlinedVector<const Json*, 32> todo{&value};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    total += 32;
    switch (v->type()) {
      case Json::value_t::string:
        total += string_bytes(v->get_ref<const Json::string_t&>());
        break;
      case Json::value_t::array: {
        const auto& arr = v->get_ref<const Json::array_t&>();
        total = sat_add(total, sat_mul(32, arr.capacity()));
        for (const Json& child : arr) todo.push_back(&child);
        break;
      }
      case Json::value_t::object: {
        for (const auto& [key, child] : v->get_ref<const Json::object_t&>()) {
          total += string_bytes(key);
          todo.push_back(&child);
        }
        break;
      }
      default:
        break;
    }
  }
  return total;
}

uint64_t json_heap_bytes_bound(uint64_t text_bytes) {
  return sat_add(sat_mul(text_bytes, 128), 64);
}

// ---- PayloadCache --------------------------------------------------------------

namespace {

// Hit entries take their ticket here. Two threads hitting one entry at once
// leave the later ticket.
void stamp_with(PayloadCache::Entry& e, uint64_t ticket) {
  uint64_t stamp = e.stamp.load(std::memory_order_relaxed);
  while (stamp < ticket && !e.stamp.compare_exchange_weak(stamp, ticket, std::memory_order_relaxed)) {
  }
}

// The cache whose WriteRun the thread holds (null: none).
thread_local const PayloadCache* t_write_run = nullptr;

}  // namespace

bool PayloadCache::in_write_run() const { return t_write_run == this; }

void PayloadCache::lock_all() {
  exclusive_.lock();
  for (Slot& slot : slots_) slot.mutex.lock();
}

void PayloadCache::unlock_all() {
  for (Slot& slot : slots_) slot.mutex.unlock();
  exclusive_.unlock();
}

void PayloadCache::absorb_slots() {
  for (Slot& slot : slots_) {
    hits_ = sat_add(hits_, std::exchange(slot.hits, 0));
    misses_ = sat_add(misses_, std::exchange(slot.misses, 0));
    lookups_ = sat_add(lookups_, std::exchange(slot.lookups, 0));
    parsed_bytes_ = sat_add(parsed_bytes_, std::exchange(slot.parsed_bytes, 0));
  }
  // No borrow can open while every slot lock is held, and one seen closed
  // has finished reading (its end released what it read).
  if (has_retired_.load(std::memory_order_acquire) && !borrows_open()) {
    std::vector<PayloadRef>().swap(retired_);
    has_retired_.store(false, std::memory_order_relaxed);
  }
}

// Holds the exclusive lock and every slot lock (already held within the
// thread's WriteRun), then absorbs the slots.
class PayloadCache::Exclusive {
 public:
  explicit Exclusive(PayloadCache& cache) : cache_(cache), locks_(!cache.in_write_run()) {
    if (locks_) cache_.lock_all();
    cache_.absorb_slots();
  }
  ~Exclusive() {
    if (locks_) cache_.unlock_all();
  }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  PayloadCache& cache_;
  const bool locks_;
};

PayloadCache::SlotLock::SlotLock(PayloadCache& cache, Slot& slot)
    : mutex_(cache.in_write_run() ? nullptr : &slot.mutex) {
  if (mutex_ != nullptr) mutex_->lock();
}

PayloadCache::WriteRun::WriteRun(PayloadCache& cache) {
  if (cache.in_write_run()) return;
  // A run of another cache's on this thread would be forgotten here.
  if (t_write_run != nullptr) internal_failure("payload cache write runs of two caches at once");
  cache.lock_all();
  cache.absorb_slots();
  cache_ = &cache;
  t_write_run = &cache;
}

PayloadCache::WriteRun::~WriteRun() {
  if (cache_ == nullptr) return;
  t_write_run = nullptr;
  cache_->unlock_all();
}

PayloadCache::Slot& PayloadCache::own_slot() {
  // Threads take slots in turn, so a pool of up to kSlots threads never
  // shares one.
  static std::atomic<size_t> next_slot{0};
  thread_local const size_t slot = next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slots_[slot];
}

void PayloadCache::touch(Entry& e) {
  // The ticket is drawn under the slot lock: an exclusive member, which
  // holds every slot lock, sees every stamp drawn before it.
  stamp_with(e, next_ticket_.fetch_add(1, std::memory_order_relaxed));
}

template <class Out, class BeforeProbe, class Take>
Out PayloadCache::lookup_counted(NodeId id, BeforeProbe before_probe, Take take) {
  Slot& slot = own_slot();
  SlotLock lock(*this, slot);
  before_probe();
  slot.lookups = sat_add(slot.lookups, 1);
  payload_meters_note_lookup();
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    slot.misses = sat_add(slot.misses, 1);
    return Out{};
  }
  slot.hits = sat_add(slot.hits, 1);
  touch(it->second);
  return take(slot, it->second);
}

PayloadRef PayloadCache::lookup(NodeId id) {
  return lookup_counted<PayloadRef>(id, [] {}, [](Slot&, const Entry& e) { return e.value; });
}

PayloadRef PayloadCache::lookup(NodeId id, NodeId ahead) {
  return lookup_counted<PayloadRef>(id, [&] { hash_prefetch(entries_, ahead); },
                                    [](Slot&, const Entry& e) { return e.value; });
}

const Json* PayloadCache::lookup_borrowed(NodeId id, Borrow& borrow, NodeId ahead) {
  return lookup_counted<const Json*>(
      id,
      [&] {
        if (ahead != 0) hash_prefetch(entries_, ahead);
      },
      [&](Slot& slot, const Entry& e) {
        if (borrow.cache_ == nullptr) borrow_hit(slot, borrow, e.value);
        return e.value.get();
      });
}

const Json* PayloadCache::lookup_borrowed(NodeId id, Borrow& borrow, const Ahead& ahead) {
  return lookup_counted<const Json*>(
      id, [&] { fetch_ahead(ahead); },
      [&](Slot& slot, const Entry& e) {
        if (borrow.cache_ == nullptr) borrow_hit(slot, borrow, e.value);
        return e.value.get();
      });
}

void PayloadCache::fetch_ahead(const Ahead& ahead) {
  // The slot lock keeps the entries and their values as they are, so the
  // entries found here may be read. The later stages go first: their
  // memory was fetched longest ago.
  auto held = [&](NodeId id) -> const Entry* {
    if (id == 0) return nullptr;
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
  };
  if (const Entry* e = held(ahead.members)) json_prefetch_members(*e->value);
  if (const Entry* e = held(ahead.object)) json_prefetch_object(*e->value);
  if (const Entry* e = held(ahead.value)) {
    // The hit writes the stamp, which may sit on the slot's next line.
    __builtin_prefetch(&e->stamp, 1);
    __builtin_prefetch(e->value.get());
  }
  if (ahead.slot != 0) hash_prefetch(entries_, ahead.slot);
}

void PayloadCache::borrow_hit(Slot& slot, Borrow& borrow, const PayloadRef& value) {
  // While dropped values wait for every open borrow to end, no new borrow
  // opens: the reader takes a share instead. Open borrows then only end, so
  // the waiting values are freed within one evaluation's time, however many
  // readers keep reading while values are dropped.
  if (has_retired_.load(std::memory_order_acquire)) {
    borrow.kept_.push_back(value);
    return;
  }
  // Opened under the slot lock, before the value is read: an exclusive
  // member that drops it afterwards sees the borrow.
  slot.borrows.fetch_add(1, std::memory_order_relaxed);
  borrow.cache_ = this;
  borrow.slot_ = &slot;
}

void PayloadCache::end_borrow(Slot& slot) {
  // Release: this reader's reads of borrowed values come before an
  // exclusive member that sees the borrow closed frees them.
  if (slot.borrows.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (has_retired_.load(std::memory_order_acquire)) Exclusive free_retired(*this);
}

bool PayloadCache::borrows_open() const {
  for (const Slot& slot : slots_) {
    if (slot.borrows.load(std::memory_order_acquire) != 0) return true;
  }
  return false;
}

void PayloadCache::release(PayloadRef& value) {
  if (value && borrows_open()) {
    retired_.push_back(std::move(value));
    has_retired_.store(true, std::memory_order_release);
  }
  value.reset();
}

void PayloadCache::prefetch(NodeId id) {
  // The entry map changes only under every slot lock, so holding this
  // thread's one is enough to read its table.
  Slot& slot = own_slot();
  SlotLock lock(*this, slot);
  hash_prefetch(entries_, id);
}

// The shortest run that tries to hold every slot lock (lookup_run_with):
// below it, taking the locks costs more than the atomic stamps it saves.
constexpr size_t kSoleRun = 64;

template <class Take, class Miss>
size_t PayloadCache::lookup_run_with(std::span<const NodeId> ids, bool shares, const uint8_t* wanted, Take take,
                                     Miss miss) {
  // The entries cannot change while the slot lock is held, so a chunk of
  // ids is looked up in stages, each over the whole chunk, and the memory
  // reads of one stage overlap instead of following one another: the hash
  // positions are fetched, then the entries found (up to the first miss)
  // and their values and stamps fetched. Only then are the lookups counted
  // and the hits stamped, in id order, with tickets drawn as one block: the
  // same counts and the same order of stamps as one lookup after another.
  // Last the values' object blocks are fetched (what a reader of the run
  // reads next; json_prefetch_members is the reader's next step).
  constexpr size_t kChunk = 64;
  std::array<Entry*, kChunk> found;
  Slot& slot = own_slot();
  SlotLock lock(*this, slot);
  // A run of kSoleRun ids or more that finds every other slot lock free
  // takes them too (try_lock, never waiting) and holds them for the run.
  // Every stamp writer holds a slot lock, so then no other hit or insert
  // can stamp meanwhile: the stamp a hit finds is older than its ticket and
  // stays so, and a plain store gives what stamp_with's atomic exchange
  // would, without one per hit. A reader arriving meanwhile waits for this
  // one run; a run that finds a lock taken stamps as any hit does.
  struct SoleHold {
    std::array<Slot, kSlots>& slots;
    std::array<bool, kSlots> taken{};
    bool held = false;
    void take(const Slot& own) {
      for (size_t k = 0; k < kSlots; ++k) {
        if (&slots[k] == &own) continue;
        if (!slots[k].mutex.try_lock()) {
          release();
          return;
        }
        taken[k] = true;
      }
      held = true;
    }
    void release() {
      for (size_t k = 0; k < kSlots; ++k) {
        if (taken[k]) slots[k].mutex.unlock();
        taken[k] = false;
      }
      held = false;
    }
    ~SoleHold() { release(); }
  } sole{slots_};
  // Within the thread's WriteRun every lock is held already.
  const bool in_run = in_write_run();
  if (ids.size() >= kSoleRun && !in_run) sole.take(slot);
  const bool alone = in_run || sole.held;
  size_t done = 0;
  while (done < ids.size()) {
    const size_t count = std::min(kChunk, ids.size() - done);
    const NodeId* chunk = ids.data() + done;
    for (size_t i = 0; i < count; ++i) hash_prefetch(entries_, chunk[i]);
    size_t hits = 0;
    for (; hits < count; ++hits) {
      auto it = entries_.find(chunk[hits]);
      if (it == entries_.end()) break;
      Entry& e = it->second;
      found[hits] = &e;
      // The stamp may sit on the slot's next cache line; a value made by
      // make_shared has its counts just before it, written only by a
      // reader that takes a share. A value the caller does not read is
      // left where it is.
      __builtin_prefetch(&e.stamp, 1);
      if (wanted != nullptr && wanted[done + hits] == 0) continue;
      __builtin_prefetch(e.value.get());
      if (shares) __builtin_prefetch(reinterpret_cast<const char*>(e.value.get()) - 16, 1);
    }
    const bool missed = hits < count;
    const uint64_t looked = hits + (missed ? 1 : 0);
    slot.lookups = sat_add(slot.lookups, looked);
    payload_meters_note_lookups(looked);
    slot.hits = sat_add(slot.hits, hits);
    if (hits != 0) {
      const uint64_t first = next_ticket_.fetch_add(hits, std::memory_order_relaxed);
      if (alone) {
        for (size_t i = 0; i < hits; ++i) found[i]->stamp.store(first + i, std::memory_order_relaxed);
      } else {
        for (size_t i = 0; i < hits; ++i) stamp_with(*found[i], first + i);
      }
      // The values' object blocks once the stamps are written: the values
      // fetched above have had that long to arrive.
      for (size_t i = 0; i < hits; ++i) {
        if (wanted == nullptr || wanted[done + i] != 0) json_prefetch_object(*found[i]->value);
      }
      take(slot, std::span<Entry* const>(found.data(), hits), done);
    }
    if (missed) {
      slot.misses = sat_add(slot.misses, 1);
      miss(done + hits);
      return done + hits + 1;
    }
    done += count;
  }
  return done;
}

size_t PayloadCache::lookup_run(std::span<const NodeId> ids, PayloadRef* out) {
  return lookup_run_with(
      ids, true, nullptr,
      [&](Slot&, std::span<Entry* const> hits, size_t at) {
        for (size_t i = 0; i < hits.size(); ++i) out[at + i] = hits[i]->value;
      },
      [&](size_t at) { out[at] = nullptr; });
}

size_t PayloadCache::lookup_run_borrowed(std::span<const NodeId> ids, const Json** out, Borrow& borrow,
                                         const uint8_t* wanted) {
  return lookup_run_with(
      ids, false, wanted,
      [&](Slot& slot, std::span<Entry* const> hits, size_t at) {
        for (size_t i = 0; i < hits.size(); ++i) {
          // Once open, the borrow covers every later hit; until then each
          // hit asks (a value kept as a share while dropped values wait).
          if (borrow.cache_ == nullptr) borrow_hit(slot, borrow, hits[i]->value);
          out[at + i] = hits[i]->value.get();
        }
      },
      [&](size_t at) { out[at] = nullptr; });
}

PayloadCache::Sweep::Sweep(PayloadCache& cache, Borrow& borrow, std::span<const NodeId> ids)
    : cache_(cache), borrow_(borrow), ids_(ids) {
  if (cache_.in_write_run() || ids_.empty()) return;
  slot_ = &cache_.own_slot();
  static_assert(kSlots <= 32);
  for (size_t k = 0; k < kSlots; ++k) {
    if (!cache_.slots_[k].mutex.try_lock()) return;
    taken_ |= uint32_t{1} << k;
  }
  // With every slot lock held nothing can retire a value or open a borrow
  // of this cache meanwhile, so this answer stays true for the sweep.
  if (!borrow_.open() && cache_.has_retired_.load(std::memory_order_acquire)) return;
  held_ = true;
  // Every ticket is drawn under a slot lock: none is drawn by another
  // thread before the sweep ends, so the block can be handed back.
  first_ticket_ = cache_.next_ticket_.fetch_add(ids_.size(), std::memory_order_relaxed);
  old_ = std::make_unique_for_overwrite<uint64_t[]>(ids_.size());
}

PayloadCache::Sweep::~Sweep() {
  if (held_ && !finished_) undo();
  for (size_t k = 0; k < kSlots; ++k) {
    if ((taken_ >> k) & 1) cache_.slots_[k].mutex.unlock();
  }
}

bool PayloadCache::Sweep::take(size_t begin, size_t end, const Json** out, const uint8_t* wanted) {
  // The stages of lookup_run_with over chunks of the range: the hash
  // positions fetched, the entries found and their stamps and values
  // fetched, then the stamps written (plain stores: no other thread stamps
  // while every slot lock is held, and the ranges are disjoint), the old
  // ones kept for undo(), and the values' object blocks fetched.
  constexpr size_t kChunk = 64;
  std::array<Entry*, kChunk> found;
  auto& entries = cache_.entries_;
  for (size_t at = begin; at < end; at += kChunk) {
    if (missed_.load(std::memory_order_relaxed)) return false;
    const size_t count = std::min(kChunk, end - at);
    const NodeId* chunk = ids_.data() + at;
    const uint8_t* want = wanted == nullptr ? nullptr : wanted + (at - begin);
    for (size_t i = 0; i < count; ++i) hash_prefetch(entries, chunk[i]);
    for (size_t i = 0; i < count; ++i) {
      auto it = entries.find(chunk[i]);
      if (it == entries.end()) {
        missed_.store(true, std::memory_order_relaxed);
        return false;
      }
      Entry& e = it->second;
      found[i] = &e;
      __builtin_prefetch(&e.stamp, 1);
      if (want == nullptr || want[i] != 0) __builtin_prefetch(e.value.get());
    }
    for (size_t i = 0; i < count; ++i) {
      old_[at + i] = found[i]->stamp.load(std::memory_order_relaxed);
      found[i]->stamp.store(first_ticket_ + at + i, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < count; ++i) {
      const Json* value = found[i]->value.get();
      if (want == nullptr || want[i] != 0) json_prefetch_object(*value);
      out[at - begin + i] = value;
    }
  }
  return true;
}

bool PayloadCache::Sweep::finish() {
  if (!held_ || finished_) return false;
  if (missed_.load(std::memory_order_relaxed)) {
    undo();
    finished_ = true;
    return false;
  }
  finished_ = true;
  const uint64_t n = ids_.size();
  slot_->lookups = sat_add(slot_->lookups, n);
  payload_meters_note_lookups(n);
  slot_->hits = sat_add(slot_->hits, n);
  // The first hit opens the borrow, as in a run (the constructor made sure
  // no dropped value waits when it is not open yet).
  if (!borrow_.open()) cache_.borrow_hit(*slot_, borrow_, cache_.entries_.find(ids_[0])->second.value);
  return true;
}

void PayloadCache::Sweep::undo() {
  auto& entries = cache_.entries_;
  for (size_t i = 0; i < ids_.size(); ++i) {
    // A missed id has no entry; an entry another position's ticket cannot
    // hold (the ids are distinct) was stamped at i when it holds i's.
    auto it = entries.find(ids_[i]);
    if (it == entries.end()) continue;
    std::atomic<uint64_t>& stamp = it->second.stamp;
    if (stamp.load(std::memory_order_relaxed) == first_ticket_ + i) stamp.store(old_[i], std::memory_order_relaxed);
  }
  cache_.next_ticket_.store(first_ticket_, std::memory_order_relaxed);
}

size_t PayloadCache::lookup_each_borrowed(std::span<const NodeId> ids, const Json** out, Borrow& borrow) {
  // Every id may be held: each is probed, under one hold of the slot lock.
  Hold held = hold();
  const absl::InlinedVector<uint8_t, 256> every(ids.size(), 1);
  return lookup_each_borrowed_held(held, ids, std::span<const uint8_t>(every.data(), every.size()), out, borrow);
}

size_t PayloadCache::lookup_each_borrowed_held(Hold& hold, std::span<const NodeId> ids, std::span<const uint8_t> maybe,
                                               const Json** out, Borrow& borrow) {
  // The entries cannot change while the hold keeps the slot lock, which
  // also makes the caller's knowledge and these probes one moment. So the
  // hash positions of the ids a few probes on are fetched while an id is
  // probed, and the hits of a chunk are stamped in id order with tickets
  // drawn as one block: the same counts and the same order of stamps as one
  // lookup after another. An id the cache cannot hold (maybe[i] == 0) is
  // the miss its probe would find, and so is every id of an empty cache.
  constexpr size_t kChunk = 64;
  // Each fetch ahead is of two lines (the control bytes and the slot, the
  // slot wasted on a miss): fewer in flight leave room for the fetches of
  // the directory entries that follow a batch of misses.
  constexpr size_t kAhead = 8;
  Slot& slot = hold.slot_;
  const size_t n = ids.size();
  std::fill(out, out + n, nullptr);
  absl::InlinedVector<uint32_t, 256> probed;
  if (!entries_.empty()) {
    for (size_t i = 0; i < n; ++i) {
      if (maybe[i] != 0) probed.push_back(static_cast<uint32_t>(i));
    }
  }
  const size_t m = probed.size();
  for (size_t k = 0; k < m && k < kAhead; ++k) hash_prefetch(entries_, ids[probed[k]]);
  std::array<Entry*, kChunk> found;
  size_t all_hits = 0;
  for (size_t done = 0; done < m; done += kChunk) {
    const size_t count = std::min(kChunk, m - done);
    size_t hits = 0;
    for (size_t k = done; k < done + count; ++k) {
      if (k + kAhead < m) hash_prefetch(entries_, ids[probed[k + kAhead]]);
      auto it = entries_.find(ids[probed[k]]);
      if (it == entries_.end()) continue;
      Entry& e = it->second;
      __builtin_prefetch(&e.stamp, 1);
      found[hits++] = &e;
      out[probed[k]] = e.value.get();
    }
    if (hits != 0) {
      const uint64_t first = next_ticket_.fetch_add(hits, std::memory_order_relaxed);
      for (size_t i = 0; i < hits; ++i) {
        stamp_with(*found[i], first + i);
        // Once open, the borrow covers every later hit; until then each
        // hit asks (a value kept as a share while dropped values wait).
        if (borrow.cache_ == nullptr) borrow_hit(slot, borrow, found[i]->value);
      }
    }
    all_hits += hits;
  }
  slot.lookups = sat_add(slot.lookups, n);
  slot.hits = sat_add(slot.hits, all_hits);
  slot.misses = sat_add(slot.misses, n - all_hits);
  if (n != 0) payload_meters_note_lookups(n);
  return all_hits;
}

PayloadRef PayloadCache::share_borrowed(NodeId id, const Json* borrowed) {
  if (borrowed == nullptr) return nullptr;
  {
    Slot& slot = own_slot();
    SlotLock lock(*this, slot);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.value.get() == borrowed) return it->second.value;
  }
  // Dropped since it was borrowed: the borrow keeps it alive, and a copy is
  // the same value.
  return std::make_shared<const Json>(*borrowed);
}

void PayloadCache::share_each_borrowed(std::span<const NodeId> ids, std::span<const Json* const> borrowed,
                                       PayloadRef* out) {
  // The shares of the rows of a scan, whose ids lie far apart in the
  // table: the lookups overlap instead of each waiting for its own.
  constexpr size_t kAhead = 8;
  const size_t n = ids.size();
  // Written here, made outside the lock: the copies of values dropped since
  // they were borrowed.
  absl::InlinedVector<size_t, 16> dropped;
  {
    Slot& slot = own_slot();
    SlotLock lock(*this, slot);
    for (size_t i = 0; i < n && i < kAhead; ++i) hash_prefetch(entries_, ids[i]);
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) hash_prefetch(entries_, ids[i + kAhead]);
      out[i] = nullptr;
      if (borrowed[i] == nullptr) continue;
      auto it = entries_.find(ids[i]);
      if (it != entries_.end() && it->second.value.get() == borrowed[i]) {
        out[i] = it->second.value;
      } else {
        dropped.push_back(i);
      }
    }
  }
  for (size_t i : dropped) out[i] = std::make_shared<const Json>(*borrowed[i]);
}

void PayloadCache::count_hits(uint64_t n) {
  if (n == 0) return;
  Slot& slot = own_slot();
  SlotLock lock(*this, slot);
  slot.lookups = sat_add(slot.lookups, n);
  slot.hits = sat_add(slot.hits, n);
  payload_meters_note_lookups(n);
}

void PayloadCache::count_unprobed(bool hit, uint64_t parsed_bytes) {
  Slot& slot = own_slot();
  {
    SlotLock lock(*this, slot);
    slot.lookups = sat_add(slot.lookups, 1);
    payload_meters_note_lookup();
    if (hit) {
      slot.hits = sat_add(slot.hits, 1);
      return;
    }
    slot.misses = sat_add(slot.misses, 1);
    slot.parsed_bytes = sat_add(slot.parsed_bytes, parsed_bytes);
  }
  payload_meters_note_parsed(parsed_bytes);
}

void PayloadCache::add_parsed_bytes(uint64_t n) {
  Slot& slot = own_slot();
  {
    SlotLock lock(*this, slot);
    slot.parsed_bytes = sat_add(slot.parsed_bytes, n);
  }
  payload_meters_note_parsed(n);
}

void PayloadCache::add_bytes(uint64_t n) {
  cached_bytes_.store(sat_add(cached_bytes_.load(std::memory_order_relaxed), n), std::memory_order_relaxed);
}

void PayloadCache::sub_bytes(uint64_t n) {
  const uint64_t cached = cached_bytes_.load(std::memory_order_relaxed);
  cached_bytes_.store(cached > n ? cached - n : 0, std::memory_order_relaxed);
}

void PayloadCache::insert(NodeId id, PayloadRef value, uint64_t size, uint64_t budget, bool within_room) {
  Exclusive lock(*this);
  if (within_room && !has_room(size, budget)) return;
  insert_locked(id, std::move(value), size, budget);
}

void PayloadCache::insert_many(std::span<const NodeId> ids, std::span<PayloadRef> values,
                               std::span<const uint64_t> sizes, uint64_t budget) {
  if (values.size() != ids.size() || sizes.size() != ids.size()) {
    internal_failure("insert_many with lists of other sizes");
  }
  if (ids.empty()) return;
  Exclusive lock(*this);
  for (size_t i = 0; i < ids.size(); ++i) insert_locked(ids[i], std::move(values[i]), sizes[i], budget);
}

void PayloadCache::insert_locked(NodeId id, PayloadRef value, uint64_t size, uint64_t budget) {
  auto [it, inserted] = entries_.try_emplace(id);
  Entry& e = it->second;
  // Every hit drawn so far is older: the slots are locked.
  const uint64_t stamp = next_ticket_.fetch_add(1, std::memory_order_relaxed);
  if (inserted) {
    try {
      queue_.emplace_back(stamp, id);
    } catch (...) {
      entries_.erase(it);
      throw;
    }
    e.queued = stamp;
    entry_count_.store(entries_.size(), std::memory_order_relaxed);
    if (hook_ != nullptr) hook_(hook_owner_, id, true);
  } else {
    // Its record goes stale and is queued again when it comes up.
    sub_bytes(e.size);
    release(e.value);
  }
  e.value = std::move(value);
  e.size = size;
  e.stamp.store(stamp, std::memory_order_relaxed);
  add_bytes(size);
  evict_locked(budget);
}

void PayloadCache::drop(HashMap<NodeId, Entry>::iterator it) {
  const NodeId id = it->first;
  sub_bytes(it->second.size);
  release(it->second.value);
  entries_.erase(it);
  entry_count_.store(entries_.size(), std::memory_order_relaxed);
  if (hook_ != nullptr) hook_(hook_owner_, id, false);
}

void PayloadCache::compact_queue() {
  // Records are pairs of 16 bytes; the live ones are at most one per entry.
  if (queue_.size() + requeued_.size() <= 2 * entries_.size() + 64) return;
  std::vector<Record> live;
  live.reserve(entries_.size());
  for (auto& [id, e] : entries_) {
    e.queued = e.stamp.load(std::memory_order_relaxed);
    live.emplace_back(e.queued, id);
  }
  std::sort(live.begin(), live.end());
  queue_.assign(live.begin(), live.end());
  std::vector<Record>().swap(requeued_);
}

HashMap<NodeId, PayloadCache::Entry>::iterator PayloadCache::oldest() {
  // Every entry has one record carrying its `queued` stamp, at most its
  // stamp; records come out in stamp order, so the first whose entry still
  // has that stamp holds the smallest stamp of all. Records of dropped or
  // re-queued entries are skipped.
  constexpr auto later = std::greater<Record>();
  for (;;) {
    Record r;
    if (!requeued_.empty() && (queue_.empty() || requeued_.front() < queue_.front())) {
      std::pop_heap(requeued_.begin(), requeued_.end(), later);
      r = requeued_.back();
      requeued_.pop_back();
    } else if (!queue_.empty()) {
      r = queue_.front();
      queue_.pop_front();
    } else {
      internal_failure("payload cache entries without a queue record");
    }
    auto it = entries_.find(r.second);
    if (it == entries_.end() || it->second.queued != r.first) continue;
    const uint64_t stamp = it->second.stamp.load(std::memory_order_relaxed);
    if (stamp == r.first) return it;
    it->second.queued = stamp;
    requeued_.emplace_back(stamp, r.second);
    std::push_heap(requeued_.begin(), requeued_.end(), later);
  }
}

void PayloadCache::erase(NodeId id) {
  Exclusive lock(*this);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  drop(it);
  compact_queue();
}

void PayloadCache::evict_to(uint64_t budget) {
  Exclusive lock(*this);
  evict_locked(budget);
}

void PayloadCache::evict_locked(uint64_t budget) {
  while (cached_bytes() > budget && !entries_.empty()) {
    drop(oldest());
    evictions_ = sat_add(evictions_, 1);
  }
  if (entries_.empty()) {
    queue_.clear();
    requeued_.clear();
  }
}

void PayloadCache::reset() {
  Exclusive lock(*this);
  for (auto& [id, e] : entries_) release(e.value);
  entries_ = HashMap<NodeId, Entry>();
  std::deque<Record>().swap(queue_);
  std::vector<Record>().swap(requeued_);
  entry_count_.store(0, std::memory_order_relaxed);
  cached_bytes_.store(0, std::memory_order_relaxed);
  hits_ = misses_ = evictions_ = lookups_ = parsed_bytes_ = 0;
}

PayloadCache::Counters PayloadCache::snapshot() {
  Exclusive lock(*this);
  Counters c;
  c.cached_bytes = cached_bytes();
  c.entries = entries_.size();
  for (const auto& [id, e] : entries_) {
    if (e.value.use_count() > 1) ++c.shared_entries;
  }
  c.hits = hits_;
  c.misses = misses_;
  c.evictions = evictions_;
  c.lookups = lookups_;
  c.parsed_bytes = parsed_bytes_;
  return c;
}

std::vector<NodeId> PayloadCache::recency_order() {
  Exclusive lock(*this);
  std::vector<Record> by_stamp;
  by_stamp.reserve(entries_.size());
  for (const auto& [id, e] : entries_) by_stamp.emplace_back(e.stamp.load(std::memory_order_relaxed), id);
  std::sort(by_stamp.begin(), by_stamp.end());
  std::vector<NodeId> ids;
  ids.reserve(by_stamp.size());
  for (const Record& r : by_stamp) ids.push_back(r.second);
  return ids;
}

size_t PayloadCache::retired_values() {
  Exclusive lock(*this);
  return retired_.size();
}

// ---- PayloadStore --------------------------------------------------------------

PayloadStore::~PayloadStore() { free_all_owned(); }

std::string_view PayloadStore::text_of(const Entry& e) const {
  if (e.owned != nullptr) return std::string_view(e.owned, e.end);
  const uint64_t start = start_of(e);
  if (!sidecar_ || e.end < start || e.end > sidecar_->size()) {
    internal_failure("payload range outside the attached sidecar map");
  }
  return std::string_view(reinterpret_cast<const char*>(sidecar_->data()) + start, e.end - start);
}

void PayloadStore::note_cached(const void* owner, NodeId id, bool cached) {
  const auto* self = static_cast<const PayloadStore*>(owner);
  const auto it = self->directory_.find(id);
  if (it == self->directory_.end()) return;
  std::atomic_ref<uint64_t> word(it->second.start);
  if (cached) {
    word.fetch_or(kCachedBit, std::memory_order_relaxed);
  } else {
    word.fetch_and(~kCachedBit, std::memory_order_relaxed);
  }
}

void PayloadStore::set_owned(Entry& e, std::string_view text) {
  char* copy = new char[std::max<size_t>(text.size(), 1)];
  std::memcpy(copy, text.data(), text.size());
  free_owned(e);
  e.owned = copy;
  e.start &= kCachedBit;  // the cache's entry, if any, is the caller's to keep or drop
  e.end = text.size();
  ++owned_entries_;
  inline_bytes_ += text.size();
}

void PayloadStore::free_owned(Entry& e) {
  if (e.owned == nullptr) return;
  inline_bytes_ -= e.end;
  --owned_entries_;
  delete[] e.owned;
  e.owned = nullptr;
}

void PayloadStore::free_all_owned() {
  if (owned_entries_ == 0) return;
  for (auto& [id, e] : directory_) free_owned(e);
}

std::optional<std::string_view> PayloadStore::raw_bytes(NodeId id) const {
  auto it = directory_.find(id);
  if (it == directory_.end()) return std::nullopt;
  return text_of(it->second);
}

PayloadRef PayloadStore::get(NodeId id) const {
  if (PayloadRef hit = cache_.lookup(id)) return hit;
  return read_missed(id);
}

PayloadRef PayloadStore::read_missed(NodeId id) const {
  std::optional<std::string_view> text = raw_bytes(id);
  if (!text) return nullptr;
  // Stored texts were validated when written: the one-pass reader takes
  // them, and the full parser decides whatever it leaves.
  bool ok = false;
  Json parsed = json_read_stored(*text, kMaxJsonDepth, &ok);
  if (!ok) return nullptr;
  cache_.add_parsed_bytes(text->size());
  auto value = std::make_shared<const Json>(std::move(parsed));
  cache_insert(id, value, CacheFill::Evicting);
  return value;
}

PayloadRef PayloadStore::get(NodeId id, NodeId ahead) const {
  if (PayloadRef hit = cache_.lookup(id, ahead)) return hit;
  return read_missed(id);
}

void PayloadStore::get_many(std::span<const NodeId> ids, std::span<PayloadRef> out) const {
  if (out.size() != ids.size()) internal_failure("get_many with output of another size");
  size_t done = 0;
  while (done < ids.size()) {
    done += cache_.lookup_run(ids.subspan(done), out.data() + done);
    // The run ended at a miss: read it as get() does, which may insert and
    // evict before the next id is looked up.
    if (!out[done - 1]) out[done - 1] = read_missed(ids[done - 1]);
  }
}

void PayloadStore::get_many_borrowed(std::span<const NodeId> ids, std::span<const Json*> out,
                                     PayloadCache::Borrow& borrow, std::vector<PayloadRef>& kept) const {
  if (out.size() != ids.size()) internal_failure("get_many_borrowed with output of another size");
  size_t done = 0;
  while (done < ids.size()) {
    done += cache_.lookup_run_borrowed(ids.subspan(done), out.data() + done, borrow);
    if (out[done - 1] != nullptr) continue;
    // The miss ends the run: read as get() reads it, which may insert and
    // evict before the next id is looked up (an evicted value a borrow
    // gave stays alive until the borrow ends).
    PayloadRef value = read_missed(ids[done - 1]);
    out[done - 1] = value.get();
    if (value) kept.push_back(std::move(value));
  }
}

std::optional<PayloadCopy> PayloadStore::copy_for_reader(NodeId id) const {
  std::optional<PayloadPeek> found = peek(id);
  if (!found) return std::nullopt;
  if (found->value) return PayloadCopy{std::move(found->value), {}};
  return PayloadCopy{nullptr, std::string(found->text)};
}

std::optional<PayloadPeek> PayloadStore::peek(NodeId id) const {
  if (PayloadRef hit = cache_.lookup(id)) return PayloadPeek{std::move(hit), {}};
  return peek_missed(id);
}

std::optional<PayloadPeek> PayloadStore::peek(NodeId id, NodeId ahead) const {
  if (PayloadRef hit = cache_.lookup(id, ahead)) return PayloadPeek{std::move(hit), {}};
  return peek_missed(id);
}

std::optional<PayloadBorrowedPeek> PayloadStore::peek_borrowed(NodeId id, PayloadCache::Borrow& borrow,
                                                                NodeId ahead) const {
  if (const Json* hit = cache_.lookup_borrowed(id, borrow, ahead)) return PayloadBorrowedPeek{hit, {}};
  std::optional<PayloadPeek> missed = peek_missed(id);
  if (!missed) return std::nullopt;
  return PayloadBorrowedPeek{nullptr, missed->text};
}

std::optional<PayloadBorrowedPeek> PayloadStore::peek_borrowed(NodeId id, PayloadCache::Borrow& borrow,
                                                                const PayloadCache::Ahead& ahead) const {
  if (const Json* hit = cache_.lookup_borrowed(id, borrow, ahead)) return PayloadBorrowedPeek{hit, {}};
  std::optional<PayloadPeek> missed = peek_missed(id);
  if (!missed) return std::nullopt;
  return PayloadBorrowedPeek{nullptr, missed->text};
}

const Json* PayloadStore::get_borrowed(NodeId id, PayloadCache::Borrow& borrow, PayloadRef& keep,
                                       NodeId ahead) const {
  if (const Json* hit = cache_.lookup_borrowed(id, borrow, ahead)) return hit;
  keep = read_missed(id);
  return keep.get();
}

size_t PayloadStore::peek_run(std::span<const NodeId> ids, PayloadRef* out,
                              std::optional<PayloadPeek>& missed) const {
  missed.reset();
  if (ids.empty()) return 0;
  const size_t done = cache_.lookup_run(ids, out);
  if (!out[done - 1]) missed = peek_missed(ids[done - 1]);
  return done;
}

size_t PayloadStore::peek_run_borrowed(std::span<const NodeId> ids, const Json** out,
                                       PayloadCache::Borrow& borrow, std::optional<PayloadPeek>& missed,
                                       const uint8_t* wanted) const {
  missed.reset();
  if (ids.empty()) return 0;
  const size_t done = cache_.lookup_run_borrowed(ids, out, borrow, wanted);
  if (out[done - 1] == nullptr) missed = peek_missed(ids[done - 1]);
  return done;
}

void PayloadStore::peek_each_borrowed(std::span<const NodeId> ids, std::span<std::optional<PayloadBorrowedPeek>> out,
                                      PayloadCache::Borrow& borrow) const {
  if (out.size() != ids.size()) internal_failure("peek_each_borrowed with output of another size");
  // A cache that holds most payloads hits most ids: probing it first and
  // reading the directory for the misses alone reads less.
  if (cache_.entries() >= directory_.size() / 2) {
    constexpr size_t kAhead = 16;
    const size_t n = ids.size();
    absl::InlinedVector<const Json*, 256> hits(n);
    // The first directory entries are on their way while the cache is
    // probed; each later one is fetched a few misses ahead.
    for (size_t i = 0; i < n && i < kAhead; ++i) hash_prefetch(directory_, ids[i]);
    cache_.lookup_each_borrowed(ids, hits.data(), borrow);
    uint64_t parsed = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n && hits[i + kAhead] == nullptr) hash_prefetch(directory_, ids[i + kAhead]);
      std::optional<PayloadBorrowedPeek>& peeked = out[i];
      if (hits[i] != nullptr) {
        peeked = PayloadBorrowedPeek{hits[i], {}};
        continue;
      }
      // What peek_missed reads and counts.
      auto it = directory_.find(ids[i]);
      if (it == directory_.end()) {
        peeked.reset();
        continue;
      }
      const std::string_view text = text_of(it->second);
      parsed = sat_add(parsed, text.size());
      peeked = PayloadBorrowedPeek{nullptr, text};
    }
    if (parsed != 0) cache_.add_parsed_bytes(parsed);
    return;
  }
  constexpr size_t kAhead = 16;
  const size_t n = ids.size();
  absl::InlinedVector<const Entry*, 256> entries(n);
  absl::InlinedVector<uint8_t, 256> maybe(n);
  absl::InlinedVector<const Json*, 256> hits(n);
  {
    // The directory entries come first, a few ahead: a miss needs its
    // text, and an entry whose cached bit is clear is a miss without a
    // probe of the cache (an id without an entry is probed). The bits are
    // read under the slot lock the probes are made under, so no insert or
    // eviction comes between them.
    PayloadCache::Hold hold = cache_.hold();
    for (size_t i = 0; i < n && i < kAhead; ++i) hash_prefetch(directory_, ids[i]);
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) hash_prefetch(directory_, ids[i + kAhead]);
      const auto it = directory_.find(ids[i]);
      const Entry* e = it == directory_.end() ? nullptr : &it->second;
      entries[i] = e;
      maybe[i] = e == nullptr || cached_bit(*e) ? 1 : 0;
    }
    cache_.lookup_each_borrowed_held(hold, ids, std::span<const uint8_t>(maybe.data(), n), hits.data(), borrow);
  }
  uint64_t parsed = 0;
  for (size_t i = 0; i < n; ++i) {
    std::optional<PayloadBorrowedPeek>& peeked = out[i];
    if (hits[i] != nullptr) {
      peeked = PayloadBorrowedPeek{hits[i], {}};
    } else if (entries[i] == nullptr) {
      peeked.reset();
    } else {
      // What peek_missed reads and counts.
      const std::string_view text = text_of(*entries[i]);
      parsed = sat_add(parsed, text.size());
      peeked = PayloadBorrowedPeek{nullptr, text};
    }
  }
  if (parsed != 0) cache_.add_parsed_bytes(parsed);
}

std::optional<PayloadPeek> PayloadStore::peek_missed(NodeId id) const {
  std::optional<std::string_view> text = raw_bytes(id);
  if (!text) return std::nullopt;
  cache_.add_parsed_bytes(text->size());
  return PayloadPeek{nullptr, *text};
}

PayloadRef PayloadStore::get_peeked(NodeId id, std::string_view text) const {
  return adopt_peeked(id, parse_peeked(text));
}

PayloadRef PayloadStore::parse_peeked(std::string_view text) {
  bool ok = false;
  Json parsed = json_read_stored(text, kMaxJsonDepth, &ok);
  if (!ok) return nullptr;
  return std::make_shared<const Json>(std::move(parsed));
}

PayloadRef PayloadStore::adopt_peeked(NodeId id, PayloadRef value) const {
  if (value) cache_insert(id, value, CacheFill::Evicting);
  return value;
}

void PayloadStore::adopt_peeked_many(std::span<const NodeId> ids, std::span<PayloadRef> values) const {
  if (values.size() != ids.size()) internal_failure("adopt_peeked_many with lists of other sizes");
  // cache_insert's tests, value by value; what passes them is inserted in
  // one run.
  if (cache_budget_bytes_ == 0) return;
  absl::InlinedVector<NodeId, 256> kept_ids;
  absl::InlinedVector<PayloadRef, 256> kept_values;
  absl::InlinedVector<uint64_t, 256> sizes;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!values[i]) continue;
    // Each insert sets the cached bit of the id's directory entry: fetched
    // while the sizes are summed.
    hash_prefetch(directory_, ids[i]);
    const uint64_t size = json_value_heap_bytes(*values[i]);
    if (size > cache_entry_limit_bytes_ || size > cache_budget_bytes_) continue;
    kept_ids.push_back(ids[i]);
    kept_values.push_back(std::move(values[i]));
    sizes.push_back(size);
  }
  cache_.insert_many(std::span<const NodeId>(kept_ids.data(), kept_ids.size()),
                     std::span<PayloadRef>(kept_values.data(), kept_values.size()),
                     std::span<const uint64_t>(sizes.data(), sizes.size()), cache_budget_bytes_);
}

bool PayloadStore::count_repeat_read(std::string_view text) const {
  // Every value is at least 32 bytes, so below that nothing is ever cached
  // and get() misses and parses again.
  const uint64_t room = std::min(cache_budget_bytes_, cache_entry_limit_bytes_);
  if (room < 32) {
    cache_.count_unprobed(false, text.size());
    return true;
  }
  // The value fits: get() cached it as the newest entry, and evicting down
  // to the budget keeps the newest entry that fits on its own, so get()
  // hits now.
  if (json_heap_bytes_bound(text.size()) <= room) {
    cache_.count_unprobed(true, 0);
    return true;
  }
  return false;
}

std::vector<NodeId> PayloadStore::sorted_ids() const {
  std::vector<NodeId> ids;
  ids.reserve(directory_.size());
  for (const auto& [id, entry] : directory_) ids.push_back(id);
  // Ids are distinct, so the radix sort's order is the one comparison
  // sorting gives; ids of a few million nodes take two counting passes.
  std::vector<NodeId> scratch;
  radix_sort_by_key(ids, scratch, [](NodeId id) { return id; });
  return ids;
}

void PayloadStore::cache_insert(NodeId id, PayloadRef value) const {
  // Only a payload in the directory is cached: the directory entry keeps
  // the cached bit, and a node stored later starts with no cached value.
  if (!contains(id)) return;
  cache_insert(id, std::move(value), CacheFill::Evicting);
}

void PayloadStore::cache_insert(NodeId id, PayloadRef value, CacheFill fill) const {
  if (cache_budget_bytes_ == 0 || !value) return;
  const uint64_t size = json_value_heap_bytes(*value);
  if (size > cache_entry_limit_bytes_ || size > cache_budget_bytes_) return;
  cache_.insert(id, std::move(value), size, cache_budget_bytes_, fill == CacheFill::WithinRoom);
}

void PayloadStore::evict_cached(NodeId id) const {
  cache_.erase(id);
}

void PayloadStore::store_inline(NodeId id, std::string_view text) {
  // Only a payload in the directory can be cached, so a new node (every
  // insert) spares the cache its lock and look-up.
  if (store_inline_keeping_cache(id, text)) evict_cached(id);
}

bool PayloadStore::store_inline_keeping_cache(NodeId id, std::string_view text) {
  auto [it, inserted] = directory_.try_emplace(id);
  try {
    set_owned(it->second, text);
  } catch (...) {
    if (inserted) directory_.erase(it);
    throw;
  }
  return !inserted;
}

void PayloadStore::put_bytes(NodeId id, std::string_view text) {
  validate_payload_json(text);
  store_inline(id, text);
}

void PayloadStore::put_loaded_bytes(NodeId id, std::string_view text) {
  validate_payload_json(text);
  store_inline(id, text);
}

void PayloadStore::put_json(NodeId id, Json value) {
  check_json_depth(value);
  put_checked_json(id, std::move(value));
}

void PayloadStore::put_checked_json(NodeId id, Json value, CacheFill fill) {
  // Dumped into a buffer kept by the thread; the stored text is a copy of
  // its exact size, the only allocation, with no spare capacity (bulk loads
  // store millions of them).
  thread_local std::string scratch;
  scratch.clear();
  json_dump_append(scratch, value);
  put_checked_json_text(id, std::move(value), scratch, fill);
  if (scratch.capacity() > kDumpScratchKeepBytes) std::string().swap(scratch);
}

void PayloadStore::put_checked_json_text(NodeId id, Json value, std::string_view text, CacheFill fill) {
  // The writer's own output of a value within the depth limit is one valid
  // JSON value, so it is stored without scanning it again.
  if (fill == CacheFill::Evicting && cache_budget_bytes_ != 0) {
    // A replaced value the cache takes is swapped in its entry under one
    // exclusive hold, which leaves the cache as dropping the old entry and
    // inserting the new one would (the same recency order, bytes and
    // counters); a value it refuses leaves the old entry dropped.
    const bool existed = store_inline_keeping_cache(id, text);
    const uint64_t size = json_value_heap_bytes(value);
    if (size > cache_entry_limit_bytes_ || size > cache_budget_bytes_) {
      if (existed) evict_cached(id);
      return;
    }
    try {
      cache_.insert(id, std::make_shared<const Json>(std::move(value)), size, cache_budget_bytes_);
    } catch (...) {
      if (existed) evict_cached(id);  // never the old value for the new text
      throw;
    }
    return;
  }
  store_inline(id, text);
  if (fill == CacheFill::WithinRoom) {
    // The smallest value counts 32 bytes: a full cache is told before the
    // value is shared or sized (writes hold the owner's write lock, so the
    // cache is not changing meanwhile).
    if (!cache_.has_room(32, cache_budget_bytes_)) return;
  }
  cache_insert(id, std::make_shared<const Json>(std::move(value)), fill);
}

void PayloadStore::remove(NodeId id) {
  evict_cached(id);
  auto it = directory_.find(id);
  if (it == directory_.end()) return;
  free_owned(it->second);
  directory_.erase(it);
}

void PayloadStore::set_cache_limits(uint64_t budget_bytes, uint64_t entry_limit_bytes) {
  cache_budget_bytes_ = budget_bytes;
  cache_entry_limit_bytes_ = entry_limit_bytes;
  cache_.evict_to(budget_bytes);
}

void PayloadStore::check_sidecar_ranges(const MappedFile& map, const std::vector<PayloadRange>& entries,
                                        bool texts_validated) {
  check_payload_directory(entries);
  for (const PayloadRange& e : entries) {
    if (e.end < e.start || e.end > map.size()) {
      throw DatabaseError::corrupted("Payload mmap 范围越界");
    }
    if (!texts_validated) {
      validate_payload_json(std::string_view(reinterpret_cast<const char*>(map.data()) + e.start,
                                             e.end - e.start));
    }
  }
}

void PayloadStore::install_sidecar(std::shared_ptr<const MappedFile> map, HashMap<NodeId, Entry> directory) {
  free_all_owned();
  directory_ = std::move(directory);
  sidecar_ = std::move(map);
  cache_.reset();
}

void PayloadStore::attach_sidecar(std::shared_ptr<const MappedFile> map, std::vector<PayloadRange> entries,
                                  bool texts_validated) {
  if (!map) internal_failure("attach_sidecar without a map");
  check_sidecar_ranges(*map, entries, texts_validated);
  MappedDirectory made = make_mapped_directory(entries.size(), [&entries](uint64_t i) { return entries[i]; });
  install_sidecar(std::move(map), std::move(made.map_));
}

void PayloadStore::attach_sidecar(std::shared_ptr<const MappedFile> map, std::vector<PayloadRange> entries,
                                  bool texts_validated, MappedDirectory made) {
  if (made.size() != entries.size()) {
    attach_sidecar(std::move(map), std::move(entries), texts_validated);
    return;
  }
  if (!map) internal_failure("attach_sidecar without a map");
  check_sidecar_ranges(*map, entries, texts_validated);
  install_sidecar(std::move(map), std::move(made.map_));
}

PayloadStoreStats PayloadStore::stats() const {
  PayloadStoreStats s;
  s.directory_bytes = sat_mul(32, directory_capacity());
  s.inline_bytes = inline_bytes_;
  s.mapped_bytes = sidecar_ ? sidecar_->size() : 0;
  const PayloadCache::Counters c = cache_.snapshot();
  s.cached_bytes = c.cached_bytes;
  s.cached_entries = c.entries;
  s.shared_entries = c.shared_entries;
  s.hits = c.hits;
  s.misses = c.misses;
  s.evictions = c.evictions;
  s.lookups = c.lookups;
  s.parsed_bytes = c.parsed_bytes;
  return s;
}

uint64_t PayloadStore::memory_bytes() const {
  uint64_t total = sat_add(sat_mul(32, directory_capacity()), inline_bytes_);
  return sat_add(total, cache_.cached_bytes());
}

uint64_t PayloadStore::directory_capacity() const { return hash_map_capacity(directory_); }

void PayloadStore::reserve_directory(uint64_t entries) {
  directory_.reserve(static_cast<size_t>(entries));
}

std::vector<NodeId> PayloadStore::cache_recency_order() const {
  return cache_.recency_order();
}

}  // namespace zorvanedb
