// The beam of the QuIVer searches: a candidate min-heap and a result max-heap
// of QuiverCandidate, both ordered by distance, then internal index.
//
// run(entry, score, mark, expand[, peek]): scores and marks the entry and
// pushes it on both heaps; then pops the nearest candidate c until none is
// left or the result heap holds `width` entries and c is farther than its
// worst entry (an equal distance does not stop the walk). Before c is
// expanded, peek(i) is told the candidate that will be popped next, if any
// (a hint for prefetching; it must not change the search). expand(c, visit) calls
// visit(x) for each neighbour x of c in order; visit skips x when mark(x)
// says it was already visited, scores it, skips it when the result heap is
// full and the score is not strictly smaller than the worst, and otherwise
// pushes it on both heaps, dropping the worst result past `width`.
//
// Width is clamped by quiver_clamp_ef (1 .. n), and no heap reserves more
// than n + 1 entries, so a huge caller width costs no memory.
// Threading: one beam per search; not shared.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "index/vector/quiver.hpp"

namespace zorvanedb {

inline bool quiver_candidate_less(const QuiverCandidate& a, const QuiverCandidate& b) {
  return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
}

// The same orders as function objects: the heap and sort calls inline them,
// where a function pointer would cost a call per comparison.
struct QuiverCandidateLess {
  bool operator()(const QuiverCandidate& a, const QuiverCandidate& b) const { return quiver_candidate_less(a, b); }
};
struct QuiverCandidateFarther {
  bool operator()(const QuiverCandidate& a, const QuiverCandidate& b) const { return quiver_candidate_less(b, a); }
};

// ef acts as n above n and as 1 at 0.
inline size_t quiver_clamp_ef(uint64_t ef, uint64_t n) {
  const uint64_t upper = n == 0 ? 1 : n;
  return static_cast<size_t>(ef == 0 ? 1 : (ef > upper ? upper : ef));
}

// Ascending distance, equal distances by ascending index: insertion sort up
// to 20 entries, a general sort above.
inline void quiver_sort_candidates(std::vector<QuiverCandidate>& v) {
  if (v.size() <= 20) {
    for (size_t i = 1; i < v.size(); ++i) {
      const QuiverCandidate x = v[i];
      size_t j = i;
      for (; j > 0 && quiver_candidate_less(x, v[j - 1]); --j) v[j] = v[j - 1];
      v[j] = x;
    }
    return;
  }
  std::sort(v.begin(), v.end(), QuiverCandidateLess{});
}

class CandidateBeam {
 public:
  CandidateBeam(size_t width, uint64_t n, std::vector<QuiverCandidate> candidates = {},
                std::vector<QuiverCandidate> results = {})
      : width_(width), candidates_(std::move(candidates)), results_(std::move(results)) {
    candidates_.clear();
    results_.clear();
    const size_t cap = static_cast<size_t>(n) + 1;
    candidates_.reserve(std::min(2 * width_, cap));
    results_.reserve(std::min(width_ + 1, cap));
  }

  template <class Score, class Mark, class Expand, class Peek = void (*)(uint32_t)>
  void run(
      uint32_t entry, Score&& score, Mark&& mark, Expand&& expand, Peek&& peek = [](uint32_t) {}) {
    mark(entry);
    const QuiverCandidate first{score(entry), entry};
    candidates_.push_back(first);
    results_.push_back(first);
    auto visit = [&](uint32_t x) {
      if (!mark(x)) return;
      const float s = score(x);
      if (results_.size() >= width_ && !(s < results_.front().distance)) return;
      push_candidate({s, x});
      results_.push_back({s, x});
      std::push_heap(results_.begin(), results_.end(), QuiverCandidateLess{});
      if (results_.size() > width_) {
        std::pop_heap(results_.begin(), results_.end(), QuiverCandidateLess{});
        results_.pop_back();
      }
    };
    while (!candidates_.empty()) {
      std::pop_heap(candidates_.begin(), candidates_.end(), QuiverCandidateFarther{});
      const QuiverCandidate c = candidates_.back();
      candidates_.pop_back();
      if (results_.size() >= width_ && c.distance > results_.front().distance) break;
      if (!candidates_.empty()) peek(candidates_.front().index);
      expand(c.index, visit);
    }
  }

  // The results in heap order (unsorted).
  std::vector<QuiverCandidate> take_results() {
    std::vector<QuiverCandidate> out(results_.begin(), results_.end());
    results_.clear();
    return out;
  }
  std::vector<QuiverCandidate> take_sorted() {
    auto out = take_results();
    quiver_sort_candidates(out);
    return out;
  }
  // Hands the heaps' storage back to a scratch.
  void give_back(std::vector<QuiverCandidate>& candidates, std::vector<QuiverCandidate>& results) {
    candidates_.clear();
    results_.clear();
    candidates = std::move(candidates_);
    results = std::move(results_);
  }

 private:
  void push_candidate(const QuiverCandidate& c) {
    candidates_.push_back(c);
    std::push_heap(candidates_.begin(), candidates_.end(), QuiverCandidateFarther{});
  }

  size_t width_;
  std::vector<QuiverCandidate> candidates_;
  std::vector<QuiverCandidate> results_;
};

}  // namespace zorvanedb
