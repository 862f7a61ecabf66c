/*
 * Exercises FileLock through several objects opened on one path, each standing in for a separate
 * user of the lock file. A lock is tried or waited for, then released by unlock or by destruction,
 * and a second object shows whether it was really free. Opening and locking are separate steps, so
 * an open object holds nothing until it asks.
 */
#include "common/file_lock.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/error.hpp"

namespace zorvanedb {
namespace {

class FileLockTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = (dir_ / "db.lock").string();
  }

  std::string path_;
};

// The lock must belong to the open file, not to the process. With classic POSIX record locks, a
// second request from the same process would be granted.
TEST_F(FileLockTest, TwoOpenFilesConflictInsideOneProcess) {
  struct Case {
    LockMode first;
    LockMode second;
    bool second_acquired;
  };
  // Only two shared locks can be held together.
  const Case cases[] = {
      {LockMode::Exclusive, LockMode::Exclusive, false},
      {LockMode::Shared, LockMode::Shared, true},
      {LockMode::Shared, LockMode::Exclusive, false},
      {LockMode::Exclusive, LockMode::Shared, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << int(c.first) << " second " << int(c.second));
    FileLock a = FileLock::open(path_, LockFileOpen::Create);
    FileLock b = FileLock::open(path_, LockFileOpen::Existing);
    ASSERT_TRUE(a.try_lock(c.first));
    EXPECT_EQ(b.try_lock(c.second), c.second_acquired);
    EXPECT_EQ(b.held(), c.second_acquired);
    // Releasing the first lets the second in.
    a.unlock();
    EXPECT_FALSE(a.held());
    // In the shared/shared case b already holds its lock, so asking again for the same mode must
    // also succeed.
    EXPECT_TRUE(b.try_lock(c.second));
    EXPECT_EQ(b.mode(), c.second);
  }
}

TEST_F(FileLockTest, DestructionReleases) {
  // Opened outside the block so that it outlives the holder and can try again afterwards.
  FileLock b = FileLock::open(path_, LockFileOpen::Create);
  {
    FileLock a = FileLock::open(path_, LockFileOpen::Existing);
    ASSERT_TRUE(a.try_lock(LockMode::Exclusive));
    FileLock moved = std::move(a);  // the lock travels with the object
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(b.try_lock(LockMode::Shared));
  }
  EXPECT_TRUE(b.try_lock(LockMode::Exclusive));
}

TEST_F(FileLockTest, OpenExistingDoesNotCreate) {
  try {
    FileLock::open(path_, LockFileOpen::Existing);
    FAIL() << "expected an I/O error";
  } catch (const DatabaseError& e) {
    ASSERT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.get_if<err::Io>()->os_code, ENOENT);
  }
  // The failed open must not leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(path_));
  FileLock created = FileLock::open(path_, LockFileOpen::Create);
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(created.is_open());
  EXPECT_FALSE(created.held());
}

TEST_F(FileLockTest, BlockingLockWaitsForRelease) {
  FileLock holder = FileLock::open(path_, LockFileOpen::Create);
  ASSERT_TRUE(holder.try_lock(LockMode::Exclusive));
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    // The waiter opens the file itself, since the conflict arises between two open files.
    FileLock w = FileLock::open(path_, LockFileOpen::Existing);
    w.lock(LockMode::Shared);
    acquired = true;
  });
  // Gives the waiter time to reach lock(). A slow start cannot fail the test, because acquired
  // stays false either way until the holder lets go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load());
  holder.unlock();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

}  // namespace
}  // namespace zorvanedb
