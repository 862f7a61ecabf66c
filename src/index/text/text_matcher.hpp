// KeywordMatcher: the multi-pattern string matcher of the text index.
//
// An automaton over the bytes of a fixed list of non-empty patterns that
// reports leftmost-longest, non-overlapping, byte-exact matches in one pass:
// at the leftmost position where any pattern matches, the longest pattern
// matching there wins, and the search goes on after its end. A match
// reports the pattern's index in the list given to build().
//
// Memory is linear in the total pattern bytes (a trie stored as sorted edge
// arrays with failure links; only the root has a dense table). build()
// refuses (returns nothing) an empty pattern or more than 2^32 - 2 pattern
// bytes in all.
//
// Immutable once built: concurrent for_each_match calls are safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb {

class KeywordMatcher {
 public:
  static std::optional<KeywordMatcher> build(const std::vector<std::string>& patterns);

  // Calls f(pattern index) for each match, left to right.
  template <class F>
  void for_each_match(std::string_view text, F&& f) const;

  size_t pattern_count() const { return pattern_count_; }
  uint64_t memory_bytes() const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct State {
    uint32_t first_edge = 0;  // edges [first_edge, first_edge + edge_count)
    uint32_t edge_count = 0;
    uint32_t fail = 0;
    uint32_t depth = 0;
    uint32_t out_len = 0;         // length of the longest pattern ending here (0: none)
    uint32_t out_pattern = kNone;  // its index
  };

  uint32_t step(uint32_t state, uint8_t byte) const;
  uint32_t child(uint32_t state, uint8_t byte) const;  // kNone when absent

  std::vector<State> states_;       // state 0 is the root
  std::vector<uint8_t> edge_byte_;  // sorted within each state
  std::vector<uint32_t> edge_to_;
  uint32_t root_next_[256] = {};
  size_t pattern_count_ = 0;
};

template <class F>
void KeywordMatcher::for_each_match(std::string_view text, F&& f) const {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  // The best match found so far: [start, end) of pattern `pattern`.
  bool have = false;
  size_t start = 0;
  size_t end = 0;
  uint32_t pattern = 0;
  uint32_t state = 0;
  size_t i = 0;
  for (;;) {
    if (i == n) {
      // The text ended: the held match is final, and the scan goes on after
      // it (a later match may start inside what the automaton looked at).
      if (!have) return;
      f(pattern);
      have = false;
      i = end;
      state = 0;
      continue;
    }
    state = step(state, p[i]);
    const State& s = states_[state];
    // The automaton's state is the longest suffix that may still grow into a
    // pattern; once it starts after the held match, nothing that starts at
    // or before that match can still end later, so the match is final.
    if (have && i + 1 - s.depth > start) {
      f(pattern);
      have = false;
      i = end;
      state = 0;
      continue;
    }
    if (s.out_len != 0) {
      const size_t s_start = i + 1 - s.out_len;
      if (!have || s_start < start || (s_start == start && i + 1 > end)) {
        have = true;
        start = s_start;
        end = i + 1;
        pattern = s.out_pattern;
      }
    }
    ++i;
  }
}

}  // namespace zorvanedb
