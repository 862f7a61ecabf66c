/*
 * Opens databases in a temporary directory under each access mode and checks what an open accepts,
 * refuses, creates on disk and logs. The fixture supplies two starting states: create_flushed
 * leaves a closed database with two nodes and an edge, and append_unflushed adds one node whose
 * record stays in the log. Tests then reopen the same path and read nodes back, or catch the
 * DatabaseError and compare its kind and text. Handles keep the lock until they are closed or
 * destroyed, so the scopes around them decide which later opens can succeed.
 */
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "storage/wal/wal_format.hpp"
#include "database_test_util.hpp"
#include "fork_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;
using Db = Database<float>;
using test::error_of;
using test::payload;

// Dimension 2 matches the two-element vectors inserted throughout these tests. A test that passes
// another value, such as 3 for the immutable open, asks for a mismatch on purpose.
OpenOptions options(AccessMode mode = AccessMode::ReadWrite, uint64_t dim = 2) {
  OpenOptions o;
  o.dim = dim;
  o.access_mode = mode;
  return o;
}

class DatabaseOpenTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Only the directory is resolved, because canonical needs an existing path and the database
    // file is not there yet. Resolving it matters since errors and path() carry the canonical
    // name, which would differ from dir_ if the temporary directory were reached through a link.
    db_path_ = fs::canonical(dir_).string() + "/db";
  }

  // A database with two nodes and an edge, flushed and closed.
  void create_flushed() {
    auto db = Db::open(db_path_, options());
    db->insert_with_id(1, std::vector<float>{1, 2}, payload({{"n", 1}}));
    db->insert_with_id(2, std::vector<float>{3, 4}, payload({{"n", 2}}));
    db->upsert_edge(1, 2, "x", 0.5f, nullptr);
    // Readers refuse a log with pending records, so the tests that reopen this database read-only
    // depend on the close leaving none behind.
    db->close();
  }
  // Leaves records in the log: the handle is dropped without close.
  void append_unflushed(NodeId id) {
    auto db = Db::open(db_path_, options());
    db->insert_with_id(id, std::vector<float>{5, 6}, payload({{"late", true}}));
  }

  std::string db_path_;
};

TEST_F(DatabaseOpenTest, DimensionIsCheckedFirst) {
  struct Case {
    uint64_t dim;
    std::string expected;
  };
  // The megabyte figures equal the dimension times 4 bytes, divided by 1048576 and rounded down:
  // 1000000 gives 3.8, shown as 3, and 65537 gives 0. The UINT64_MAX row also catches overflow,
  // since a product wrapped to 64 bits would report 17592186044415 instead of 70368744177663.
  const std::vector<Case> cases = {
      {0, "Vector dimension must be at least 1"},
      {65537, "Vector dimension 65537 exceeds maximum allowed 65536 (would require 0MB per vector pool page)"},
      {1000000, "Vector dimension 1000000 exceeds maximum allowed 65536 (would require 3MB per vector pool page)"},
      {UINT64_MAX, "Vector dimension 18446744073709551615 exceeds maximum allowed 65536 (would require "
                   "70368744177663MB per vector pool page)"},
  };
  for (const Case& c : cases) {
    // Reported before anything else: the reader's missing file, the
    // directory that would be created.
    const DatabaseError e =
        error_of([&] { Db::open(path("nodir/db"), options(AccessMode::ReadOnly, c.dim)); });
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.inner_message(), c.expected);
  }
  EXPECT_FALSE(fs::exists(path("nodir")));
  // 65536 itself is accepted, which fixes the limit as inclusive.
  EXPECT_NE(Db::open(db_path_, options(AccessMode::ReadWrite, 65536)), nullptr);
}

TEST_F(DatabaseOpenTest, NewReadWriteDatabaseCreatesDirectoryLockAndLogOnly) {
  const std::string given = path("a/b/db");
  auto db = Db::open(given, options());
  const std::string canonical = fs::canonical(dir_).string() + "/a/b/db";
  EXPECT_EQ(db->path(), canonical);
  EXPECT_TRUE(fs::exists(canonical + ".lock"));
  EXPECT_EQ(read_file(canonical + ".wal"), wal_header());
  // The main file is still absent after a successful open, so a reader could not open this
  // database yet.
  EXPECT_FALSE(fs::exists(canonical));
  EXPECT_EQ(db->gate()->state(), GateState::Open);
  EXPECT_EQ(db->gate()->active(), 0u);
  EXPECT_FALSE(db->auto_compaction_running());
  EXPECT_TRUE(db->holds_lock_file());

  // A trailing separator still names the file: only its parent is created.
  auto other = Db::open(path("c/d/"), options());
  EXPECT_EQ(other->path(), fs::canonical(dir_).string() + "/c/d");
  EXPECT_TRUE(fs::is_directory(path("c")));
  EXPECT_FALSE(fs::exists(path("c/d")));
}

TEST_F(DatabaseOpenTest, ReadersNeedAnExistingMainFileAndNeverCreateTheLockFile) {
  for (AccessMode mode : {AccessMode::ReadOnly, AccessMode::Immutable}) {
    const DatabaseError e = error_of([&] { Db::open(db_path_, options(mode)); });
    EXPECT_EQ(e.inner_message(), "只读模式要求数据库文件已存在: " + db_path_);
  }
  create_flushed();
  // With the main file present and only the lock file gone, the read-only open has to fail with an
  // I/O error rather than create the lock itself.
  fs::remove(db_path_ + ".lock");
  const DatabaseError e = error_of([&] { Db::open(db_path_, options(AccessMode::ReadOnly)); });
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(db_path_ + ".lock"));
}

TEST_F(DatabaseOpenTest, LockConflictsBetweenHandlesAndProcesses) {
  create_flushed();
  const std::string locked = "Database '" + db_path_ + "' is already opened with an incompatible access mode";
  // Returns the text inside the DatabaseLocked error. For an error of another kind it returns the
  // whole message, so the comparison with `locked` fails and shows what really happened.
  auto locked_error = [&](AccessMode mode) {
    const DatabaseError e = error_of([&] { Db::open(db_path_, options(mode)); });
    EXPECT_EQ(e.kind(), ErrorKind::DatabaseLocked) << e.message();
    const auto* inner = e.get_if<err::DatabaseLocked>();
    return inner ? inner->message : e.message();
  };
  {
    auto writer = Db::open(db_path_, options());
    EXPECT_EQ(locked_error(AccessMode::ReadWrite), locked);
    EXPECT_EQ(locked_error(AccessMode::ReadOnly), locked);

    const pid_t child = test::fork_with_workers_joined();
    ASSERT_GE(child, 0);
    // The child reports through its exit status because a failed expectation in its copy of the
    // process would not reach the parent. It leaves with _exit so that neither destructors,
    // including that of the inherited writer, nor exit handlers run a second time.
    if (child == 0) {
      const DatabaseError e = error_of([&] { Db::open(db_path_, options()); });
      const auto* inner = e.get_if<err::DatabaseLocked>();
      ::_exit(inner != nullptr && inner->message == locked ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // close gives up the lock while the handle object still exists; the destructor is not needed
    // for that.
    writer->close();
    EXPECT_FALSE(writer->holds_lock_file());
  }
  // Read-only handles share the lock, and both stay alive to the end of the test, so the writer
  // attempted next is refused.
  auto r1 = Db::open(db_path_, options(AccessMode::ReadOnly));
  auto r2 = Db::open(db_path_, options(AccessMode::ReadOnly));
  EXPECT_EQ(locked_error(AccessMode::ReadWrite), locked);
  EXPECT_TRUE(r1->contains_node(1) && r2->contains_node(2));
}

TEST_F(DatabaseOpenTest, ReadersRefuseAPendingLogAndTheWriterReplaysIt) {
  create_flushed();
  append_unflushed(9);
  for (AccessMode mode : {AccessMode::ReadOnly, AccessMode::Immutable}) {
    if (mode == AccessMode::Immutable) {
      // A manifest that matches the files; the log is still refused.
      GenerationManifest::publish(db_path_, "g", "f32", 2, 2);
    }
    const DatabaseError e = error_of([&] { Db::open(db_path_, options(mode)); });
    EXPECT_EQ(e.kind(), ErrorKind::RecoveryRequired);
    EXPECT_EQ(e.get_if<err::RecoveryRequired>()->message, db_path_ + ".wal");
  }

  // Captured events are drained after installing the capture, so the search below sees only what
  // the next open logs.
  log::install_capture_for_tests("zorvanedb::database=info");
  (void)log::take_captured_for_tests();
  auto db = Db::open(db_path_, options());
  EXPECT_TRUE(db->contains_node(9));
  // Measured after the open. The log had no damaged tail, so the offset in the recovery message is
  // the full file size, and the single entry is the insert of node 9.
  const auto wal_size = fs::file_size(db_path_ + ".wal");
  bool saw_recovery = false;
  for (const auto& ev : log::take_captured_for_tests()) {
    if (ev.message == "正在从 WAL 恢复 1 条记录，安全截断至偏移 " + std::to_string(wal_size) +
                          " (Recovering 1 entries from WAL, truncated at offset " + std::to_string(wal_size) + ")") {
      saw_recovery = true;
    }
  }
  EXPECT_TRUE(saw_recovery);
  // The replayed record stays in the log until a flush.
  EXPECT_GT(wal_size, kWalHeaderBytes);
}

// A process killed after creating the log but before writing its header
// leaves an empty log: it holds no record, so readers open and the writer
// writes the header again and keeps using the file.
TEST_F(DatabaseOpenTest, EmptyLogLeftBeforeItsHeaderOpensAndIsReused) {
  create_flushed();
  fs::resize_file(db_path_ + ".wal", 0);
  {
    auto reader = Db::open(db_path_, options(AccessMode::ReadOnly));
    EXPECT_TRUE(reader->contains_node(1));
  }
  // This writer meets the empty log. It has to write the header before its record, otherwise the
  // checks on the first kWalHeaderBytes bytes below would fail.
  append_unflushed(9);
  const std::string log = read_file(db_path_ + ".wal");
  ASSERT_GT(log.size(), kWalHeaderBytes);
  EXPECT_EQ(log.substr(0, kWalHeaderBytes), wal_header());
  auto db = Db::open(db_path_, options());
  EXPECT_TRUE(db->contains_node(1));
  EXPECT_TRUE(db->contains_node(9));
}

TEST_F(DatabaseOpenTest, TornTailIsCutAndReported) {
  { auto db = Db::open(db_path_, options()); }
  // A record whose length promises more bytes than the file holds.
  {
    std::ofstream out(db_path_ + ".wal", std::ios::binary | std::ios::app);
    // The explicit length 6 keeps the zero bytes; built from a plain C string, the text would end
    // at the first of them.
    out << std::string("\x20\x00\x00\x00\x02\x00", 6);
  }
  log::install_capture_for_tests("zorvanedb::database=info");
  (void)log::take_captured_for_tests();
  auto db = Db::open(db_path_, options());
  const auto events = log::take_captured_for_tests();
  // Fatal on purpose, since back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "已清除损坏/未提交的 WAL 数据，回退至偏移 6 (Cleared corrupt/uncommitted WAL, truncated to 6)");
  // The cut at offset 6 removes exactly the six appended bytes and leaves the header alone, which
  // is itself 6 bytes long.
  EXPECT_EQ(read_file(db_path_ + ".wal"), wal_header());
}

TEST_F(DatabaseOpenTest, CapacityReservationAgainstTheMemoryLimit) {
  OpenOptions o = options();
  o.expected_nodes = 1000000;
  // The limit is 1048576 bytes, about one byte per expected node, while the vectors alone need
  // 1000000 * 2 * 4 = 8000000 bytes. The reservation is therefore refused whatever the other
  // structures cost.
  o.memory_limit_bytes = 1 << 20;
  const DatabaseError e = error_of([&] { Db::open(db_path_, o); });
  // Stops the test on another kind, because get_if would then give no CapacityReservationRejected
  // to dereference.
  ASSERT_EQ(e.kind(), ErrorKind::CapacityReservationRejected) << e.message();
  const auto* r = e.get_if<err::CapacityReservationRejected>();
  EXPECT_EQ(r->requested_nodes, 1000000u);
  EXPECT_EQ(r->memory_limit_bytes, uint64_t{1} << 20);
  EXPECT_GT(r->additional_bytes, 0u);
  // The lock was released on the way out.
  o.memory_limit_bytes = 0;
  o.expected_nodes = 10;
  auto db = Db::open(db_path_, o);
  EXPECT_TRUE(db->is_read_write());
}

TEST_F(DatabaseOpenTest, ReadersRefuseEveryWriteNamingItEvenAfterClose) {
  create_flushed();
  auto db = Db::open(db_path_, options(AccessMode::ReadOnly));
  auto check = [&] {
    struct Case {
      std::function<void()> write;
      const char* operation;
    };
    // Each call is paired with the operation name that must end its error message. The name is
    // mostly that of the method, but commit_tx reports "transaction commit".
    const std::vector<Case> cases = {
        {[&] { db->insert_with_id(5, std::vector<float>{1, 1}, payload({})); }, "insert_with_id"},
        {[&] { db->insert(std::vector<float>{1, 1}, payload({})); }, "insert"},
        {[&] { db->upsert_edge(1, 2, "y", 1.0f, nullptr); }, "upsert_edge"},
        {[&] { db->flush(); }, "flush"},
        {[&] { db->compact(); }, "compact"},
        {[&] { db->commit_tx(TxBuilder<float>()); }, "transaction commit"},
        {[&] { db->enable_auto_compaction(0); }, "enable_auto_compaction"},
        {[&] { db->set_sync_mode(SyncMode::Full); }, "set_sync_mode"},
        {[&] { db->repair_graph_indexes(); }, "repair_graph_indexes"},
        {[&] { db->publish_generation_manifest("g"); }, "publish_generation_manifest"},
    };
    for (const Case& c : cases) {
      const DatabaseError e = error_of(c.write);
      EXPECT_EQ(e.message(), std::string("只读数据库不允许执行操作 (Read-only database operation denied): ") + c.operation);
    }
  };
  check();
  db->close();
  // The commit passes the gate first, so a closed reader reports the close.
  EXPECT_EQ(error_of([&] { db->commit_tx(TxBuilder<float>()); }).kind(), ErrorKind::DatabaseClosed);
  // A second close on the same handle must be harmless.
  db->close();
  // Everything else refuses the reader before looking at the gate.
  const DatabaseError e = error_of([&] { db->insert_with_id(5, std::vector<float>{1, 1}, payload({})); });
  EXPECT_EQ(e.kind(), ErrorKind::ReadOnly);
  // Reads such as this one still answer on a closed read-only handle.
  EXPECT_TRUE(db->contains_node(1));
}

TEST_F(DatabaseOpenTest, AutomaticIndexBuildFlagByAccessMode) {
  create_flushed();
  struct Case {
    AccessMode mode;
    bool auto_build;
    MissingIndexPolicy policy;
    bool expected;
  };
  // A read-write open follows auto_build_quiver alone, so the policy in its rows makes no
  // difference. A read-only open needs both the flag and BuildInMemory: with the flag set,
  // Fallback still gives false.
  const std::vector<Case> cases = {
      {AccessMode::ReadWrite, true, MissingIndexPolicy::Fallback, true},
      {AccessMode::ReadWrite, false, MissingIndexPolicy::BuildInMemory, false},
      {AccessMode::ReadOnly, true, MissingIndexPolicy::Fallback, false},
      {AccessMode::ReadOnly, true, MissingIndexPolicy::BuildInMemory, true},
      {AccessMode::ReadOnly, false, MissingIndexPolicy::BuildInMemory, false},
  };
  for (const Case& c : cases) {
    OpenOptions o = options(c.mode);
    o.auto_build_quiver = c.auto_build;
    o.missing_index_policy = c.policy;
    auto db = Db::open(db_path_, o);
    EXPECT_EQ(db->store()->table->auto_build_quiver(), c.expected);
    // Releases the lock before the next row opens the same path, possibly in an incompatible mode.
    db->close();
  }
}

TEST_F(DatabaseOpenTest, ImmutableOpenVerifiesThePublishedGeneration) {
  create_flushed();
  {
    // create_flushed publishes no manifest, so the files are complete but there is no generation
    // to verify them against.
    const DatabaseError e = error_of([&] { Db::open(db_path_, options(AccessMode::Immutable)); });
    EXPECT_EQ(e.kind(), ErrorKind::ImmutableGenerationInvalid);
  }
  {
    auto db = Db::open(db_path_, options());
    const GenerationManifest m = db->publish_generation_manifest("release-1");
    EXPECT_EQ(m.node_count, 2u);
    // A read-write handle holds the lock; immutable handles ignore it.
    auto frozen = Db::open(db_path_, options(AccessMode::Immutable));
    EXPECT_FALSE(frozen->holds_lock_file());
    EXPECT_TRUE(frozen->contains_node(1) && frozen->contains_node(2));
    // Fatal if the edge is missing, because the next line dereferences the result.
    ASSERT_TRUE(frozen->get_edge(1, 2, "x"));
    EXPECT_EQ(frozen->get_edge(1, 2, "x")->weight, 0.5f);
    // Other dimension or element type: refused.
    EXPECT_EQ(error_of([&] { Db::open(db_path_, options(AccessMode::Immutable, 3)); }).kind(),
              ErrorKind::ImmutableGenerationInvalid);
    // The dimension matches here and only the element type differs from the float database that
    // published the manifest.
    EXPECT_EQ(error_of([&] { Database<F16>::open(db_path_, options(AccessMode::Immutable)); }).kind(),
              ErrorKind::ImmutableGenerationInvalid);
    db->close();
  }
}

}  // namespace
}  // namespace zorvanedb
