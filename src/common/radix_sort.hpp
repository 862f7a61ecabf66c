// Stable sort of records by a 64-bit key, one counting pass per key byte.
//
// Contract: radix_sort_by_key(records, scratch, key) leaves `records` in
// ascending key order, records of equal key in their input order: exactly
// what std::stable_sort with `key(a) < key(b)` gives (and what std::sort
// gives wherever no two records compare equal in full). Keys are taken 11
// bits at a time; digits that are the same in every key are skipped, so
// keys that span a small range (node ids of a few million nodes) take two
// passes; input already in key order takes none. Short inputs go to
// std::stable_sort. `scratch` is working room, reused between calls; its
// contents afterwards are unspecified.
//
// Cost: one counting pass over the input, then O(n) per digit pass, plus
// 2048 counters per digit; allocates the counters, and `scratch` when it
// must grow. Errors: std::bad_alloc as the containers throw it.
// Threading: none of its own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvanedb {

// The digit passes alone over p[0, n) (for callers that hold their records
// and working room elsewhere): the same order as radix_sort_by_key, for any
// n. `room()` gives room for n records; it is called only when a record
// must move.
template <class T, class Key, class Room>
void radix_sort_range_by_key(T* p, size_t n, Key key, Room room) {
  uint64_t any_set = 0;
  uint64_t all_set = ~uint64_t{0};
  // Input already in key order (a batch of links written source by
  // source) is left as it is: a stable sort would not move a record.
  bool ascending = true;
  uint64_t previous = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = key(p[i]);
    any_set |= k;
    all_set &= k;
    ascending &= previous <= k;
    previous = k;
  }
  if (ascending) return;
  const uint64_t varying = any_set ^ all_set;  // bits that differ between keys
  constexpr unsigned kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  constexpr uint64_t kDigitMask = kBuckets - 1;
  // The digits in which keys differ, each with its counters, all counted in
  // one pass over the input.
  std::array<unsigned, (64 + kDigitBits - 1) / kDigitBits> shifts{};
  size_t digits = 0;
  for (unsigned shift = 0; shift < 64; shift += kDigitBits) {
    if (((varying >> shift) & kDigitMask) != 0) shifts[digits++] = shift;
  }
  std::vector<size_t> counts(digits * kBuckets, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = key(p[i]);
    for (size_t d = 0; d < digits; ++d) ++counts[d * kBuckets + ((k >> shifts[d]) & kDigitMask)];
  }
  T* from = p;
  T* to = room();
  for (size_t d = 0; d < digits; ++d) {
    size_t* start = counts.data() + d * kBuckets;
    size_t sum = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      const size_t c = start[b];
      start[b] = sum;
      sum += c;
    }
    const unsigned shift = shifts[d];
    for (size_t i = 0; i < n; ++i) to[start[(key(from[i]) >> shift) & kDigitMask]++] = from[i];
    std::swap(from, to);
  }
  if (from != p) std::copy(from, from + n, p);
}

template <class T, class Key>
void radix_sort_by_key(std::vector<T>& records, std::vector<T>& scratch, Key key) {
  constexpr size_t kShortInput = 256;
  const size_t n = records.size();
  if (n < kShortInput) {
    std::stable_sort(records.begin(), records.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    return;
  }
  radix_sort_range_by_key(records.data(), n, key, [&] {
    scratch.resize(n);
    return scratch.data();
  });
}

}  // namespace zorvanedb
