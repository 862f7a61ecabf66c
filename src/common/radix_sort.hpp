// Stable sort of records by a 64-bit key, one counting pass per key byte.
//
// Contract: radix_sort_by_key(records, scratch, key) leaves `records` in
// ascending key order, records of equal key in their input order: exactly
// what std::stable_sort with `key(a) < key(b)` gives (and what std::sort
// gives wherever no two records compare equal in full). Bytes that are the
// same in every key are skipped, so keys that span a small range (node ids
// of one store) take two or three passes; input already in key order takes
// none. Short inputs go to std::stable_sort. `scratch` is working room,
// reused between calls; its contents afterwards are unspecified.
//
// Cost: O(n) per pass plus 256 counters; allocates only when `scratch`
// must grow. Errors: std::bad_alloc as the containers throw it.
// Threading: none of its own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvanedb {

template <class T, class Key>
void radix_sort_by_key(std::vector<T>& records, std::vector<T>& scratch, Key key) {
  constexpr size_t kShortInput = 256;
  const size_t n = records.size();
  if (n < kShortInput) {
    std::stable_sort(records.begin(), records.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    return;
  }
  uint64_t any_set = 0;
  uint64_t all_set = ~uint64_t{0};
  // Input already in key order (a batch of links written source by
  // source) is left as it is: a stable sort would not move a record.
  bool ascending = true;
  uint64_t previous = 0;
  for (const T& r : records) {
    const uint64_t k = key(r);
    any_set |= k;
    all_set &= k;
    ascending &= previous <= k;
    previous = k;
  }
  if (ascending) return;
  const uint64_t varying = any_set ^ all_set;  // bits that differ between keys
  scratch.resize(n);
  T* from = records.data();
  T* to = scratch.data();
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((varying >> shift) & 0xff) == 0) continue;
    std::array<size_t, 256> start{};
    for (size_t i = 0; i < n; ++i) ++start[(key(from[i]) >> shift) & 0xff];
    size_t sum = 0;
    for (size_t& s : start) {
      const size_t c = s;
      s = sum;
      sum += c;
    }
    for (size_t i = 0; i < n; ++i) to[start[(key(from[i]) >> shift) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != records.data()) std::copy(from, from + n, records.data());
}

}  // namespace zorvanedb
