// A writer process killed at random moments never loses an acknowledged record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/wal/wal_recovery.hpp"
#include "storage/wal/wal_writer.hpp"
#include "test_util.hpp"
#include "fork_test_util.hpp"

namespace zorvanedb {
namespace {

using Entry = WalEntry<float>;

constexpr int kRounds = 20;
constexpr const char* kTxFirst = "tx-first";
constexpr const char* kTxSecond = "tx-second";

// The child: appends records numbered from `next` with sync mode "full" and,
// after each append returns, writes the count of records acknowledged so far
// (a u64) to `ack_fd`. Every third call or so is a two-entry transaction.
[[noreturn]] void child_main(const std::string& db, uint64_t next, int ack_fd) {
  try {
    WalWriter w = WalWriter::open(db, SyncMode::Full);
    std::mt19937 rng(static_cast<uint32_t>(next * 2654435761u + 1));
    for (;;) {
      if (rng() % 3 == 0) {
        const std::vector<Entry> tx = {wal::UpdatePayload{next, kTxFirst}, wal::UpdatePayload{next + 1, kTxSecond}};
        w.append_transaction<float>(next, tx);
        next += 2;
      } else {
        w.append(Entry(wal::UpdatePayload{next, std::string(rng() % 3000, 'x')}));
        next += 1;
      }
      if (::write(ack_fd, &next, sizeof next) != static_cast<ssize_t>(sizeof next)) ::_exit(2);
    }
  } catch (...) {
    ::_exit(3);
  }
}

class WalCrashTest : public test::TempDirTest {};

TEST_F(WalCrashTest, RecoveryKeepsEveryAcknowledgedRecordAfterSigkill) {
  const std::string db = path("db");
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  uint64_t in_log = 0;  // records recovered so far, numbered 0..in_log-1
  uint64_t rounds_with_acks = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = test::fork_with_workers_joined();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_main(db, in_log, fds[1]);
    }
    ::close(fds[1]);

    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;

    // Everything in the pipe was acknowledged before the kill.
    uint64_t acknowledged = in_log;
    uint64_t value = 0;
    size_t have = 0;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GE(n, 0);
      if (n == 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        reinterpret_cast<char*>(&value)[have++] = buf[i];
        if (have == sizeof value) {
          acknowledged = value;
          have = 0;
        }
      }
    }
    ::close(fds[0]);
    if (acknowledged > in_log) ++rounds_with_acks;

    // A kill that lands before the child created the log leaves no log; one
    // that lands between creating it and writing its header leaves an empty
    // one (the next open writes the header). Either way no record was
    // written, so nothing can have been acknowledged.
    if (!std::filesystem::exists(db + ".wal") || !wal_has_pending_records(db)) {
      ASSERT_EQ(acknowledged, in_log);
      ASSERT_EQ(in_log, 0u);
      continue;
    }
    const WalRecovery<float> r = wal_recover<float>(db);
    // A prefix of what was written, in order, holding every acknowledged record.
    ASSERT_GE(r.entries.size(), acknowledged);
    for (uint64_t i = 0; i < r.entries.size(); ++i) {
      const auto* e = r.entries[i].get_if<wal::UpdatePayload>();
      ASSERT_NE(e, nullptr) << "entry " << i;
      ASSERT_EQ(e->id, i);
      if (e->payload == kTxFirst) {
        // Transactions are whole or absent.
        ASSERT_LT(i + 1, r.entries.size()) << "half a transaction recovered";
        const auto* second = r.entries[i + 1].get_if<wal::UpdatePayload>();
        ASSERT_NE(second, nullptr);
        ASSERT_EQ(second->payload, kTxSecond);
      }
    }
    wal_truncate_log(db, r.safe_offset);
    in_log = r.entries.size();
  }
  // The kills did not all land before the first append.
  EXPECT_GT(rounds_with_acks, 0u);
  EXPECT_GT(in_log, 0u);
}

}  // namespace
}  // namespace zorvanedb
