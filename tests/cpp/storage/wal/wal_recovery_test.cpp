#include "storage/wal/wal_recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/crc32.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "storage/wal/wal_writer.hpp"
#include "test_util.hpp"
#include "wal_test_util.hpp"

namespace zorvanedb {
namespace {

using Entry = WalEntry<float>;

using test::os_error;

std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

template <typename T>
std::string frame(const WalEntry<T>& e) {
  std::string out;
  wal_append_frame(out, e);
  return out;
}

// A record around arbitrary entry bytes, with a correct CRC.
std::string raw_frame(const std::string& entry) {
  return le32(static_cast<uint32_t>(entry.size())) + entry + le32(crc32(entry.data(), entry.size()));
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

struct Event {
  log::Level level;
  std::string message;
  friend bool operator==(const Event&, const Event&) = default;
};

std::vector<Event> wal_events() {
  std::vector<Event> out;
  for (auto& e : log::take_captured_for_tests()) {
    if (e.target == "zorvanedb::storage::wal") out.push_back({e.level, e.message});
  }
  return out;
}

std::string partial_tx_message(size_t ops, uint64_t offset) {
  return "丢弃了一个不完整事务 (" + std::to_string(ops) + " 个操作)，缺少 TxCommit (Discarded partial transaction, " +
         std::to_string(ops) + " ops, missing TxCommit)。WAL 截断至偏移 " + std::to_string(offset);
}

template <typename Fn>
DatabaseError error_of(Fn&& fn) {
  try {
    fn();
  } catch (const DatabaseError& e) {
    return e;
  }
  ADD_FAILURE() << "no DatabaseError was thrown";
  return DatabaseError::other("none");
}

// Real file operations with scripted failures.
class FaultOps : public PosixFileOps {
 public:
  uint64_t fail_reads_from = UINT64_MAX;  // a read_at covering this offset fails...
  int read_failures_left = 0;             // ...this many times (-1: always)
  std::string fail_open_path;
  int fail_write_at = 0;
  bool fail_rename = false;
  int writes = 0;

  std::error_code read_at(int fd, uint64_t offset, void* buf, size_t size, size_t& got) override {
    if (offset + size > fail_reads_from && read_failures_left != 0) {
      if (read_failures_left > 0) --read_failures_left;
      got = 0;
      return os_error(EIO);
    }
    return PosixFileOps::read_at(fd, offset, buf, size, got);
  }
  std::error_code open_for_write(const std::string& path, int& fd) override {
    if (path == fail_open_path) return os_error(ENOSPC);
    return PosixFileOps::open_for_write(path, fd);
  }
  std::error_code write_all(int fd, std::string_view data) override {
    if (++writes == fail_write_at) return os_error(ENOSPC);
    return PosixFileOps::write_all(fd, data);
  }
  std::error_code rename(const std::string& from, const std::string& to) override {
    if (fail_rename) return os_error(EIO);
    return PosixFileOps::rename(from, to);
  }
};

class WalRecoveryTest : public test::WalLogTest {
 protected:
  void write_log(const std::string& bytes) { write_file("db.wal", bytes); }
};

// Entries used across the tables.
const Entry A = wal::UpdatePayload{1, "{\"a\":1}"};
const Entry B = wal::Insert<float>{2, {1.f, 2.f}, "{}"};
const Entry C = wal::Link{2, 1, "knows", 0.5f, "null"};
const Entry D = wal::Delete{4};
const std::string fA = frame(A), fB = frame(B), fC = frame(C), fD = frame(D);
std::string begin_tx(uint64_t t) { return frame(Entry(wal::TxBegin{t})); }
std::string commit_tx(uint64_t t) { return frame(Entry(wal::TxCommit{t})); }

// ---- pending records and header checks --------------------------------------------------

TEST_F(WalRecoveryTest, PendingRecords) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool pending;
  };
  const std::vector<Case> cases = {
      {"no log", std::nullopt, false},
      {"empty file", "", false},
      {"version-3 header only", wal_header(), false},
      {"version-2 header only", wal_header(2), true},
      {"other 6 bytes", "ZVWL\x04\x00", true},
      {"3 bytes", "ZVW", true},
      {"header and a record", wal_header() + fD, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_);
    if (c.file) write_log(*c.file);
    EXPECT_EQ(wal_has_pending_records(db_), c.pending);
  }
}

TEST_F(WalRecoveryTest, MissingLogIsAnEmptyRecovery) {
  const auto r = wal_recover<float>(db_);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.safe_offset, 0u);
}

TEST_F(WalRecoveryTest, BadHeaders) {
  struct Case {
    const char* name;
    std::string file;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"3 bytes", "ZVW", ErrorKind::UnsupportedWalVersion, "不支持的 WAL 版本 (Unsupported WAL version): 发现 0，当前支持 3"},
      {"wrong magic", std::string("ZVWX\x03\x00", 6) + fD, ErrorKind::UnsupportedWalVersion,
       "不支持的 WAL 版本 (Unsupported WAL version): 发现 0，当前支持 3"},
      {"empty file", "", ErrorKind::UnsupportedWalVersion,
       "不支持的 WAL 版本 (Unsupported WAL version): 发现 0，当前支持 3"},
      {"4 bytes of magic", "ZVWL", ErrorKind::CorruptedFile, "文件损坏 (Corrupted file): WAL 版本头被截断 (WAL header truncated)"},
      {"5 bytes", "ZVWL\x03", ErrorKind::CorruptedFile, "文件损坏 (Corrupted file): WAL 版本头被截断 (WAL header truncated)"},
      {"version 4, 7 bytes", std::string("ZVWL\x04\x00\x00", 7), ErrorKind::UnsupportedWalVersion,
       "不支持的 WAL 版本 (Unsupported WAL version): 发现 4，当前支持 3"},
      {"version 2", wal_header(2) + fD, ErrorKind::UnsupportedWalVersion,
       "不支持的 WAL 版本 (Unsupported WAL version): 发现 2，当前支持 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_log(c.file);
    const DatabaseError e = error_of([&] { (void)wal_recover<float>(db_); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
}

// ---- the record scan and the grouping ----------------------------------------------------------

TEST_F(WalRecoveryTest, EdgeCases) {
  std::string bad_crc_b = fB;
  bad_crc_b[bad_crc_b.size() - 1] ^= 0x5a;
  const uint32_t stored_b = crc32(B.encode().data(), B.encoded_size()) ^ 0x5a000000u;
  const uint32_t computed_b = crc32(B.encode().data(), B.encoded_size());
  // An Insert whose vector count runs past the end of its entry, framed with a correct CRC.
  const std::string short_vector = raw_frame(std::string("\x02\x00\x00\x00", 4) + std::string(8, '\x01') +
                                             le32(5) + std::string(4, '\0') + std::string(4, '\0'));
  const std::string deserialize_prefix = "WAL 反序列化错误 (Deserialize error)，第 1 条记录: ";
  const std::string deserialize_suffix = "。停止恢复 (Stopping recovery)";

  struct Case {
    const char* name;
    std::string records;
    std::vector<Entry> entries;
    uint64_t safe;  // from the end of the header
    WalScanStop stop;
    std::vector<Event> events;  // exact; a deserialize event is matched by its ends
  };
  const std::vector<Case> cases = {
      {"header only", "", {}, 0, WalScanStop::EndOfLog, {}},
      {"A, B, half of C", fA + fB + fC.substr(0, fC.size() / 2), {A, B}, fA.size() + fB.size(),
       WalScanStop::TornTail, {}},
      {"tail inside a length", fA + fB.substr(0, 2), {A}, fA.size(), WalScanStop::TornTail, {}},
      {"tail inside a CRC", fA + fB.substr(0, fB.size() - 2), {A}, fA.size(), WalScanStop::TornTail, {}},
      {"A, then TxBegin 5, B, C unfinished", fA + begin_tx(5) + fB + fC, {A}, fA.size(), WalScanStop::EndOfLog,
       {{log::Level::Warn, partial_tx_message(2, fA.size())}}},
      {"TxBegin 5, B, TxCommit 5", begin_tx(5) + fB + commit_tx(5), {B}, 20 + fB.size() + 20,
       WalScanStop::EndOfLog, {}},
      {"TxBegin 5, B, TxBegin 6, C, TxCommit 6", begin_tx(5) + fB + begin_tx(6) + fC + commit_tx(6), {C},
       20 + fB.size() + 20 + fC.size() + 20, WalScanStop::EndOfLog, {}},
      {"TxBegin 5, B, TxCommit 6", begin_tx(5) + fB + commit_tx(6), {}, 0, WalScanStop::EndOfLog,
       {{log::Level::Warn, partial_tx_message(1, 0)}}},
      {"stray TxCommit 9, then D", commit_tx(9) + fD, {D}, 20 + fD.size(), WalScanStop::EndOfLog, {}},
      {"TxBegin without entries at the end", fA + begin_tx(5), {A}, fA.size(), WalScanStop::EndOfLog, {}},
      {"committed, then unfinished", fA + begin_tx(5) + fB + commit_tx(5) + begin_tx(6) + fC, {A, B},
       fA.size() + 20 + fB.size() + 20, WalScanStop::EndOfLog,
       {{log::Level::Warn, partial_tx_message(1, fA.size() + 20 + fB.size() + 20)}}},
      {"CRC error in the middle", fA + bad_crc_b + fC, {A}, fA.size(), WalScanStop::CrcMismatch,
       {{log::Level::Error, "WAL CRC 校验不匹配 (CRC mismatch)，第 1 条记录: 存储=" + hex8(stored_b) +
                                ", 计算=" + hex8(computed_b) + "。停止恢复 (Stopping recovery)"}}},
      {"undecodable Insert", fA + short_vector, {A}, fA.size(), WalScanStop::Undecodable,
       {{log::Level::Error, deserialize_prefix}}},
      {"8 zero bytes", fA + std::string(8, '\0'), {A}, fA.size(), WalScanStop::Undecodable,
       {{log::Level::Error, deserialize_prefix}}},
      {"5 zero bytes", fA + std::string(5, '\0'), {A}, fA.size(), WalScanStop::TornTail, {}},
      {"length above 256 MiB", fA + le32((1u << 28) + 1) + std::string(40, 'x'), {A}, fA.size(),
       WalScanStop::Oversized, {}},
      {"length of 256 MiB past the end", fA + le32(1u << 28) + std::string(40, 'x'), {A}, fA.size(),
       WalScanStop::TornTail, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = wal_header() + c.records;
    write_log(file);
    const auto r = wal_recover<float>(db_);
    EXPECT_EQ(r.entries, c.entries);
    EXPECT_EQ(r.safe_offset, 6 + c.safe);
    EXPECT_EQ(r.file_length, file.size());
    EXPECT_EQ(r.stop, c.stop);
    const std::vector<Event> events = wal_events();
    ASSERT_EQ(events.size(), c.events.size() + (r.damaged_copy ? 1 : 0));
    for (size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(events[i].level, c.events[i].level);
      if (c.events[i].message == deserialize_prefix) {
        EXPECT_TRUE(events[i].message.starts_with(deserialize_prefix)) << events[i].message;
        EXPECT_TRUE(events[i].message.ends_with(deserialize_suffix)) << events[i].message;
      } else {
        EXPECT_EQ(events[i].message, c.events[i].message);
      }
    }
    // Recovery reads; it never changes the log itself.
    EXPECT_EQ(read_file(log_), file);
  }
}

TEST_F(WalRecoveryTest, UndecodableEventCarriesTheDecodersDescription) {
  const std::string bad_utf8 = raw_frame(std::string("\x06\x00\x00\x00", 4) + std::string(8, '\x01') +
                                         std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8) + "\xff");
  write_log(wal_header() + fA + fB + bad_utf8);
  const auto r = wal_recover<float>(db_);
  EXPECT_EQ(r.entries, (std::vector<Entry>{A, B}));
  const auto events = wal_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "WAL 反序列化错误 (Deserialize error)，第 2 条记录: field payload at byte 20 is not valid UTF-8。停止恢复 "
            "(Stopping recovery)");
}

TEST_F(WalRecoveryTest, TruncatingToTheSafeOffsetLeavesAReadableLog) {
  write_log(wal_header() + fA + begin_tx(1) + fB);
  const auto r = wal_recover<float>(db_);
  wal_truncate_log(db_, r.safe_offset);
  EXPECT_EQ(read_file(log_), wal_header() + fA);
  EXPECT_EQ(wal_recover<float>(db_).entries, (std::vector<Entry>{A}));
  // Appends after the cut are recovered behind the kept records.
  {
    WalWriter w = WalWriter::open(db_, SyncMode::Normal);
    w.append(D);
  }
  EXPECT_EQ(wal_recover<float>(db_).entries, (std::vector<Entry>{A, D}));
  std::filesystem::remove(log_);
  EXPECT_EQ(error_of([&] { wal_truncate_log(db_, 6); }).kind(), ErrorKind::Io);
}

// ---- damaged records in the middle ----------------------------------------------------------------

TEST_F(WalRecoveryTest, DamageFollowedByValidRecordsIsKeptAside) {
  struct Case {
    const char* name;
    std::string before;   // records before the damaged one
    std::string damaged;  // the damaged record
    std::string after;
    uint64_t safe;        // from the end of the header
  };
  std::string flipped_b = fB;
  flipped_b[10] ^= 0x01;  // inside the entry: CRC mismatch
  std::string huge_length = fB;
  huge_length[3] = 0x7f;  // length above 256 MiB
  const std::vector<Case> cases = {
      {"CRC error between records", fA, flipped_b, fC + fD, fA.size()},
      {"oversized length between records", fA, huge_length, fC, fA.size()},
      {"damage inside an unfinished transaction", fA + begin_tx(5) + fC, flipped_b, commit_tx(5) + fD, fA.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("db.wal.damaged", "an older copy");
    const std::string file = wal_header() + c.before + c.damaged + c.after;
    write_log(file);
    const auto r = wal_recover<float>(db_);
    EXPECT_EQ(r.safe_offset, 6 + c.safe);
    ASSERT_TRUE(r.damaged_copy.has_value());
    EXPECT_EQ(*r.damaged_copy, log_ + ".damaged");
    EXPECT_EQ(read_file(log_ + ".damaged"), file.substr(r.safe_offset));
    EXPECT_FALSE(std::filesystem::exists(log_ + ".damaged.tmp"));
    EXPECT_EQ(r.cut_bytes(), file.size() - r.safe_offset);

    const uint64_t bad_offset = 6 + c.before.size();
    const auto events = wal_events();
    ASSERT_FALSE(events.empty());
    const Event& kept = events.back();
    EXPECT_EQ(kept.level, log::Level::Error);
    EXPECT_NE(kept.message.find("offset " + std::to_string(bad_offset)), std::string::npos) << kept.message;
    EXPECT_NE(kept.message.find(std::to_string(r.cut_bytes()) + " cut bytes"), std::string::npos) << kept.message;
    EXPECT_EQ(read_file(log_), file);
  }
}

TEST_F(WalRecoveryTest, TailsWithoutAValidFrameAreCutSilently) {
  std::mt19937 rng(7);
  std::string noise(4096, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  std::string flipped_last = fC;
  flipped_last[12] ^= 0x10;
  struct Case {
    const char* name;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"half a record", fC.substr(0, fC.size() - 3)},
      {"damaged last record", flipped_last},
      {"zero tail", std::string(1000, '\0')},
      {"random bytes", noise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("db.wal.damaged", "an older copy");
    write_log(wal_header() + fA + fB + c.tail);
    const auto r = wal_recover<float>(db_);
    EXPECT_EQ(r.entries, (std::vector<Entry>{A, B}));
    EXPECT_FALSE(r.damaged_copy.has_value());
    EXPECT_EQ(read_file(log_ + ".damaged"), "an older copy");
    for (const Event& e : wal_events()) {
      EXPECT_EQ(e.message.find("kept aside"), std::string::npos) << e.message;
    }
  }
}

TEST_F(WalRecoveryTest, FailingToKeepDamagedBytesAsideFailsTheRecovery) {
  std::string flipped_b = fB;
  flipped_b[10] ^= 0x01;
  const std::string file = wal_header() + fA + flipped_b + fC;
  write_log(file);
  FaultOps ops;
  ops.fail_open_path = log_ + ".damaged.tmp";
  EXPECT_EQ(error_of([&] { (void)wal_recover<float>(db_, ops); }).kind(), ErrorKind::Io);
  EXPECT_EQ(read_file(log_), file);
  EXPECT_FALSE(std::filesystem::exists(log_ + ".damaged"));
}

TEST_F(WalRecoveryTest, ReadErrors) {
  // The reader fetches 8 KiB at a time starting behind the header, so its
  // second fetch starts at byte 8198. A first record of 28 + p bytes and then
  // 20-byte Delete records put either a length field (p = 2) or an entry
  // (p = 12) across that boundary.
  auto build = [](size_t p) {
    std::string file = wal_header() + frame(Entry(wal::UpdatePayload{1, std::string(p, 'p')}));
    for (NodeId i = 0; i < 430; ++i) file += frame(Entry(wal::Delete{i}));
    return file;
  };
  constexpr uint64_t kSecondFetch = 6 + kWalReadBufferBytes;

  // A failed read of a length fails the recovery.
  write_log(build(2));
  {
    FaultOps ops;
    ops.fail_reads_from = kSecondFetch;
    ops.read_failures_left = 1;
    EXPECT_EQ(error_of([&] { (void)wal_recover<float>(db_, ops); }).kind(), ErrorKind::Io);
  }
  // A failed read inside an entry ends the scan there. The records behind it
  // are readable again and valid, so the cut part is kept aside...
  write_log(build(12));
  {
    FaultOps ops;
    ops.fail_reads_from = kSecondFetch;
    ops.read_failures_left = 1;
    const auto r = wal_recover<float>(db_, ops);
    EXPECT_EQ(r.stop, WalScanStop::TornTail);
    EXPECT_EQ(r.entries.size(), 1u + 407u);
    EXPECT_EQ(r.safe_offset, 46u + 407u * 20u);
    EXPECT_TRUE(r.damaged_copy.has_value());
  }
  // ...and bytes that cannot be read at all are not cut unseen.
  {
    FaultOps ops;
    ops.fail_reads_from = kSecondFetch;
    ops.read_failures_left = -1;
    EXPECT_EQ(error_of([&] { (void)wal_recover<float>(db_, ops); }).kind(), ErrorKind::Io);
  }
}

// ---- writer and recovery together ------------------------------------------------------------------

template <typename T>
class WalRoundTrip : public test::TempDirTest {};
using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(WalRoundTrip, ElementTypes);

TYPED_TEST(WalRoundTrip, EveryTagWrittenIsRecovered) {
  using T = TypeParam;
  const std::string db = this->path("db");
  const std::vector<WalEntry<T>> singles = {
      wal::Insert<T>{1, std::vector<T>(16), "{\"k\":\"v\"}"},
      wal::Link{1, 2, "rel", 0.25f, "{\"since\":2020}"},
      wal::Delete{3},
      wal::Unlink{1, 2},
      wal::UpdatePayload{1, "{}"},
      wal::UpdateVector<T>{1, std::vector<T>(16)},
      wal::UnlinkLabel{1, 2, "rel"},
  };
  {
    WalWriter w = WalWriter::open(db, SyncMode::Off);
    for (const auto& e : singles) w.append(e);
    w.append_transaction<T>(99, singles);
  }
  const auto r = wal_recover<T>(db);
  std::vector<WalEntry<T>> expected = singles;
  expected.insert(expected.end(), singles.begin(), singles.end());
  EXPECT_EQ(r.entries, expected);
  EXPECT_EQ(r.safe_offset, r.file_length);
}

// ---- migration of version 2 -------------------------------------------------------------------------

// The version-2 bytes of a Link: no metadata field.
std::string v2_link_frame(NodeId src, NodeId dst, const std::string& label, float weight) {
  std::string entry = le32(3);
  for (uint64_t v : {static_cast<uint64_t>(src), static_cast<uint64_t>(dst), static_cast<uint64_t>(label.size())}) {
    for (int i = 0; i < 8; ++i) entry.push_back(static_cast<char>(v >> (8 * i)));
  }
  entry += label;
  entry += le32(std::bit_cast<uint32_t>(weight));
  return raw_frame(entry);
}

template <typename T>
class WalMigration : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    log::install_capture_for_tests("zorvanedb::storage::wal=debug");
    (void)log::take_captured_for_tests();
  }
};
TYPED_TEST_SUITE(WalMigration, ElementTypes);

TYPED_TEST(WalMigration, VersionTwoLogBecomesTheSameRecordsInVersionThree) {
  using T = TypeParam;
  const std::string db = this->path("db");
  const WalEntry<T> insert = wal::Insert<T>{5, std::vector<T>(3), "{\"x\":1}"};
  const std::string v2 = wal_header(2) + frame(WalEntry<T>(wal::TxBegin{8})) + v2_link_frame(1, 2, "a", 1.5f) +
                         frame(insert) + frame(WalEntry<T>(wal::TxCommit{8})) + frame(WalEntry<T>(wal::Delete{9}));
  this->write_file("db.wal", v2);

  wal_migrate_v2<T>(db);

  const WalEntry<T> link = wal::Link{1, 2, "a", 1.5f, "null"};
  EXPECT_EQ(link.encoded_size(), 45u);
  const std::string v3 = wal_header() + frame(WalEntry<T>(wal::TxBegin{8})) + frame(link) + frame(insert) +
                         frame(WalEntry<T>(wal::TxCommit{8})) + frame(WalEntry<T>(wal::Delete{9}));
  EXPECT_EQ(this->read_file(db + ".wal"), v3);
  EXPECT_FALSE(std::filesystem::exists(db + ".wal.upgrade.tmp"));

  const auto events = log::take_captured_for_tests();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "zorvanedb::storage::wal");
  EXPECT_EQ(events[0].message, "已原子迁移旧 WAL (Atomically migrated legacy WAL)");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(events[0].fields, (Fields{{"found_version", "2"},
                                      {"current_version", "3"},
                                      {"entry_count", "5"},
                                      {"wal_path", db + ".wal"}}));

  const auto r = wal_recover<T>(db);
  EXPECT_EQ(r.entries, (std::vector<WalEntry<T>>{link, insert, wal::Delete{9}}));
}

TEST_F(WalRecoveryTest, MigrationOfAHeaderOnlyLog) {
  write_log(wal_header(2));
  wal_migrate_v2<float>(db_);
  EXPECT_EQ(read_file(log_), wal_header());
  const auto events = log::take_captured_for_tests();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields[2], (std::pair<std::string, std::string>{"entry_count", "0"}));
  EXPECT_FALSE(wal_has_pending_records(db_));
}

TEST_F(WalRecoveryTest, MigrationLeavesEverythingElseAlone) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"no log", std::nullopt},
      {"empty", ""},
      {"version 3", wal_header() + fA},
      {"5 bytes", "ZVWL\x02"},
      {"other magic", std::string("ABCD\x02\x00", 6) + fA},
      {"version 4", wal_header(4)},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(log_);
    if (file) write_log(*file);
    wal_migrate_v2<float>(db_);
    EXPECT_EQ(std::filesystem::exists(log_), file.has_value());
    if (file) {
      EXPECT_EQ(read_file(log_), *file);
    }
    EXPECT_TRUE(log::take_captured_for_tests().empty());
  }
}

TEST_F(WalRecoveryTest, MigrationRefusesEveryDefectAndKeepsTheOldLog) {
  const std::string good = v2_link_frame(1, 2, "a", 1.0f);
  std::string bad_crc = good;
  bad_crc.back() ^= 1;
  const std::string tag9 = raw_frame(le32(9) + std::string(8, '\0'));
  struct Case {
    const char* name;
    std::string records;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"length cut short", fD + std::string("\x01\x00", 2), "WAL v2 尾部长度字段被截断"},
      {"length above the bound", fD + le32((1u << 28) + 1) + "xx", "WAL v2 单条记录超过上限：268435457 字节"},
      {"entry cut short", fD + good.substr(0, 20), "WAL v2 记录数据被截断"},
      {"CRC cut short", fD + good.substr(0, good.size() - 1), "WAL v2 记录 CRC 被截断"},
      {"CRC mismatch", bad_crc + fD, "WAL v2 记录 CRC 不匹配，拒绝迁移"},
      {"undecodable entry", fD + tag9, "WAL v2 记录无法解码，拒绝迁移：unknown entry tag 9 (tags are 0 to 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = wal_header(2) + c.records;
    write_log(file);
    const DatabaseError e = error_of([&] { wal_migrate_v2<float>(db_); });
    EXPECT_EQ(e.kind(), ErrorKind::CorruptedFile);
    EXPECT_EQ(e.message(), "文件损坏 (Corrupted file): " + c.message);
    EXPECT_EQ(read_file(log_), file);
    EXPECT_FALSE(std::filesystem::exists(log_ + ".upgrade.tmp"));
    EXPECT_TRUE(log::take_captured_for_tests().empty());
  }
}

TEST_F(WalRecoveryTest, MigrationRefusesALogWithAnyFlippedByte) {
  const std::string file = wal_header(2) + v2_link_frame(1, 2, "ab", 2.0f) + fD + fA;
  const std::vector<std::string> messages = {
      "WAL v2 尾部长度字段被截断", "WAL v2 单条记录超过上限：", "WAL v2 记录数据被截断",
      "WAL v2 记录 CRC 被截断",   "WAL v2 记录 CRC 不匹配，拒绝迁移", "WAL v2 记录无法解码，拒绝迁移："};
  for (size_t pos = kWalHeaderBytes; pos < file.size(); ++pos) {
    for (uint8_t mask : {0x01, 0x80, 0xff}) {
      std::string flipped = file;
      flipped[pos] = static_cast<char>(flipped[pos] ^ mask);
      write_log(flipped);
      SCOPED_TRACE("byte " + std::to_string(pos) + " mask " + std::to_string(mask));
      const DatabaseError e = error_of([&] { wal_migrate_v2<float>(db_); });
      ASSERT_EQ(e.kind(), ErrorKind::CorruptedFile);
      const std::string inner = e.message().substr(std::string("文件损坏 (Corrupted file): ").size());
      EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                              [&](const std::string& m) { return inner.starts_with(m); }))
          << inner;
      EXPECT_EQ(read_file(log_), flipped);
    }
  }
}

TEST_F(WalRecoveryTest, FailedMigrationWriteKeepsTheOldLogAndRemovesTheTemporaryFile) {
  const std::string file = wal_header(2) + v2_link_frame(1, 2, "a", 1.0f) + fD;
  struct Case {
    const char* name;
    int fail_write_at;
    bool fail_rename;
  };
  for (const Case& c : {Case{"header write", 1, false}, Case{"record write", 3, false}, Case{"rename", 0, true}}) {
    SCOPED_TRACE(c.name);
    write_log(file);
    FaultOps ops;
    ops.fail_write_at = c.fail_write_at;
    ops.fail_rename = c.fail_rename;
    EXPECT_EQ(error_of([&] { wal_migrate_v2<float>(db_, ops); }).kind(), ErrorKind::Io);
    EXPECT_EQ(read_file(log_), file);
    EXPECT_FALSE(std::filesystem::exists(log_ + ".upgrade.tmp"));
    EXPECT_TRUE(log::take_captured_for_tests().empty());
  }
}

TEST_F(WalRecoveryTest, WholeFileWriterRefusesEntriesAboveTheReaderBound) {
  const std::vector<Entry> entries = {D, wal::UnlinkLabel{1, 2, std::string(kWalMaxEntryBytes, 'l')}};
  const DatabaseError e = error_of([&] { write_wal_file<float>(path("out.tmp"), entries, path("out")); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  EXPECT_NE(e.message().find("268435484"), std::string::npos) << e.message();
  EXPECT_FALSE(std::filesystem::exists(path("out")));
}

}  // namespace
}  // namespace zorvanedb
