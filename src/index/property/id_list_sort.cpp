#include "index/property/id_list_sort.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zorvanedb {

void id_list_sort(IdList& ids) {
  // Below this many ids a comparison sort is as quick.
  constexpr size_t kRadixFrom = 1024;
  constexpr unsigned kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  if (ids.size() < kRadixFrom) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  const NodeId largest = *std::max_element(ids.begin(), ids.end());
  const unsigned bits = largest == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(largest));
  // Each pass is stable, so ids of equal digits keep the order the lower
  // digits gave them.
  IdList spare(ids.size());
  std::vector<size_t> counts(kBuckets);
  for (unsigned shift = 0; shift < bits; shift += kDigitBits) {
    std::fill(counts.begin(), counts.end(), size_t{0});
    for (const NodeId id : ids) ++counts[(id >> shift) & (kBuckets - 1)];
    size_t at = 0;
    for (size_t& c : counts) {
      const size_t n = c;
      c = at;
      at += n;
    }
    for (const NodeId id : ids) spare[counts[(id >> shift) & (kBuckets - 1)]++] = id;
    ids.swap(spare);
  }
}

}  // namespace zorvanedb
