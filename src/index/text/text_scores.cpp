#include "index/text/text_scores.hpp"

#include <algorithm>

namespace zorvanedb {

void TextScores::clear() {
  for (uint32_t ordinal : matched_) {
    score_[ordinal] = 0.0f;
    hit_[ordinal] = 0;
  }
  matched_.clear();
}

void TextScores::reserve_ordinals(size_t ordinals) {
  if (score_.size() < ordinals) {
    score_.resize(ordinals, 0.0f);
    hit_.resize(ordinals, 0);
  }
}

void TextScores::finish(size_t ordinals) {
  // First-match order follows the postings' hash order; ascending ordinals
  // do not. When a good share of the ordinals matched, one pass over the
  // flags is cheaper than sorting the list.
  ordinals = std::min(ordinals, hit_.size());
  if (matched_.size() * 8 >= ordinals) {
    matched_.clear();
    for (size_t ordinal = 0; ordinal < ordinals; ++ordinal) {
      if (hit_[ordinal] != 0) matched_.push_back(static_cast<uint32_t>(ordinal));
    }
  } else {
    std::sort(matched_.begin(), matched_.end());
  }
}

}  // namespace zorvanedb
