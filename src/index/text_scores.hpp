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
// fills: one float per ordinal and a bit per ordinal for "reached", kept
// between queries by the thread that runs them (they never shrink).
class TextScoreAccumulator {
 public:
  // The calling thread's accumulator, ready for ordinals below `ordinals`.
  static TextScoreAccumulator& for_thread(size_t ordinals);

  void add(uint32_t ordinal, float value) {
    uint64_t& word = reached_[ordinal >> 6];
    const uint64_t bit = uint64_t{1} << (ordinal & 63);
    if ((word & bit) == 0) {
      word |= bit;
      ++count_;
    }
    sum_[ordinal] += value;
  }
  // Moves the reached ordinals for which keep(ordinal) holds, ascending,
  // into `out`, and leaves the accumulator empty.
  template <class Keep>
  void drain(TextScores& out, Keep&& keep) {
    out.clear();
    out.matched_.reserve(count_);
    out.scores_.reserve(count_);
    for (size_t w = 0; w < words_used_; ++w) {
      uint64_t word = reached_[w];
      if (word == 0) continue;
      reached_[w] = 0;
      do {
        const uint32_t ordinal = static_cast<uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(word)));
        word &= word - 1;
        if (keep(ordinal)) out.push(ordinal, sum_[ordinal]);
        sum_[ordinal] = 0.0f;
      } while (word != 0);
    }
    count_ = 0;
  }

 private:
  std::vector<float> sum_;
  std::vector<uint64_t> reached_;
  size_t words_used_ = 0;
  size_t count_ = 0;
};

}  // namespace zorvanedb
