// The search-time build of a store's QuIVer index.
//
// Decision, under the store read lock, in this order (any failing test ends
// the step without building): an f32 or f16 store (u64 stores keep no
// index), dim <= 3072, the store's automatic-build switch on, at least
// min(ceil(8,000,000 / max(dim, 1)), 10,000) nodes, no index yet; then the
// peak estimate E + 16 W n + 520 n + 45 n + 64 ceil(n / 8) (E the store's
// memory estimate, W = ceil(dim / 64), saturating) against a non-zero memory
// limit: above it the search fails with InvalidInput kQuiverBuildOverLimit
// (peak and limit in whole MiB, rounded down); then at least one slot.
// Snapshot, still under the read lock: the binary codes, ids and slots of
// every slot of a live node whose vector is readable, in slot order, and
// the key := the store's vector-change counter. Without the lock: a claim
// on the key in the database's build claims (a held claim ends the step),
// the build. Under the write lock: install only while the counter still
// equals the key. The claim is released after the write lock, so the claims
// mutex and a store lock are never held together.
//
// `after_claim` (tests) runs between snapshot and build, with the claim
// held and no store lock.
//
// Threading: readers and writers of the store proceed during the build.
#pragma once

#include "database/database.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace zorvanedb {

inline constexpr const char* kQuiverBuildOverLimitFormat = "QuIVer 自动构建预计峰值 {}MB 超过内存上限 {}MB";
inline constexpr uint64_t kSearchBuildMaxDim = 3072;

// The smallest node count that triggers a build at `dim`.
uint64_t search_build_min_nodes(uint64_t dim);
// The peak estimate of a build of n nodes at `dim` over a store estimated at
// `estimated_bytes` (saturating).
uint64_t search_build_peak_bytes(uint64_t estimated_bytes, uint64_t dim, uint64_t n);

// Whether the decision above passes its tests up to "no index yet" (a build
// or the memory refusal may follow); when false, search_time_build does
// nothing. The caller holds the store read lock.
template <typename T>
bool search_build_due(const MemTable<T>& table);

template <typename T>
void search_time_build(LockedStore<T>& store, const std::shared_ptr<QuiverBuildClaims>& claims,
                       uint64_t memory_limit_bytes, const std::function<void()>& after_claim = {});

}  // namespace zorvanedb
