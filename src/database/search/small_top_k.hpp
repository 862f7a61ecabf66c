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
//   before the worst kept one (which then goes).
// - worst(): the last kept entry (with none kept, one that nothing ranks
//   before).
// - entries(): the kept entries, best first.
//
// Threading: owned by one thread at a time.
#pragma once

#include "cognitive/ranking.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <span>

namespace zorvanedb {

inline constexpr uint64_t kSmallTopK = 64;

class SmallTopK {
 public:
  using Entry = TopKHeap::Entry;

  static constexpr bool fits(uint64_t k) { return k >= 1 && k <= kSmallTopK; }

  explicit SmallTopK(uint64_t k) : k_(static_cast<size_t>(k)) {}

  size_t size() const { return size_; }
  bool full() const { return size_ >= k_; }
  const Entry& worst() const { return slots_[size_]; }

  void push(NodeId id, float score) {
    size_t at = size_ + 1;
    if (full()) {
      if (!ranks_before(id, score, worst().id, worst().score)) return;
      at = size_;  // the worst goes
    } else {
      ++size_;
    }
    // Shift the entries the new one ranks before one place back; the
    // sentinel ranks before every entry, so the walk stops on it.
    while (ranks_before(id, score, slots_[at - 1].id, slots_[at - 1].score)) {
      slots_[at] = slots_[at - 1];
      --at;
    }
    slots_[at] = Entry{id, score};
  }

  std::span<const Entry> entries() const { return {slots_.data() + 1, size_}; }

 private:
  // The greatest total-order key (the NaN of all-ones payload bits) with
  // id 0: nothing ranks before it.
  static constexpr Entry kSentinel{0, std::bit_cast<float>(uint32_t{0x7FFFFFFF})};

  size_t k_;
  size_t size_ = 0;
  // slots_[0] is the sentinel; the kept entries follow it, best first.
  std::array<Entry, kSmallTopK + 1> slots_{kSentinel};
};

}  // namespace zorvanedb
