// The registry of running search-time QuIVer builds, one per database, and
// the guard of one claim.
//
// A search that finds the store without an index claims the store's key
// before it builds; a second search that finds the key claimed does not
// start another build (it may wait on `released` instead).
//
// Contract
// - try_claim_quiver_build(claims, key): takes the registry mutex (through
//   lock_mutex_recover), inserts `key`; when it was already there returns
//   nothing, else a guard holding a shared reference to the registry and the
//   key.
// - Dropping a guard removes its key under the mutex, then wakes every
//   thread waiting on `released`. Guards are movable, not copyable; a
//   moved-from guard releases nothing.
// Threading: the set is touched only under the mutex, which is held for one
// insert or removal. Errors: none (allocation failures propagate).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>

#include "common/locks.hpp"

namespace zorvanedb {

struct QuiverBuildClaims {
  PoisonableMutex mutex;
  std::unordered_set<uint64_t> running;
  std::condition_variable released;
};

class QuiverBuildGuard {
 public:
  QuiverBuildGuard(std::shared_ptr<QuiverBuildClaims> claims, uint64_t key)
      : claims_(std::move(claims)), key_(key) {}
  QuiverBuildGuard(QuiverBuildGuard&& other) noexcept = default;
  QuiverBuildGuard& operator=(QuiverBuildGuard&& other) noexcept {
    if (this != &other) {
      release();
      claims_ = std::move(other.claims_);
      key_ = other.key_;
    }
    return *this;
  }
  QuiverBuildGuard(const QuiverBuildGuard&) = delete;
  QuiverBuildGuard& operator=(const QuiverBuildGuard&) = delete;
  ~QuiverBuildGuard() { release(); }

  uint64_t key() const { return key_; }

 private:
  void release() noexcept;

  std::shared_ptr<QuiverBuildClaims> claims_;
  uint64_t key_ = 0;
};

std::optional<QuiverBuildGuard> try_claim_quiver_build(const std::shared_ptr<QuiverBuildClaims>& claims,
                                                       uint64_t key);

}  // namespace zorvanedb
