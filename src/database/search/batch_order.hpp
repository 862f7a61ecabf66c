// The order a parallel batch runs its queries in: near queries one after
// another, so that a runner's next query finds in the caches the index rows,
// codes and stored vectors its last one read (queries of one neighbourhood
// walk the same part of the index and re-rank many of the same vectors).
//
// batch_locality_key(query): a 64-bit sketch of where a query lies, under
// which near queries differ in few bits: for f32 and f16 the signs of the
// first 64 elements, element 0 in the top bit, a bit set where the element
// is above zero (the signs the index's binary codes start with); for u64
// the first word. Missing elements count as not above zero (u64: 0).
// batch_locality_bits(query): how many bits of that key the query sets at
// most: min(64, length) for f32 and f16, 64 for u64.
//
// batch_locality_order(queries): a permutation of [0, queries.size()) that
// groups the queries by their keys: in input order, each query joins the
// first of the groups made so far whose first key is nearest to its own in
// Hamming distance, unless that distance is above a quarter of the longest
// query's key bits (at least 1) and fewer than kBatchLocalityGroups groups
// exist, when it starts a group of its own. The groups follow one another
// in the order they were started, each in input order. Deterministic; at
// most kBatchLocalityGroups x n key comparisons. At most 2^32 queries (the
// indexes are 32-bit).
//
// batch_locality_key_bits(queries): the largest batch_locality_bits of
// `queries` (0 for none). batch_locality_order_of_keys(keys, bits): the
// grouping above of queries whose keys are `keys` and whose longest query's
// key bits are `bits`; batch_locality_order(queries) is that grouping of
// their keys and batch_locality_key_bits, for a caller that has the keys
// already.
//
// Only the order in which queries run changes: each query's results are its
// own whatever ran before it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/element.hpp"

namespace zorvanedb {

inline constexpr size_t kBatchLocalityGroups = 128;

uint64_t batch_locality_key(std::span<const float> query);
uint64_t batch_locality_key(std::span<const F16> query);
uint64_t batch_locality_key(std::span<const uint64_t> query);

template <typename T>
uint64_t batch_locality_bits(std::span<const T> query);

template <typename T>
uint64_t batch_locality_key_bits(std::span<const std::vector<T>> queries);

std::vector<uint32_t> batch_locality_order_of_keys(std::span<const uint64_t> keys, uint64_t bits);

template <typename T>
std::vector<uint32_t> batch_locality_order(std::span<const std::vector<T>> queries);

}  // namespace zorvanedb
