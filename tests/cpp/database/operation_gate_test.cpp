// The operation gate: admission by state, counting, closing and reopening,
// and guards that outlive the database's own reference.
#include "database/operation_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "common/error.hpp"
#include "common/log.hpp"

namespace zorvanedb {
namespace {

using namespace std::chrono_literals;

// Lets the overflow tests place the count at its limit directly instead of starting that many
// operations.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Runs begin() and returns the error it threw, if any.
std::optional<DatabaseError> begin_error(OperationGate& gate) {
  try {
    // The guard is destroyed on return, so an admitted probe gives its count back at once and the
    // helper can be called in the middle of a test without shifting active().
    OperationGuard g = gate.begin();
    return std::nullopt;
  } catch (const DatabaseError& e) {
    return e;
  }
}

// One gate walks through the rows in order, and each row starts from the state the previous one
// left, so rows cannot be reordered or removed alone.
TEST(OperationGateTest, StateTable) {
  auto gate = OperationGate::create();
  EXPECT_EQ(gate->state(), GateState::Open);
  EXPECT_EQ(gate->active(), 0u);

  struct Step {
    const char* event;
    bool (*apply)(OperationGate&);  // returns mark_closing's answer, or true
    bool expected_result;
    GateState after;
    bool begin_allowed;
  };
  // mark_closing answers true only when it moves the gate from Open to Closing. A repeated call,
  // or one on a Closed gate, answers false and leaves the state as it was. The void calls return
  // true just to fit the table.
  const Step steps[] = {
      {"mark closing from open", [](OperationGate& g) { return g.mark_closing(); }, true, GateState::Closing, false},
      {"mark closing again", [](OperationGate& g) { return g.mark_closing(); }, false, GateState::Closing, false},
      {"reopen after failed flush", [](OperationGate& g) { g.reopen(); return true; }, true, GateState::Open, true},
      {"second close: mark closing", [](OperationGate& g) { return g.mark_closing(); }, true, GateState::Closing, false},
      {"mark closed", [](OperationGate& g) { g.mark_closed(); return true; }, true, GateState::Closed, false},
      {"close an already closed gate", [](OperationGate& g) { return g.mark_closing(); }, false, GateState::Closed, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.event);
    EXPECT_EQ(s.apply(*gate), s.expected_result);
    EXPECT_EQ(gate->state(), s.after);
    const auto err = begin_error(*gate);
    if (s.begin_allowed) {
      // The streamed message is evaluated only if the expectation fails, that is when err holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(err.has_value()) << err->message();
    } else {
      // ASSERT stops the test here, because the next lines dereference err.
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->kind(), ErrorKind::DatabaseClosed);
      EXPECT_EQ(err->message(), "数据库已关闭 (Database closed)");
    }
    EXPECT_EQ(gate->active(), 0u) << "refusals and finished operations leave no count";
  }
}

TEST(OperationGateTest, GuardsCountAndReleaseExactlyOnce) {
  auto gate = OperationGate::create();
  OperationGuard a = gate->begin();
  OperationGuard b = gate->begin();
  EXPECT_EQ(gate->active(), 2u);

  a.release();
  EXPECT_TRUE(a.released());
  EXPECT_EQ(gate->active(), 1u);
  a.release();  // second release is a no-op
  EXPECT_EQ(gate->active(), 1u);

  {
    // A move hands the count over instead of adding one: the total stays at 1 and the moved-from
    // guard reports itself released.
    OperationGuard moved = std::move(b);
    EXPECT_TRUE(b.released());
    EXPECT_EQ(gate->active(), 1u);
  }
  EXPECT_EQ(gate->active(), 0u) << "the moved-to guard released on destruction";

  // Move assignment releases the guard being overwritten.
  OperationGuard c = gate->begin();
  OperationGuard d = gate->begin();
  // Two operations are counted before this line. The one held by c is released, the one held by d
  // passes to c, and 1 remains.
  c = std::move(d);
  EXPECT_EQ(gate->active(), 1u);
  c.release();
  EXPECT_EQ(gate->active(), 0u);
}

TEST(OperationGateTest, ReleaseNeverGoesBelowZero) {
  auto gate = OperationGate::create();
  OperationGuard g = gate->begin();
  // Forces the count to zero while a guard is still live. An unsigned decrement from there would
  // wrap to the maximum; the release must leave zero instead.
  gate->set_active_for_tests(0);
  g.release();
  EXPECT_EQ(gate->active(), 0u);
  // The gate is still usable afterwards.
  OperationGuard h = gate->begin();
  EXPECT_EQ(gate->active(), 1u);
}

TEST(OperationGateTest, BeginAfterMarkClosingFailsWhileOperationsFinish) {
  auto gate = OperationGate::create();
  OperationGuard in_flight = gate->begin();
  // mark_closing returns without waiting for the running operation; waiting is the separate step
  // done by wait_until_idle.
  ASSERT_TRUE(gate->mark_closing());

  const auto err = begin_error(*gate);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "数据库已关闭 (Database closed)");
  EXPECT_EQ(gate->active(), 1u) << "a refused begin does not count";

  in_flight.release();  // the earlier operation finishes normally
  EXPECT_EQ(gate->active(), 0u);
  gate->wait_until_idle();  // returns at once when idle
}

TEST(OperationGateTest, WaitUntilIdleReturnsOnlyAfterBothGuardsRelease) {
  auto gate = OperationGate::create();
  // Each thread holds its guard until its own promise is set, so the test decides when the count
  // drops and by how much.
  std::promise<void> release_first, release_second;
  std::atomic<int> started{0};
  auto run = [&](std::shared_future<void> go) {
    OperationGuard g = gate->begin();
    // Raised only after begin() has succeeded. Waiting for 2 below ensures both operations are
    // counted before the gate closes; a later begin() would throw inside its thread and end the
    // program.
    started.fetch_add(1);
    go.wait();
  };
  std::thread t1(run, release_first.get_future().share());
  std::thread t2(run, release_second.get_future().share());
  while (started.load() < 2) std::this_thread::yield();

  ASSERT_TRUE(gate->mark_closing());
  auto closer = std::async(std::launch::async, [&] { gate->wait_until_idle(); });

  EXPECT_EQ(closer.wait_for(50ms), std::future_status::timeout) << "returned with 2 in flight";

  release_first.set_value();  // active 2 -> 1: must not wake the closer
  // The guard is destroyed as the thread's function returns, so joining first makes the count
  // below settled and not a race.
  t1.join();
  EXPECT_EQ(gate->active(), 1u);
  EXPECT_EQ(closer.wait_for(100ms), std::future_status::timeout) << "returned with 1 in flight";

  release_second.set_value();  // active 1 -> 0: wakes it
  t2.join();
  EXPECT_EQ(closer.wait_for(5s), std::future_status::ready) << "the last release did not wake the closer";
  EXPECT_EQ(gate->active(), 0u);
  gate->mark_closed();  // also wakes the closer if the release failed to
  // Joins the waiting task and would rethrow an exception from it.
  closer.get();
  EXPECT_EQ(gate->state(), GateState::Closed);
}

TEST(OperationGateTest, ReopenAfterFailedCloseAdmitsAndClosesAgain) {
  auto gate = OperationGate::create();
  ASSERT_TRUE(gate->mark_closing());
  gate->wait_until_idle();
  // Takes the gate from Closing back to Open, without which the begin() below would be refused.
  gate->reopen();  // the final flush failed

  OperationGuard g = gate->begin();
  EXPECT_EQ(gate->active(), 1u);
  g.release();

  ASSERT_TRUE(gate->mark_closing()) << "a second close can try again";
  gate->wait_until_idle();
  // Closed is final for closing: the next mark_closing answers false, unlike the one after
  // reopen().
  gate->mark_closed();
  EXPECT_FALSE(gate->mark_closing());
  EXPECT_EQ(gate->state(), GateState::Closed);
}

TEST(OperationGateTest, CountOverflowIsRefusedWithoutChangingTheCount) {
  auto gate = OperationGate::create();
  // One begin() brings the count from the maximum minus one to the maximum, so the next would wrap
  // to zero and is refused instead.
  gate->set_active_for_tests(kU64Max - 1);
  OperationGuard last = gate->begin();
  EXPECT_EQ(gate->active(), kU64Max);

  const auto err = begin_error(*gate);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(err->inner_message(), "数据库活动操作计数溢出");
  EXPECT_EQ(gate->active(), kU64Max);

  last.release();
  EXPECT_EQ(gate->active(), kU64Max - 1);
  // Closed takes precedence over the overflow check.
  gate->set_active_for_tests(kU64Max);
  // The gate now has two reasons to refuse, a full count and a closing state, and the error kind
  // shows which is tested first.
  gate->mark_closing();
  const auto closed = begin_error(*gate);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->kind(), ErrorKind::DatabaseClosed);
  gate->set_active_for_tests(0);
}

TEST(OperationGateTest, RefusalsDoNotPoisonTheGate) {
  // A poisoned gate mutex would warn on every later operation.
  auto gate = OperationGate::create();
  gate->mark_closing();
  EXPECT_TRUE(begin_error(*gate).has_value());
  gate->reopen();
  // The second kind of refusal: the first came from the closing state, this one from the full
  // count on an open gate.
  gate->set_active_for_tests(kU64Max);
  EXPECT_TRUE(begin_error(*gate).has_value());
  gate->set_active_for_tests(0);

  log::install_capture_for_tests("warn");
  // Drains whatever has been captured so far, so the final check sees only events from the begin
  // and release that follow.
  log::take_captured_for_tests();
  OperationGuard g = gate->begin();
  g.release();
  EXPECT_TRUE(log::take_captured_for_tests().empty());
}

TEST(OperationGateTest, GuardOutlivesTheGatesOtherOwners) {
  auto gate = OperationGate::create();
  std::weak_ptr<OperationGate> weak = gate;
  OperationGuard g = gate->begin();
  // Drops the test's own reference. The weak pointer does not own the gate, so the guard is now
  // its only owner.
  gate.reset();  // the database is gone

  ASSERT_FALSE(weak.expired()) << "the guard keeps the gate alive";
  // The temporary shared pointer from lock() ends with this statement, so it does not keep the
  // gate alive past the release below.
  EXPECT_EQ(weak.lock()->active(), 1u);
  g.release();
  EXPECT_TRUE(weak.expired()) << "the guard's reference is dropped on release";
}

}  // namespace
}  // namespace zorvanedb
