/*
 * Checks a write-ahead log writer against real files by comparing the exact bytes on disk, the
 * counts of writes and syncs, and what recovery reads back. The writer runs on a set of file
 * operations that forward to the POSIX ones while counting calls and failing chosen ones. Expected
 * contents are built from the header plus frames encoded separately from the writer. Call numbers
 * run on until the counters are reset, so tests reset them after opening the writer when the
 * header's own write and sync must not count. The last test first measures a clean workload, then
 * repeats it once for each write and sync with that call failing.
 */
#include "storage/wal/wal_writer.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "storage/wal/wal_recovery.hpp"
#include "test_util.hpp"
#include "wal_test_util.hpp"

namespace zorvanedb {
namespace {

using Entry = WalEntry<float>;

using test::os_error;

// Real file operations that count what the writer asks for and fail chosen
// calls. Writes (pwrite_all, write_all) and file syncs (sync_data,
// sync_file) are numbered from 1 in call order.
class TestOps : public PosixFileOps {
 public:
  // A counter goes up before its fault is checked, so a failed call is counted too.
  int writes = 0;
  int syncs = 0;
  int dir_syncs = 0;
  int truncates = 0;

  // The number is compared for equality with the running count, so the fault hits one call and the
  // calls after it succeed. Resetting the counts while it is still armed lets it hit again.
  int fail_write_at = 0;      // 0: never
  bool partial_write = false;  // a failing write first writes half its bytes
  int fail_sync_at = 0;
  int fail_truncate_at = 0;
  // Refused opens and renames are not tied to a call number: they keep failing until the test
  // clears them.
  std::set<std::string> fail_open;  // paths whose open fails
  bool fail_rename = false;
  // Counts only the faults chosen by number (write, sync, truncate). Refused opens and renames do
  // not raise it.
  int failures = 0;

  // Armed faults and the failure total stay as they are; only the numbering starts again, so a
  // fault armed at 1 means the first call after this.
  void reset_counts() { writes = syncs = dir_syncs = truncates = 0; }

  std::error_code pwrite_all(int fd, std::string_view data, uint64_t offset) override {
    if (++writes == fail_write_at) {
      ++failures;
      // Leaves a torn write: of 20 bytes the first 10 reach the file. A one-byte write leaves
      // nothing. The result is ignored because the caller gets EIO either way.
      if (partial_write && data.size() > 1) (void)PosixFileOps::pwrite_all(fd, data.substr(0, data.size() / 2), offset);
      return os_error(EIO);
    }
    return PosixFileOps::pwrite_all(fd, data, offset);
  }
  // Shares its numbering with pwrite_all but fails with ENOSPC and never leaves partial data,
  // whatever partial_write says.
  std::error_code write_all(int fd, std::string_view data) override {
    if (++writes == fail_write_at) {
      ++failures;
      return os_error(ENOSPC);
    }
    return PosixFileOps::write_all(fd, data);
  }
  // Shares one counter with sync_file, so a test can fail the n-th sync without knowing which of
  // the two the writer uses. A failing sync never reaches the real file.
  std::error_code sync_data(int fd) override {
    if (++syncs == fail_sync_at) {
      ++failures;
      return os_error(EIO);
    }
    return PosixFileOps::sync_data(fd);
  }
  std::error_code sync_file(int fd) override {
    if (++syncs == fail_sync_at) {
      ++failures;
      return os_error(EIO);
    }
    return PosixFileOps::sync_file(fd);
  }
  std::error_code sync_directory(int fd) override {
    ++dir_syncs;
    return PosixFileOps::sync_directory(fd);
  }
  // A failing truncate leaves the file at its old length, which is how a test keeps the remains of
  // a torn write in place.
  std::error_code truncate(int fd, uint64_t length) override {
    if (++truncates == fail_truncate_at) {
      ++failures;
      return os_error(EIO);
    }
    return PosixFileOps::truncate(fd, length);
  }
  // A refused path returns before the real open, so no file is created and fd is not set.
  std::error_code open_file(const std::string& path, int flags, int& fd) override {
    if (fail_open.count(path)) return os_error(ENOSPC);
    return PosixFileOps::open_file(path, flags, fd);
  }
  std::error_code open_for_write(const std::string& path, int& fd) override {
    if (fail_open.count(path)) return os_error(ENOSPC);
    return PosixFileOps::open_for_write(path, fd);
  }
  // The failure comes before anything moves, so both names still refer to the files they had.
  std::error_code rename(const std::string& from, const std::string& to) override {
    if (fail_rename) return os_error(EXDEV);
    return PosixFileOps::rename(from, to);
  }
};

// The bytes one record takes in the log, without the file header, which callers put in front
// themselves.
std::string frame(const Entry& e) {
  std::string out;
  wal_append_frame(out, e);
  return out;
}

std::string frames(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) wal_append_frame(out, e);
  return out;
}

// Greedy match in order: for part {1, 3} and whole {1, 2, 3}, i goes 1, 1, 2 and the result is
// true. The bound check keeps part from being read past its end once all of it is matched; an
// empty part always matches.
bool is_subsequence(const std::vector<Entry>& part, const std::vector<Entry>& whole) {
  size_t i = 0;
  for (const Entry& e : whole) {
    if (i < part.size() && part[i] == e) ++i;
  }
  return i == part.size();
}

// Returns the kind of the DatabaseError that fn throws. Other exception types pass through, and a
// normal return records a test failure, so the Other returned then cannot quietly satisfy a test.
template <typename Fn>
ErrorKind error_kind_of(Fn&& fn) {
  try {
    fn();
  } catch (const DatabaseError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no DatabaseError was thrown";
  return ErrorKind::Other;
}

class WalWriterTest : public test::WalLogTest {
 protected:
  // Size on disk only; records still in the writer's buffer are not in it. Throws if the log does
  // not exist.
  uint64_t log_size() const { return std::filesystem::file_size(log_); }

  // Lives in the fixture, so it outlasts the writers, which are locals of the test bodies. Counts
  // and armed faults carry over between writers in the same test.
  TestOps ops_;
};

// ---- open -----------------------------------------------------------------------

TEST_F(WalWriterTest, OpenCreatesADurableHeaderOnlyLog) {
  WalWriter w = WalWriter::open(db_, SyncMode::Normal, ops_);
  EXPECT_TRUE(w.is_open());
  EXPECT_EQ(w.path(), log_);
  // The explicit length is needed because the header ends in a zero byte: without it the string
  // would stop after five bytes.
  EXPECT_EQ(read_file(log_), std::string("ZVWL\x03\x00", 6));
  EXPECT_EQ(w.committed_length(), 6u);
  // Header synced and the directory entry synced before the first append.
  EXPECT_EQ(ops_.syncs, 1);
  EXPECT_EQ(ops_.dir_syncs, 1);
}

// Finds the writer's descriptor from outside by looking for the link in /proc/self/fd that points
// to the log, since the test is not handed the descriptor.
TEST_F(WalWriterTest, DescriptorIsCloseOnExec) {
  WalWriter w = WalWriter::open(db_, SyncMode::Normal);
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The links hold resolved paths, so the log path is made canonical before comparing. Entries
    // that cannot be read are skipped.
    if (ec || target != std::filesystem::canonical(log_)) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ++found;
  }
  // Without this the test would pass when no descriptor matched; it also shows that the log is
  // open only once.
  EXPECT_EQ(found, 1);
}

TEST_F(WalWriterTest, OpenWritesTheHeaderIntoAnEmptyFileAndAppendsToAnExistingOne) {
  // Names the same file as log_, relative to the temporary directory.
  write_file("db.wal", "");
  {
    WalWriter w = WalWriter::open(db_, SyncMode::Normal, ops_);
    EXPECT_EQ(read_file(log_), wal_header());
  }
  const std::string existing = wal_header() + frame(wal::Delete{1});
  write_file("db.wal", existing);
  ops_.reset_counts();
  WalWriter w = WalWriter::open(db_, SyncMode::Normal, ops_);
  // A log that already has its header gets no second one, and its length is taken as the committed
  // length.
  EXPECT_EQ(ops_.writes, 0);
  EXPECT_EQ(w.committed_length(), existing.size());
  w.append(Entry(wal::Delete{2}));
  EXPECT_EQ(read_file(log_), existing + frame(wal::Delete{2}));
}

TEST_F(WalWriterTest, FailedHeaderWriteLeavesAnEmptyLogThatTheNextOpenRepairs) {
  ops_.fail_write_at = 1;
  ops_.partial_write = true;
  EXPECT_EQ(error_kind_of([&] { (void)WalWriter::open(db_, SyncMode::Full, ops_); }), ErrorKind::Io);
  // No part of the header may remain, since a later open must be able to treat the file as empty.
  EXPECT_EQ(log_size(), 0u);
  EXPECT_FALSE(wal_has_pending_records(db_));
  // The counts are not reset here, so this header write is number 2 and the fault still armed at 1
  // does not hit it.
  WalWriter w = WalWriter::open(db_, SyncMode::Full, ops_);
  EXPECT_EQ(read_file(log_), wal_header());
}

TEST_F(WalWriterTest, OpenInAMissingDirectoryIsIo) {
  EXPECT_EQ(error_kind_of([&] { (void)WalWriter::open(path("no/such/db"), SyncMode::Full, ops_); }), ErrorKind::Io);
}

// ---- sync modes --------------------------------------------------------------------

TEST_F(WalWriterTest, SyncModesDecideWritesAndSyncsPerAppend) {
  struct Case {
    SyncMode mode;
    int writes;
    int syncs;
    bool in_file;
  };
  const std::vector<Case> cases = {
      {SyncMode::Full, 1, 1, true},
      {SyncMode::Normal, 1, 0, true},
      {SyncMode::Off, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sync_mode_name(c.mode));
    // Each mode starts from a new log, so the sizes below do not include records of the previous
    // case.
    std::filesystem::remove(log_);
    WalWriter w = WalWriter::open(db_, c.mode, ops_);
    for (int i = 1; i <= 3; ++i) {
      ops_.reset_counts();
      w.append(Entry(wal::Delete{static_cast<NodeId>(i)}));
      EXPECT_EQ(ops_.writes, c.writes);
      EXPECT_EQ(ops_.syncs, c.syncs);
      // A Delete record takes 20 bytes after the 6-byte header, so the third append makes 66. In
      // mode Off the 60 bytes are still buffered and the file stays at 6.
      EXPECT_EQ(log_size(), c.in_file ? 6u + 20u * i : 6u);
    }
  }
}

TEST_F(WalWriterTest, ModeOffWritesWhenEightKibAccumulateOrOnFlushAndClose) {
  WalWriter w = WalWriter::open(db_, SyncMode::Off, ops_);
  ops_.reset_counts();
  // Delete records are 20 bytes: 409 of them stay below 8192 bytes.
  for (NodeId i = 0; i < 409; ++i) w.append(Entry(wal::Delete{i}));
  EXPECT_EQ(log_size(), 6u);
  EXPECT_EQ(ops_.writes, 0);
  EXPECT_EQ(w.buffered_bytes(), 409u * 20);
  // The 410th record brings the buffer to 8200 bytes, past 8192, and the whole buffer goes out in
  // one write with no sync.
  w.append(Entry(wal::Delete{409}));
  EXPECT_EQ(ops_.writes, 1);
  EXPECT_EQ(ops_.syncs, 0);
  EXPECT_EQ(log_size(), 6u + 410 * 20);
  EXPECT_EQ(w.buffered_bytes(), 0u);

  w.append(Entry(wal::Delete{1000}));
  EXPECT_EQ(log_size(), 6u + 410 * 20);
  // Flush hands the buffered record to the file but does not sync it; close, below, does both.
  w.flush();
  EXPECT_EQ(log_size(), 6u + 411 * 20);
  EXPECT_EQ(ops_.syncs, 0);

  w.append(Entry(wal::Delete{1001}));
  ops_.reset_counts();
  w.close();
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(ops_.writes, 1);
  EXPECT_EQ(ops_.syncs, 1);
  EXPECT_EQ(log_size(), 6u + 412 * 20);
}

TEST_F(WalWriterTest, ChangingTheModeAppliesFromTheNextAppend) {
  WalWriter w = WalWriter::open(db_, SyncMode::Off, ops_);
  w.append(Entry(wal::Delete{1}));
  w.set_sync_mode(SyncMode::Full);
  ops_.reset_counts();
  w.append(Entry(wal::Delete{2}));
  EXPECT_EQ(ops_.syncs, 1);
  // The record buffered under Off has to reach the file before the one appended under Full, or the
  // log would lose the order of the calls.
  EXPECT_EQ(read_file(log_), wal_header() + frame(wal::Delete{1}) + frame(wal::Delete{2}));
}

// ---- transactions ----------------------------------------------------------------------

TEST_F(WalWriterTest, TransactionIsFramedByItsIdAndSyncedOnce) {
  WalWriter w = WalWriter::open(db_, SyncMode::Full, ops_);
  const std::vector<Entry> entries = {wal::Insert<float>{1, {1.f, 2.f}, "{}"}, wal::Link{1, 2, "e", 1.f, "null"},
                                      wal::Delete{3}};
  ops_.reset_counts();
  w.append_transaction<float>(77, entries);
  EXPECT_EQ(ops_.writes, 1);
  EXPECT_EQ(ops_.syncs, 1);
  // The markers carry the same id on both sides, and the entries keep their order between them.
  std::vector<Entry> expected = {wal::TxBegin{77}};
  expected.insert(expected.end(), entries.begin(), entries.end());
  expected.push_back(wal::TxCommit{77});
  EXPECT_EQ(read_file(log_), wal_header() + frames(expected));
}

TEST_F(WalWriterTest, EmptyTransactionStillWritesBeginAndCommit) {
  WalWriter w = WalWriter::open(db_, SyncMode::Normal, ops_);
  w.append_transaction<float>(5, {});
  // Two 20-byte markers.
  EXPECT_EQ(log_size(), 6u + 40u);
  EXPECT_EQ(read_file(log_), wal_header() + frame(wal::TxBegin{5}) + frame(wal::TxCommit{5}));
}

// Records framed into the writer's buffer are the bytes of the string form,
// in every mode, behind records an earlier call left buffered, for
// transactions below and above the room the buffer keeps; a frame that
// throws leaves exactly the earlier records, which the next call writes.
TEST_F(WalWriterTest, TransactionFramedInPlaceEqualsTheStringForm) {
  struct Case {
    SyncMode mode;
    size_t links;
  };
  const std::vector<Case> cases = {{SyncMode::Full, 3},    {SyncMode::Normal, 0},   {SyncMode::Off, 1},
                                   {SyncMode::Off, 500},   {SyncMode::Off, 30000},  {SyncMode::Normal, 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sync_mode_name(c.mode)) + ", " + std::to_string(c.links) + " links");
    std::string records;
    for (size_t i = 0; i < c.links; ++i) {
      // Labels and payloads vary with i so that the frames have different contents and lengths.
      wal_append_link_frame(records, i + 1, 2 * i + 1, i % 3 == 0 ? "" : "related", 0.5f, i % 7 == 0 ? "{\"k\":1}" : "null");
    }
    std::filesystem::remove(log_);
    std::string want;
    {
      // The string form produces the reference file. The same calls are then repeated through the
      // in-place form, and the two files must match byte for byte.
      WalWriter w = WalWriter::open(db_, c.mode, ops_);
      w.append(Entry(wal::Delete{9}));
      w.append_framed_transaction<float>(31, records);
      w.append_framed_transaction<float>(32, records);
      w.close();
      want = read_file(log_);
    }
    std::filesystem::remove(log_);
    WalWriter w = WalWriter::open(db_, c.mode, ops_);
    w.append(Entry(wal::Delete{9}));
    // 20 in mode Off, where the Delete record is still buffered; in the other modes it has already
    // been written.
    const size_t buffered = w.buffered_bytes();
    // The callback throws after adding its records, so the writer has to undo both those and
    // whatever it framed before calling. The exception reaches the caller unchanged.
    EXPECT_THROW(w.append_framed_transaction_in_place<float>(30, records.size(), [&](std::string& out) {
      out.append(records);
      throw std::bad_alloc();
    }),
                 std::bad_alloc);
    EXPECT_EQ(w.buffered_bytes(), buffered);
    for (const uint64_t id : {uint64_t{31}, uint64_t{32}}) {
      // Uses the ids of the reference run. The failed transaction 30 must leave no trace, or the
      // files would differ.
      w.append_framed_transaction_in_place<float>(id, records.size(), [&](std::string& out) { out.append(records); });
    }
    w.close();
    EXPECT_EQ(read_file(log_), want);
  }
}

// ---- refusals ------------------------------------------------------------------------------

TEST_F(WalWriterTest, ClosedWriterRefusesEverythingAndTouchesNoFile) {
  WalWriter w = WalWriter::closed(db_, SyncMode::Full, ops_);
  EXPECT_FALSE(w.is_open());
  // Written out instead of using error_kind_of because the exact message is checked as well.
  try {
    w.append(Entry(wal::Delete{1}));
    ADD_FAILURE() << "append on a closed writer succeeded";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::WalWriterClosed);
    EXPECT_EQ(e.message(), "WAL 写入器已关闭，无法执行写操作 (WAL writer is closed)");
  }
  EXPECT_EQ(error_kind_of([&] { w.append_transaction<float>(1, {}); }), ErrorKind::WalWriterClosed);
  EXPECT_EQ(error_kind_of([&] { w.flush(); }), ErrorKind::WalWriterClosed);
  EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(WalWriterTest, EntryAboveTheReaderBoundIsRefusedBeforeAnythingIsWritten) {
  WalWriter w = WalWriter::open(db_, SyncMode::Off, ops_);
  w.append(Entry(wal::Delete{1}));  // acknowledged, buffered
  // 20 + p bytes: one byte above the bound.
  const Entry huge = wal::UpdatePayload{2, std::string(kWalMaxEntryBytes - 19, 'x')};
  // Stops the test if the encoding changes, since an entry within the bound would no longer
  // exercise the refusal.
  ASSERT_EQ(huge.encoded_size(), kWalMaxEntryBytes + 1);
  ops_.reset_counts();
  EXPECT_EQ(error_kind_of([&] { w.append(huge); }), ErrorKind::InvalidInput);
  // The small entry comes first, so a writer that buffered entries before checking the later ones
  // would leave it behind and show more than 20 buffered bytes.
  const std::vector<Entry> tx = {wal::Delete{3}, huge};
  EXPECT_EQ(error_kind_of([&] { w.append_transaction<float>(9, tx); }), ErrorKind::InvalidInput);
  EXPECT_EQ(ops_.writes, 0);
  EXPECT_EQ(w.buffered_bytes(), 20u);
  w.flush();
  EXPECT_EQ(read_file(log_), wal_header() + frame(wal::Delete{1}));
}

// ---- reset ------------------------------------------------------------------------------------

TEST_F(WalWriterTest, ResetLeavesTheHeaderAndLaterAppendsFollowIt) {
  WalWriter w = WalWriter::open(db_, SyncMode::Off, ops_);
  // 500 records are 10000 bytes: the first 410 are written to the file and 90 stay buffered. The
  // reset has to drop both parts, or old records would follow the new header.
  for (NodeId i = 0; i < 500; ++i) w.append(Entry(wal::Delete{i}));
  w.reset();
  EXPECT_TRUE(w.is_open());
  EXPECT_EQ(read_file(log_), wal_header());
  EXPECT_FALSE(std::filesystem::exists(w.next_path()));
  EXPECT_EQ(w.committed_length(), 6u);
  w.append(Entry(wal::Delete{9}));
  w.flush();
  EXPECT_EQ(read_file(log_), wal_header() + frame(wal::Delete{9}));
}

TEST_F(WalWriterTest, ResetInTwoHalvesSwitchesFilesOnlyAtTheCommit) {
  WalWriter w = WalWriter::open(db_, SyncMode::Normal, ops_);
  w.append(Entry(wal::Delete{1}));
  ops_.reset_counts();
  w.prepare_reset();
  EXPECT_EQ(read_file(db_ + ".wal.next"), wal_header());
  EXPECT_GE(ops_.syncs, 1);  // the fresh log is durable before it can replace the old one
  // Between the two halves appends still go to the old log. The commit drops them with it, so
  // record 2 is gone afterwards just like record 1.
  w.append(Entry(wal::Delete{2}));
  EXPECT_EQ(read_file(log_), wal_header() + frame(wal::Delete{1}) + frame(wal::Delete{2}));

  struct stat before {};
  ASSERT_EQ(::stat(log_.c_str(), &before), 0);
  ops_.reset_counts();
  w.commit_reset();
  EXPECT_EQ(ops_.dir_syncs, 1);
  EXPECT_EQ(read_file(log_), wal_header());
  EXPECT_FALSE(std::filesystem::exists(db_ + ".wal.next"));
  struct stat after {};
  ASSERT_EQ(::stat(log_.c_str(), &after), 0);
  // Both files exist at the first stat, so their inode numbers differ. A changed number shows that
  // the log was replaced by another file and not cut in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  // Later appends reach the file now named "<path>.wal".
  w.append(Entry(wal::Delete{3}));
  EXPECT_EQ(read_file(log_), wal_header() + frame(wal::Delete{3}));
}

TEST_F(WalWriterTest, CommitWithoutAPreparedLogIsAProgrammingError) {
  WalWriter w = WalWriter::open(db_, SyncMode::Normal, ops_);
  EXPECT_THROW(w.commit_reset(), InternalFailure);
  w.prepare_reset();
  w.commit_reset();
  // A commit uses up the prepared log, so each one needs its own prepare.
  EXPECT_THROW(w.commit_reset(), InternalFailure);
}

// Unlike a failed full reset, which closes the writer, a failed prepare changes nothing for
// appends and leaves nothing to commit.
TEST_F(WalWriterTest, FailedPrepareLeavesTheWriterAppending) {
  WalWriter w = WalWriter::open(db_, SyncMode::Normal, ops_);
  w.append(Entry(wal::Delete{1}));
  ops_.fail_open.insert(db_ + ".wal.next");
  EXPECT_EQ(error_kind_of([&] { w.prepare_reset(); }), ErrorKind::Io);
  EXPECT_TRUE(w.is_open());
  w.append(Entry(wal::Delete{2}));
  EXPECT_EQ(read_file(log_), wal_header() + frame(wal::Delete{1}) + frame(wal::Delete{2}));
  EXPECT_THROW(w.commit_reset(), InternalFailure);
}

TEST_F(WalWriterTest, FailedResetClosesTheWriterUntilAResetSucceeds) {
  struct Case {
    const char* name;
    bool fail_next_open;
    bool fail_rename;
  };
  for (const Case& c : {Case{"fresh log cannot be created", true, false}, Case{"rename fails", false, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_);
    // The operations are shared by both rounds, so faults from the first must be cleared before
    // the log is opened again.
    ops_.fail_open.clear();
    ops_.fail_rename = false;
    WalWriter w = WalWriter::open(db_, SyncMode::Off, ops_);
    w.append(Entry(wal::Delete{1}));  // buffered
    if (c.fail_next_open) ops_.fail_open.insert(db_ + ".wal.next");
    ops_.fail_rename = c.fail_rename;
    EXPECT_EQ(error_kind_of([&] { w.reset(); }), ErrorKind::Io);
    EXPECT_FALSE(w.is_open());
    // The old log keeps what was acknowledged.
    EXPECT_EQ(read_file(log_), wal_header() + frame(wal::Delete{1}));
    EXPECT_EQ(error_kind_of([&] { w.append(Entry(wal::Delete{2})); }), ErrorKind::WalWriterClosed);

    ops_.fail_open.clear();
    ops_.fail_rename = false;
    // A reset also works on a closed writer and is what opens it again; the result starts from a
    // bare header, without record 1.
    w.reset();
    EXPECT_TRUE(w.is_open());
    w.append(Entry(wal::Delete{3}));
    w.flush();
    EXPECT_EQ(read_file(log_), wal_header() + frame(wal::Delete{3}));
  }
}

TEST_F(WalWriterTest, ResetRecreatesALogDeletedUnderTheWriter) {
  WalWriter w = WalWriter::open(db_, SyncMode::Normal, ops_);
  w.append(Entry(wal::Delete{1}));
  // The writer still holds the removed file open, so the reset has to put a new file under the
  // log's name for later appends to be found.
  std::filesystem::remove(log_);
  w.reset();
  EXPECT_TRUE(w.is_open());
  w.append(Entry(wal::Delete{2}));
  EXPECT_EQ(read_file(log_), wal_header() + frame(wal::Delete{2}));
}

// ---- failures while appending ---------------------------------------------------------------

TEST_F(WalWriterTest, FailedRollbackClosesTheWriter) {
  WalWriter w = WalWriter::open(db_, SyncMode::Normal, ops_);
  w.append(Entry(wal::Delete{1}));
  ops_.reset_counts();
  ops_.fail_write_at = 1;
  ops_.partial_write = true;
  // The append fails halfway and the truncate that would remove the torn bytes fails too. With
  // unknown bytes at its end the log cannot take more records, so the writer must close.
  ops_.fail_truncate_at = 1;
  EXPECT_EQ(error_kind_of([&] { w.append(Entry(wal::UpdatePayload{2, std::string(100, 'p')})); }), ErrorKind::Io);
  EXPECT_FALSE(w.is_open());
  const auto events = log::take_captured_for_tests();
  // The fixture drains the captured events before each test, so the one event here comes from this
  // test.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, "zorvanedb::storage::wal");
  EXPECT_NE(events[0].message.find("writer closed"), std::string::npos) << events[0].message;
  EXPECT_EQ(error_kind_of([&] { w.append(Entry(wal::Delete{3})); }), ErrorKind::WalWriterClosed);

  // Half a record stayed behind; recovery cuts it and keeps the acknowledged one.
  const WalRecovery<float> r = wal_recover<float>(db_);
  EXPECT_EQ(r.entries, (std::vector<Entry>{wal::Delete{1}}));
  EXPECT_LT(r.safe_offset, r.file_length);

  w.reset();
  EXPECT_TRUE(w.is_open());
}

// One run of a mixed workload over distinct entries: every call that
// returns normally is acknowledged; the run ends with a sync that is retried
// once, so records acknowledged in mode "off" must reach the file too. Right
// after a failed call the file is read back as a crash at that moment would
// leave it: it may lack records still buffered, but holds nothing of the
// failed call.
struct WorkloadResult {
  // In call order and without transaction markers, which makes it directly comparable with the
  // entries recovery returns.
  std::vector<Entry> acknowledged;
  int failed_calls = 0;
};

// The size check has to come first: std::equal takes its length from part and would read past the
// end of a shorter whole.
bool is_prefix(const std::vector<Entry>& part, const std::vector<Entry>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The sequence of calls is fixed, so the write and sync numbers measured in a clean run point to
// the same calls in a run with a fault, up to the call that fails.
WorkloadResult run_workload(WalWriter& w, const std::string& db) {
  WorkloadResult out;
  auto check_file_after_failure = [&] {
    const WalRecovery<float> now = wal_recover<float>(db);
    EXPECT_TRUE(is_prefix(now.entries, out.acknowledged))
        << now.entries.size() << " entries in the file, " << out.acknowledged.size() << " acknowledged";
    EXPECT_EQ(now.safe_offset, now.file_length);
  };
  // Entries count as acknowledged only after the call returns, so a transaction that throws adds
  // none of them. A kind other than Io fails the test, but the workload goes on.
  auto attempt = [&](auto&& call, const std::vector<Entry>& entries) {
    try {
      call();
      out.acknowledged.insert(out.acknowledged.end(), entries.begin(), entries.end());
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Io) << e.message();
      ++out.failed_calls;
      check_file_after_failure();
    }
  };
  auto append = [&](const Entry& e) { attempt([&] { w.append(e); }, {e}); };
  auto transaction = [&](uint64_t tx, const std::vector<Entry>& entries) {
    attempt([&] { w.append_transaction<float>(tx, entries); }, entries);
  };

  w.set_sync_mode(SyncMode::Full);
  append(wal::UpdatePayload{1, "{\"a\":1}"});
  transaction(10, {wal::Insert<float>{2, {1.f, 2.f, 3.f}, "{}"}, wal::Link{2, 1, "x", 0.5f, "null"}});
  w.set_sync_mode(SyncMode::Normal);
  append(wal::Delete{3});
  transaction(11, {});
  w.set_sync_mode(SyncMode::Off);
  // About 11 KiB of records: the buffer fills and is written once in between.
  for (NodeId i = 0; i < 120; ++i) append(wal::UpdatePayload{100 + i, std::string(60, 'p')});
  transaction(12, {wal::Delete{4}, wal::Delete{5}});
  // Transaction 12 may still be buffered here. The next append has to carry the earlier records to
  // the file ahead of its own.
  w.set_sync_mode(SyncMode::Full);
  append(wal::Delete{6});
  w.set_sync_mode(SyncMode::Off);
  append(wal::Unlink{7, 8});
  append(wal::UnlinkLabel{7, 8, "l"});
  try {
    // The two unlink records are still in the buffer, so this sync has to write them as well.
    w.sync();
  } catch (const DatabaseError&) {
    ++out.failed_calls;
    check_file_after_failure();
    // The numbered fault has been used up, so the retry is expected to succeed. If it throws, the
    // exception leaves the workload and fails the test.
    w.sync();
  }
  return out;
}

TEST_F(WalWriterTest, AnySingleFailedWriteOrSyncRecoversToExactlyTheAcknowledgedRecords) {
  // A clean run tells how many writes and syncs the workload makes.
  int total_writes = 0;
  int total_syncs = 0;
  std::vector<Entry> all;
  {
    TestOps ops;
    WalWriter w = WalWriter::open(path("clean"), SyncMode::Full, ops);
    // Leaves the header's write and sync out of the totals. The runs with faults reset at the same
    // point, so call n is the same call in both.
    ops.reset_counts();
    const WorkloadResult clean = run_workload(w, path("clean"));
    ASSERT_EQ(clean.failed_calls, 0);
    total_writes = ops.writes;
    total_syncs = ops.syncs;
    all = clean.acknowledged;
  }
  // Guards against a workload with so few calls that the loops below would hardly test anything.
  ASSERT_GT(total_writes, 3);
  ASSERT_GT(total_syncs, 3);

  struct Fault {
    const char* kind;
    int count;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*arm)(TestOps&, int);
  };
  const std::vector<Fault> faults = {
      {"write", total_writes, [](TestOps& o, int n) { o.fail_write_at = n; }},
      {"torn write", total_writes,
       [](TestOps& o, int n) {
         o.fail_write_at = n;
         o.partial_write = true;
       }},
      {"sync", total_syncs, [](TestOps& o, int n) { o.fail_sync_at = n; }},
  };
  int run = 0;
  for (const Fault& fault : faults) {
    for (int n = 1; n <= fault.count; ++n) {
      SCOPED_TRACE(std::string(fault.kind) + " #" + std::to_string(n));
      // A separate database for each run keeps records of one run out of the recovery of another.
      const std::string db = path("run" + std::to_string(run++));
      TestOps ops;
      WorkloadResult result;
      {
        WalWriter w = WalWriter::open(db, SyncMode::Full, ops);
        ops.reset_counts();
        fault.arm(ops, n);
        result = run_workload(w, db);
      }
      EXPECT_EQ(ops.failures, 1);
      // One fault may cost one call only: the writer has to stay usable for the rest of the
      // workload.
      EXPECT_EQ(result.failed_calls, 1);
      // A subsequence and not a prefix, because calls after the failed one succeed. If transaction
      // 10 fails, its two entries are missing while the records before and after it remain.
      EXPECT_TRUE(is_subsequence(result.acknowledged, all));

      const WalRecovery<float> r = wal_recover<float>(db);
      EXPECT_EQ(r.entries, result.acknowledged);
      // Nothing of the failed call stayed in the file.
      EXPECT_EQ(r.safe_offset, r.file_length);
      EXPECT_EQ(r.stop, WalScanStop::EndOfLog);
    }
  }
}

}  // namespace
}  // namespace zorvanedb
