/*
 * Checks the background compaction worker of a database: that it flushes and shrinks the
 * write-ahead log on its interval, refuses bad calls, survives a failed cycle and stops promptly.
 * The tests judge it from outside, by the log's size, captured log events, process CPU time and
 * Linux thread names. Waits go through wait_for, which polls a condition up to a limit and reports
 * no failure itself, so the tests check the condition again afterwards.
 */
#include "storage/compaction.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "database/database.hpp"
#include "storage/wal/wal_format.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Db = Database<float>;
using test::error_of;
using test::payload;

// Sums user and system time over all threads of the process, so a worker that spins shows up here
// while the test thread sleeps.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class CompactionTest : public test::DatabaseTest {
 protected:
  // Waits up to `limit` for `done`; the time it took.
  static std::chrono::milliseconds wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // done() is tested before the limit, so a condition that already holds costs no sleep and one
    // last test follows the final sleep.
    const auto start = Clock::now();
    while (!done() && Clock::now() - start < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
};

TEST_F(CompactionTest, RunsOnItsIntervalFlushesAndResetsTheLog) {
  db_->insert_with_id(1, std::vector<float>{1, 2}, payload({{"a", 1}}));
  // The log must hold a record first, or its later shrinking to the bare header would prove
  // nothing.
  ASSERT_GT(wal_size(), kWalHeaderBytes);
  // Capture includes Debug because the completion event has that level; draining it at once leaves
  // events[0] to the worker.
  log::install_capture_for_tests("zorvanedb::storage::compaction=debug");
  (void)log::take_captured_for_tests();
  db_->enable_auto_compaction(1);
  EXPECT_TRUE(db_->auto_compaction_running());
  // Nothing happens before one interval has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_GT(wal_size(), kWalHeaderBytes);
  // The first cycle is due 1 s after enabling, 0.3 s from here; the bound
  // leaves room for a loaded machine.
  const auto waited = wait_for([&] { return wal_size() == kWalHeaderBytes; }, std::chrono::milliseconds(5000));
  EXPECT_EQ(wal_size(), kWalHeaderBytes);
  EXPECT_LT(waited.count(), 2500);
  EXPECT_TRUE(fs::exists(db_->path()));

  const auto start = Clock::now();
  db_->close();
  // The worker stops at once, not at its next cycle (due up to 1 s later).
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_FALSE(db_->auto_compaction_running());

  // Read after close(), since the log may shrink before the completion event is written; a second
  // cycle may add events, hence at least two.
  const auto events = log::take_captured_for_tests();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message, "Compaction I/O 开始，前台查询将被阻塞 (Compaction I/O started, foreground blocked): " + db_->path());
  EXPECT_EQ(events[1].level, log::Level::Debug);
  EXPECT_EQ(events[1].message, "自动压实完成 (Auto-compaction completed): " + db_->path());

  // The log is down to its header, so node 1 must now come from the flushed main file.
  OpenOptions o;
  o.dim = 2;
  o.access_mode = AccessMode::ReadOnly;
  EXPECT_TRUE(Db::open(db_->path(), o)->contains_node(1));
}

TEST_F(CompactionTest, RefusalsAndTheirOrder) {
  EXPECT_EQ(error_of([&] { db_->enable_auto_compaction(0); }).message(),
            "无效输入 (Invalid input): 自动压缩间隔必须大于 0 秒");
  db_->enable_auto_compaction(3600);
  EXPECT_EQ(error_of([&] { db_->enable_auto_compaction(0); }).inner_message(), "自动压缩间隔必须大于 0 秒");
  EXPECT_TRUE(db_->auto_compaction_running());  // a refused call leaves it running
  db_->disable_auto_compaction();
  EXPECT_FALSE(db_->auto_compaction_running());
  db_->disable_auto_compaction();

  db_->close();
  // The interval 10 is valid, so only the closed state can cause this refusal.
  EXPECT_EQ(error_of([&] { db_->enable_auto_compaction(10); }).kind(), ErrorKind::DatabaseClosed);
  EXPECT_FALSE(db_->auto_compaction_running());

  OpenOptions o;
  o.dim = 2;
  o.access_mode = AccessMode::ReadOnly;
  auto reader = Db::open(db_->path(), o);
  // An interval of 0 is invalid too, so this message shows that the read-only check comes first.
  EXPECT_EQ(error_of([&] { reader->enable_auto_compaction(0); }).message(),
            "只读数据库不允许执行操作 (Read-only database operation denied): enable_auto_compaction");
}

TEST_F(CompactionTest, HugeIntervalsWaitQuietlyAndStopAtOnce) {
  const double cpu_before = cpu_seconds();
  // Such a count of seconds cannot become a clock deadline without overflow; a wrapped deadline
  // would lie in the past and make the worker spin, which the CPU bound would catch.
  db_->enable_auto_compaction(UINT64_MAX);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(cpu_seconds() - cpu_before, 0.15);
  // A second enable replaces the worker: the first is stopped and joined.
  db_->enable_auto_compaction(UINT64_MAX / 2);
  const auto start = Clock::now();
  db_.reset();  // destruction stops the worker (the bound leaves room for a loaded machine)
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_FALSE(fs::exists(path("db")));  // no cycle ever ran
}

TEST_F(CompactionTest, FailedCycleLeavesTheLogAndRetriesAfterAnInterval) {
  db_->insert_with_id(1, std::vector<float>{1, 2}, payload({}));
  db_->flush();  // generation 1
  db_->insert_with_id(2, std::vector<float>{3, 4}, payload({}));
  const uint64_t logged = wal_size();
  fs::create_directories(db_->path() + ".pld.2/blocker");  // generation 2 cannot be written
  log::install_capture_for_tests("zorvanedb::storage::compaction=debug");
  (void)log::take_captured_for_tests();
  db_->enable_auto_compaction(1);
  bool failed = false;
  wait_for(
      [&] {
        // Taking the events removes them, so a hit is kept in `failed` for later polls.
        for (const auto& ev : log::take_captured_for_tests()) {
          if (ev.level == log::Level::Error) {
            EXPECT_EQ(ev.message.rfind("自动压实失败 (Auto-compaction failed): " + db_->path() + ": ", 0), 0u)
                << ev.message;
            failed = true;
          }
        }
        return failed;
      },
      std::chrono::milliseconds(3000));
  EXPECT_TRUE(failed);
  EXPECT_EQ(wal_size(), logged);
  // With the obstacle gone the same worker must succeed without being enabled again.
  fs::remove_all(db_->path() + ".pld.2");
  wait_for([&] { return wal_size() == kWalHeaderBytes; }, std::chrono::milliseconds(3000));
  EXPECT_EQ(wal_size(), kWalHeaderBytes);
  db_->disable_auto_compaction();
}

TEST_F(CompactionTest, CompactionThreadIsNamed) {
  // Linux limits a thread name to 16 bytes including its terminator.
  EXPECT_LE(std::string(kCompactionThreadName).size(), 15u);
  db_->enable_auto_compaction(3600);
  auto named = [] {
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      std::string comm = read_file(entry.path().string() + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm == kCompactionThreadName) return true;
    }
    return false;
  };
  wait_for(named, std::chrono::milliseconds(1000));
  EXPECT_TRUE(named());
  db_->disable_auto_compaction();
}

}  // namespace
}  // namespace zorvanedb
