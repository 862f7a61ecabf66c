// The order a parallel batch runs its queries in: near queries one after
// another, so that a runner's next query finds in the caches the index rows,
// codes and stored vectors its last one read (queries of one neighbourhood
// walk the same part of the index and re-rank many of the same vectors).
//
// batch_locality_key(query): a 64-bit key under which queries that lie
// close together mostly sort next to each other: for f32 and f16 the signs
// of the first 64 elements, element 0 in the top bit, a bit set where the
// element is above zero (the signs the index's binary codes start with);
// for u64 the first word. Missing elements count as not above zero (u64: 0).
//
// batch_locality_order(queries): the indexes [0, queries.size()) ordered by
// (key, index): a stable sort, so equal keys keep their input order. At
// most 2^32 queries (the indexes are 32-bit).
//
// Only the order in which queries run changes: each query's results are its
// own whatever ran before it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/element.hpp"

namespace zorvanedb {

uint64_t batch_locality_key(std::span<const float> query);
uint64_t batch_locality_key(std::span<const F16> query);
uint64_t batch_locality_key(std::span<const uint64_t> query);

template <typename T>
std::vector<uint32_t> batch_locality_order(std::span<const std::vector<T>> queries);

}  // namespace zorvanedb
