/*
 * Builds an Aho-Corasick automaton over bytes and advances it one byte at a time. The patterns
 * first grow a trie in a hash map, which is then flattened into edge arrays shared by all states,
 * and failure links are added last. State 0 is the root, where step stops following those links.
 */
#include "index/text/text_matcher.hpp"

#include <algorithm>
#include <deque>

#include "common/hash_map.hpp"

namespace zorvanedb {

uint32_t KeywordMatcher::child(uint32_t state, uint8_t byte) const {
  const State& s = states_[state];
  const uint8_t* first = edge_byte_.data() + s.first_edge;
  const uint8_t* last = first + s.edge_count;
  // The binary search relies on build having sorted each state's edges by byte; the position found
  // also indexes edge_to_.
  const uint8_t* it = std::lower_bound(first, last, byte);
  if (it == last || *it != byte) return kNone;
  return edge_to_[static_cast<size_t>(it - edge_byte_.data())];
}

uint32_t KeywordMatcher::step(uint32_t state, uint8_t byte) const {
  // A failure link leads to a shallower state, so the loop ends. With "she" and "hers", 'r' after
  // "she" has no child, falls back to "he" and reaches "her".
  while (state != 0) {
    const uint32_t next = child(state, byte);
    if (next != kNone) return next;
    state = states_[state].fail;
  }
  return root_next_[byte];
}

std::optional<KeywordMatcher> KeywordMatcher::build(const std::vector<std::string>& patterns) {
  uint64_t total = 0;
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) return std::nullopt;
    total += pattern.size();
    // A trie has at most total + 1 states, so this bound keeps every state number below
    // UINT32_MAX.
    if (total > UINT32_MAX - 1) return std::nullopt;
  }

  // The trie, with its edges keyed by (state, byte) while it grows.
  struct Building {
    uint32_t depth = 0;
    uint32_t pattern = kNone;
  };
  std::vector<Building> nodes(1);
  HashMap<uint64_t, uint32_t> edges;
  edges.reserve(total);
  for (size_t index = 0; index < patterns.size(); ++index) {
    uint32_t state = 0;
    // The unsigned type matters: a sign-extended byte of 0x80 or above would overwrite the state
    // bits of the key.
    for (unsigned char byte : patterns[index]) {
      const uint64_t key = (static_cast<uint64_t>(state) << 8) | byte;
      auto [it, added] = edges.try_emplace(key, static_cast<uint32_t>(nodes.size()));
      if (added) nodes.push_back({nodes[state].depth + 1, kNone});
      state = it->second;
    }
    // A repeated pattern ends at the same state, so the later index replaces the earlier one.
    nodes[state].pattern = static_cast<uint32_t>(index);
  }

  // Edges sorted by (state, byte) become each state's sorted edge array.
  std::vector<std::pair<uint64_t, uint32_t>> sorted(edges.begin(), edges.end());
  edges = {};
  std::sort(sorted.begin(), sorted.end());

  KeywordMatcher m;
  m.pattern_count_ = patterns.size();
  m.states_.resize(nodes.size());
  m.edge_byte_.resize(sorted.size());
  m.edge_to_.resize(sorted.size());
  for (size_t e = 0; e < sorted.size(); ++e) {
    const uint32_t from = static_cast<uint32_t>(sorted[e].first >> 8);
    State& s = m.states_[from];
    if (s.edge_count == 0) s.first_edge = static_cast<uint32_t>(e);
    ++s.edge_count;
    m.edge_byte_[e] = static_cast<uint8_t>(sorted[e].first & 0xFF);
    m.edge_to_[e] = sorted[e].second;
  }
  for (size_t v = 0; v < nodes.size(); ++v) {
    m.states_[v].depth = nodes[v].depth;
    if (nodes[v].pattern != kNone) {
      m.states_[v].out_len = nodes[v].depth;
      m.states_[v].out_pattern = nodes[v].pattern;
    }
  }
  // Must precede the failure links, because step reads root_next_ whenever it falls back to the
  // root.
  for (uint32_t e = 0; e < m.states_[0].edge_count; ++e) {
    m.root_next_[m.edge_byte_[m.states_[0].first_edge + e]] = m.edge_to_[m.states_[0].first_edge + e];
  }

  // Failure links breadth-first; a state without a pattern of its own
  // reports the longest pattern that ends at its failure state.
  std::deque<uint32_t> queue;
  for (uint32_t e = 0; e < m.states_[0].edge_count; ++e) queue.push_back(m.edge_to_[m.states_[0].first_edge + e]);
  while (!queue.empty()) {
    const uint32_t u = queue.front();
    queue.pop_front();
    const State su = m.states_[u];
    for (uint32_t e = su.first_edge; e < su.first_edge + su.edge_count; ++e) {
      const uint8_t byte = m.edge_byte_[e];
      const uint32_t v = m.edge_to_[e];
      // Breadth-first order means the shallower links that step follows are already set. For "she"
      // and "he", "sh" fails to "h", so "she" fails to "he".
      m.states_[v].fail = u == 0 ? 0 : m.step(su.fail, byte);
      State& sv = m.states_[v];
      // A state's own pattern is longer than one inherited, so it stays. With "abcd" and "bc",
      // state "abc" takes length 2 and index 1 from "bc".
      if (sv.out_len == 0) {
        sv.out_len = m.states_[sv.fail].out_len;
        sv.out_pattern = m.states_[sv.fail].out_pattern;
      }
      queue.push_back(v);
    }
  }
  return m;
}

// Counts reserved capacity rather than used size.
uint64_t KeywordMatcher::memory_bytes() const {
  return states_.capacity() * sizeof(State) + edge_byte_.capacity() + edge_to_.capacity() * sizeof(uint32_t) +
         sizeof(root_next_);
}

}  // namespace zorvanedb
