// KeyPairs: the (key, id) pairs of one index build, gathered in one pass
// over the nodes and sorted once, so that appending each run of equal keys
// makes the tree in one pass, with no string or list per key on the way.
//
// Layout: the key bytes back to back in one arena, and per pair its first
// eight key bytes (big-endian, zero-padded: they order pairs as the keys
// do, ties aside), where its key lies, and its id. Large arrays are mapped
// on their own (LargeBlockAllocator), so they go back whole when the build
// ends.
//
// Contract
// - sort() orders the pairs by key (unsigned bytes, a proper prefix first),
//   then by id: exactly the order std::sort gives with that comparison.
//   Pairs added in ascending id order (as every scan of the nodes adds
//   them) are sorted by a byte-wise radix sort that never compares whole
//   keys; any other input by comparison. Pairs already in order are left as
//   they are.
// - rises_at() reads the heads as add() made them: call it before sort();
//   for_each_run() reads the marks sort() leaves: call it after.
// - Views (key_at) point into the arena and stay valid until the next add.
// - Errors: std::bad_alloc only. Threading: none of its own.
#pragma once

#include "common/element.hpp"
#include "common/large_block_allocator.hpp"
#include "index/property/property_index_tree.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb {

class KeyPairs {
 public:
  struct Pair {
    // Eight key bytes from the sort's current depth; once sorted, 1 when
    // the key is the one before's, else 0.
    uint64_t head;
    uint64_t offset;
    uint64_t length;
    NodeId id;
  };

  KeyPairs() = default;
  // Room for `expected` pairs, so the list is made once.
  explicit KeyPairs(size_t expected) { pairs_.reserve(expected); }

  void add(std::string_view key, NodeId id) {
    pairs_.push_back({head_of(key), arena_.size(), key.size(), id});
    arena_.append(key);
  }
  bool empty() const { return pairs_.empty(); }
  size_t size() const { return pairs_.size(); }
  std::string_view key_at(size_t i) const { return key(pairs_[i]); }
  NodeId id_at(size_t i) const { return pairs_[i].id; }

  // Whether pair i's key sorts after pair i - 1's (i > 0).
  bool rises_at(size_t i) const {
    const Pair& a = pairs_[i - 1];
    const Pair& b = pairs_[i];
    return a.head != b.head ? a.head < b.head : key(a) < key(b);
  }

  // Ascending by key, then by id (see the contract).
  void sort();

  // Calls one(key, id) per key held by one pair and f(key, ids) per longer
  // run of equal keys of the sorted pairs, in order, each list ascending
  // with the capacity a list grown one push at a time from empty would have.
  template <class One, class F>
  void for_each_run(One&& one, F&& f) const {
    for (size_t i = 0; i < pairs_.size();) {
      size_t j = i + 1;
      while (j < pairs_.size() && pairs_[j].head == 1) ++j;
      if (j - i == 1) {
        one(key(pairs_[i]), pairs_[i].id);
        i = j;
        continue;
      }
      IdList ids;
      ids.reserve(std::bit_ceil(j - i));
      for (size_t k = i; k < j; ++k) ids.push_back(pairs_[k].id);
      f(key(pairs_[i]), std::move(ids));
      i = j;
    }
  }

 private:
  using PairVector = std::vector<Pair, LargeBlockAllocator<Pair>>;

  // Eight bytes of `key` from `from`, big-endian, zero-padded.
  static uint64_t head_of(std::string_view key, size_t from = 0) {
    uint64_t head = 0;
    for (size_t i = from; i < from + 8; ++i) {
      head = (head << 8) | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0);
    }
    return head;
  }
  std::string_view key(const Pair& p) const { return std::string_view(arena_.data() + p.offset, p.length); }
  bool less(const Pair& a, const Pair& b) const {
    const int c = key(a).compare(key(b));
    return c != 0 ? c < 0 : a.id < b.id;
  }
  bool ids_ascending() const;
  // Turns the heads of pairs in key order into the marks of repeated keys.
  void mark_repeats_by_head();
  // Sorts pairs [begin, end), whose keys share their first `depth` bytes
  // and whose ids ascend, by the key bytes from `depth` on; `scratch`
  // holds at least as many pairs.
  void radix_sort(size_t begin, size_t end, size_t depth, Pair* scratch);

  std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>> arena_;
  PairVector pairs_;
};

}  // namespace zorvanedb
