#include "index/text_scores.hpp"

#include <algorithm>

namespace zorvanedb {

TextScoreAccumulator& TextScoreAccumulator::for_thread(size_t ordinals) {
  thread_local TextScoreAccumulator acc;
  if (acc.count_ != 0) {
    // A fill that threw left sums behind: start clean.
    std::fill(acc.sum_.begin(), acc.sum_.end(), 0.0f);
    std::fill(acc.reached_.begin(), acc.reached_.end(), 0);
    acc.count_ = 0;
  }
  if (acc.sum_.size() < ordinals) {
    acc.sum_.resize(ordinals, 0.0f);
    acc.reached_.resize((ordinals + 63) / 64, 0);
  }
  acc.words_used_ = (ordinals + 63) / 64;
  return acc;
}

}  // namespace zorvanedb
