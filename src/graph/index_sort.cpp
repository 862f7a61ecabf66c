#include "graph/index_sort.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>

namespace zorvanedb {

namespace {

// Inserts each of [begin, end) into the sorted run before it.
void insertion_sort(uint32_t* begin, uint32_t* end) {
  for (uint32_t* i = begin + (begin != end); i < end; ++i) {
    const uint32_t x = *i;
    uint32_t* j = i;
    for (; j != begin && j[-1] > x; --j) *j = j[-1];
    *j = x;
  }
}

}  // namespace

// Long runs take an LSD radix sort through `buffer` (as few passes of at
// most 11 bits as `limit` needs). Middle ones are spread over about one
// bucket per index by their top bits (the indices of a level lie scattered
// over the view), then sorted by insertion, each index moving within its
// bucket only: a counting pass, a scatter and a few short moves instead of
// a comparison sort's mispredicted branches (std::sort when some bucket
// holds over 16). Very short ones are sorted by insertion.
void sort_indices(uint32_t* begin, uint32_t* end, uint64_t limit, std::vector<uint32_t>& buffer) {
  const size_t n = static_cast<size_t>(end - begin);
  const unsigned bits = limit <= 1 ? 1 : static_cast<unsigned>(std::bit_width(limit - 1));
  constexpr size_t kBucketMinRun = 24;
  constexpr size_t kRadixMinRun = 256;
  if (n < kBucketMinRun) {
    insertion_sort(begin, end);
    return;
  }
  if (n < kRadixMinRun) {
    const unsigned bucket_bits = static_cast<unsigned>(std::bit_width(n));  // 2^bucket_bits > n
    const unsigned shift = bits > bucket_bits ? bits - bucket_bits : 0;
    uint32_t start[kRadixMinRun + 1];
    const size_t buckets = size_t{1} << bucket_bits;
    std::fill(start, start + buckets + 1, 0);
    for (const uint32_t* it = begin; it != end; ++it) ++start[(*it >> shift) + 1];
    uint32_t largest = 0;
    for (size_t b = 1; b <= buckets; ++b) {
      largest = std::max(largest, start[b]);
      start[b] += start[b - 1];
    }
    if (largest > 16) {  // clustered indices: the buckets would not shorten the insertions
      std::sort(begin, end);
      return;
    }
    buffer.resize(n);
    uint32_t* const out = buffer.data();
    for (const uint32_t* it = begin; it != end; ++it) out[start[*it >> shift]++] = *it;
    // Bucket order is index order: what is left to do lies within buckets.
    insertion_sort(out, out + n);
    std::copy(out, out + n, begin);
    return;
  }
  const unsigned passes = (bits + 10) / 11;
  const unsigned width = (bits + passes - 1) / passes;
  const uint32_t mask = (uint32_t{1} << width) - 1;
  buffer.resize(n);
  uint32_t count[size_t{1} << 11];
  uint32_t* in = begin;
  uint32_t* out = buffer.data();
  for (unsigned p = 0; p < passes; ++p) {
    const unsigned shift = p * width;
    std::fill(count, count + mask + 1, 0);
    for (size_t i = 0; i < n; ++i) ++count[(in[i] >> shift) & mask];
    uint32_t sum = 0;
    for (uint32_t b = 0; b <= mask; ++b) sum += std::exchange(count[b], sum);
    for (size_t i = 0; i < n; ++i) out[count[(in[i] >> shift) & mask]++] = in[i];
    std::swap(in, out);
  }
  if (in != begin) std::copy(in, in + n, begin);
}

}  // namespace zorvanedb
