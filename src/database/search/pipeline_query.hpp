// The forms of a search's query vector, per element type.
//
// - The caller's query must hold `dim` values; f32 and f16 values must be
//   finite (`check_search_query`), u64 words are never refused.
// - The hook query is the f32 list hooks see and may change: f32 copied,
//   f16 widened exactly, u64 words as the nearest f32 of their value.
// - The recall query is what the recall stages take, formed after the
//   pre-search hook (`recall_query_of`):
//   f32: the hook query as is;
//   f16: every hook value rounded to the nearest f16 (ties to even); a value
//        that becomes infinite there (beyond 65504) is refused like a
//        non-finite hook value, since the hook's check ran on f32 values;
//   u64: the caller's own words unless the hook changed the f32 values
//        (compared bit for bit), because f32 is exact only below 2^24; a
//        changed list is converted back with `narrow_from_f32`.
// - `narrow_from_f32` turns f32 values into elements: f32 as is; f16 by
//   rounding (overflow to infinity, NaN stays NaN); u64 by truncation toward
//   zero, saturating (negative and NaN give 0, 2^64 and above the largest
//   word).
//
// Errors: DatabaseError DimensionMismatch / InvalidVector as stated. Pure.
#pragma once

#include "common/element.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace zorvanedb {

inline constexpr const char* kQueryNotFinite = "查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)";

template <typename T>
void check_search_query(std::span<const T> query, uint64_t dim);

template <typename T>
std::vector<float> hook_query_of(std::span<const T> query);

template <typename T>
void narrow_from_f32(std::span<const float> values, std::vector<T>& out);

// `original` is the hook query before the pre-search hook, `hooked` after it
// (already checked for length and finiteness).
template <typename T>
std::vector<T> recall_query_of(std::span<const T> caller, std::span<const float> original,
                               std::span<const float> hooked);

}  // namespace zorvanedb
