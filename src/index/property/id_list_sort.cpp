#include "index/property/id_list_sort.hpp"

#include "common/radix_sort.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace zorvanedb {

namespace {

// A list is sorted through a bitmap of its span when the span is at most
// this many times its length: the marks then take at most half the bytes
// of the list, and reading them back passes over at most half as many
// words as there are ids.
constexpr uint64_t kSpanPerId = 32;
// Shorter lists go to the radix sort (which sorts short lists by comparison).
constexpr size_t kLeastMarked = 4096;

// Sorts `ids` when they are distinct and their span is narrow (an index
// range gathers many ids of a dense id space): each is marked in a bitmap
// of the span, and the marks are read back in order. Distinct ids leave no
// two that compare equal, so the list is the one any sort gives. False,
// with `ids` unchanged, when they are not distinct or span too wide.
bool sort_by_marks(IdList& ids) {
  NodeId low = std::numeric_limits<NodeId>::max();
  NodeId high = 0;
  bool ascending = true;
  NodeId previous = 0;
  for (const NodeId id : ids) {
    low = std::min(low, id);
    high = std::max(high, id);
    ascending &= previous <= id;
    previous = id;
  }
  if (ascending) return true;
  const uint64_t span = high - low;
  if (span / kSpanPerId >= ids.size()) return false;
  std::vector<uint64_t> marks(span / 64 + 1, 0);
  for (const NodeId id : ids) {
    const uint64_t at = id - low;
    uint64_t& word = marks[at / 64];
    const uint64_t bit = uint64_t{1} << (at % 64);
    if ((word & bit) != 0) return false;
    word |= bit;
  }
  size_t out = 0;
  for (size_t w = 0; w < marks.size(); ++w) {
    for (uint64_t word = marks[w]; word != 0; word &= word - 1) {
      ids[out++] = low + w * 64 + static_cast<uint64_t>(__builtin_ctzll(word));
    }
  }
  return true;
}

}  // namespace

void id_list_sort(IdList& ids) {
  if (ids.size() >= kLeastMarked && sort_by_marks(ids)) return;
  // Equal ids are equal values, so the stable radix sort gives exactly the
  // list a comparison sort gives.
  IdList spare;
  radix_sort_by_key(ids, spare, [](NodeId id) { return static_cast<uint64_t>(id); });
}

}  // namespace zorvanedb
