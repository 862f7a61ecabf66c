// IndexTree: the ordered key -> id-list map behind every ordered and
// composite property index.
//
// Layout (memory is the point: most keys of an ordered or unique index hold
// one id)
// - The keys, in ascending order, are cut into blocks of at most
//   kBlockEntries keys. A block keeps its keys' bytes back to back in one
//   arena with one end offset per key (none while every key of the block
//   has the same length, as number keys do), and one 8-byte slot per key: the id
//   itself when the key holds exactly one id (below 2^63, in a list of
//   capacity one), else the tag bit and the offset of the key's list in the
//   tree's one list pool. So a one-id key costs its bytes plus 8, or 12
//   in a block of keys of unequal lengths.
// - The pool is one array of 8-byte words. A list takes two head words
//   (its size and room, then the capacity memory_bytes() counts) and room
//   for its ids; ids are inserted in place while there is room. A list that
//   outgrows its room moves to the pool's end with twice the room (or grows
//   in place when it is the last), leaving its old words dead; lists made
//   by a build or a put get room for exactly their ids. When the dead words
//   outweigh the live ones the pool is compacted (lists laid out again in
//   key order, room cut to size), so no list pays a heap block, a vector
//   header or unused doubling room of its own. A key holds fewer than 2^32
//   ids. A pool of many megabytes is mapped on its own, so the arrays a
//   growing pool leaves behind go back to the system at once.
// - A lookup binary-searches the blocks by their last keys, then the keys
//   of one block. An insert into a full block splits it; a block whose last
//   key goes is dropped. Builds append sorted keys (`append`), filling
//   blocks in one pass.
//
// Contract
// - Keys are byte strings compared as unsigned bytes, a proper prefix first
//   (the index key encodings). Each key holds an ascending, duplicate-free
//   id list; a key exists exactly while its list is non-empty, except when a
//   caller stores an empty list on purpose (the sidecar reader never does).
// - len() counts the keys. memory_bytes() is the sum over the keys of the key
//   length plus 8 bytes per id of list capacity (a list the tree keeps has
//   the capacity a std::vector built the same way would have: one for a
//   single id added to a new key, doubling as ids are added), and id_count()
//   the sum of the list sizes, both kept up to date by every change (so
//   reading them costs nothing).
// - Entry views (key, ids) point into the tree and stay valid until the next
//   change of the tree.
// - No locks: the caller holds the store lock (read for the const members,
//   write for the others). Nothing here fails but allocation.
#pragma once

#include "common/element.hpp"
#include "common/large_block_allocator.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb {

using IdList = std::vector<NodeId>;
using IdSpan = std::span<const NodeId>;

// One side of a bound, as the outcome of a byte-string comparison.
enum class RangeSide : int8_t { Less = -1, Equal = 0, Greater = 1 };

// Inserts `id` into the ascending list by binary search; false when present.
bool id_list_insert(IdList& ids, NodeId id);
// Removes `id`; false when absent.
bool id_list_remove(IdList& ids, NodeId id);
// Sorts ascending and drops repeats.
void id_list_normalize(IdList& ids);

// A running total of an index (bytes, or ids): a moved-from index is empty,
// so its total moves out with its data and leaves zero behind.
class RunningCount {
 public:
  RunningCount() = default;
  RunningCount(RunningCount&& other) noexcept : value_(std::exchange(other.value_, 0)) {}
  RunningCount& operator=(RunningCount&& other) noexcept {
    value_ = std::exchange(other.value_, 0);
    return *this;
  }
  uint64_t get() const { return value_; }
  // Unsigned and wrapping, like the sum a walk of the keys makes.
  void add(uint64_t n) { value_ += n; }
  void sub(uint64_t n) { value_ -= n; }
  void set(uint64_t n) { value_ = n; }

 private:
  uint64_t value_ = 0;
};

struct IndexTreeEntry {
  std::string_view key;
  IdSpan ids;
  // The capacity memory_bytes() counts for this list.
  uint64_t capacity = 0;
};

class IndexTree {
 public:
  // Keys per block: a full block splits in two.
  static constexpr size_t kBlockEntries = 128;
  // Key bytes per block beyond which a block of two or more keys splits.
  static constexpr size_t kBlockKeyBytes = size_t{1} << 20;

  IndexTree() = default;
  IndexTree(IndexTree&&) noexcept = default;
  IndexTree& operator=(IndexTree&&) noexcept = default;

  uint64_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint64_t memory_bytes() const { return memory_bytes_.get(); }
  // The sum of the list sizes over the keys, kept like memory_bytes().
  uint64_t id_count() const { return id_count_.get(); }

  // The list under `key`, or nothing.
  std::optional<IdSpan> find(std::string_view key) const;
  // Stores `ids` under `key`, replacing a list already there.
  void put(std::string_view key, IdList ids);
  // As put, fastest for a key that sorts after every key in the tree (the
  // builds and the sidecar reader hand keys over in order).
  void append(std::string_view key, IdList ids);
  // As append(key, IdList{id}), without making the list when the id can
  // sit in the key's slot.
  void append_one(std::string_view key, NodeId id);
  // Gives back the room the block directory and the list pool hold beyond
  // their entries (grown by doubling while a build appends; dead list
  // words). Changes no entry and no count; ends the validity of views.
  void shrink_to_fit();
  // Adds one id under `key` (creating the key); no effect when present.
  void add_id(std::string_view key, NodeId id);
  // Removes one id; a key whose list becomes empty is removed.
  void remove_id(std::string_view key, NodeId id);

  // Every entry in ascending key order.
  std::vector<IndexTreeEntry> entries() const;
  // Calls f(entry) for every entry in ascending key order, making no list.
  template <class F>
  void for_each_entry(F&& f) const {
    for (Pos p = begin(); !same(p, end()); step(p)) f(entry_at(p));
  }
  // Every entry whose key begins with `prefix`, ascending.
  std::vector<IndexTreeEntry> prefix_entries(std::string_view prefix) const;
  // The id lists of every key, ascending or descending key order.
  std::vector<IdSpan> walk(bool descending) const;
  // The id lists of the keys that begin with the first byte of `bound` and
  // lie on `side` of it (equal keys when inclusive; Equal: the equal key
  // only), in key order, at most `limit_keys` keys. An empty bound gives
  // nothing.
  std::vector<IdSpan> range_same_tag(std::string_view bound, RangeSide side, bool inclusive, bool descending,
                                     std::optional<uint64_t> limit_keys) const;
  // The entries whose keys lie between `low` and `high` (each bound's equal
  // key kept when its flag says so), in ascending key order: the keys both
  // range_same_tag(low, Greater, ...) and range_same_tag(high, Less, ...)
  // give. Nothing when a bound is empty or the bounds' first bytes differ.
  std::vector<IndexTreeEntry> range_between(std::string_view low, bool low_inclusive, std::string_view high,
                                            bool high_inclusive) const;
  // The ids of range_between's entries, appended to `ids` in that order
  // (a key's list ascending), without making the entries: a range of many
  // keys is walked block by block. The ids of its first entry, and of its
  // last when that is another, are appended to `at_bounds` when that
  // entry's key equals `low` or `high`.
  void ids_between(std::string_view low, bool low_inclusive, std::string_view high, bool high_inclusive,
                   IdList& ids, IdList& at_bounds) const;

 private:
  static constexpr uint64_t kListTag = uint64_t{1} << 63;

  struct Block {
    std::string keys;             // key bytes back to back
    std::vector<uint32_t> ends;   // end of each key in `keys`; empty while
                                  // every key is `width` bytes long
    std::vector<uint64_t> slots;  // one id, or kListTag | list offset
    uint32_t width = 0;

    size_t size() const { return slots.size(); }
    uint32_t start(size_t i) const {
      return ends.empty() ? static_cast<uint32_t>(i * width) : (i == 0 ? 0 : ends[i - 1]);
    }
    uint32_t stop(size_t i) const { return ends.empty() ? static_cast<uint32_t>((i + 1) * width) : ends[i]; }
    std::string_view key(size_t i) const {
      const uint32_t from = start(i);
      return std::string_view(keys.data() + from, stop(i) - from);
    }
    // The first key position not below (`upper`: above) `key`.
    size_t bound(std::string_view key, bool upper) const;
    // Inserts a key (at its sorted place `at`) with its slot.
    void insert_key(size_t at, std::string_view key, uint64_t slot);
    void erase_key(size_t at);
    // Moves the keys from `cut` on into a new block, which it returns.
    Block split_off(size_t cut);
  };
  // A key position: block, then key within the block.
  struct Pos {
    size_t block = 0;
    size_t at = 0;
  };

  Pos begin() const { return {0, 0}; }
  Pos end() const { return {blocks_.size(), 0}; }
  // The first position whose key is not below (`upper`: above) `key`.
  Pos bound(std::string_view key, bool upper) const;
  void step(Pos& p) const;
  void step_back(Pos& p) const;
  bool same(const Pos& a, const Pos& b) const { return a.block == b.block && a.at == b.at; }
  std::string_view key_at(const Pos& p) const { return blocks_[p.block].key(p.at); }
  IndexTreeEntry entry_at(const Pos& p) const;
  // Head words before a list's ids in the pool: size | room << 32, then
  // the counted capacity.
  static constexpr uint64_t kListHead = 2;
  static constexpr uint64_t kMaxListRoom = 0xFFFFFFFF;

  // The slot of a new list in the pool holding `ids`, with room for them
  // alone and `capacity` as its counted capacity.
  uint64_t store_list(const NodeId* ids, uint64_t size, uint64_t capacity);
  // Marks a list's words dead (no effect for a one-id slot).
  void free_list(uint64_t slot);
  // The slot `ids` is kept in: the id itself when it can be.
  uint64_t slot_for(const IdList& ids);
  IdSpan list_ids(uint64_t slot) const;
  // Inserts `id` into the list of `slot` (which it is not in, at `at`),
  // moving the list when it is full; `slot` follows it.
  void list_insert(uint64_t& slot, size_t at, NodeId id);
  // Compacts the pool when its dead words outweigh the live ones and the
  // keys (a compaction walks every slot).
  void maybe_compact();
  // Lays every live list out again in key order with room for its ids
  // alone.
  void compact();
  // Adds a key after every key, into the last block or a new one.
  void push_back_key(std::string_view key, uint64_t slot);
  // Inserts a new key at position `p` (its sorted place).
  void insert_at(Pos p, std::string_view key, uint64_t slot);
  void erase_at(Pos p);
  uint64_t slot_capacity(uint64_t slot) const;
  uint64_t slot_size(uint64_t slot) const;

  std::vector<Block> blocks_;
  std::vector<uint64_t, LargeBlockAllocator<uint64_t>> pool_;
  // Words of the pool no list holds.
  RunningCount dead_words_;
  uint64_t len_ = 0;
  RunningCount memory_bytes_;
  RunningCount id_count_;
};

}  // namespace zorvanedb
