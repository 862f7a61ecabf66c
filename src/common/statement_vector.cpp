/*
 * Converts a statement's doubles to a store's element type, one by one and in order, through the
 * branch that if constexpr picks for the type.
 */
#include "common/statement_vector.hpp"

#include "common/half.hpp"

#include <cmath>
#include <type_traits>

namespace zorvanedb {

uint64_t saturating_u64_from_double(double d) {
  // NaN and out-of-range values are settled before the cast, because converting them to uint64_t
  // is undefined behaviour.
  if (std::isnan(d) || d <= 0.0) return 0;
  if (d >= 18446744073709551616.0) return UINT64_MAX;  // 2^64
  return static_cast<uint64_t>(d);                      // truncates toward zero
}

template <typename T>
std::vector<T> statement_vector_as(std::span<const double> values) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const double d : values) {
    if constexpr (std::is_same_v<T, float>) {
      out.push_back(static_cast<float>(d));
    } else if constexpr (std::is_same_v<T, F16>) {
      out.push_back(F16{float_to_half(static_cast<float>(d))});
    } else {
      out.push_back(saturating_u64_from_double(d));
    }
  }
  return out;
}

// The template body is visible only here, so another element type needs its own line.
template std::vector<float> statement_vector_as<float>(std::span<const double>);
template std::vector<F16> statement_vector_as<F16>(std::span<const double>);
template std::vector<uint64_t> statement_vector_as<uint64_t>(std::span<const double>);

}  // namespace zorvanedb
