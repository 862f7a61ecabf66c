#include "common/locks.hpp"

#include "common/log.hpp"

namespace zorvanedb {

namespace {

// The warning is best effort: a logging failure (allocation) must not turn a
// lock acquisition that succeeded into a failure.
void warn_poisoned(const char* message) noexcept {
  try {
    log::emit(log::Level::Warn, log::kDatabase, message);
  } catch (...) {
  }
}

}  // namespace

// Hot (here and below), as on the path of every short read from Python: the
// linker keeps hot functions together (see bindings/python/frame.hpp).
[[gnu::hot]] MutexGuard lock_mutex_recover(PoisonableMutex& mutex) {
  MutexGuard guard(std::unique_lock<std::mutex>(mutex.native()), mutex.poison_flag());
  if (mutex.is_poisoned()) warn_poisoned(kMutexPoisonedMessage);
  return guard;
}

[[gnu::hot]] ReadGuard read_lock_recover(PoisonableSharedMutex& rw) {
  ReadGuard guard(std::shared_lock<std::shared_mutex>(rw.native()), rw.poison_flag());
  if (rw.is_poisoned()) warn_poisoned(kRwLockReadPoisonedMessage);
  return guard;
}

WriteGuard write_lock_recover(PoisonableSharedMutex& rw) {
  WriteGuard guard(std::unique_lock<std::shared_mutex>(rw.native()), rw.poison_flag());
  if (rw.is_poisoned()) warn_poisoned(kRwLockWritePoisonedMessage);
  return guard;
}

}  // namespace zorvanedb
