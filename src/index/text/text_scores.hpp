// TextScores: what one query gives the documents of a TextIndex, dense by
// the index's document ordinal, so that a query matching most of the index
// costs array writes, not a map entry per document.
//
// TextIndex::score_bm25 and TextIndex::score_keywords fill one (each fill
// first clears what the previous one set, at the cost of what that matched).
// A caller may keep one across queries: its arrays, one float and one byte
// per ordinal of the largest index it served, are then allocated once; they
// never shrink. A document is matched when the query reached it (a term with
// a posting of it, or one of its keywords); its score is the sum of its
// contributions, in the order the fill defines, and may be 0 or negative.
//
// matched() lists the matched ordinals in ascending order (the index's own
// ordinal order, not node-id order; never hash order). TextIndex::doc_id
// turns an ordinal into its node id while the index is unchanged.
//
// Threading: one owner at a time; filling needs the index's read access.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zorvanedb {

class TextScores {
 public:
  std::span<const uint32_t> matched() const { return matched_; }
  size_t size() const { return matched_.size(); }
  bool empty() const { return matched_.empty(); }
  bool contains(uint32_t ordinal) const { return ordinal < hit_.size() && hit_[ordinal] != 0; }
  // The score of a matched ordinal (0 for any other).
  float score(uint32_t ordinal) const { return ordinal < score_.size() ? score_[ordinal] : 0.0f; }

 private:
  friend class TextIndex;

  // Forgets the last query (the arrays keep their size).
  void clear();
  // Makes room for ordinals below `ordinals`; call before add.
  void reserve_ordinals(size_t ordinals);
  void add(uint32_t ordinal, float value) {
    if (hit_[ordinal] == 0) {
      hit_[ordinal] = 1;
      matched_.push_back(ordinal);
    }
    score_[ordinal] += value;
  }
  // Puts matched() in ascending order; call after the last add, with the
  // index's ordinal count.
  void finish(size_t ordinals);

  std::vector<float> score_;
  std::vector<uint8_t> hit_;
  std::vector<uint32_t> matched_;
};

}  // namespace zorvanedb
