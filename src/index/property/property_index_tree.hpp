// IndexTree: the ordered key -> id-list map behind every ordered and
// composite property index.
//
// Layout (memory is the point: most keys of an ordered or unique index hold
// one id, and the keys of one block share their leading bytes)
// - The keys, in ascending order, are cut into blocks of at most
//   kBlockEntries keys. A block keeps the leading bytes all its keys share
//   once, then the rest of each key back to back in the same arena, with one
//   end offset per key (none while every rest has the same length, as the
//   rests of number keys do), and one 4-byte slot per key: the id itself
//   when the key holds exactly one id (below 2^31, in a list of capacity
//   one), else the tag bit and the offset of the key's list in the tree's
//   one list pool. So a one-id key of a block of equal-length rests costs
//   the bytes it does not share plus 4.
// - The pool is one array of 4-byte words. A list takes a head (two words
//   while its size, room and counted capacity are each below 2^16: size,
//   then room and capacity; else five: a mark, size, room, capacity in
//   two) and room for its ids, one word each, or two while the list holds
//   an id of 2^32 or more. Ids are inserted in place while there is room. A
//   list that outgrows its room or its head, or takes its first id of 2^32
//   or more, moves to the pool's end (with twice the room when it was full;
//   a last list of the same form grows in place), leaving its old words
//   dead; lists made by a build or a put get room for exactly their ids.
//   When the dead words outweigh the live ones the pool is compacted (lists
//   laid out again in key order, room cut to size), so no list pays a heap
//   block, a vector header or unused doubling room of its own. A key holds
//   fewer than 2^32 ids, and the pool fewer than 2^31 words. A pool of many
//   megabytes is mapped on its own, so the arrays a growing pool leaves
//   behind go back to the system at once.
// - A lookup binary-searches the blocks by their last keys, then the keys
//   of one block (the shared bytes compared once). An insert into a full
//   block splits it; a block whose last key goes is dropped. Builds append
//   sorted keys (`append`), filling blocks in one pass.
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
// - Id views point into the tree and stay valid until the next change of
//   the tree. The key of an entry handed to for_each_entry's function is
//   valid during that call; the entries the listing members return own
//   their keys (IndexTreeEntries).
// - No locks: the caller holds the store lock (read for the const members,
//   write for the others). Nothing here fails but allocation.
#pragma once

#include "common/element.hpp"
#include "common/large_block_allocator.hpp"
#include "index/property/id_span.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb {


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

// Entries listed from a tree, with their keys' bytes: the key views point
// into this object (moving it keeps them; it cannot be copied) and the id
// views into the tree.
class IndexTreeEntries {
 public:
  IndexTreeEntries() = default;
  IndexTreeEntries(IndexTreeEntries&&) noexcept = default;
  IndexTreeEntries& operator=(IndexTreeEntries&&) noexcept = default;
  IndexTreeEntries(const IndexTreeEntries&) = delete;
  IndexTreeEntries& operator=(const IndexTreeEntries&) = delete;

  using const_iterator = std::vector<IndexTreeEntry>::const_iterator;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const IndexTreeEntry& operator[](size_t i) const { return entries_[i]; }
  const IndexTreeEntry& front() const { return entries_.front(); }
  const IndexTreeEntry& back() const { return entries_.back(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  friend class IndexTree;
  // Adds an entry whose key is `key` (copied).
  void add(std::string_view key, IdSpan ids, uint64_t capacity);
  // Points the keys into the bytes, once every entry is added.
  void seal();

  std::vector<char> keys_;
  std::vector<size_t> key_ends_;
  std::vector<IndexTreeEntry> entries_;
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
  IndexTreeEntries entries() const;
  // Calls f(entry) for every entry in ascending key order, making no list
  // (the entry's key is valid during the call).
  template <class F>
  void for_each_entry(F&& f) const {
    std::string key;
    for (const Block& b : blocks_) {
      key.assign(b.prefix_bytes());
      for (size_t i = 0; i < b.size(); ++i) {
        key.resize(b.prefix);
        key.append(b.rest(i));
        f(IndexTreeEntry{key, slot_ids(b.slots[i]), slot_capacity(b.slots[i])});
      }
    }
  }
  // Every entry whose key begins with `prefix`, ascending.
  IndexTreeEntries prefix_entries(std::string_view prefix) const;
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
  IndexTreeEntries range_between(std::string_view low, bool low_inclusive, std::string_view high,
                                            bool high_inclusive) const;
  // The ids of range_between's entries, appended to `ids` in that order
  // (a key's list ascending), without making the entries: a range of many
  // keys is walked block by block. The ids of its first entry, and of its
  // last when that is another, are appended to `at_bounds` when that
  // entry's key equals `low` or `high`.
  void ids_between(std::string_view low, bool low_inclusive, std::string_view high, bool high_inclusive,
                   IdList& ids, IdList& at_bounds) const;

 private:
  // A slot holding this bit holds a list's pool offset, else the key's one id.
  static constexpr uint32_t kListTag = uint32_t{1} << 31;

  struct Block {
    std::string keys;             // the shared bytes, then each key's rest
    std::vector<uint32_t> ends;   // end of each rest after the shared
                                  // bytes; empty while every rest is
                                  // `width` bytes long
    std::vector<uint32_t> slots;  // one id, or kListTag | list offset
    uint32_t prefix = 0;          // bytes every key of the block begins with
    uint32_t width = 0;

    size_t size() const { return slots.size(); }
    uint32_t start(size_t i) const {
      return ends.empty() ? static_cast<uint32_t>(i * width) : (i == 0 ? 0 : ends[i - 1]);
    }
    uint32_t stop(size_t i) const { return ends.empty() ? static_cast<uint32_t>((i + 1) * width) : ends[i]; }
    std::string_view prefix_bytes() const { return std::string_view(keys.data(), prefix); }
    std::string_view rest(size_t i) const {
      const uint32_t from = start(i);
      return std::string_view(keys.data() + prefix + from, stop(i) - from);
    }
    // The key at `i` compared with `key`: below, equal or above zero.
    int compare(size_t i, std::string_view key) const;
    bool equals(size_t i, std::string_view key) const {
      return key.size() == prefix + (stop(i) - start(i)) && prefix_bytes() == key.substr(0, prefix) &&
             rest(i) == key.substr(prefix);
    }
    bool starts_with(size_t i, std::string_view bytes) const {
      const size_t shared = std::min<size_t>(prefix, bytes.size());
      if (prefix_bytes().substr(0, shared) != bytes.substr(0, shared)) return false;
      return bytes.size() <= prefix || rest(i).starts_with(bytes.substr(prefix));
    }
    void key_into(size_t i, std::string& out) const {
      out.assign(prefix_bytes());
      out.append(rest(i));
    }
    // The first key position not below (`upper`: above) `key`.
    size_t bound(std::string_view key, bool upper) const;
    // Inserts a key (at its sorted place `at`) with its slot.
    void insert_key(size_t at, std::string_view key, uint32_t slot);
    void erase_key(size_t at);
    // Moves the keys from `cut` on into a new block, which it returns.
    Block split_off(size_t cut);
    // Keeps only the first `shared` of the shared bytes, the others moving
    // to the front of every rest.
    void share_less(uint32_t shared);
  };
  // A key position: block, then key within the block.
  struct Pos {
    size_t block = 0;
    size_t at = 0;
  };
  // A list's head as read from the pool.
  struct ListHead {
    uint64_t size = 0;
    uint64_t room = 0;
    uint64_t capacity = 0;
    bool wide = false;   // ids of two words
    uint32_t words = 0;  // head words before the ids
  };

  Pos begin() const { return {0, 0}; }
  Pos end() const { return {blocks_.size(), 0}; }
  // The first position whose key is not below (`upper`: above) `key`.
  Pos bound(std::string_view key, bool upper) const;
  void step(Pos& p) const;
  void step_back(Pos& p) const;
  bool same(const Pos& a, const Pos& b) const { return a.block == b.block && a.at == b.at; }
  bool key_equals(const Pos& p, std::string_view key) const { return blocks_[p.block].equals(p.at, key); }
  IdSpan ids_at(const Pos& p) const { return slot_ids(blocks_[p.block].slots[p.at]); }
  // Adds the entries [first, last) to `out`.
  void add_entries(Pos first, const Pos& last, IndexTreeEntries& out) const;

  static constexpr uint64_t kMaxListRoom = 0xFFFFFFFF;

  static ListHead head_at(const uint32_t* words);
  ListHead read_head(uint64_t at) const { return head_at(pool_.data() + at); }
  // Writes `h` at `at` in the form `h.words` says (which must hold it).
  void write_head(uint64_t at, const ListHead& h);
  // The head words a list of these figures needs.
  static uint32_t head_words(uint64_t size, uint64_t room, uint64_t capacity);
  static uint64_t list_words(const ListHead& h) { return h.words + h.room * (h.wide ? 2 : 1); }
  NodeId list_id(uint64_t ids_at, bool wide, uint64_t i) const;
  void set_list_id(uint64_t ids_at, bool wide, uint64_t i, NodeId id);
  // A new list at the pool's end, laid out for `h` (size ids to be set),
  // and its slot.
  uint32_t new_list(const ListHead& h);
  // The slot of a new list in the pool holding `ids`, with room for them
  // alone and `capacity` as its counted capacity.
  uint32_t store_list(IdSpan ids, uint64_t capacity);
  // Marks a list's words dead (no effect for a one-id slot).
  void free_list(uint32_t slot);
  // The slot `ids` is kept in: the id itself when it can be.
  uint32_t slot_for(const IdList& ids);
  IdSpan slot_ids(const uint32_t& slot) const;
  // Inserts `id` into the list of `slot` (which it is not in, at `at`),
  // moving the list when it must; `slot` follows it.
  void list_insert(uint32_t& slot, size_t at, NodeId id);
  // Compacts the pool when its dead words outweigh the live ones and the
  // keys (a compaction walks every slot).
  void maybe_compact();
  // Lays every live list out again in key order with room for its ids
  // alone.
  void compact();
  // Adds a key after every key, into the last block or a new one.
  void push_back_key(std::string_view key, uint32_t slot);
  // Inserts a new key at position `p` (its sorted place).
  void insert_at(Pos p, std::string_view key, uint32_t slot);
  void erase_at(Pos p);
  uint64_t slot_capacity(uint32_t slot) const;
  uint64_t slot_size(uint32_t slot) const;
  // Whether the last key sorts at or after `key`.
  bool last_key_not_below(std::string_view key) const;

  std::vector<Block> blocks_;
  std::vector<uint32_t, LargeBlockAllocator<uint32_t>> pool_;
  // Words of the pool no list holds.
  RunningCount dead_words_;
  uint64_t len_ = 0;
  RunningCount memory_bytes_;
  RunningCount id_count_;
};

}  // namespace zorvanedb
