// Whether every value of a float span is finite (no NaN, no infinity).
//
// A value is not finite when its exponent bits are all ones. The test runs
// eight values at a time on the bits with no branch per value, so that
// checking a long vector stays a small part of whatever reads it.
// Pure function; no errors.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

namespace zorvanedb {

inline bool all_finite(std::span<const float> values) {
  constexpr uint32_t kExponent = 0x7f800000u;
  const size_t n = values.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint32_t bits[8];
    std::memcpy(bits, values.data() + i, sizeof(bits));
    uint32_t bad = 0;
    for (uint32_t b : bits) bad |= static_cast<uint32_t>((b & kExponent) == kExponent);
    if (bad != 0) return false;
  }
  for (; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

}  // namespace zorvanedb
