// The candidate queue and the result count of the layer-0 walk, keyed by the
// walk's integer code distance (0 .. 2 * 64 * W for codes of W words).
//
// QuiverBucketQueue pops (distance, index) pairs smallest first, equal
// distances by ascending index: exactly the order of a min-heap of keys
// distance << 32 | index, at the cost of a bucket per distance. A bucket is
// a plain list until it is first looked at (top), then kept sorted
// descending, so its smallest index is its last entry; a bitset of the
// non-empty buckets finds the next one.
//
// QuiverResultCount keeps, per distance, how many of the walk's results
// have it, and so the worst (largest) result distance, without holding the
// results themselves: a bounded max-heap that drops its largest key past
// `width` ends holding the `width` smallest keys of everything it was given,
// so the walk lists every accepted key and picks those smallest at the end.
//
// Both keep their storage between walks: reset() readies them for a range
// of distances, and a walk leaves them empty again (clear()).
// Threading: one per thread (inside QuiverSearchScratch). Errors: none;
// distances past the range given to reset() are a programming error.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

namespace zorvanedb {

class QuiverBucketQueue {
 public:
  // Empty, for distances 0 .. max_distance.
  void reset(uint32_t max_distance) {
    const size_t buckets = static_cast<size_t>(max_distance) + 1;
    if (buckets_.size() < buckets) {
      buckets_.resize(buckets);
      sorted_.resize(buckets, 0);
      nonempty_.resize((buckets + 63) / 64, 0);
    }
    size_ = 0;
    low_ = 0;
    touched_low_ = UINT32_MAX;
    touched_high_ = 0;
  }

  bool empty() const { return size_ == 0; }

  void push(uint32_t distance, uint32_t index) {
    std::vector<uint32_t>& b = buckets_[distance];
    if (b.empty()) {
      nonempty_[distance >> 6] |= uint64_t{1} << (distance & 63);
      // Left unsorted until top() first reads it: most buckets take many
      // pushes between reads, and one sort is cheaper than an ordered
      // insert per push.
      sorted_[distance] = 0;
      b.push_back(index);
    } else if (sorted_[distance] != 0 && index > b.back()) {
      b.insert(std::upper_bound(b.begin(), b.end(), index, std::greater<>()), index);
    } else {
      b.push_back(index);
    }
    if (size_ == 0 || distance < low_) low_ = distance;
    ++size_;
    touched_low_ = std::min(touched_low_, distance);
    touched_high_ = std::max(touched_high_, distance);
  }

  // The smallest pair as distance << 32 | index. Precondition: not empty.
  uint64_t top() {
    std::vector<uint32_t>& b = buckets_[low_];
    if (sorted_[low_] == 0) {
      std::sort(b.begin(), b.end(), std::greater<>());
      sorted_[low_] = 1;
    }
    return (uint64_t{low_} << 32) | b.back();
  }

  // Removes the pair top() returned (call top() first).
  void pop() {
    std::vector<uint32_t>& b = buckets_[low_];
    b.pop_back();
    --size_;
    if (!b.empty()) return;
    nonempty_[low_ >> 6] &= ~(uint64_t{1} << (low_ & 63));
    if (size_ == 0) return;
    size_t w = low_ >> 6;
    while (nonempty_[w] == 0) ++w;
    low_ = static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(nonempty_[w])));
  }

  // Empties every bucket pushed since reset().
  void clear() {
    if (touched_low_ > touched_high_) return;
    for (uint32_t d = touched_low_; d <= touched_high_; ++d) buckets_[d].clear();
    std::fill(nonempty_.begin() + (touched_low_ >> 6), nonempty_.begin() + (touched_high_ >> 6) + 1, 0);
    size_ = 0;
    touched_low_ = UINT32_MAX;
    touched_high_ = 0;
  }

 private:
  std::vector<std::vector<uint32_t>> buckets_;
  std::vector<uint8_t> sorted_;
  std::vector<uint64_t> nonempty_;
  uint64_t size_ = 0;
  uint32_t low_ = 0;
  uint32_t touched_low_ = UINT32_MAX;
  uint32_t touched_high_ = 0;
};

class QuiverResultCount {
 public:
  void reset(uint32_t max_distance) {
    if (counts_.size() < static_cast<size_t>(max_distance) + 1) counts_.resize(static_cast<size_t>(max_distance) + 1, 0);
    size_ = 0;
    worst_ = 0;
  }
  uint64_t size() const { return size_; }
  // The largest distance held. Precondition: size() > 0.
  uint32_t worst() const { return worst_; }
  // How many held results have distance d.
  uint32_t count(uint32_t d) const { return counts_[d]; }

  void add(uint32_t distance) {
    ++counts_[distance];
    if (size_ == 0 || distance > worst_) worst_ = distance;
    ++size_;
  }
  // Drops one result of the worst distance (the largest key goes first).
  void drop_worst() {
    --counts_[worst_];
    --size_;
    while (size_ != 0 && counts_[worst_] == 0) --worst_;
  }
  // The held keys (distance << 32 | index) among `accepted`, the keys given
  // to add() by distance: every key below the worst distance and, of those
  // at it, the smallest, as many as are held. `results` gets them in no
  // particular order; `ties` is scratch. Both are cleared first.
  void select(const std::vector<uint64_t>& accepted, std::vector<uint64_t>& results,
              std::vector<uint64_t>& ties) const {
    const uint32_t worst = worst_;
    const uint32_t at_worst = size_ == 0 ? 0 : counts_[worst];
    results.clear();
    ties.clear();
    for (const uint64_t key : accepted) {
      const uint32_t d = static_cast<uint32_t>(key >> 32);
      if (d < worst) {
        results.push_back(key);
      } else if (d == worst) {
        ties.push_back(key);
      }
    }
    if (ties.size() > at_worst) std::nth_element(ties.begin(), ties.begin() + at_worst, ties.end());
    results.insert(results.end(), ties.begin(), ties.begin() + std::min<size_t>(at_worst, ties.size()));
  }

  // Zeroes the counts (all held distances are at most worst()).
  void clear() {
    if (size_ != 0) std::fill(counts_.begin(), counts_.begin() + worst_ + 1, 0);
    size_ = 0;
    worst_ = 0;
  }

 private:
  std::vector<uint32_t> counts_;
  uint64_t size_ = 0;
  uint32_t worst_ = 0;
};

}  // namespace zorvanedb
