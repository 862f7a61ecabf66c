/*
 * A binary heap keeps the worst kept entry at its root, so once the heap is full a new entry is
 * compared with the root alone and rejected at once unless it ranks better. Sorting is left to
 * into_sorted, which empties the heap.
 */
#include "cognitive/ranking.hpp"

namespace zorvanedb {

void TopKHeap::sift_up(size_t pos) {
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!worse(entries_[pos], entries_[parent])) break;
    std::swap(entries_[pos], entries_[parent]);
    pos = parent;
  }
}

void TopKHeap::replace_root(Entry entry) {
  // Remove the root: the last entry moves up to it, sinks to the bottom
  // along the worse child (ties go right), then rises into place.
  const Entry last = entries_.back();
  // With a single entry the heap is now empty, and the new entry simply becomes the root.
  entries_.pop_back();
  if (!entries_.empty()) {
    const size_t n = entries_.size();
    size_t pos = 0;
    entries_[0] = last;
    for (;;) {
      const size_t left = 2 * pos + 1;
      if (left >= n) break;
      const size_t right = left + 1;
      size_t child = left;
      if (right < n && !worse(entries_[left], entries_[right])) child = right;
      std::swap(entries_[pos], entries_[child]);
      pos = child;
    }
    sift_up(pos);
  }
  entries_.push_back(entry);
  sift_up(entries_.size() - 1);
}

void TopKHeap::push(NodeId id, float score, uint64_t k) {
  // Without this return, k = 0 on an empty heap would go on to read a root that does not exist.
  if (k == 0) return;
  const Entry entry{id, score};
  if (entries_.size() < k) {
    entries_.push_back(entry);
    sift_up(entries_.size() - 1);
    return;
  }
  if (worse(entries_[0], entry)) replace_root(entry);
}

void TopKHeap::merge(const TopKHeap& other, uint64_t k) {
  for (const Entry& e : other.entries_) push(e.id, e.score, k);
}

std::vector<TopKHeap::Entry> TopKHeap::into_sorted() && {
  std::vector<Entry> out = std::move(entries_);
  entries_.clear();
  sort_by_rank(out);
  return out;
}

}  // namespace zorvanedb
