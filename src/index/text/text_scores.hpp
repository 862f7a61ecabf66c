// TextScores: what one query gives the documents of a TextIndex, as the
// matched document ordinals in ascending order with their scores beside.
//
// TextIndex::score_bm25 and TextIndex::score_keywords fill one (each fill
// replaces what it held). A caller may keep one across queries so its two
// arrays are allocated once. A document is matched when the query reached
// it (a term with a posting of it, or one of its keywords); its score is the
// sum of its contributions, in the order the fill defines, and may be 0 or
// negative.
//
// matched() lists the matched ordinals in ascending order (the index's own
// ordinal order, not node-id order; never hash order) and scores() their
// scores, entry by entry. TextIndex::doc_id turns an ordinal into its node
// id while the index is unchanged.
//
// Threading: one owner at a time; filling needs the index's read access.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvanedb {

class TextScores {
 public:
  std::span<const uint32_t> matched() const { return matched_; }
  std::span<const float> scores() const { return scores_; }
  size_t size() const { return matched_.size(); }
  bool empty() const { return matched_.empty(); }
  bool contains(uint32_t ordinal) const { return std::binary_search(matched_.begin(), matched_.end(), ordinal); }
  // The score of a matched ordinal (0 for any other).
  float score(uint32_t ordinal) const {
    const auto it = std::lower_bound(matched_.begin(), matched_.end(), ordinal);
    return it != matched_.end() && *it == ordinal ? scores_[static_cast<size_t>(it - matched_.begin())] : 0.0f;
  }

 private:
  friend class TextIndex;
  friend class TextScoreAccumulator;

  void clear() {
    matched_.clear();
    scores_.clear();
  }
  void push(uint32_t ordinal, float score) {
    matched_.push_back(ordinal);
    scores_.push_back(score);
  }

  std::vector<uint32_t> matched_;
  std::vector<float> scores_;
};

// Sums contributions per ordinal for the index's term-at-a-time and keyword
// fills: one float and one "reached" byte per ordinal, kept between queries
// by the thread that runs them (they never shrink).
class TextScoreAccumulator {
 public:
  // The calling thread's accumulator, ready for ordinals below `ordinals`.
  static TextScoreAccumulator& for_thread(size_t ordinals);

  void add(uint32_t ordinal, float value) {
    reached_[ordinal] = 1;
    sum_[ordinal] += value;
  }
  void add(const uint32_t* ordinals, const float* values, size_t n) {
    float* sum = sum_.data();
    uint8_t* reached = reached_.data();
    for (size_t i = 0; i < n; ++i) {
      reached[ordinals[i]] = 1;
      sum[ordinals[i]] += values[i];
    }
  }
  // Moves the reached ordinals for which keep(ordinal) holds, ascending,
  // into `out` (at most `limit` of them are reached), and leaves the
  // accumulator empty.
  template <class Keep>
  void drain(TextScores& out, size_t limit, Keep&& keep) {
    out.clear();
    out.matched_.resize(limit);
    out.scores_.resize(limit);
    uint32_t* matched = out.matched_.data();
    float* scores = out.scores_.data();
    size_t n = 0;
    uint8_t* reached = reached_.data();
    float* sum = sum_.data();
    for (size_t base = 0; base < used_; base += 8) {
      uint64_t word;
      __builtin_memcpy(&word, reached + base, 8);
      if (word == 0) continue;
      __builtin_memset(reached + base, 0, 8);
      do {
        const uint32_t ordinal = static_cast<uint32_t>(base + static_cast<unsigned>(__builtin_ctzll(word)) / 8);
        word &= ~(uint64_t{0xFF} << (8 * (ordinal - base)));
        if (keep(ordinal)) {
          matched[n] = ordinal;
          scores[n] = sum[ordinal];
          ++n;
        }
        sum[ordinal] = 0.0f;
      } while (word != 0);
    }
    out.matched_.resize(n);
    out.scores_.resize(n);
    dirty_ = false;
  }

 private:
  std::vector<float> sum_;
  std::vector<uint8_t> reached_;  // padded to whole words of 8
  size_t used_ = 0;               // bytes of reached_ the current fill may set, rounded up to 8
  bool dirty_ = false;
};

}  // namespace zorvanedb
