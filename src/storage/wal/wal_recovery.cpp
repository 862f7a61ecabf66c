/*
 * Turns a write-ahead log back into a list of entries to replay and works out where the file may
 * be cut. wal_recover checks the header, then wal_read_records pulls bytes through WalFileReader,
 * verifies each frame and groups transactions. Two positions come back: the end of the last kept
 * record sets the cut, and the end of the last accepted one is where the search for later valid
 * frames begins. wal_recover opens the log read-only, so cutting it is a separate call to
 * wal_truncate_log. Migration takes its own path: it decodes a whole legacy log strictly and
 * rewrites it through write_wal_file.
 */
#include "storage/wal/wal_recovery.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace zorvanedb {
namespace {

[[noreturn]] void throw_corrupted(std::string message) { throw DatabaseError::corrupted(std::move(message)); }

// True when some offset after `bad_offset` starts a valid frame: a length in
// 1..kWalMaxEntryBytes, a matching CRC and an entry that decodes. Also true
// when the search cannot tell (a read failed or its budget ran out), since
// its answer only decides whether bytes are kept aside before a cut.
template <typename T>
bool valid_frame_follows(FileOps& ops, int fd, uint64_t bad_offset, uint64_t end) {
  // The search tries byte after byte, so a file read per offset would be far too slow. A 1 MiB
  // window serves neighbouring offsets from memory.
  constexpr size_t kWindowBytes = size_t{1} << 20;
  std::vector<uint8_t> window;
  uint64_t window_start = 0;
  // Makes [at, at + n) available in the window.
  auto load = [&](uint64_t at, size_t n) -> bool {
    // On a miss the window restarts at `at` and reaches forward, which suits offsets that grow.
    // The request is capped at end - at, so a window near the end is shorter, and a short read
    // still succeeds if it delivered the n bytes asked for.
    if (at >= window_start && at + n <= window_start + window.size()) return true;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(std::max(kWindowBytes, n), end - at));
    window.resize(len);
    size_t got = 0;
    if (ops.read_at(fd, at, window.data(), len, got) || got < n) {
      // An emptied window satisfies no later request, so bytes from a failed read are not mistaken
      // for file contents.
      window.clear();
      return false;
    }
    window.resize(got);
    window_start = at;
    return true;
  };
  // The CRC covers the entry alone, which starts 4 bytes into the frame, behind the length; the
  // stored value follows at frame + 4 + len. Decoding is tried only once the CRC matches.
  auto is_valid = [](const uint8_t* frame, uint32_t len) {
    return crc32(frame + 4, len) == load_le<uint32_t>(frame + 4 + len) &&
           wal_decode_entry<T>(std::span<const uint8_t>(frame + 4, len)).entry.has_value();
  };

  uint64_t budget = kWalDamageSearchBudgetBytes;
  std::vector<uint8_t> large;
  // The length at the bad offset may itself be damaged, so it cannot be used to jump to the next
  // record and every later byte is a possible start. The loop bound keeps end - o -
  // kWalFrameOverheadBytes above zero, so the unsigned subtraction below cannot wrap.
  for (uint64_t o = bad_offset + 1; o + kWalFrameOverheadBytes < end; ++o) {
    if (!load(o, 4)) return true;
    const uint32_t len = load_le<uint32_t>(&window[o - window_start]);
    // Runs of zero bytes read as length 0 and are passed over here without using up the budget.
    if (len == 0 || len > kWalMaxEntryBytes || len > end - o - kWalFrameOverheadBytes) continue;
    // Overlapping candidates could otherwise make the search checksum the same bytes again and
    // again. With candidates of 1 MiB each, the 256 MiB budget covers 256 of them, and the next
    // one ends the search with true.
    if (len > budget) return true;
    budget -= len;
    const size_t frame_len = len + kWalFrameOverheadBytes;
    if (frame_len <= kWindowBytes) {
      if (!load(o, frame_len)) return true;
      if (is_valid(&window[o - window_start], len)) return true;
    } else {
      // A frame larger than the window gets its own buffer, so the window stays in place for the
      // next offset.
      large.resize(frame_len);
      size_t got = 0;
      if (ops.read_at(fd, o, large.data(), frame_len, got) || got < frame_len) return true;
      if (is_valid(large.data(), len)) return true;
    }
  }
  return false;
}

// Copies [from, end) of the log to "<log>.damaged" through a synced
// temporary file and an atomic rename.
void keep_damaged_bytes(FileOps& ops, int fd, const std::string& damaged_path, uint64_t from,
                        uint64_t end) {
  const std::string tmp = damaged_path + ".tmp";
  int out = -1;
  if (std::error_code ec = ops.open_for_write(tmp, out)) throw DatabaseError::io(ec);
  FdGuard guard(ops, out);
  std::vector<char> chunk(64 * 1024);
  for (uint64_t at = from; at < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
    size_t got = 0;
    if (std::error_code ec = ops.read_at(fd, at, chunk.data(), want, got)) throw DatabaseError::io(ec);
    if (got == 0) break;  // the log shrank under us; keep what was there
    if (std::error_code ec = ops.write_all(out, std::string_view(chunk.data(), got))) {
      throw DatabaseError::io(ec);
    }
    at += got;
  }
  // Syncing before the rename keeps the final name from pointing at contents a crash could still
  // lose. A failure up to this point leaves an earlier copy under that name untouched.
  if (std::error_code ec = ops.sync_file(out)) throw DatabaseError::io(ec);
  if (std::error_code ec = atomic_rename(tmp, damaged_path, ops)) throw DatabaseError::io(ec);
}

// Reads a whole file; false when that is not possible.
bool read_whole_file(FileOps& ops, const std::string& path, std::string& out) {
  int fd = -1;
  if (ops.open_file(path, O_RDONLY, fd)) return false;
  FdGuard guard(ops, fd);
  uint64_t size = 0;
  if (ops.file_size(fd, size)) return false;
  out.resize(size);
  size_t got = 0;
  if (ops.read_at(fd, 0, out.data(), out.size(), got)) return false;
  // The file may have become shorter since it was measured, so the string is cut to the bytes that
  // arrived; callers have to check its length themselves.
  out.resize(got);
  return true;
}

}  // namespace

// ---- WalFileReader ------------------------------------------------------------

WalFileReader::WalFileReader(FileOps& ops, int fd, uint64_t offset, uint64_t file_size, size_t buffer_bytes)
    : ops_(ops), fd_(fd), offset_(offset), file_size_(std::max(file_size, offset)), buf_(buffer_bytes) {}

// Takes what the buffer already holds, then refills it or, when the rest is at least a buffer
// long, reads straight into `out`. With an 8192-byte buffer holding 100 unread bytes, a request
// for 10000 copies those 100 and reads the other 9900 directly. The position advances with each
// part, so after End or Error it may stand inside the request.
WalFileReader::Status WalFileReader::read_exact(void* out, size_t n) {
  auto* dst = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    const uint64_t buf_end = buf_start_ + buf_len_;
    if (offset_ >= buf_start_ && offset_ < buf_end) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(buf_end - offset_, n - done));
      std::memcpy(dst + done, buf_.data() + (offset_ - buf_start_), take);
      done += take;
      offset_ += take;
      continue;
    }
    size_t got = 0;
    if (n - done >= buf_.size()) {
      // Large entries bypass the buffer.
      error_ = ops_.read_at(fd_, offset_, dst + done, n - done, got);
      if (error_) return Status::Error;
      done += got;
      offset_ += got;
      // A short direct read counts as the end of the file, while the buffered path keeps reading
      // until a read returns nothing.
      if (done < n) return Status::End;
    } else {
      error_ = ops_.read_at(fd_, offset_, buf_.data(), buf_.size(), got);
      if (error_) return Status::Error;
      buf_start_ = offset_;
      buf_len_ = got;
      if (got == 0) return Status::End;
    }
  }
  return Status::Ok;
}

// ---- scan and grouping ----------------------------------------------------------

template <typename T>
WalRecords<T> wal_read_records(WalFileReader& reader) {
  // Entries inside an open transaction wait in `pending` and reach out.entries when their commit
  // arrives. `end` counts from the end of the header and moves only past accepted records. For
  // example, a plain record ending at 40 followed by a begin and an insert ending at 100, with no
  // commit, gives kept_end 40 and scan_end 100.
  WalRecords<T> out;
  std::vector<WalEntry<T>> pending;
  bool in_tx = false;
  uint64_t tx_id = 0;
  uint64_t end = 0;
  std::vector<uint8_t> entry;

  for (uint64_t index = 0;; ++index) {
    if (reader.remaining() == 0) {
      out.stop = WalScanStop::EndOfLog;
      break;
    }
    uint8_t field[4];
    const auto status = reader.read_exact(field, 4);
    if (status == WalFileReader::Status::Error) throw DatabaseError::io(reader.error());
    if (status == WalFileReader::Status::End) {
      out.stop = WalScanStop::TornTail;
      break;
    }
    const uint32_t len = load_le<uint32_t>(field);
    // Checked before the buffer is resized, so a damaged length cannot trigger a huge allocation.
    if (len > kWalMaxEntryBytes) {
      out.stop = WalScanStop::Oversized;
      break;
    }
    // A length running past the end of the file is a torn tail; knowing that
    // up front spares allocating for it.
    if (uint64_t{len} + 4 > reader.remaining()) {
      out.stop = WalScanStop::TornTail;
      break;
    }
    entry.resize(len);
    if (reader.read_exact(entry.data(), len) != WalFileReader::Status::Ok ||
        reader.read_exact(field, 4) != WalFileReader::Status::Ok) {
      out.stop = WalScanStop::TornTail;
      break;
    }
    const uint32_t stored = load_le<uint32_t>(field);
    const uint32_t computed = crc32(entry.data(), entry.size());
    if (stored != computed) {
      log::logf(log::Level::Error, log::kWal,
                "WAL CRC 校验不匹配 (CRC mismatch)，第 {} 条记录: 存储={:#010x}, 计算={:#010x}。停止恢复 (Stopping "
                "recovery)",
                index, stored, computed);
      out.stop = WalScanStop::CrcMismatch;
      break;
    }
    WalDecodeResult<T> decoded = wal_decode_entry<T>(entry);
    if (!decoded.entry) {
      log::logf(log::Level::Error, log::kWal,
                "WAL 反序列化错误 (Deserialize error)，第 {} 条记录: {}。停止恢复 (Stopping recovery)", index,
                decoded.error);
      out.stop = WalScanStop::Undecodable;
      break;
    }

    // Reached only after the CRC and the decoding succeeded, so a rejected record leaves scan_end
    // at its own start.
    end += uint64_t{len} + kWalFrameOverheadBytes;
    out.scan_end = end;
    ++out.accepted;
    WalEntry<T>& e = *decoded.entry;
    if (const auto* begin = e.template get_if<wal::TxBegin>()) {
      // A begin inside an open transaction drops what was pending; those entries never saw their
      // commit and must not be replayed with the new transaction.
      pending.clear();
      tx_id = begin->tx_id;
      in_tx = true;
    } else if (const auto* commit = e.template get_if<wal::TxCommit>()) {
      // kept_end jumps over the whole transaction at once, from before its begin to behind its
      // commit. A commit with another id changes nothing here, so the open transaction goes on
      // collecting entries.
      if (in_tx && commit->tx_id == tx_id) {
        for (auto& p : pending) out.entries.push_back(std::move(p));
        pending.clear();
        out.kept_end = end;
        in_tx = false;
      }
    } else if (in_tx) {
      pending.push_back(std::move(e));
    } else {
      out.entries.push_back(std::move(e));
      out.kept_end = end;
    }
  }

  if (in_tx && !pending.empty()) {
    log::logf(log::Level::Warn, log::kWal,
              "丢弃了一个不完整事务 ({} 个操作)，缺少 TxCommit (Discarded partial transaction, {} ops, missing "
              "TxCommit)。WAL 截断至偏移 {}",
              pending.size(), pending.size(), out.kept_end);
  }
  return out;
}

// ---- recovery -----------------------------------------------------------------

bool wal_has_pending_records(const std::string& db_path, FileOps& ops) {
  const std::string path = wal_log_path(db_path);
  uint64_t size = 0;
  // A log that cannot be measured counts as absent, as it does in wal_recover.
  if (ops.path_size(path, size)) return false;
  if (size == 0) return false;
  // Any other size goes to recovery, including one shorter than a header, which wal_recover then
  // rejects with a proper error. The failures below answer true for the same reason.
  if (size != kWalHeaderBytes) return true;
  int fd = -1;
  if (ops.open_file(path, O_RDONLY, fd)) return true;
  FdGuard guard(ops, fd);
  char header[kWalHeaderBytes];
  size_t got = 0;
  if (ops.read_at(fd, 0, header, sizeof header, got) || got != sizeof header) return true;
  return std::string_view(header, sizeof header) != wal_header();
}

template <typename T>
WalRecovery<T> wal_recover(const std::string& db_path, FileOps& ops) {
  const std::string path = wal_log_path(db_path);
  WalRecovery<T> result;
  uint64_t size_by_path = 0;
  // The default result has no entries and both lengths at 0.
  if (ops.path_size(path, size_by_path)) return result;

  int fd = -1;
  if (std::error_code ec = ops.open_file(path, O_RDONLY, fd)) throw DatabaseError::io(ec);
  FdGuard guard(ops, fd);

  uint8_t header[kWalHeaderBytes];
  size_t got = 0;
  if (std::error_code ec = ops.read_at(fd, 0, header, sizeof header, got)) throw DatabaseError::io(ec);
  // An empty file also lands here, because got is 0; the version reported as found is then 0.
  if (got < 4 || std::memcmp(header, kWalMagic.data(), 4) != 0) {
    throw DatabaseError(err::UnsupportedWalVersion{0, kWalFormatVersion});
  }
  if (got < kWalHeaderBytes) throw_corrupted("WAL 版本头被截断 (WAL header truncated)");
  // The version is stored low byte first: bytes 03 00 give 3, and 00 01 would give 256.
  const uint16_t version = static_cast<uint16_t>(header[4] | header[5] << 8);
  if (version != kWalFormatVersion) throw DatabaseError(err::UnsupportedWalVersion{version, kWalFormatVersion});

  uint64_t file_length = 0;
  if (std::error_code ec = ops.file_size(fd, file_length)) throw DatabaseError::io(ec);
  // The reader starts behind the header, which is why the offsets in `records` need
  // kWalHeaderBytes added before they can be used as file positions.
  WalFileReader reader(ops, fd, kWalHeaderBytes, file_length);
  WalRecords<T> records = wal_read_records<T>(reader);

  result.entries = std::move(records.entries);
  result.safe_offset = records.kept_end + kWalHeaderBytes;
  result.file_length = file_length;
  result.stop = records.stop;

  const uint64_t bad_offset = records.scan_end + kWalHeaderBytes;
  // The search comes last in the condition because it may read much of the file. A scan that
  // reached EndOfLog skips it, even when an unfinished transaction is about to be cut.
  if (records.stop != WalScanStop::EndOfLog && result.safe_offset < file_length &&
      valid_frame_follows<T>(ops, fd, bad_offset, file_length)) {
    const std::string damaged = path + ".damaged";
    // The copy starts at the safe offset and not at the bad record, so accepted records of an
    // uncommitted transaction are kept too. With safe_offset 140, bad_offset 200 and a length of
    // 500, 360 bytes are copied. It has to finish before this function returns, since the caller
    // cuts the log next.
    keep_damaged_bytes(ops, fd, damaged, result.safe_offset, file_length);
    const uint64_t kept = file_length - result.safe_offset;
    log::emit(log::Level::Error, log::kWal,
              fmt::format("WAL 在偏移 {} 处的记录损坏且其后仍有有效记录，自偏移 {} 起被截断的 {} 字节已另存至 {} "
                          "(Damaged WAL record at offset {} is followed by valid records; {} cut bytes from offset "
                          "{} kept aside in {})",
                          bad_offset, result.safe_offset, kept, damaged, bad_offset, kept, result.safe_offset,
                          damaged),
              {{"offset", std::to_string(bad_offset)},
               {"kept_bytes", std::to_string(kept)},
               {"damaged_path", damaged}});
    result.damaged_copy = damaged;
  }
  return result;
}

void wal_truncate_log(const std::string& db_path, uint64_t length, FileOps& ops) {
  int fd = -1;
  if (std::error_code ec = ops.open_file(wal_log_path(db_path), O_WRONLY, fd)) throw DatabaseError::io(ec);
  FdGuard guard(ops, fd);
  if (std::error_code ec = ops.truncate(fd, length)) throw DatabaseError::io(ec);
  // Without the sync, a crash could bring the cut bytes back behind the safe offset.
  if (std::error_code ec = ops.sync_file(fd)) throw DatabaseError::io(ec);
}

// ---- whole-file writer and migration -----------------------------------------------

template <typename T>
void write_wal_file(const std::string& tmp_path, std::span<const WalEntry<T>> entries,
                    const std::string& final_path, FileOps& ops) {
  int fd = -1;
  if (std::error_code ec = ops.open_for_write(tmp_path, fd)) throw DatabaseError::io(ec);
  FdGuard guard(ops, fd);
  if (std::error_code ec = ops.write_all(fd, wal_header())) throw DatabaseError::io(ec);
  std::string record;
  for (const WalEntry<T>& entry : entries) {
    const uint64_t size = entry.encoded_size();
    // The scan stops at a length above this limit, so writing such a record would make it and
    // everything behind it unreadable.
    if (size > kWalMaxEntryBytes) {
      throw DatabaseError::invalid_input(
          fmt::format("WAL 记录长度 {} 字节超过上限 {} 字节 (WAL record of {} bytes exceeds the {}-byte limit)",
                      size, kWalMaxEntryBytes, size, kWalMaxEntryBytes));
    }
    // One string is reused for every frame, so memory use follows the largest record and not the
    // whole log.
    record.clear();
    wal_append_frame(record, entry);
    if (std::error_code ec = ops.write_all(fd, record)) throw DatabaseError::io(ec);
  }
  if (std::error_code ec = ops.sync_file(fd)) throw DatabaseError::io(ec);
  if (std::error_code ec = atomic_rename(tmp_path, final_path, ops)) throw DatabaseError::io(ec);
}

template <typename T>
void wal_migrate_v2(const std::string& db_path, FileOps& ops) {
  const std::string path = wal_log_path(db_path);
  std::string file;
  if (!read_whole_file(ops, path, file)) return;
  if (file.size() < kWalHeaderBytes || file.compare(0, kWalHeaderBytes, wal_header(kWalLegacyVersion)) != 0) {
    return;
  }

  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  const size_t size = file.size();
  std::vector<WalEntry<T>> entries;
  // Unlike the recovery scan, this loop forgives no torn tail: any flaw throws before a file is
  // written. pos never exceeds size, so size - pos cannot wrap. With 20 bytes left and len 12, the
  // length leaves 16, the entry leaves 4, and the CRC brings pos to size.
  for (size_t pos = kWalHeaderBytes; pos < size;) {
    if (size - pos < 4) throw_corrupted("WAL v2 尾部长度字段被截断");
    const uint32_t len = load_le<uint32_t>(bytes + pos);
    pos += 4;
    if (len > kWalMaxEntryBytes) throw_corrupted(fmt::format("WAL v2 单条记录超过上限：{} 字节", len));
    if (size - pos < len) throw_corrupted("WAL v2 记录数据被截断");
    const std::span<const uint8_t> entry(bytes + pos, len);
    pos += len;
    if (size - pos < 4) throw_corrupted("WAL v2 记录 CRC 被截断");
    const uint32_t stored = load_le<uint32_t>(bytes + pos);
    pos += 4;
    if (crc32(entry.data(), entry.size()) != stored) throw_corrupted("WAL v2 记录 CRC 不匹配，拒绝迁移");
    WalDecodeResult<T> decoded = wal_decode_entry_v2<T>(entry);
    if (!decoded.entry) throw_corrupted(fmt::format("WAL v2 记录无法解码，拒绝迁移：{}", decoded.error));
    entries.push_back(std::move(*decoded.entry));
  }
  // The version-2 bytes are no longer needed while the new file is written.
  std::string().swap(file);

  const std::string tmp = path + ".upgrade.tmp";
  // The rename is the last step of write_wal_file, so a failure while writing the temporary file
  // leaves the old log in place and only the temporary needs removing.
  try {
    write_wal_file<T>(tmp, entries, path, ops);
  } catch (const DatabaseError&) {
    (void)ops.remove(tmp);
    throw;
  }
  log::emit(log::Level::Info, log::kWal, "已原子迁移旧 WAL (Atomically migrated legacy WAL)",
            {{"found_version", std::to_string(kWalLegacyVersion)},
             {"current_version", std::to_string(kWalFormatVersion)},
             {"entry_count", std::to_string(entries.size())},
             {"wal_path", path}});
}

// The templates are defined in this source file, so other files can link only against the element
// types instantiated here.
#define ZORVANEDB_WAL_RECOVERY_INSTANTIATE(T)                                                              \
  template WalRecords<T> wal_read_records<T>(WalFileReader&);                                              \
  template WalRecovery<T> wal_recover<T>(const std::string&, FileOps&);                                    \
  template void write_wal_file<T>(const std::string&, std::span<const WalEntry<T>>, const std::string&,    \
                                  FileOps&);                                                               \
  template void wal_migrate_v2<T>(const std::string&, FileOps&);

ZORVANEDB_WAL_RECOVERY_INSTANTIATE(float)
ZORVANEDB_WAL_RECOVERY_INSTANTIATE(F16)
ZORVANEDB_WAL_RECOVERY_INSTANTIATE(uint64_t)

#undef ZORVANEDB_WAL_RECOVERY_INSTANTIATE

}  // namespace zorvanedb
