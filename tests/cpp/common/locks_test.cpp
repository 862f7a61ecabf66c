// Poisonable locks: when they become poisoned, that acquisition never fails,
// and that every acquisition of a poisoned lock warns.
#include "common/locks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace zorvanedb {
namespace {

using namespace std::chrono_literals;

// Checks compare captured messages with these constants in full, so rewording a warning in the
// lock code must be matched here.
constexpr const char* kMutexWarning = "互斥锁中毒，正在恢复 (Mutex was poisoned, recovering...)";
constexpr const char* kReadWarning = "读写锁中毒，正在恢复只读访问 (RwLock was poisoned, recovering read...)";
constexpr const char* kWriteWarning = "读写锁中毒，正在恢复写访问 (RwLock was poisoned, recovering write...)";

// Reads the poison warnings back through the log capture. lock_warnings() empties that capture, so
// a check covers just the acquisitions since the previous check, and calling it twice for one
// acquisition gives an empty second list.
class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install_capture_for_tests("warn");
    // Drops events already in the capture, so that the first lock_warnings() of a test does not
    // count earlier ones.
    log::take_captured_for_tests();
  }

  // The messages of the captured poisoned-lock warnings, checking that each
  // has the expected level, target and no fields.
  static std::vector<std::string> lock_warnings() {
    std::vector<std::string> out;
    for (const auto& e : log::take_captured_for_tests()) {
      if (e.target != "zorvanedb::database") continue;
      EXPECT_EQ(e.level, log::Level::Warn) << e.message;
      EXPECT_TRUE(e.fields.empty()) << e.message;
      out.push_back(e.message);
    }
    return out;
  }
};

// Guard appears in no parameter, so callers name it, while Acquire is deduced. The exception
// leaves the scope of g, so the guard is destroyed during unwinding, while the InternalFailure is
// still alive, and the handler runs afterwards.
template <class Guard, class Acquire>
void fail_inside(Acquire acquire) {
  try {
    Guard g = acquire();
    throw InternalFailure("failure inside the critical section");
  } catch (const InternalFailure&) {
  }
}

TEST_F(LocksTest, PoisonedMutexStillLocksAndWarnsOnEveryAcquisition) {
  PoisonableMutex m;
  int protected_value = 0;
  {
    MutexGuard g = lock_mutex_recover(m);
    protected_value = 1;
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_TRUE(lock_warnings().empty());

  try {
    MutexGuard g = lock_mutex_recover(m);
    protected_value = 2;
    throw InternalFailure("boom");
  } catch (const InternalFailure&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_TRUE(lock_warnings().empty()) << "poisoning itself does not warn";

  for (int i = 0; i < 3; ++i) {
    MutexGuard g = lock_mutex_recover(m);
    ASSERT_TRUE(g.owns_lock());
    EXPECT_FALSE(m.native().try_lock()) << "guard must hold the mutex";
    EXPECT_EQ(protected_value, 2);
    EXPECT_EQ(lock_warnings(), std::vector<std::string>{kMutexWarning}) << "acquisition " << i;
  }
  EXPECT_TRUE(m.is_poisoned()) << "the flag is never cleared";
}

TEST_F(LocksTest, PoisonFromAnotherThreadIsSeenHere) {
  PoisonableMutex m;
  // fail_inside() catches the exception on the new thread, where letting it escape would end the
  // process. join() then makes sure the flag is set before the acquisition below.
  std::thread t([&] { fail_inside<MutexGuard>([&] { return lock_mutex_recover(m); }); });
  t.join();
  MutexGuard g = lock_mutex_recover(m);
  EXPECT_EQ(lock_warnings(), std::vector<std::string>{kMutexWarning});
}

TEST_F(LocksTest, RwLockPoisonWarnsReadAndWriteSeparately) {
  struct Case {
    const char* name;
    bool poison_with_write;
  };
  for (const Case c : {Case{"poisoned by writer", true}, Case{"poisoned by reader", false}}) {
    SCOPED_TRACE(c.name);
    // A fresh lock for each case: the flag outlives the guard that set it, so a shared one would
    // enter the second case already poisoned.
    PoisonableSharedMutex rw;
    if (c.poison_with_write) {
      fail_inside<WriteGuard>([&] { return write_lock_recover(rw); });
    } else {
      fail_inside<ReadGuard>([&] { return read_lock_recover(rw); });
    }
    ASSERT_TRUE(rw.is_poisoned());
    EXPECT_TRUE(lock_warnings().empty());

    {
      ReadGuard r1 = read_lock_recover(rw);
      ReadGuard r2 = read_lock_recover(rw);  // shared: both held at once
      EXPECT_TRUE(r1.owns_lock() && r2.owns_lock());
      EXPECT_FALSE(rw.native().try_lock());
    }
    EXPECT_EQ(lock_warnings(), (std::vector<std::string>{kReadWarning, kReadWarning}));

    {
      WriteGuard w = write_lock_recover(rw);
      EXPECT_TRUE(w.owns_lock());
      EXPECT_FALSE(rw.native().try_lock_shared());
    }
    EXPECT_EQ(lock_warnings(), std::vector<std::string>{kWriteWarning});
  }
}

TEST_F(LocksTest, DatabaseErrorsAndOtherExceptionsDoNotPoison) {
  PoisonableMutex m;
  PoisonableSharedMutex rw;
  try {
    MutexGuard g = lock_mutex_recover(m);
    WriteGuard w = write_lock_recover(rw);
    throw DatabaseError(err::NodeNotFound{3});
  } catch (const DatabaseError&) {
  }
  try {
    ReadGuard r = read_lock_recover(rw);
    throw std::runtime_error("not an internal failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_FALSE(rw.is_poisoned());
  EXPECT_TRUE(lock_warnings().empty());
  EXPECT_EQ(InternalFailure::alive_on_this_thread(), 0);
}

TEST_F(LocksTest, OrdinaryExitsDoNotPoison) {
  PoisonableMutex m;
  // Early unlock, then a failure after the lock was released.
  try {
    MutexGuard g = lock_mutex_recover(m);
    g.unlock();
    EXPECT_FALSE(g.owns_lock());
    throw InternalFailure("after release");
  } catch (const InternalFailure&) {
  }
  EXPECT_FALSE(m.is_poisoned());

  // A failure raised and handled inside the critical section.
  {
    // The handler has finished before g goes out of scope, so the release happens with no failure
    // in flight.
    MutexGuard g = lock_mutex_recover(m);
    try {
      throw InternalFailure("handled inside");
    } catch (const InternalFailure&) {
    }
  }
  EXPECT_FALSE(m.is_poisoned());

  // A guard taken by a destructor that runs while an earlier failure unwinds:
  // that failure did not arise inside its critical section.
  struct LocksOnDestruction {
    PoisonableMutex* m;
    // The outer failure is alive both when this guard is taken and when it is released. Looking
    // only for a live failure at release would poison the lock wrongly; what counts is a failure
    // that began after the acquisition.
    ~LocksOnDestruction() { MutexGuard g = lock_mutex_recover(*m); }
  };
  try {
    LocksOnDestruction d{&m};
    throw InternalFailure("unwinds through d");
  } catch (const InternalFailure&) {
  }
  EXPECT_FALSE(m.is_poisoned());

  // The same destructor-time guard is poisoned by a failure inside it.
  struct FailsOnDestruction {
    PoisonableMutex* m;
    // One failure is alive when the guard is taken and two when it is released. The handler must
    // stay inside the destructor, because an exception escaping during unwinding calls
    // std::terminate.
    ~FailsOnDestruction() {
      try {
        MutexGuard g = lock_mutex_recover(*m);
        throw InternalFailure("nested failure while holding");
      } catch (const InternalFailure&) {
      }
    }
  };
  try {
    FailsOnDestruction d{&m};
    throw InternalFailure("outer");
  } catch (const InternalFailure&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  // The flag was set by the last guard, after its acquisition, so no acquisition in this test met
  // a poisoned lock.
  EXPECT_TRUE(lock_warnings().empty());
}

TEST_F(LocksTest, MovedGuardKeepsTheLockAndPoisonsFromItsNewOwner) {
  PoisonableMutex m;
  MutexGuard outer = lock_mutex_recover(m);
  {
    MutexGuard moved = std::move(outer);
    EXPECT_FALSE(outer.owns_lock());
    EXPECT_TRUE(moved.owns_lock());
  }
  // The moved-to guard released it; the moved-from one has nothing to release.
  ASSERT_TRUE(m.native().try_lock());
  // try_lock() took the lock without a guard, so it is given back by hand; otherwise the next
  // lock_mutex_recover(m) would block.
  m.native().unlock();

  try {
    MutexGuard a = lock_mutex_recover(m);
    // b is destroyed before a, being declared later: it marks the lock and releases it, and then a
    // has nothing left to do.
    MutexGuard b = std::move(a);
    throw InternalFailure("boom");
  } catch (const InternalFailure&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  ASSERT_TRUE(m.native().try_lock()) << "released despite the failure";
  m.native().unlock();

  // Move assignment releases the lock the target held.
  PoisonableMutex m2;
  MutexGuard g1 = lock_mutex_recover(m);
  MutexGuard g2 = lock_mutex_recover(m2);
  g1 = std::move(g2);
  EXPECT_TRUE(m.native().try_lock());
  m.native().unlock();
  EXPECT_FALSE(m2.native().try_lock());
  g1.unlock();
  EXPECT_TRUE(m2.native().try_lock());
  m2.native().unlock();
}

TEST_F(LocksTest, MutexGuardWaitsOnConditionVariable) {
  PoisonableMutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    // The pause makes it likely that the main thread waits first. If the new thread gets the lock
    // first, ready is already true when the predicate is tested.
    std::this_thread::sleep_for(20ms);
    MutexGuard g = lock_mutex_recover(m);
    ready = true;
    cv.notify_all();
  });
  MutexGuard g = lock_mutex_recover(m);
  // wait() has to release the mutex while it blocks, or the thread could not set ready, and to
  // hold it again on return.
  g.wait(cv, [&] { return ready; });
  EXPECT_TRUE(ready);
  EXPECT_TRUE(g.owns_lock());
  g.unlock();
  t.join();
}

TEST_F(LocksTest, NewReadersAreAdmittedWhileAWriterWaits) {
  PoisonableSharedMutex rw;
  ReadGuard first = read_lock_recover(rw);

  std::promise<void> writer_done;
  std::thread writer([&] {
    WriteGuard w = write_lock_recover(rw);
    writer_done.set_value();
  });
  std::this_thread::sleep_for(50ms);  // let the writer queue up

  // launch::async forces a thread of its own; a deferred task would not start until wait(), and
  // wait_for() would not report ready.
  auto second = std::async(std::launch::async, [&] { ReadGuard r = read_lock_recover(rw); });
  // The time limit turns a reader stuck behind the writer into a false result instead of a hang.
  const bool admitted = second.wait_for(2s) == std::future_status::ready;
  first.unlock();  // unblock everything before asserting
  writer.join();
  second.wait();
  EXPECT_TRUE(admitted) << "a second reader was blocked behind a waiting writer";
  EXPECT_EQ(writer_done.get_future().wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace zorvanedb
