// SmallTopK: the k best (id, score) entries pushed into it, for a small k,
// kept in ranking order (ranking.hpp: score descending under the total
// order of floats, then id ascending) in a fixed array of kSmallTopK
// entries.
//
// It keeps exactly the entries a TopKHeap of the same k keeps (the k best
// under a total order are one set whatever the structure), with no
// allocation and with its worst entry at hand: an exact scan over a small
// store pushes a hundred or so entries per query, and a sorted insertion
// near the back costs less than the heap's sift down and up.
//
// Contract
// - k must be in [1, kSmallTopK]; fits(k) tells. A caller with a larger k
//   keeps a TopKHeap instead.
// - push(id, score): keeps the entry when fewer than k are kept or it ranks
//   before the worst kept one (which then goes); says whether it kept it.
// - worst(): the last kept entry (with none kept, one that nothing ranks
//   before).
// - at(i): the i-th best kept entry, i < size().
//
// Threading: owned by one thread at a time.
#pragma once

#include "cognitive/ranking.hpp"

#include <array>
#include <bit>
#include <cstdint>

namespace zorvanedb {

inline constexpr uint64_t kSmallTopK = 64;

class SmallTopK {
 public:
  using Entry = TopKHeap::Entry;

  static constexpr bool fits(uint64_t k) { return k >= 1 && k <= kSmallTopK; }

  explicit SmallTopK(uint64_t k) : k_(static_cast<size_t>(k)) {}

  size_t size() const { return size_; }
  bool full() const { return size_ >= k_; }
  Entry worst() const { return {slots_[size_].id, slots_[size_].score}; }
  // The i-th best kept entry, i < size().
  Entry at(size_t i) const { return {slots_[i + 1].id, slots_[i + 1].score}; }

  // Whether the entry was kept.
  bool push(NodeId id, float score) {
    const Slot entry{id, score_order_key(score), score};
    size_t at = size_ + 1;
    if (full()) {
      if (!before(entry, slots_[size_])) return false;
      at = size_;  // the worst goes
    } else {
      ++size_;
    }
    // Shift the entries the new one ranks before one place back; the
    // sentinel ranks before every entry, so the walk stops on it.
    while (before(entry, slots_[at - 1])) {
      slots_[at] = slots_[at - 1];
      --at;
    }
    slots_[at] = entry;
    return true;
  }

 private:
  // An entry with its total-order key, read once.
  struct Slot {
    NodeId id;
    int32_t key;
    float score;
  };
  // ranks_before on the keys.
  static bool before(const Slot& a, const Slot& b) { return a.key != b.key ? a.key > b.key : a.id < b.id; }

  // The greatest total-order key (the NaN of all-ones payload bits) with
  // id 0: nothing ranks before it.
  static constexpr Slot kSentinel{0, score_order_key(std::bit_cast<float>(uint32_t{0x7FFFFFFF})),
                                  std::bit_cast<float>(uint32_t{0x7FFFFFFF})};

  size_t k_;
  size_t size_ = 0;
  // slots_[0] is the sentinel; the kept entries follow it, best first.
  std::array<Slot, kSmallTopK + 1> slots_{kSentinel};
};

}  // namespace zorvanedb
