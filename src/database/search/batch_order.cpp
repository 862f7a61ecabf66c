#include "database/search/batch_order.hpp"

#include <algorithm>
#include <utility>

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
std::vector<uint32_t> batch_locality_order(std::span<const std::vector<T>> queries) {
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  keyed.reserve(queries.size());
  for (size_t q = 0; q < queries.size(); ++q) {
    keyed.emplace_back(batch_locality_key(std::span<const T>(queries[q])), static_cast<uint32_t>(q));
  }
  // (key, index) pairs are distinct: a plain sort is the stable one.
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> order;
  order.reserve(keyed.size());
  for (const auto& [key, q] : keyed) order.push_back(q);
  return order;
}

template std::vector<uint32_t> batch_locality_order<float>(std::span<const std::vector<float>>);
template std::vector<uint32_t> batch_locality_order<F16>(std::span<const std::vector<F16>>);
template std::vector<uint32_t> batch_locality_order<uint64_t>(std::span<const std::vector<uint64_t>>);

}  // namespace zorvanedb
