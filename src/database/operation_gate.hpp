// OperationGate: counts the operations in flight on one database and knows
// whether the database is open, closing or closed.
//
// Contract
// - Every public write, search and query starts with `begin()`, which
//   returns an OperationGuard, or throws DatabaseError: DatabaseClosed when
//   the gate is closing or closed, and the InvalidInput of
//   `error_active_operation_count_overflow()` when the count is already the
//   largest u64. On failure the count is unchanged and no guard exists.
// - An OperationGuard is released exactly once: by `release()` or by its
//   destructor, whichever comes first. Releasing decrements the count (never
//   below 0) and, when the count is then 0, wakes every thread waiting in
//   `wait_until_idle()`. Releasing cannot fail.
// - Close drives the gate: `mark_closing()` (false when the gate was not
//   open: nothing to do), then `wait_until_idle()`, then `mark_closed()`, or
//   `reopen()` when the final flush failed. Operations begun before
//   mark_closing finish normally.
//
// Ownership: the gate is created by `OperationGate::create()` and shared by
// std::shared_ptr; every live guard holds a reference, so a guard may outlive
// the database that produced it.
//
// Threading: all members are thread-safe. The gate mutex is held only for a
// few steps and never while waiting for another lock, so `begin()` never
// waits for other operations. Release a guard after every other lock of the
// operation has been released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>

#include "common/locks.hpp"

namespace zorvanedb {

enum class GateState : uint8_t { Open = 0, Closing = 1, Closed = 2 };

class OperationGuard;

class OperationGate : public std::enable_shared_from_this<OperationGate> {
  struct Token {
    explicit Token() = default;
  };

 public:
  // A new gate: open, no operation in flight.
  static std::shared_ptr<OperationGate> create();
  explicit OperationGate(Token) {}

  OperationGate(const OperationGate&) = delete;
  OperationGate& operator=(const OperationGate&) = delete;

  // Admits one operation; see the contract above for the errors.
  [[nodiscard]] OperationGuard begin();

  // Open -> closing (without waking anyone) and true; false and no change
  // when the gate is already closing or closed.
  bool mark_closing();
  // Blocks until no operation is in flight (no timeout).
  void wait_until_idle();
  // Sets the state to closed and wakes all waiters.
  void mark_closed();
  // Sets the state to open and wakes all waiters (after a failed close).
  void reopen();

  GateState state() const;
  uint64_t active() const;

  // Test hook: overwrite the count of operations in flight, to reach the
  // overflow and zero edges without billions of guards.
  void set_active_for_tests(uint64_t active);

 private:
  friend class OperationGuard;
  void release_one() noexcept;

  mutable PoisonableMutex mutex_;
  std::condition_variable idle_;
  uint64_t active_ = 0;
  GateState state_ = GateState::Open;
};

// One admitted operation. Movable, not copyable.
class OperationGuard {
 public:
  OperationGuard(OperationGuard&& other) noexcept = default;
  OperationGuard& operator=(OperationGuard&& other) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard() { release(); }

  // Ends the operation; later calls (and the destructor) do nothing.
  void release() noexcept;
  bool released() const noexcept { return gate_ == nullptr; }

 private:
  friend class OperationGate;
  explicit OperationGuard(std::shared_ptr<OperationGate> gate) noexcept : gate_(std::move(gate)) {}

  std::shared_ptr<OperationGate> gate_;
};

}  // namespace zorvanedb
