// Statement vectors: the numbers a query statement writes for a vector
// (SEARCH VECTOR, RANK, RESIDUAL, SET VECTOR), held as 64-bit floats until a
// stage or write that needs them in the store's element type converts them.
//
// Conversion, one rule per element type:
//   f32: the double rounded to the nearest float;
//   f16: rounded to the nearest float, then to binary16 (nearest, ties to
//        even; beyond the binary16 range an infinity);
//   u64: saturating_u64_from_double, straight from the double, so every
//        word below 2^53 keeps its exact value (a detour through a float
//        would round 16777217 to 16777216).
//
// saturating_u64_from_double: truncation toward zero; NaN and values at or
// below 0 give 0, values of 2^64 or more (+infinity included) 2^64 - 1.
//
// Pure functions; callable from any thread.
#pragma once

#include "common/element.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace zorvanedb {

uint64_t saturating_u64_from_double(double d);

template <typename T>
std::vector<T> statement_vector_as(std::span<const double> values);

extern template std::vector<float> statement_vector_as<float>(std::span<const double>);
extern template std::vector<F16> statement_vector_as<F16>(std::span<const double>);
extern template std::vector<uint64_t> statement_vector_as<uint64_t>(std::span<const double>);

}  // namespace zorvanedb
