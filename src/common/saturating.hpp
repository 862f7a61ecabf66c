// Saturating u64 arithmetic for budget counters: sums and products stop at
// the largest u64 instead of wrapping, so a counter compared against a budget
// never comes back below it.
#pragma once

#include <cstdint>
#include <limits>

namespace zorvanedb {

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace zorvanedb
