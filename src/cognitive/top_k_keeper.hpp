// The k best (id, score) entries of one piece of a parallel scan, under the
// one ranking order (ranking.hpp), in the two forms a scan chooses between
// by k: HeapKeeper for any k (a TopKHeap), SmallKeeper for k that
// SmallTopK::fits (a ranked fixed array, no allocation). Both keep the same
// set for the same pushes.
//
// Contract (both)
// - full(): k entries are kept; worst(): the kept entry every other ranks
//   before (meaningful once full()).
// - push(id, score): keeps the entry when fewer than k are kept or it ranks
//   before the worst kept one; says whether it kept it (an entry turned away
//   leaves the keeper as it was, so a caller's bar need not change).
// - merge(other): folds another piece's keeper of the same k into this one.
// - take(): the kept entries, in no promised order (SmallKeeper's ranked);
//   into_ranked(): the kept entries, best first.
//
// Threading: owned by one thread at a time (a reduce's split/join pieces).
#pragma once

#include "cognitive/ranking.hpp"
#include "cognitive/small_top_k.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace zorvanedb {

class HeapKeeper {
 public:
  explicit HeapKeeper(uint64_t k) : k_(k) {}
  bool full() const { return heap_.size() >= k_; }
  TopKHeap::Entry worst() const { return heap_.entries().front(); }
  // The test TopKHeap::push makes against its worst entry, made here so
  // that an entry that cannot enter costs no call.
  bool push(NodeId id, float score) {
    if (full() && !ranks_before(id, score, worst().id, worst().score)) return false;
    heap_.push(id, score, k_);
    return true;
  }
  void merge(const HeapKeeper& other) { heap_.merge(other.heap_, k_); }
  std::vector<TopKHeap::Entry> take() && { return std::move(heap_).take_entries(); }
  std::vector<TopKHeap::Entry> into_ranked() && { return std::move(heap_).into_sorted(); }

 private:
  uint64_t k_;
  TopKHeap heap_;
};

class SmallKeeper {
 public:
  explicit SmallKeeper(uint64_t k) : top_(k) {}
  bool full() const { return top_.full(); }
  TopKHeap::Entry worst() const { return top_.worst(); }
  bool push(NodeId id, float score) { return top_.push(id, score); }
  void merge(const SmallKeeper& other) {
    for (size_t i = 0; i < other.top_.size(); ++i) top_.push(other.top_.at(i).id, other.top_.at(i).score);
  }
  std::vector<TopKHeap::Entry> take() && { return std::move(*this).into_ranked(); }
  std::vector<TopKHeap::Entry> into_ranked() && {
    std::vector<TopKHeap::Entry> out(top_.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = top_.at(i);
    return out;
  }

 private:
  SmallTopK top_;
};

}  // namespace zorvanedb
