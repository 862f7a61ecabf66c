/*
 * Whether the key's insertion succeeds decides who may build; the guard handed out takes it back
 * when dropped.
 */
#include "database/search/quiver_build_claims.hpp"

namespace zorvanedb {

void QuiverBuildGuard::release() noexcept {
  if (!claims_) return;
  {
    MutexGuard lock = lock_mutex_recover(claims_->mutex);
    claims_->running.erase(key_);
  }
  // Notified after the key is gone and the mutex is free, so a woken thread can proceed at once.
  claims_->released.notify_all();
  // An empty pointer makes a second release do nothing.
  claims_.reset();
}

std::optional<QuiverBuildGuard> try_claim_quiver_build(const std::shared_ptr<QuiverBuildClaims>& claims,
                                                       uint64_t key) {
  MutexGuard lock = lock_mutex_recover(claims->mutex);
  if (!claims->running.insert(key).second) return std::nullopt;
  return QuiverBuildGuard(claims, key);
}

}  // namespace zorvanedb
