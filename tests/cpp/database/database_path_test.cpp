/*
 * Checks the two helpers behind opening a database: normalize_database_path, which turns a given
 * path into one canonical name, and acquire_database_lock, which locks the ".lock" file beside
 * that name according to the access mode. The path tests build real directories and links and
 * compare exact strings. The lock test holds locks in one scope and probes them with further
 * attempts, from the same process and from a forked child.
 */
#include "database/db_path.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "test_util.hpp"
#include "fork_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;

class DatabasePathTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    real_dir_ = fs::canonical(dir_).string();
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // The working directory belongs to the whole process and one test moves it inside the
    // temporary directory, so it is restored before the base class tears that directory down.
    fs::current_path(old_cwd_);
    TempDirTest::TearDown();
  }

  std::string real_dir_;
  fs::path old_cwd_;
};

// Returns a marker when nothing is thrown, so a path accepted by mistake shows up as a failed
// comparison in the caller.
std::string no_name_error(const std::string& given) {
  try {
    normalize_database_path(given);
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    return e.inner_message();
  }
  return "<no error>";
}

TEST_F(DatabasePathTest, NewPathsResolveTheirParentAndKeepTheName) {
  fs::create_directories(dir_ / "sub");
  fs::create_symlink(dir_ / "sub", dir_ / "link");
  struct Case {
    std::string given;
    std::string expected;
  };
  // Only the parent is resolved, as the file does not exist: in "link/new.db" the parent link
  // leads to "sub", giving "sub/new.db". Doubled and trailing separators disappear.
  const std::vector<Case> cases = {
      {path("new.db"), real_dir_ + "/new.db"},
      {(dir_ / "sub" / ".." / "new.db").string(), real_dir_ + "/new.db"},
      {(dir_ / "link" / "new.db").string(), real_dir_ + "/sub/new.db"},
      {(dir_ / "sub" / "." / "new.db").string(), real_dir_ + "/sub/new.db"},
      {path("sub") + "//new.db/", real_dir_ + "/sub/new.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_database_path(c.given), c.expected) << c.given;
}

TEST_F(DatabasePathTest, ExistingPathsResolveThroughLinks) {
  write_file("real.db", "x");
  fs::create_symlink(dir_ / "real.db", dir_ / "alias.db");
  // An existing last component is followed too, so both names of one file give the same path and
  // therefore the same lock file name.
  EXPECT_EQ(normalize_database_path(path("alias.db")), real_dir_ + "/real.db");
  EXPECT_EQ(normalize_database_path(path("real.db")), real_dir_ + "/real.db");
}

TEST_F(DatabasePathTest, BareNameJoinsTheWorkingDirectoryAsReported) {
  fs::create_directories(dir_ / "target");
  fs::create_symlink(dir_ / "target", dir_ / "via");
  fs::current_path(dir_ / "via");
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  // The expected value comes from getcwd itself, so the test does not assume how the system
  // reports a directory entered through a link.
  EXPECT_EQ(normalize_database_path("fresh.db"), std::string(buf) + "/fresh.db");
  // An existing bare name is canonicalised like any existing path.
  write_file("target/old.db", "x");
  EXPECT_EQ(normalize_database_path("old.db"), real_dir_ + "/target/old.db");
}

TEST_F(DatabasePathTest, PathsWithoutAFileNameAreRefused) {
  const std::string prefix = "数据库路径缺少文件名 (Database path has no file name): ";
  // "missing" is never created, so these paths cannot be resolved as existing ones, and a final
  // ".." leaves no name to keep. The message quotes the path as given.
  for (const std::string& given : {std::string(""), path("missing") + "/..", path("missing") + "/x/../.."}) {
    EXPECT_EQ(no_name_error(given), prefix + given) << given;
  }
}

TEST_F(DatabasePathTest, MissingParentIsAnIoError) {
  try {
    // Normalising does not create parents; only the last component may be absent.
    normalize_database_path(path("no/such/dir/x.db"));
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
}

TEST_F(DatabasePathTest, LockModesConflictInsideAndAcrossProcesses) {
  const std::string db = real_dir_ + "/db";
  const std::string locked = "Database '" + db + "' is already opened with an incompatible access mode";
  // Tries a lock and drops it on return, so a probe leaves nothing held. An empty result means the
  // lock was obtained, "<not held>" that the call succeeded without taking one.
  auto lock_error = [&](AccessMode mode) -> std::string {
    try {
      FileLock l = acquire_database_lock(db, mode);
      return l.held() ? "" : "<not held>";
    } catch (const DatabaseError& e) {
      if (e.kind() == ErrorKind::DatabaseLocked) return e.get_if<err::DatabaseLocked>()->message;
      return e.message();
    }
  };

  // Readers never create the lock file.
  EXPECT_EQ(lock_error(AccessMode::ReadOnly).rfind("I/O", 0), 0u);
  EXPECT_FALSE(fs::exists(db + ".lock"));
  EXPECT_EQ(lock_error(AccessMode::Immutable), "<not held>");

  {
    FileLock writer = acquire_database_lock(db, AccessMode::ReadWrite);
    EXPECT_TRUE(fs::exists(db + ".lock"));
    EXPECT_EQ(lock_error(AccessMode::ReadWrite), locked);
    EXPECT_EQ(lock_error(AccessMode::ReadOnly), locked);
    EXPECT_EQ(lock_error(AccessMode::Immutable), "<not held>");

    // Another process is refused the same way.
    const pid_t child = test::fork_with_workers_joined();
    ASSERT_GE(child, 0);
    // Exit status 0 means refused as locked, 1 that the lock was wrongly granted, and 2 another
    // error.
    if (child == 0) {
      try {
        FileLock l = acquire_database_lock(db, AccessMode::ReadWrite);
        ::_exit(1);
      } catch (const DatabaseError& e) {
        ::_exit(e.kind() == ErrorKind::DatabaseLocked ? 0 : 2);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  FileLock r1 = acquire_database_lock(db, AccessMode::ReadOnly);
  FileLock r2 = acquire_database_lock(db, AccessMode::ReadOnly);
  EXPECT_EQ(lock_error(AccessMode::ReadWrite), locked);
  // Assigning an empty FileLock releases the one held. Both readers must go before a writer gets
  // in.
  r1 = FileLock();
  r2 = FileLock();
  EXPECT_EQ(lock_error(AccessMode::ReadWrite), "");
  EXPECT_EQ(read_file(db + ".lock"), "");
}

}  // namespace
}  // namespace zorvanedb
