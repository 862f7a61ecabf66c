#include "database/operation_gate.hpp"

#include <limits>

#include "common/error.hpp"

namespace zorvanedb {

std::shared_ptr<OperationGate> OperationGate::create() {
  return std::make_shared<OperationGate>(Token{});
}

// Hot (here and below), as on the path of every short read from Python: the
// linker keeps hot functions together (see bindings/python/frame.hpp).
[[gnu::hot]] OperationGuard OperationGate::begin() {
  MutexGuard lock = lock_mutex_recover(mutex_);
  // Refusals are ordinary outcomes: the mutex is released before throwing so
  // that the unwinding does not poison it.
  if (state_ != GateState::Open) {
    lock.unlock();
    throw DatabaseError(err::DatabaseClosed{});
  }
  if (active_ == std::numeric_limits<uint64_t>::max()) {
    lock.unlock();
    throw error_active_operation_count_overflow();
  }
  ++active_;
  lock.unlock();
  return OperationGuard(shared_from_this());
}

[[gnu::hot]] void OperationGate::release_one() noexcept {
  MutexGuard lock = lock_mutex_recover(mutex_);
  if (active_ > 0) --active_;
  if (active_ == 0) idle_.notify_all();
}

bool OperationGate::mark_closing() {
  MutexGuard lock = lock_mutex_recover(mutex_);
  if (state_ != GateState::Open) return false;
  state_ = GateState::Closing;
  return true;
}

void OperationGate::wait_until_idle() {
  MutexGuard lock = lock_mutex_recover(mutex_);
  lock.wait(idle_, [this] { return active_ == 0; });
}

void OperationGate::mark_closed() {
  MutexGuard lock = lock_mutex_recover(mutex_);
  state_ = GateState::Closed;
  idle_.notify_all();
}

void OperationGate::reopen() {
  MutexGuard lock = lock_mutex_recover(mutex_);
  state_ = GateState::Open;
  idle_.notify_all();
}

GateState OperationGate::state() const {
  MutexGuard lock = lock_mutex_recover(mutex_);
  return state_;
}

uint64_t OperationGate::active() const {
  MutexGuard lock = lock_mutex_recover(mutex_);
  return active_;
}

void OperationGate::set_active_for_tests(uint64_t active) {
  MutexGuard lock = lock_mutex_recover(mutex_);
  active_ = active;
}

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

[[gnu::hot]] void OperationGuard::release() noexcept {
  if (!gate_) return;
  gate_->release_one();
  // The reference is dropped only after the gate mutex has been released.
  gate_.reset();
}

}  // namespace zorvanedb
