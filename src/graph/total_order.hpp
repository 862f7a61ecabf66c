// IEEE 754 total order of doubles as a signed integer key:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN. Pure.
#pragma once

#include <bit>
#include <cstdint>

namespace zorvanedb {

inline int64_t total_order_key(double x) {
  const int64_t bits = std::bit_cast<int64_t>(x);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace zorvanedb
