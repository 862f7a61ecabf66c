// IndexTree: the ordered key -> id-list map behind every ordered and
// composite property index, over the adaptive radix tree.
//
// Contract
// - Keys are byte strings compared as unsigned bytes, a proper prefix first
//   (the index key encodings). Each key holds an ascending, duplicate-free
//   id list; a key exists exactly while its list is non-empty, except when a
//   caller inserts an empty list on purpose (the sidecar reader never does).
// - len() counts the keys. memory_bytes() is the sum over the keys of the key
//   length plus 8 bytes per id of list capacity, and id_count() the sum of
//   the list sizes, both kept up to date by every change (so reading them
//   costs nothing).
// - Entry views (key, ids) point into the tree and stay valid until the next
//   change of the tree.
// - No locks: the caller holds the store lock (read for the const members,
//   write for the others). Nothing here fails but allocation.
#pragma once

#include "common/element.hpp"
#include "index/property/art.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb {

using IdList = std::vector<NodeId>;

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
  const std::string* key;
  const IdList* ids;
};

class IndexTree {
 public:
  IndexTree() = default;
  IndexTree(IndexTree&&) noexcept = default;
  IndexTree& operator=(IndexTree&&) noexcept = default;

  uint64_t len() const { return tree_.len; }
  bool empty() const { return tree_.len == 0; }
  uint64_t memory_bytes() const { return memory_bytes_.get(); }
  // The sum of the list sizes over the keys, kept like memory_bytes().
  uint64_t id_count() const { return id_count_.get(); }

  // The list under `key`, or nullptr.
  const IdList* find(std::string_view key) const;
  // Stores `ids` under `key`, replacing a list already there.
  void put(std::string key, IdList ids);
  // Adds one id under `key` (creating the key); no effect when present.
  void add_id(std::string_view key, NodeId id);
  // Removes one id; a key whose list becomes empty is removed.
  void remove_id(std::string_view key, NodeId id);

  // Every entry in ascending key order.
  std::vector<IndexTreeEntry> entries() const;
  // Every entry whose key begins with `prefix`, ascending.
  std::vector<IndexTreeEntry> prefix_entries(std::string_view prefix) const;
  // The id lists of every key, ascending or descending key order.
  std::vector<const IdList*> walk(bool descending) const;
  // The id lists of the keys that begin with the first byte of `bound` and
  // lie on `side` of it (equal keys when inclusive), in key order, at most
  // `limit_keys` keys. An empty bound gives nothing.
  std::vector<const IdList*> range_same_tag(std::string_view bound, RangeSide side, bool inclusive,
                                            bool descending, std::optional<uint64_t> limit_keys) const;

 private:
  ArtTree tree_;
  RunningCount memory_bytes_;
  RunningCount id_count_;
};

}  // namespace zorvanedb
