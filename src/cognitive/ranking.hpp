// The one ranking order of search hits, and the bounded top-k collector.
//
// Ranking order: score descending under the total order of 32-bit floats,
// then node id ascending. The total-order key reads the score's bits as a
// signed integer and, for negative values, inverts the 31 low bits, giving
//   -NaN < -inf < negatives < -0.0 < +0.0 < positives < +inf < +NaN.
// Two hits with distinct ids are never equal under it, so every sort has one
// result whatever the algorithm; the sorts here are stable anyway, so hits
// with equal ids and scores keep their input order.
//
// TopKHeap keeps the k best entries pushed into it. It never reserves space
// from k (k may be 2^64 - 1); it grows with the entries actually kept.
//
// Threading: pure functions; a TopKHeap is owned by one thread at a time.
#pragma once

#include "cognitive/search_hit.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace zorvanedb {

constexpr int32_t score_order_key(float score) {
  const int32_t bits = std::bit_cast<int32_t>(score);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

// True when (a_id, a_score) comes strictly before (b_id, b_score).
constexpr bool ranks_before(NodeId a_id, float a_score, NodeId b_id, float b_score) {
  const int32_t ka = score_order_key(a_score);
  const int32_t kb = score_order_key(b_score);
  return ka != kb ? ka > kb : a_id < b_id;
}

template <class Hit>
bool hit_ranks_before(const Hit& a, const Hit& b) {
  return ranks_before(a.id, a.score, b.id, b.score);
}

// Sorts hits (anything with `id` and `score`) by the ranking order, stably.
// Hits already in that order (a small top k hands them over so) are left
// as they are without the stable sort's buffer.
template <class Hit>
void sort_by_rank(std::vector<Hit>& hits) {
  if (std::is_sorted(hits.begin(), hits.end(), hit_ranks_before<Hit>)) return;
  std::stable_sort(hits.begin(), hits.end(), hit_ranks_before<Hit>);
}

class TopKHeap {
 public:
  struct Entry {
    NodeId id = 0;
    float score = 0.0f;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Keeps (id, score) when it is among the k best seen so far.
  void push(NodeId id, float score, uint64_t k);
  // Pushes every entry of `other` with the same k (merging partial heaps).
  void merge(const TopKHeap& other, uint64_t k);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Heap order: the worst kept entry first.
  const std::vector<Entry>& entries() const { return entries_; }
  // The entries, best first.
  std::vector<Entry> into_sorted() &&;
  // The entries in heap order, without sorting.
  std::vector<Entry> take_entries() && { return std::move(entries_); }

 private:
  // True when a is worse than b (lower key, or equal key and larger id).
  static bool worse(const Entry& a, const Entry& b) { return ranks_before(b.id, b.score, a.id, a.score); }
  void sift_up(size_t pos);
  void replace_root(Entry entry);

  std::vector<Entry> entries_;
};

}  // namespace zorvanedb
