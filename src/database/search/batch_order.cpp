#include "database/search/batch_order.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "common/platform.hpp"

namespace zorvanedb {
namespace {

// Bit 63 - i for element i above zero, for the first 64 elements.
template <class Above, typename T>
uint64_t sign_key(std::span<const T> query, Above above) {
  const size_t m = std::min<size_t>(query.size(), 64);
  uint64_t key = 0;
  for (size_t i = 0; i < m; ++i) key |= static_cast<uint64_t>(above(query[i])) << (63 - i);
  return key;
}

// Each query's group (in input order: the first group nearest by Hamming
// distance, or a new one while there is room and the nearest lies beyond
// `radius`) and each group's size. Every group's first key is compared with
// every later query, so how the bits are counted matters: inlined into a
// caller built for the popcnt instruction, std::popcount is that
// instruction instead of a library call.
[[gnu::always_inline]] inline void group_keys(std::span<const uint64_t> keys, int radius,
                                              std::vector<uint32_t>& group, std::vector<uint32_t>& sizes) {
  std::vector<uint64_t> firsts;
  for (size_t q = 0; q < keys.size(); ++q) {
    size_t nearest = 0;
    int distance = 65;
    for (size_t g = 0; g < firsts.size(); ++g) {
      const int d = std::popcount(keys[q] ^ firsts[g]);
      if (d < distance) {
        distance = d;
        nearest = g;
      }
    }
    if (firsts.empty() || (distance > radius && firsts.size() < kBatchLocalityGroups)) {
      nearest = firsts.size();
      firsts.push_back(keys[q]);
      sizes.push_back(0);
    }
    group[q] = static_cast<uint32_t>(nearest);
    ++sizes[nearest];
  }
}

void group_keys_portable(std::span<const uint64_t> keys, int radius, std::vector<uint32_t>& group,
                         std::vector<uint32_t>& sizes) {
  group_keys(keys, radius, group, sizes);
}

[[gnu::target("popcnt")]] void group_keys_popcnt(std::span<const uint64_t> keys, int radius,
                                                 std::vector<uint32_t>& group, std::vector<uint32_t>& sizes) {
  group_keys(keys, radius, group, sizes);
}

}  // namespace

uint64_t batch_locality_key(std::span<const float> query) {
  return sign_key(query, [](float x) { return x > 0.0f; });
}

uint64_t batch_locality_key(std::span<const F16> query) {
  // Above zero: the sign bit clear and some other bit set (a NaN, which a
  // checked query never holds, would count too).
  return sign_key(query, [](F16 x) { return (x.bits & 0x8000u) == 0 && (x.bits & 0x7FFFu) != 0; });
}

uint64_t batch_locality_key(std::span<const uint64_t> query) { return query.empty() ? 0 : query[0]; }

template <typename T>
uint64_t batch_locality_bits(std::span<const T> query) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return 64;
  } else {
    return std::min<uint64_t>(query.size(), 64);
  }
}

template <typename T>
uint64_t batch_locality_key_bits(std::span<const std::vector<T>> queries) {
  uint64_t bits = 0;
  for (const std::vector<T>& q : queries) bits = std::max(bits, batch_locality_bits(std::span<const T>(q)));
  return bits;
}

std::vector<uint32_t> batch_locality_order_of_keys(std::span<const uint64_t> keys, uint64_t bits) {
  const size_t n = keys.size();
  const int radius = static_cast<int>(std::max<uint64_t>(bits / 4, 1));
  std::vector<uint32_t> group(n);
  std::vector<uint32_t> sizes;
  if (cpu_features().popcnt) {
    group_keys_popcnt(keys, radius, group, sizes);
  } else {
    group_keys_portable(keys, radius, group, sizes);
  }
  // A counting sort by group, stable: each group in input order.
  std::vector<uint32_t> start(sizes.size(), 0);
  for (size_t g = 1; g < sizes.size(); ++g) start[g] = start[g - 1] + sizes[g - 1];
  std::vector<uint32_t> order(n);
  for (size_t q = 0; q < n; ++q) order[start[group[q]]++] = static_cast<uint32_t>(q);
  return order;
}

template <typename T>
std::vector<uint32_t> batch_locality_order(std::span<const std::vector<T>> queries) {
  std::vector<uint64_t> keys(queries.size());
  for (size_t q = 0; q < queries.size(); ++q) keys[q] = batch_locality_key(std::span<const T>(queries[q]));
  return batch_locality_order_of_keys(keys, batch_locality_key_bits(queries));
}

#define ZV_INSTANTIATE_BATCH_ORDER(T)                                                     \
  template uint64_t batch_locality_bits<T>(std::span<const T>);                           \
  template uint64_t batch_locality_key_bits<T>(std::span<const std::vector<T>>);          \
  template std::vector<uint32_t> batch_locality_order<T>(std::span<const std::vector<T>>);
ZV_INSTANTIATE_BATCH_ORDER(float)
ZV_INSTANTIATE_BATCH_ORDER(F16)
ZV_INSTANTIATE_BATCH_ORDER(uint64_t)
#undef ZV_INSTANTIATE_BATCH_ORDER

}  // namespace zorvanedb
