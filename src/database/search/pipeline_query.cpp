/*
 * Checks a search's query and converts it between the store's element type and the f32 form a hook
 * works on. The caller's vector is checked first, then widened for the hook, and what the hook
 * leaves is narrowed back into the recall query.
 */
#include "database/search/pipeline_query.hpp"

#include "cognitive/search_config.hpp"
#include "common/error.hpp"
#include "common/finite_floats.hpp"
#include "common/half.hpp"
#include "storage/memtable/vec_pool.hpp"

#include <cmath>
#include <cstring>

namespace zorvanedb {
namespace {

bool finite(float v) { return std::isfinite(v); }

}  // namespace

// The size is tested before the values. u64 queries get no value check, since an integer word
// cannot be NaN or infinite.
template <typename T>
void check_search_query(std::span<const T> query, uint64_t dim) {
  if (query.size() != dim) throw DatabaseError(err::DimensionMismatch{dim, query.size()});
  if constexpr (std::is_same_v<T, float>) {
    if (!all_finite(query)) throw DatabaseError(err::InvalidVector{kQueryNotFinite});
  } else if constexpr (std::is_same_v<T, F16>) {
    for (F16 v : query) {
      if (!finite(half_to_float(v.bits))) throw DatabaseError(err::InvalidVector{kQueryNotFinite});
    }
  }
}

template <typename T>
std::vector<float> hook_query_of(std::span<const T> query) {
  std::vector<float> out;
  widen_to_f32(query, out);
  return out;
}

template <>
void narrow_from_f32<float>(std::span<const float> values, std::vector<float>& out) {
  out.assign(values.begin(), values.end());
}

template <>
void narrow_from_f32<F16>(std::span<const float> values, std::vector<F16>& out) {
  out.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = F16{float_to_half(values[i])};
}

// Casting a float outside the u64 range is undefined, so both ends are clamped before the cast: -1
// gives 0, 3.9 gives 3 and 1e20 gives UINT64_MAX. The upper bound is 2^64, which a float holds
// exactly, unlike UINT64_MAX.
template <>
void narrow_from_f32<uint64_t>(std::span<const float> values, std::vector<uint64_t>& out) {
  out.resize(values.size());
  constexpr float kTwo64 = 18446744073709551616.0f;
  for (size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    if (!(v > 0.0f)) {
      out[i] = 0;  // negative, zero and NaN
    } else if (v >= kTwo64) {
      out[i] = UINT64_MAX;
    } else {
      out[i] = static_cast<uint64_t>(v);
    }
  }
}

template <typename T>
std::vector<T> recall_query_of(std::span<const T> caller, std::span<const float> original,
                               std::span<const float> hooked) {
  std::vector<T> out;
  if constexpr (std::is_same_v<T, uint64_t>) {
    // An f32 has 24 significant bits, so a word like 16777217 would not survive the round trip. A
    // query the hook left bit for bit alike therefore returns the caller's words; one changed
    // element sends the whole query through narrowing.
    const bool unchanged = original.size() == hooked.size() &&
                           std::memcmp(original.data(), hooked.data(), hooked.size() * sizeof(float)) == 0;
    if (unchanged) return std::vector<T>(caller.begin(), caller.end());
  }
  narrow_from_f32<T>(hooked, out);
  if constexpr (std::is_same_v<T, F16>) {
    // Checked after narrowing because a finite f32 can exceed the half range, such as 70000
    // against a maximum of 65504.
    for (F16 v : out) {
      if (!finite(half_to_float(v.bits))) throw DatabaseError(err::InvalidVector{kHookQueryNotFinite});
    }
  }
  return out;
}

#define ZORVANEDB_INSTANTIATE_PIPELINE_QUERY(T)                                                          \
  template void check_search_query<T>(std::span<const T>, uint64_t);                                    \
  template std::vector<float> hook_query_of<T>(std::span<const T>);                                      \
  template std::vector<T> recall_query_of<T>(std::span<const T>, std::span<const float>, std::span<const float>);

// The narrow_from_f32 specialisations are full definitions already and need no entry here.
ZORVANEDB_INSTANTIATE_PIPELINE_QUERY(float)
ZORVANEDB_INSTANTIATE_PIPELINE_QUERY(F16)
ZORVANEDB_INSTANTIATE_PIPELINE_QUERY(uint64_t)

#undef ZORVANEDB_INSTANTIATE_PIPELINE_QUERY

}  // namespace zorvanedb
