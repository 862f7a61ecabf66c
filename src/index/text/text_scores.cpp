/*
 * Hands each thread its own reusable accumulator, zeroed first when the previous fill never
 * completed the drain that clears dirty_.
 */
#include "index/text/text_scores.hpp"

#include <algorithm>

namespace zorvanedb {

TextScoreAccumulator& TextScoreAccumulator::for_thread(size_t ordinals) {
  thread_local TextScoreAccumulator acc;
  if (acc.dirty_) {
    // A fill that threw left sums behind: start clean.
    std::fill(acc.sum_.begin(), acc.sum_.end(), 0.0f);
    std::fill(acc.reached_.begin(), acc.reached_.end(), 0);
  }
  // drain() reads reached_ in whole 8-byte words, so 9 ordinals take 16 entries.
  const size_t padded = (ordinals + 7) / 8 * 8;
  if (acc.sum_.size() < padded) {
    acc.sum_.resize(padded, 0.0f);
    acc.reached_.resize(padded, 0);
  }
  acc.used_ = padded;
  acc.dirty_ = true;
  return acc;
}

}  // namespace zorvanedb
