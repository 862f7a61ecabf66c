/*
 * Checks how a file is put in place by renaming: the retries while the target is busy, the sync of
 * the parent directory afterwards, and the clean-up of the temporary file when a step fails. The
 * tests pass ScriptedOps, which returns scripted errors, does the real operation otherwise, and
 * records the calls, so a test can compare the result, the files and the steps taken. Waiting is
 * recorded but not done. The fixture starts with a new source beside an old target and captures
 * the debug messages, one for each retry.
 */
#include "storage/files/fs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_util.hpp"
#include <stdlib.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace zorvanedb {
namespace {

using test::os_error;

// Real file operations with scripted failures and a record of what was asked.
class ScriptedOps : public PosixFileOps {
 public:
  std::deque<int> rename_errors;   // errno for the next renames; 0 = do the real rename
  bool fake_rename_success = false;  // when the script is exhausted: succeed without renaming
  // Unlike the rename script, these errors are not used up: once set, each call of that operation
  // fails with the given errno; unset means the real operation.
  std::optional<int> dir_open_error;
  std::optional<int> dir_sync_error;
  std::optional<int> write_error;

  int rename_calls = 0;
  std::vector<long> sleeps_ms;
  std::vector<std::string> opened_dirs;
  std::vector<int> open_dir_fds;
  std::vector<int> closed_fds;

  // Takes one scripted entry per call; an entry of 0 falls through to the real rename.
  // fake_rename_success matters only once the script is empty.
  std::error_code rename(const std::string& from, const std::string& to) override {
    ++rename_calls;
    if (!rename_errors.empty()) {
      const int e = rename_errors.front();
      rename_errors.pop_front();
      if (e != 0) return os_error(e);
    } else if (fake_rename_success) {
      return {};
    }
    return PosixFileOps::rename(from, to);
  }
  std::error_code open_directory(const std::string& path, int& fd) override {
    // Recorded before the scripted error, so opened_dirs counts attempts, while open_dir_fds holds
    // the descriptors really opened and can be matched against closed_fds to find a leak.
    opened_dirs.push_back(path);
    if (dir_open_error) return os_error(*dir_open_error);
    std::error_code ec = PosixFileOps::open_directory(path, fd);
    if (!ec) open_dir_fds.push_back(fd);
    return ec;
  }
  std::error_code sync_directory(int fd) override {
    if (dir_sync_error) return os_error(*dir_sync_error);
    return PosixFileOps::sync_directory(fd);
  }
  std::error_code write_all(int fd, std::string_view data) override {
    if (write_error) return os_error(*write_error);
    return PosixFileOps::write_all(fd, data);
  }
  std::error_code close(int fd) override {
    closed_fds.push_back(fd);
    return PosixFileOps::close(fd);
  }
  // Records the delay without sleeping; the full retry run would otherwise wait 213 ms.
  void sleep_for(std::chrono::milliseconds delay) override { sleeps_ms.push_back(delay.count()); }
};

class AtomicRenameTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    from_ = (dir_ / "data.tmp").string();
    to_ = (dir_ / "data").string();
    write(from_, "new contents");
    write(to_, "old");
    log::install_capture_for_tests("zorvanedb::storage::fs=debug");
    (void)log::take_captured_for_tests();
  }
  void TearDown() override {
    (void)log::take_captured_for_tests();
    std::filesystem::remove_all(dir_);
  }

  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Takes the captured events, so a second call returns only later ones, and checks on the way
  // that each is a plain debug line without fields.
  static std::vector<std::string> retry_messages() {
    std::vector<std::string> out;
    for (const auto& ev : log::take_captured_for_tests()) {
      if (ev.target != "zorvanedb::storage::fs") continue;
      EXPECT_EQ(ev.level, log::Level::Debug);
      EXPECT_TRUE(ev.fields.empty());
      out.push_back(ev.message);
    }
    return out;
  }
  static std::string retry_message(int attempt, int os_code, int delay_ms) {
    return fmt::format(
        "原子重命名第 {} 次失败，系统错误 Some({})，将在 {}ms 后重试 (Atomic rename attempt failed; "
        "retrying after delay)",
        attempt, os_code, delay_ms);
  }

  std::string from_;
  std::string to_;
};

// Nine delays between ten attempts: doubling from 1 ms up to 32, then held at 50 where 64 would
// follow.
const std::vector<long> kAllDelays = {1, 2, 4, 8, 16, 32, 50, 50, 50};

TEST_F(AtomicRenameTest, BusyNineTimesThenSucceeds) {
  ScriptedOps ops;
  // Nine entries, so the tenth call finds the script empty and really renames. The one ETXTBSY
  // shows that both codes are retried.
  ops.rename_errors = {EBUSY, ETXTBSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY};
  EXPECT_FALSE(atomic_rename(from_, to_, ops));
  EXPECT_EQ(ops.rename_calls, 10);
  EXPECT_EQ(ops.sleeps_ms, kAllDelays);
  std::vector<std::string> expected;
  for (int i = 0; i < 9; ++i) {
    expected.push_back(retry_message(i + 1, i == 1 ? ETXTBSY : EBUSY, static_cast<int>(kAllDelays[i])));
  }
  EXPECT_EQ(retry_messages(), expected);
  EXPECT_EQ(read(to_), "new contents");
  EXPECT_FALSE(std::filesystem::exists(from_));
}

TEST_F(AtomicRenameTest, BusyTenTimesReturnsTheTenthError) {
  ScriptedOps ops;
  // The tenth error differs from the ones before it, which proves that the last is returned. The
  // trailing 0 would let an eleventh attempt succeed, so ten calls show that the retrying stops.
  ops.rename_errors = {EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, ETXTBSY, 0};
  EXPECT_EQ(atomic_rename(from_, to_, ops), os_error(ETXTBSY));
  EXPECT_EQ(ops.rename_calls, 10);
  EXPECT_EQ(ops.sleeps_ms, kAllDelays);
  const auto messages = retry_messages();
  ASSERT_EQ(messages.size(), 9u);
  EXPECT_EQ(messages.back(), retry_message(9, EBUSY, 50));
  EXPECT_TRUE(ops.opened_dirs.empty());
  // Nothing moved; the source is left for the caller.
  EXPECT_EQ(read(from_), "new contents");
  EXPECT_EQ(read(to_), "old");
}

TEST_F(AtomicRenameTest, OtherRenameErrorsFailAtOnce) {
  for (int e : {ENOENT, EACCES, EXDEV, EIO}) {
    ScriptedOps ops;
    // The 0 would turn a wrong retry into success. No rename takes place here, so the source is
    // still there for the next code.
    ops.rename_errors = {e, 0};
    EXPECT_EQ(atomic_rename(from_, to_, ops), os_error(e));
    EXPECT_EQ(ops.rename_calls, 1);
    EXPECT_TRUE(ops.sleeps_ms.empty());
    EXPECT_TRUE(retry_messages().empty());
    EXPECT_TRUE(ops.opened_dirs.empty());
  }
  EXPECT_EQ(read(to_), "old");
}

TEST_F(AtomicRenameTest, BareFileNameOpensNoDirectory) {
  ScriptedOps ops;
  ops.fake_rename_success = true;
  EXPECT_FALSE(atomic_rename("data.tmp", "data", ops));
  EXPECT_EQ(ops.rename_calls, 1);
  EXPECT_TRUE(ops.opened_dirs.empty());
}

TEST_F(AtomicRenameTest, SyncsAndClosesTheParentDirectory) {
  ScriptedOps ops;
  EXPECT_FALSE(atomic_rename(from_, to_, ops));
  EXPECT_EQ(ops.opened_dirs, std::vector<std::string>{dir_.string()});
  ASSERT_EQ(ops.open_dir_fds.size(), 1u);
  EXPECT_EQ(ops.closed_fds, ops.open_dir_fds);
  EXPECT_EQ(read(to_), "new contents");
  EXPECT_FALSE(std::filesystem::exists(from_));
}

TEST_F(AtomicRenameTest, DirectorySyncErrors) {
  struct Case {
    int sync_error;
    bool ignored;
  };
  const Case cases[] = {{EINVAL, true}, {EACCES, true}, {EPERM, true},
                        {ENOTSUP, true}, {EIO, false},  {ENOSPC, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sync_error);
    // The previous round renamed the source away, so it is written again, with contents that tell
    // which round replaced the target.
    write(from_, "replacement " + std::to_string(c.sync_error));
    ScriptedOps ops;
    ops.dir_sync_error = c.sync_error;
    const std::error_code ec = atomic_rename(from_, to_, ops);
    if (c.ignored) {
      EXPECT_FALSE(ec);
    } else {
      EXPECT_EQ(ec, os_error(c.sync_error));
    }
    // The target is replaced either way, and the directory closed.
    EXPECT_EQ(read(to_), "replacement " + std::to_string(c.sync_error));
    EXPECT_EQ(ops.closed_fds, ops.open_dir_fds);
  }
}

TEST_F(AtomicRenameTest, DirectoryOpenErrorIsReturnedAfterReplacing) {
  ScriptedOps ops;
  ops.dir_open_error = EMFILE;
  // An error from this function does not mean that the target is unchanged: here the rename is
  // done and only the directory step failed.
  EXPECT_EQ(atomic_rename(from_, to_, ops), os_error(EMFILE));
  EXPECT_EQ(read(to_), "new contents");
}

TEST_F(AtomicRenameTest, RealRenameReplacesTarget) {
  EXPECT_FALSE(atomic_rename(from_, to_));
  EXPECT_EQ(read(to_), "new contents");
  EXPECT_FALSE(std::filesystem::exists(from_));
}

TEST_F(AtomicRenameTest, WriteFileAtomically) {
  const std::string path = (dir_ / "record").string();
  const std::string bytes("QMET\0\x01", 6);
  EXPECT_FALSE(write_file_atomically(path, bytes));
  EXPECT_EQ(read(path), bytes);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // Overwrites an existing file (and a stale temporary one).
  write(path + ".tmp", "stale stale stale");
  // The stale temporary file is longer than the new contents, 17 bytes against 6, so opening it
  // without truncation would leave a visible tail.
  EXPECT_FALSE(write_file_atomically(path, "second"));
  EXPECT_EQ(read(path), "second");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(AtomicRenameTest, WriteFileAtomicallyRemovesTemporaryOnFailure) {
  const std::string path = (dir_ / "record").string();
  write(path, "previous");
  {
    ScriptedOps ops;
    ops.rename_errors = {EIO};
    EXPECT_EQ(write_file_atomically(path, "new", ops), os_error(EIO));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(read(path), "previous");
  }
  {
    ScriptedOps ops;
    ops.write_error = ENOSPC;
    EXPECT_EQ(write_file_atomically(path, "new", ops), os_error(ENOSPC));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // A failed write must not reach the rename, or a partial file would replace the previous one.
    EXPECT_EQ(ops.rename_calls, 0);
    EXPECT_EQ(read(path), "previous");
  }
}

}  // namespace
}  // namespace zorvanedb
