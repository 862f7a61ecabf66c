// Poisonable locks and lock wrappers that never fail.
//
// A lock is poisoned when a holder left its critical section because an
// internal failure (InternalFailure: a broken invariant) unwound through it
// rather than by an ordinary release. A DatabaseError is an expected outcome
// (a refused write, a missing node) and never poisons: the core checks before
// it changes anything, so such an error leaves the protected data whole. The lock
// keeps a poisoned flag beside it that, once set, stays set for the rest of
// the lock's life; the protected data stays usable.
//
// Contract
// - `lock_mutex_recover`, `read_lock_recover` and `write_lock_recover` block
//   until the lock is granted (no timeout) and always return a held guard.
//   When the lock is poisoned they emit a WARN event on target
//   "zorvanedb::database" and continue; the flag is never cleared, so every
//   later acquisition of a poisoned lock warns again. A failure to log never
//   fails the acquisition.
// - A guard records `std::uncaught_exceptions()` when it is taken. If it is
//   destroyed (or `unlock()`ed) while more exceptions are in flight than at
//   that moment and an InternalFailure is alive on this thread, a failure
//   that arose inside the critical section is unwinding and the lock is
//   marked poisoned before it is released. Guards taken inside a destructor
//   that runs during unwinding are not poisoned by that same unwinding.
// - Guards are movable and not copyable; a moved-from guard holds nothing.
//   `unlock()` releases early; the destructor then does nothing.
// - `PoisonableSharedMutex` wraps std::shared_mutex on purpose: on glibc it
//   keeps admitting new readers while a writer waits, which the database's
//   lock order relies on (an operation holding the store read lock may be
//   joined by another reader while a writer is queued).
//
// Threading: the locks are shared between threads; a guard belongs to the
// thread that took it (std::mutex rules) and must be released there.
#pragma once

#include "common/error.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace zorvanedb {

// A std::mutex with a poisoned flag. Take it through `lock_mutex_recover`.
class PoisonableMutex {
 public:
  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // The underlying mutex, for code that needs it without poison handling
  // (for example a final flush in a destructor that checks is_poisoned()).
  std::mutex& native() noexcept { return mutex_; }
  std::atomic<bool>& poison_flag() noexcept { return poisoned_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// A std::shared_mutex with a poisoned flag. Take it through
// `read_lock_recover` or `write_lock_recover`.
class PoisonableSharedMutex {
 public:
  PoisonableSharedMutex() = default;
  PoisonableSharedMutex(const PoisonableSharedMutex&) = delete;
  PoisonableSharedMutex& operator=(const PoisonableSharedMutex&) = delete;

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  std::shared_mutex& native() noexcept { return mutex_; }
  std::atomic<bool>& poison_flag() noexcept { return poisoned_; }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// A held lock of type `Lock` (std::unique_lock or std::shared_lock) that
// poisons its lock's flag when released during unwinding of an exception
// raised while it was held.
template <class Lock>
class PoisonGuard {
 public:
  // Adopts an already-held lock; `flag` is the owning lock's poisoned flag.
  // Used by the *_recover functions below.
  PoisonGuard(Lock&& lock, std::atomic<bool>& flag) noexcept
      : lock_(std::move(lock)), flag_(&flag), uncaught_at_acquire_(std::uncaught_exceptions()) {}

  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

  PoisonGuard(PoisonGuard&& other) noexcept
      : lock_(std::move(other.lock_)),
        flag_(std::exchange(other.flag_, nullptr)),
        uncaught_at_acquire_(other.uncaught_at_acquire_) {}

  PoisonGuard& operator=(PoisonGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::move(other.lock_);
      flag_ = std::exchange(other.flag_, nullptr);
      uncaught_at_acquire_ = other.uncaught_at_acquire_;
    }
    return *this;
  }

  ~PoisonGuard() { unlock(); }

  bool owns_lock() const noexcept { return lock_.owns_lock(); }
  explicit operator bool() const noexcept { return owns_lock(); }

  // Releases the lock now. Does nothing when the guard holds no lock.
  void unlock() noexcept {
    if (!lock_.owns_lock()) return;
    if (std::uncaught_exceptions() > uncaught_at_acquire_ && flag_ != nullptr &&
        InternalFailure::alive_on_this_thread() > 0) {
      flag_->store(true, std::memory_order_release);
    }
    lock_.unlock();
  }

  // The underlying lock, for std::condition_variable waits. The wait
  // releases and retakes it; the guard stays the owner throughout.
  Lock& native_lock() noexcept { return lock_; }

  // Condition waits on a mutex guard.
  void wait(std::condition_variable& cv)
    requires std::is_same_v<Lock, std::unique_lock<std::mutex>>
  {
    cv.wait(lock_);
  }
  template <class Predicate>
  void wait(std::condition_variable& cv, Predicate pred)
    requires std::is_same_v<Lock, std::unique_lock<std::mutex>>
  {
    cv.wait(lock_, std::move(pred));
  }

 private:
  Lock lock_;
  std::atomic<bool>* flag_ = nullptr;
  int uncaught_at_acquire_ = 0;
};

using MutexGuard = PoisonGuard<std::unique_lock<std::mutex>>;
using ReadGuard = PoisonGuard<std::shared_lock<std::shared_mutex>>;
using WriteGuard = PoisonGuard<std::unique_lock<std::shared_mutex>>;

// Messages of the poisoned-lock warnings.
inline constexpr const char* kMutexPoisonedMessage = "互斥锁中毒，正在恢复 (Mutex was poisoned, recovering...)";
inline constexpr const char* kRwLockReadPoisonedMessage =
    "读写锁中毒，正在恢复只读访问 (RwLock was poisoned, recovering read...)";
inline constexpr const char* kRwLockWritePoisonedMessage =
    "读写锁中毒，正在恢复写访问 (RwLock was poisoned, recovering write...)";

// Takes the mutex; warns and continues when it is poisoned.
[[nodiscard]] MutexGuard lock_mutex_recover(PoisonableMutex& mutex);
// Takes the lock shared; blocks while a writer holds it.
[[nodiscard]] ReadGuard read_lock_recover(PoisonableSharedMutex& rw);
// Takes the lock exclusively; blocks while any reader or writer holds it.
[[nodiscard]] WriteGuard write_lock_recover(PoisonableSharedMutex& rw);

}  // namespace zorvanedb
