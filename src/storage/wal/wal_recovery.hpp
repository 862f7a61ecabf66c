// Reading the write-ahead log back at open, and upgrading the older format.
//
// The open of a database calls, in this order: wal_migrate_v2 (read-write
// handles only), wal_has_pending_records, and when records are pending
// wal_recover; it then cuts the log to the returned safe offset
// (wal_truncate_log) and replays the returned entries. Replay is the
// caller's.
//
// Recovery
// - The scan accepts records front to back until the first record it cannot
//   accept: the file ends inside it (a torn tail), its length exceeds
//   kWalMaxEntryBytes, its CRC differs (ERROR event) or its entry does not
//   decode (ERROR event). Transactions are then grouped: entries between
//   TxBegin t and the matching TxCommit t are kept only when that commit was
//   read; a later TxBegin discards an open transaction silently; stray or
//   mismatched commits are ignored; an unfinished transaction with entries at
//   the end of the log is dropped with a WARN event. `safe_offset` is the end
//   of the last kept record (never inside an uncommitted transaction).
// - Damage in the middle of the log is not cut without a trace: when the
//   scan stopped at a bad record and some later offset of the file starts a
//   valid frame (length 1..kWalMaxEntryBytes, matching CRC, decodable entry),
//   the bytes from safe_offset to the end are first copied to
//   "<path>.wal.damaged" (through "<path>.wal.damaged.tmp" and an atomic
//   rename, replacing an older copy) and an ERROR event names the damaged
//   record's offset and the number of bytes kept aside. The search examines
//   at most kWalDamageSearchBudgetBytes of candidate entries; when that runs
//   out, or a read fails, the bytes are kept aside as well. A torn tail with
//   no valid frame behind it is cut silently. A read that fails inside a
//   record ends the scan like a torn tail; bytes behind it that can be
//   neither examined nor copied fail the recovery with Io instead of being
//   cut unseen.
// - Errors (DatabaseError): Io (open, header read, a read error while reading
//   a length, failing to keep damaged bytes aside), UnsupportedWalVersion
//   (bad magic, found 0; another version), CorruptedFile (a 4- or 5-byte
//   header). A missing log is no error.
//
// Migration (wal_migrate_v2): a version-2 log is converted as a whole into a
// version-3 log written to "<path>.wal.upgrade.tmp" and renamed over the log,
// or refused with CorruptedFile and left untouched. Anything that is not a
// readable version-2 log is left to recovery.
//
// Every function exists for float, F16 and uint64_t vectors, runs on the
// calling thread, holds no lock and does all file I/O through `ops`.
// Events go to target "zorvanedb::storage::wal".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "storage/files/fs.hpp"
#include "storage/wal/wal_format.hpp"

namespace zorvanedb {

inline constexpr size_t kWalReadBufferBytes = 8192;
// Bytes of candidate entries the damage search may checksum before it gives
// up and keeps the cut bytes aside unexamined.
inline constexpr uint64_t kWalDamageSearchBudgetBytes = uint64_t{256} << 20;

// Why the record scan stopped.
enum class WalScanStop : uint8_t {
  EndOfLog,      // the file ended exactly after a record
  TornTail,      // the file ended inside a record, or a read inside one failed
  Oversized,     // a length above kWalMaxEntryBytes
  CrcMismatch,
  Undecodable,
};

// Sequential reads of a log file through one buffer, starting at `offset`.
class WalFileReader {
 public:
  enum class Status { Ok, End, Error };

  WalFileReader(FileOps& ops, int fd, uint64_t offset, uint64_t file_size,
                size_t buffer_bytes = kWalReadBufferBytes);

  // Fills `out` with the next n bytes. End: the file ends first (the bytes
  // that were there are consumed). Error: a read failed (`error` is set).
  Status read_exact(void* out, size_t n);
  // Bytes between the position and the end of the file.
  uint64_t remaining() const { return file_size_ - offset_; }
  uint64_t offset() const { return offset_; }
  const std::error_code& error() const { return error_; }

 private:
  FileOps& ops_;
  int fd_;
  uint64_t offset_;     // position of the next byte handed out
  uint64_t file_size_;
  std::vector<uint8_t> buf_;
  uint64_t buf_start_ = 0;  // file offset of buf_[0]
  size_t buf_len_ = 0;
  std::error_code error_;
};

template <typename T>
struct WalRecords {
  std::vector<WalEntry<T>> entries;  // to replay, without TxBegin/TxCommit
  uint64_t kept_end = 0;             // end of the last kept record, from the end of the header
  uint64_t scan_end = 0;             // end of the last accepted record, from the end of the header
  uint64_t accepted = 0;             // records accepted by the scan
  WalScanStop stop = WalScanStop::EndOfLog;
};

// Scans and groups the records after the header. Throws Io only for a read
// error while reading a length.
template <typename T>
WalRecords<T> wal_read_records(WalFileReader& reader);

template <typename T>
struct WalRecovery {
  std::vector<WalEntry<T>> entries;  // to replay, in log order
  uint64_t safe_offset = 0;          // the file is to be cut to this length
  uint64_t file_length = 0;          // length of the log when it was read
  WalScanStop stop = WalScanStop::EndOfLog;
  // Set when the cut bytes were kept aside: the path of the copy.
  std::optional<std::string> damaged_copy;

  uint64_t cut_bytes() const { return file_length - safe_offset; }
};

// False for a missing, empty or header-only version-3 log; true otherwise.
// Never fails.
bool wal_has_pending_records(const std::string& db_path, FileOps& ops = default_file_ops());

template <typename T>
WalRecovery<T> wal_recover(const std::string& db_path, FileOps& ops = default_file_ops());

// Cuts the log to `length` and syncs it; Io on failure (a missing log too).
void wal_truncate_log(const std::string& db_path, uint64_t length, FileOps& ops = default_file_ops());

// Writes a complete version-3 log with `entries` to `tmp_path`, syncs it and
// moves it onto `final_path` with atomic_rename. Io on failure, InvalidInput
// for an entry longer than kWalMaxEntryBytes; the temporary file is left
// behind on failure.
template <typename T>
void write_wal_file(const std::string& tmp_path, std::span<const WalEntry<T>> entries,
                    const std::string& final_path, FileOps& ops = default_file_ops());

template <typename T>
void wal_migrate_v2(const std::string& db_path, FileOps& ops = default_file_ops());

}  // namespace zorvanedb
