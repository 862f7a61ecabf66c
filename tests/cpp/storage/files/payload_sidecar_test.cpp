/*
 * Checks the payload sidecar from both sides: the writer must produce exact bytes and the reader
 * must refuse damaged ones with a fixed message. Expected files come from hex constants or from
 * reference_sidecar, which builds the layout without the writer. The damage tests edit such a
 * file, mostly reseal its trailing CRC so that a later check is reached, and open it again. For
 * large directories, first_entry_defect reads the entries one by one and supplies the message that
 * open_payload_sidecar must report. Failed writes are tested through replaced file operations,
 * which must leave the previous file alone.
 */
#include "storage/files/payload_sidecar.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "file_bytes_test_util.hpp"
#include "storage/memtable/payload_store.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::error_message_of;
using test::from_hex;
using test::kCorrupt;
using test::put_at;

// Recomputes the file CRC after an edit, so that a later check is reached.
void reseal(std::string& f) { put_at<uint32_t>(f, f.size() - 4, crc32(f.data(), f.size() - 4)); }

// The view points into the sidecar's mapping, so it is valid while that map is held. The range is
// not checked here; it has to come from an opened sidecar's entries.
std::string_view text_of(const PayloadSidecar& s, const PayloadRange& e) {
  return {reinterpret_cast<const char*>(s.map->data()) + e.start, static_cast<size_t>(e.end - e.start)};
}

// The two-entry file computed independently: ids 5 ("{}") and 3 ("true"),
// generation 7, 114 bytes.
const std::string kTwoEntries = from_hex(
    "5a504c44" "0100" "0000" "0700000000000000" "0200000000000000" "2800000000000000" "6800000000000000"
    "0300000000000000" "6800000000000000" "04000000" "00000000" "8d4cfcfd" "00000000"
    "0500000000000000" "6c00000000000000" "02000000" "00000000" "43bfa6a3" "00000000"
    "74727565" "7b7d" "97f5dc45");
// A 40-byte header and the 4-byte file CRC. With no entries, the directory and the data both start
// at offset 40.
const std::string kEmpty = from_hex(
    "5a504c44" "0100" "0000" "0700000000000000" "0000000000000000" "2800000000000000" "2800000000000000"
    "3a349273");

class PayloadSidecarTest : public test::TempDirTest {};

TEST_F(PayloadSidecarTest, PathNamesTheGeneration) {
  EXPECT_EQ(payload_sidecar_path("/data/db.zdb", 7), "/data/db.zdb.pld.7");
  // The largest 64-bit generation must print as an unsigned number.
  EXPECT_EQ(payload_sidecar_path("db", 18446744073709551615ull), "db.pld.18446744073709551615");
}

TEST_F(PayloadSidecarTest, EmptyStoreWrites44Bytes) {
  const std::string p = path("db.pld.7");
  // With no ids there is nothing to look up, so the empty answer of the lookup does not lead to a
  // refusal.
  write_payload_sidecar(p, 7, std::vector<NodeId>{}, [](NodeId) { return std::optional<std::string_view>(); });
  ASSERT_EQ(kEmpty.size(), 44u);
  EXPECT_EQ(read_file(p), kEmpty);
  const PayloadSidecar s = open_payload_sidecar(p);
  EXPECT_EQ(s.generation, 7u);
  EXPECT_TRUE(s.entries.empty());
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
}

TEST_F(PayloadSidecarTest, TwoEntriesInIdOrderWrite114Bytes) {
  const std::string p = path("db.pld.7");
  // The ids are given in descending order; the expected file has 3 before 5, so the writer must
  // sort them.
  const std::vector<std::pair<NodeId, std::string_view>> payloads = {{5, "{}"}, {3, "true"}};
  write_payload_sidecar(p, 7, payloads);
  ASSERT_EQ(kTwoEntries.size(), 114u);
  EXPECT_EQ(read_file(p), kTwoEntries);

  const PayloadSidecar s = open_payload_sidecar(p);
  EXPECT_EQ(s.generation, 7u);
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0].id, 3u);
  // The data starts behind the header and two directory entries, 40 + 2 * 32 = 104. "true" ends at
  // 108, "{}" at 110, and the file CRC brings the size to 114.
  EXPECT_EQ(s.entries[0].start, 104u);
  EXPECT_EQ(s.entries[0].end, 108u);
  EXPECT_EQ(s.entries[1].id, 5u);
  EXPECT_EQ(s.entries[1].start, 108u);
  EXPECT_EQ(s.entries[1].end, 110u);
  EXPECT_EQ(text_of(s, s.entries[0]), "true");
  EXPECT_EQ(text_of(s, s.entries[1]), "{}");
}

TEST_F(PayloadSidecarTest, LargeTextsCrossTheWriteBufferAndTheMapOutlivesTheFile) {
  // Texts shorter than, around and longer than the 8 KiB buffer, through the
  // lookup form the flush uses.
  std::map<NodeId, std::string> texts;
  for (NodeId id = 1; id <= 40; ++id) {
    // The lengths run from 937 to 19940: id 8 gives 7976 and id 9 gives 8973, one on each side of
    // 8192, and id 21 wraps round to 937.
    const size_t len = (id * 997) % 20000;
    // The blanks and line end behind the string are part of the text and must come back unchanged;
    // the file keeps the bytes, not a re-dumped value.
    texts[id] = "\"" + std::string(len, static_cast<char>('a' + id % 26)) + "\"  \r\n";
  }
  // Here the whitespace lies inside the value and alone is longer than the buffer.
  texts[41] = "[" + std::string(9000, ' ') + "1]";
  std::vector<NodeId> ids;
  // Inserting at the front turns the map's ascending ids into a descending list.
  for (const auto& [id, t] : texts) ids.insert(ids.begin(), id);  // any order
  const std::string p = path("big.pld.1");
  int lookups = 0;
  write_payload_sidecar(p, 1, ids, [&](NodeId id) -> std::optional<std::string_view> {
    ++lookups;
    return texts.at(id);
  });
  EXPECT_EQ(lookups, 41);

  const PayloadSidecar s = open_payload_sidecar(p);
  // On POSIX systems, removing the name does not end an existing mapping, so the texts compared
  // below are read from a file that no longer has a path.
  std::filesystem::remove(p);  // the map stays readable
  ASSERT_EQ(s.entries.size(), texts.size());
  for (const PayloadRange& e : s.entries) EXPECT_EQ(text_of(s, e), texts.at(e.id)) << e.id;
}

// The file built from the layout alone: header, directory, the texts back
// to back, the file CRC.
std::string reference_sidecar(uint64_t generation, const std::map<NodeId, std::string>& texts) {
  std::string head = "ZPLD";
  append_le<uint16_t>(head, 1);
  append_le<uint16_t>(head, 0);
  append_le<uint64_t>(head, generation);
  append_le<uint64_t>(head, texts.size());
  append_le<uint64_t>(head, 40);
  // The data offset follows from the count: 40 header bytes and 32 for each entry, so 104 for two
  // entries.
  append_le<uint64_t>(head, 40 + 32 * texts.size());
  std::string data;
  uint64_t offset = 40 + 32 * texts.size();
  // The map iterates in ascending id order, which is the order the directory requires, and the
  // texts follow one another in that same order.
  for (const auto& [id, text] : texts) {
    append_le<uint64_t>(head, id);
    append_le<uint64_t>(head, offset);
    append_le<uint32_t>(head, static_cast<uint32_t>(text.size()));
    // This zero is the flags field, and the one after the record CRC is the reserved field; the
    // reader refuses any other value in either.
    append_le<uint32_t>(head, 0);
    append_le<uint32_t>(head, crc32(text.data(), text.size()));
    append_le<uint32_t>(head, 0);
    offset += text.size();
    data += text;
  }
  std::string file = head + data;
  // The file CRC covers the header, the directory and the texts, but not its own four bytes.
  append_le<uint32_t>(file, crc32(file.data(), file.size()));
  return file;
}

TEST_F(PayloadSidecarTest, TextsGatheredIntoLargeWritesGiveTheLayoutsBytes) {
  // Many small texts filling several 1 MiB writes, texts that end exactly
  // on and one byte past a write's end, one longer than a write, and empty
  // ones; every id's text is looked up once, each told ahead through the
  // prefetch hint before its lookup.
  constexpr size_t kMiB = size_t{1} << 20;
  // A JSON text of exactly `len` bytes: a digit, or a string.
  auto json_of = [](size_t len, char c) {
    // A quoted string needs at least two bytes, so length 1 falls back to a digit: 'b' is 98 and
    // gives "8".
    return len == 1 ? std::string(1, '0' + c % 10) : "\"" + std::string(len - 2, c) + "\"";
  };
  std::map<NodeId, std::string> texts;
  NodeId id = 3;
  size_t filled = 0;
  // Ids go up by two from 3, so the directory has gaps between ids; the loop ends once the texts
  // fill 3 MiB.
  for (int i = 0; filled < 3 * kMiB; ++i, id += 2) {
    // Steps through lengths from 1 to 3000 without a random source: 1, 1920, 839 and so on.
    const size_t len = 1 + static_cast<size_t>(i * 7919) % 3000;
    texts[id] = json_of(len, static_cast<char>('a' + i % 26));
    filled += len;
  }
  texts[id] = json_of(kMiB - 5, 'b');
  texts[id + 1] = json_of(kMiB, 'c');
  texts[id + 2] = json_of(kMiB + 1, 'd');
  // A one-byte text between two large ones shows whether the small rest around a large write is
  // kept in order.
  texts[id + 3] = "4";
  texts[id + 4] = json_of(3 * kMiB + 17, 'e');
  texts[id + 5] = "6";
  std::vector<NodeId> ids;
  for (const auto& [k, t] : texts) ids.push_back(k);
  // The writer gets the ids in descending order, while the lookups and hints are judged below
  // against the ascending order of the map.
  std::reverse(ids.begin(), ids.end());
  std::map<NodeId, int> lookups;
  std::map<NodeId, int> hinted;
  const std::string p = path("gather.pld.9");
  write_payload_sidecar(
      p, 9, ids,
      [&](NodeId k) -> std::optional<std::string_view> {
        // The size of this map is the number of ids looked up so far, which the hint callback
        // records as its point in time.
        ++lookups[k];
        return texts.at(k);
      },
      default_file_ops(), [&](NodeId k) { hinted[k] = static_cast<int>(lookups.size()); });
  // The files are about 9 MiB long, and EXPECT_EQ would print both on a mismatch.
  EXPECT_TRUE(read_file(p) == reference_sidecar(9, texts));
  ASSERT_EQ(lookups.size(), texts.size());
  for (const auto& [k, n] : lookups) EXPECT_EQ(n, 1) << k;
  // Every hint came before its id's lookup, and only the first few ids go
  // without one.
  for (const auto& [k, looked_up_before] : hinted) {
    // The id at position n has n ids before it. A count of n at its hint still means that it was
    // not looked up, while n + 1 would mean that the hint came too late.
    EXPECT_LT(looked_up_before, static_cast<int>(std::distance(texts.begin(), texts.find(k))) + 1) << k;
  }
  // At most 8 ids may go without a hint.
  EXPECT_GE(hinted.size() + 8, texts.size());
  const PayloadSidecar s = open_payload_sidecar(p);
  EXPECT_EQ(s.entries.size(), texts.size());
}

TEST_F(PayloadSidecarTest, WriterRefusalsComeBeforeAnyFile) {
  const std::string p = path("db.pld.2");
  EXPECT_EQ(error_message_of([&] {
              write_payload_sidecar(p, 2, std::vector<NodeId>{1, 2}, [](NodeId id) -> std::optional<std::string_view> {
                // Id 1 has a text and id 2 has none, so the refusal comes after one lookup has
                // already succeeded.
                if (id == 2) return std::nullopt;
                return "1";
              });
            }),
            kCorrupt + "Payload 目录与数据不一致");
  EXPECT_FALSE(std::filesystem::exists(p));
  // The temporary file must not exist either, so the missing text may not leave a partial file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
}

// Real file operations that fail one chosen step.
class FailingOps : public PosixFileOps {
 public:
  bool fail_write = false;
  bool fail_rename = false;
  std::error_code write_all(int fd, std::string_view data) override {
    // Fails without writing any byte; with the flag off, the real operation runs.
    if (fail_write) return {EIO, std::system_category()};
    return PosixFileOps::write_all(fd, data);
  }
  std::error_code rename(const std::string& from, const std::string& to) override {
    if (fail_rename) return {EACCES, std::system_category()};
    return PosixFileOps::rename(from, to);
  }
};

TEST_F(PayloadSidecarTest, FileFailuresAreIoAndLeaveThePreviousFile) {
  const std::string p = write_file("db.pld.3", "previous");
  const std::vector<std::pair<NodeId, std::string_view>> payloads = {{1, "{}"}};
  for (bool at_rename : {false, true}) {
    // New operations for each round, so exactly one of the two steps fails.
    FailingOps ops;
    ops.fail_write = !at_rename;
    ops.fail_rename = at_rename;
    try {
      write_payload_sidecar(p, 3, payloads, ops);
      // ADD_FAILURE does not leave the test, so the file checks below still run.
      ADD_FAILURE() << "write succeeded";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Io) << e.message();
    }
    EXPECT_EQ(read_file(p), "previous");
    // The temporary file is gone after a failed write and after a failed rename. The main-file
    // writer differs here: it leaves its complete ".tmp" file after a failed rename.
    EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  }
}

// One damaged file: the edit works on a copy of kTwoEntries, and the message is the expected text
// without the kCorrupt prefix.
struct Damage {
  const char* name;
  std::function<void(std::string&)> edit;
  std::string message;
};

// The cases follow the reader's checks. Header checks and the file CRC need no reseal; from
// "directory size overflows" on, each edit reseals the file, or the CRC mismatch would hide the
// defect. "reserved before version" breaks both fields to show which one is reported.
TEST_F(PayloadSidecarTest, ReaderRefusalsInOrder) {
  // Entry i starts at 40 + 32 i: id +0, offset +8, length +16, flags +20,
  // record CRC +24, reserved +28. Records: "true" at 104, "{}" at 108.
  const std::vector<Damage> cases = {
      {"43 bytes", [](std::string& f) { f = kEmpty.substr(0, 43); }, "Payload sidecar 头无效"},
      {"magic", [](std::string& f) { f[3] = 'X'; }, "Payload sidecar 头无效"},
      {"reserved before version", [](std::string& f) { put_at<uint16_t>(f, 4, 2), put_at<uint16_t>(f, 6, 1); },
       "Payload header reserved 必须为 0"},
      {"version 2", [](std::string& f) { put_at<uint16_t>(f, 4, 2); }, "不支持的 Payload 版本: 2"},
      {"record byte", [](std::string& f) { f[105] = 'R'; }, "Payload 文件 CRC 不匹配"},
      {"generation byte", [](std::string& f) { f[8] ^= 1; }, "Payload 文件 CRC 不匹配"},
      {"count byte", [](std::string& f) { f[16] ^= 1; }, "Payload 文件 CRC 不匹配"},
      {"offset byte", [](std::string& f) { f[32] ^= 1; }, "Payload 文件 CRC 不匹配"},
      {"file CRC byte", [](std::string& f) { f.back() ^= 1; }, "Payload 文件 CRC 不匹配"},
      {"directory size overflows", [](std::string& f) { put_at<uint64_t>(f, 16, 1ull << 59), reseal(f); },
       "Payload 目录长度溢出"},
      {"directory end overflows", [](std::string& f) { put_at<uint64_t>(f, 24, ~0ull - 10), reseal(f); },
       "Payload 目录结束偏移溢出"},
      {"directory offset 41", [](std::string& f) { put_at<uint64_t>(f, 24, 41), reseal(f); }, "Payload 文件布局无效"},
      {"data offset past the CRC", [](std::string& f) { put_at<uint64_t>(f, 32, 111), reseal(f); },
       "Payload 文件布局无效"},
      {"count one less", [](std::string& f) { put_at<uint64_t>(f, 16, 1), reseal(f); }, "Payload 文件布局无效"},
      {"flags", [](std::string& f) { put_at<uint32_t>(f, 40 + 20, 1), reseal(f); },
       "Payload sidecar 包含非法 flags 或 reserved"},
      {"reserved", [](std::string& f) { put_at<uint32_t>(f, 72 + 28, 1), reseal(f); },
       "Payload sidecar 包含非法 flags 或 reserved"},
      {"first id 0", [](std::string& f) { put_at<uint64_t>(f, 40, 0), reseal(f); },
       "Payload 目录必须按 NodeId 和连续数据偏移严格递增"},
      {"equal ids", [](std::string& f) { put_at<uint64_t>(f, 72, 3), reseal(f); },
       "Payload 目录必须按 NodeId 和连续数据偏移严格递增"},
      {"gap before a record", [](std::string& f) { put_at<uint64_t>(f, 72 + 8, 109), reseal(f); },
       "Payload 目录必须按 NodeId 和连续数据偏移严格递增"},
      {"record into the CRC", [](std::string& f) { put_at<uint32_t>(f, 72 + 16, 3), reseal(f); },
       "Payload 记录范围越界"},
      {"record CRC", [](std::string& f) { put_at<uint32_t>(f, 40 + 24, 0), reseal(f); },
       "Payload 记录 CRC 不匹配: node_id=3"},
      {"extra byte before the CRC",
       [](std::string& f) { f.insert(f.size() - 4, " "), reseal(f); }, "Payload 数据区包含空洞或未声明尾随字节"},
  };
  // Some numbers behind the cases: a count of 2^59 times 32 is 2^64 and overflows. A count of 1
  // ends the directory at 72, not at the data offset 104. Length 3 for the last record ends it at
  // 111, past the CRC's start at 110. The extra byte moves the CRC to 111 while the records still
  // end at 110.
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an undamaged copy, so the defects do not add up.
    std::string f = kTwoEntries;
    c.edit(f);
    const std::string p = write_file("damaged.pld", f);
    EXPECT_EQ(error_message_of([&] { open_payload_sidecar(p); }), kCorrupt + c.message);
  }
}

TEST_F(PayloadSidecarTest, RecordThatIsNotJsonGetsTheStoresRefusal) {
  // Both CRCs correct, the text is not one JSON value.
  const std::vector<std::pair<NodeId, std::string_view>> payloads = {{3, "tru"}, {4, "{} x"}};
  for (const auto& entry : payloads) {
    std::string text(entry.second);
    // Header and start of a one-entry file: the data begins at 40 + 32 = 72, which is 48 in hex.
    // The stored id is 3 in both rounds; the ids in the list above only choose the expected
    // prefix.
    std::string f = from_hex("5a504c44" "0100" "0000" "0100000000000000" "0100000000000000" "2800000000000000"
                             "4800000000000000" "0300000000000000" "4800000000000000");
    // The last 16 bytes of the entry: length at 0, flags at 4, record CRC at 8, reserved at 12.
    // Flags and reserved stay zero.
    std::string tail(16, '\0');
    put_at<uint32_t>(tail, 0, static_cast<uint32_t>(text.size()));
    put_at<uint32_t>(tail, 8, crc32(text.data(), text.size()));
    // The four characters "0000" only make room for the file CRC, which reseal writes over them.
    f += tail + text + "0000";
    reseal(f);
    const std::string m = error_message_of([&] { open_payload_sidecar(write_file("bad.pld", f)); });
    // "tru" fails while the value is parsed; "{} x" holds a complete value followed by more text,
    // which has its own message.
    const char* prefix = entry.first == 3 ? "Payload JSON 无效: " : "Payload JSON 尾部无效: ";
    // Searching backwards from position 0 tests for a prefix; the parser's detail behind it is
    // left open.
    EXPECT_EQ(m.rfind(kCorrupt + prefix, 0), 0u) << m;
  }
}

// The directory as read entry by entry, each check in the reader's order:
// the message of the first defect, "" when every entry passes.
std::string first_entry_defect(const std::string& f) {
  // Relies on an intact header: count and data offset are used without a check, so callers may
  // damage directory entries and texts but not the header.
  const auto* b = reinterpret_cast<const uint8_t*>(f.data());
  const uint64_t count = load_le<uint64_t>(b + 16);
  const uint64_t data_offset = load_le<uint64_t>(b + 32);
  const uint64_t crc_at = f.size() - 4;
  // Where the next record has to start. Records lie back to back, so this is the data offset at
  // first and then the end of the record before.
  uint64_t expected = data_offset;
  // Starting at 0 lets the same comparison refuse id 0 in the first entry and ids that do not
  // increase later on.
  NodeId previous = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = b + 40 + 32 * i;
    const NodeId id = load_le<uint64_t>(e);
    const uint64_t start = load_le<uint64_t>(e + 8);
    const uint32_t length = load_le<uint32_t>(e + 16);
    if (load_le<uint32_t>(e + 20) != 0 || load_le<uint32_t>(e + 28) != 0) {
      return "Payload sidecar 包含非法 flags 或 reserved";
    }
    if (id <= previous || start != expected) return "Payload 目录必须按 NodeId 和连续数据偏移严格递增";
    const uint64_t end = start + length;
    // The sum of a 64-bit start and a 32-bit length can wrap, and a wrapped end would look small
    // enough to pass the range check below.
    if (end < start) return "Payload 记录范围溢出";
    // Must come before the CRC, which reads the record's bytes and would otherwise run past the
    // end of the string.
    if (end > f.size() || start < data_offset || end > crc_at) return "Payload 记录范围越界";
    if (crc32(b + start, length) != load_le<uint32_t>(e + 24)) {
      return "Payload 记录 CRC 不匹配: node_id=" + std::to_string(id);
    }
    try {
      validate_payload_json(f.substr(start, length));
    } catch (const DatabaseError& e) {
      // The caller adds kCorrupt itself, so the prefix is cut off to give the same form as the
      // other messages.
      return e.message().substr(kCorrupt.size());
    }
    previous = id;
    expected = end;
  }
  return "";
}

// A directory long enough to be checked in several spans reports the defect
// an entry-by-entry reading meets first, wherever the defects lie: at the
// ends, on both sides of every span border and in several spans at once.
TEST_F(PayloadSidecarTest, LargeDirectoriesReportTheFirstDefectInDirectoryOrder) {
  // Large enough for the directory to be checked in several spans, which the two-entry file cannot
  // show.
  constexpr uint64_t kCount = 70000;
  std::map<NodeId, std::string> texts;
  // Ids are the multiples of 3, so an id differs from its place in the directory: entry 0 has id
  // 3.
  for (NodeId id = 1; id <= kCount; ++id) texts[id * 3] = "{\"i\":" + std::to_string(id) + "}";
  const std::string whole = reference_sidecar(4, texts);
  auto entry = [](uint64_t i) { return 40 + 32 * i; };
  auto start_of = [&](const std::string& f, uint64_t i) {
    return load_le<uint64_t>(reinterpret_cast<const uint8_t*>(f.data()) + entry(i) + 8);
  };
  using Edit = std::function<void(std::string&, uint64_t)>;
  // One edit for each check an entry can fail. They take the entry's index and leave the file CRC
  // wrong until the caller reseals.
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"flags", [&](std::string& f, uint64_t i) { put_at<uint32_t>(f, entry(i) + 20, 1); }},
      {"id of the entry before", [&](std::string& f, uint64_t i) {
         // Repeating the id before breaks the strict increase. Entry 0 has none before it and gets
         // the invalid id 0.
         put_at<uint64_t>(f, entry(i), i == 0 ? 0 : load_le<uint64_t>(reinterpret_cast<const uint8_t*>(f.data()) +
                                                                        entry(i - 1)));
       }},
      {"record CRC", [&](std::string& f, uint64_t i) { put_at<uint32_t>(f, entry(i) + 24, 0); }},
      {"one byte longer", [&](std::string& f, uint64_t i) {
         // The last record then reaches into the file CRC and is out of range. Any other one stays
         // in range and meets its own record CRC before the next entry's start is compared.
         put_at<uint32_t>(f, entry(i) + 16, load_le<uint32_t>(reinterpret_cast<const uint8_t*>(f.data()) +
                                                              entry(i) + 16) + 1);
       }},
      {"not JSON, CRC right", [&](std::string& f, uint64_t i) {
         const uint64_t at = start_of(f, i);
         // Offset 4 is the colon in {"i":1}, so the text becomes {"i"=1} and keeps its length.
         f[at + 4] = '=';
         const uint32_t length = load_le<uint32_t>(reinterpret_cast<const uint8_t*>(f.data()) + entry(i) + 16);
         // The record CRC must match the changed text, or the reader would stop there and not get
         // to the JSON check.
         put_at<uint32_t>(f, entry(i) + 24, crc32(f.data() + at, length));
       }},
  };
  std::vector<uint64_t> places = {0, 1, kCount - 2, kCount - 1};
  for (uint64_t parts = 2; parts <= 4; ++parts) {
    for (uint64_t k = 1; k < parts; ++k) {
      // Borders for a split into two, three or four parts: 35000; 23333 and 46666; 17500, 35000
      // and 52500. With both neighbours and the four places at the ends, the list has 22 places.
      const uint64_t border = kCount * k / parts;
      for (const uint64_t i : {border - 1, border, border + 1}) places.push_back(i);
    }
  }
  // The undamaged file must pass both the model and the reader, so that later refusals come from
  // the edits.
  ASSERT_EQ(first_entry_defect(whole), "");
  ASSERT_EQ(open_payload_sidecar(write_file("whole.pld", whole)).entries.size(), kCount);
  {
    // The directory made beside the checks serves every entry's text, as
    // one attach_sidecar builds from the checked entries.
    PayloadSidecar read = open_payload_sidecar(write_file("whole.pld", whole), /*make_directory=*/true);
    ASSERT_EQ(read.directory.size(), kCount);
    PayloadStore built;
    // This store builds its directory from the entries, while the next one takes over the
    // directory made during the open; both share the same map.
    built.attach_sidecar(read.map, read.entries, true);
    PayloadStore ahead;
    // The move empties the sidecar's directory, so its size had to be checked before this call.
    ahead.attach_sidecar(read.map, read.entries, true, std::move(read.directory));
    EXPECT_EQ(ahead.sorted_ids(), built.sorted_ids());
    EXPECT_EQ(ahead.directory_capacity(), built.directory_capacity());
    for (const auto& [id, text] : texts) {
      ASSERT_TRUE(ahead.raw_bytes(id).has_value()) << id;
      EXPECT_EQ(*ahead.raw_bytes(id), text);
    }
  }
  for (size_t a = 0; a < edits.size(); ++a) {
    for (size_t p = 0; p < places.size(); ++p) {
      // One defect, then a second of the next kind at a place further on.
      std::string f = whole;
      edits[a].second(f, places[p]);
      // The second round adds to the same string, so the file then has two defects.
      for (const bool twice : {false, true}) {
        if (twice) {
          // The place is further on in the list but not always in the file: p = 0 pairs entry 0
          // with entry 69999, while p = 3 pairs entry 69999 with entry 69998.
          const uint64_t later = places[(p * 7 + 3) % places.size()];
          edits[(a + 1) % edits.size()].second(f, later);
        }
        reseal(f);
        // The model is asked again after each edit, since the second defect may be the one that
        // comes first.
        const std::string want = first_entry_defect(f);
        // An edit that left the file valid would make the comparison below meaningless.
        ASSERT_NE(want, "") << edits[a].first << " at " << places[p];
        SCOPED_TRACE(std::string(edits[a].first) + " at " + std::to_string(places[p]) + (twice ? " and another" : ""));
        const std::string damaged = write_file("damaged.pld", f);
        EXPECT_EQ(error_message_of([&] { open_payload_sidecar(damaged); }), kCorrupt + want);
        // Building the directory beside the checks must not change which defect is reported.
        EXPECT_EQ(error_message_of([&] { open_payload_sidecar(damaged, /*make_directory=*/true); }), kCorrupt + want);
      }
    }
  }
  // Defects in the layout and the directory under a trailer that no longer
  // matches: the CRC mismatch comes first.
  for (const size_t at : {size_t{16}, entry(0) + 20, entry(kCount / 2), entry(kCount - 1) + 24}) {
    std::string f = whole;
    // Not resealed: the flipped bit lies in the count, in the first entry's flags, in a middle
    // entry's id or in the last entry's record CRC, and the file CRC has to be reported before any
    // of them.
    f[at] ^= 1;
    const std::string unsealed = write_file("unsealed.pld", f);
    for (const bool make_directory : {false, true}) {
      EXPECT_EQ(error_message_of([&] { open_payload_sidecar(unsealed, make_directory); }),
                kCorrupt + "Payload 文件 CRC 不匹配")
          << at;
    }
  }
}

TEST_F(PayloadSidecarTest, MissingFileIsIo) {
  try {
    open_payload_sidecar(path("absent.pld.1"));
    ADD_FAILURE();
  } catch (const DatabaseError& e) {
    // A file that cannot be opened is an I/O error, not a corrupt sidecar.
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
}

TEST(PayloadDirectoryCheck, IdsAndRanges) {
  const std::string bad = kCorrupt + "Payload 目录包含非法或重复 NodeId/范围";
  // This check is looser than the reader's: ids may come in any order, ranges may leave a gap such
  // as 4 to 7, and the range from 2 to 2 is accepted as empty.
  EXPECT_NO_THROW(check_payload_directory(std::vector<PayloadRange>{{9, 0, 2}, {2, 2, 2}, {5, 7, 9}}));
  EXPECT_EQ(error_message_of([] { check_payload_directory(std::vector<PayloadRange>{{0, 0, 1}}); }), bad);
  // The two entries with id 4 are not neighbours, so comparing adjacent entries as given would
  // miss the duplicate.
  EXPECT_EQ(error_message_of([] { check_payload_directory(std::vector<PayloadRange>{{4, 0, 1}, {2, 1, 2}, {4, 2, 3}}); }),
            bad);
  // The end lies before the start, which is refused, unlike the empty range above.
  EXPECT_EQ(error_message_of([] { check_payload_directory(std::vector<PayloadRange>{{4, 5, 4}}); }), bad);
}

}  // namespace
}  // namespace zorvanedb
