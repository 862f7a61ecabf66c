// WalWriter: the append handle of one database's write-ahead log.
//
// Every write reaches the log before the in-memory store. The writer keeps
// one buffer (8 KiB, grown for a larger transaction) in front of the file and knows `committed_length()`, the
// end of the last complete record in the file; records the buffer still
// holds follow that point.
//
// Sync modes (settable at any time, effective from the next append):
//   full   - every append writes the buffer out and syncs the data to stable
//            storage before it returns;
//   normal - every append writes the buffer out, without a sync;
//   off    - appends stay in the buffer until 8 KiB have accumulated, or
//            flush(), sync(), a reset or close() write them.
//
// Contract
// - Errors: DatabaseError. Appending to a closed writer: WalWriterClosed,
//   nothing written. An entry longer than kWalMaxEntryBytes: InvalidInput
//   before anything is written. A failed OS call: Io.
// - A failed append, append_transaction, flush or sync leaves no bytes of
//   its own behind and loses nothing acknowledged: the file is truncated back
//   to committed_length() and synced, the records of the failing call are
//   dropped, and records acknowledged earlier but still buffered (mode off)
//   stay queued for the next write. If that truncation or its sync fails,
//   the writer logs an ERROR event and closes itself (buffered records are
//   lost with it); appends then fail with WalWriterClosed until a reset
//   succeeds.
// - Creating a log (at open, for a missing or empty file) writes the header,
//   syncs it and syncs the parent directory before returning.
// - Reset empties the log to its header in two halves: prepare_reset()
//   writes and syncs a header-only "<path>.wal.next" and changes nothing
//   else (its failure leaves the writer as it was); commit_reset() writes out
//   what is buffered (best effort), renames "<path>.wal.next" over
//   "<path>.wal", syncs the directory and reopens the writer on the new file;
//   its failure leaves the writer closed. reset() runs both and leaves the
//   writer closed when either fails. A writer never appends to a descriptor
//   of a renamed-away file.
// - Destruction and close() write out the buffer and sync, ignoring failures.
// - Threading: none inside. The owner serialises every call (the database's
//   log mutex). Move-only; the writer owns its descriptor and buffer. All
//   file access goes through the FileOps given at construction, which must
//   outlive the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/files/fs.hpp"
#include "storage/wal/wal_format.hpp"

namespace zorvanedb {

enum class SyncMode : uint8_t { Full = 0, Normal = 1, Off = 2 };

// "full" / "normal" / "off"; nullopt for anything else.
std::optional<SyncMode> parse_sync_mode(std::string_view name);
const char* sync_mode_name(SyncMode mode);

inline constexpr size_t kWalWriteBufferBytes = 8192;
// The buffer keeps the room a write-out leaves it up to this size, so that
// transactions of a few thousand records are framed in memory already
// mapped; only a larger one gives its room back.
inline constexpr size_t kWalKeptBufferBytes = size_t{1} << 20;

// InvalidInput when an entry of `entry_bytes` exceeds kWalMaxEntryBytes (the
// check every append makes before it writes anything).
void wal_check_entry_size(uint64_t entry_bytes);

class WalWriter {
 public:
  // Opens or creates "<db_path>.wal" for appending; Io on failure.
  static WalWriter open(const std::string& db_path, SyncMode mode, FileOps& ops = default_file_ops());
  // A writer that touches no file and refuses every append.
  static WalWriter closed(const std::string& db_path, SyncMode mode, FileOps& ops = default_file_ops());

  WalWriter(WalWriter&& other) noexcept;
  WalWriter& operator=(WalWriter&& other) noexcept;
  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;
  ~WalWriter();

  template <typename T>
  void append(const WalEntry<T>& entry);
  // TxBegin{tx_id}, the entries in order, TxCommit{tx_id}; synced once.
  template <typename T>
  void append_transaction(uint64_t tx_id, std::span<const WalEntry<T>> entries);
  // append_transaction for entries the caller has already framed:
  // TxBegin{tx_id}, `records` (whole records back to back, each entry
  // checked by wal_check_entry_size, e.g. by wal_append_frame or
  // wal_append_link_frame), TxCommit{tx_id}; written and synced as
  // append_transaction does.
  template <typename T>
  void append_framed_transaction(uint64_t tx_id, std::string_view records);
  // append_framed_transaction with the records framed by the caller straight
  // into the writer's buffer: `frame(out)` appends the whole records to
  // `out` (about `records_bytes` of them, the room reserved first), the same
  // bytes the string form would be given. When `frame` throws, the buffer
  // is cut back to what earlier calls left in it and nothing is written.
  template <typename T, class Frame>
  void append_framed_transaction_in_place(uint64_t tx_id, size_t records_bytes, Frame&& frame) {
    check_writable();
    const size_t acknowledged = buffer_.size();
    try {
      buffer_.reserve(acknowledged + records_bytes + 2 * (12 + kWalFrameOverheadBytes));
      wal_append_frame(buffer_, WalEntry<T>(wal::TxBegin{tx_id}));
      frame(buffer_);
      wal_append_frame(buffer_, WalEntry<T>(wal::TxCommit{tx_id}));
    } catch (...) {
      buffer_.resize(acknowledged);
      throw;
    }
    finish_call(acknowledged);
  }

  // Writes buffered records to the file (no sync).
  void flush();
  // flush() and then a sync to stable storage.
  void sync();

  void prepare_reset();
  void commit_reset();
  void reset();

  // Writes out the buffer, syncs and closes, ignoring failures.
  void close() noexcept;

  bool is_open() const { return fd_ >= 0; }
  SyncMode sync_mode() const { return sync_mode_; }
  void set_sync_mode(SyncMode mode) { sync_mode_ = mode; }
  // "<db_path>.wal".
  const std::string& path() const { return path_; }
  // "<db_path>.wal.next", the fresh log of a reset.
  std::string next_path() const { return path_ + ".next"; }
  uint64_t committed_length() const { return committed_; }
  size_t buffered_bytes() const { return buffer_.size(); }

 private:
  WalWriter(std::string path, SyncMode mode, FileOps& ops);

  void check_writable() const;
  // Writes `buffer_` out (and syncs when `durable`) or undoes the attempt,
  // keeping buffer_[0, acknowledged) queued, and throws Io.
  void write_out(size_t acknowledged, bool durable);
  // After the records of the latest call were added behind `acknowledged`
  // bytes of the buffer: write them as the sync mode says.
  void finish_call(size_t acknowledged);
  void roll_back(size_t acknowledged);
  void drop_descriptor() noexcept;

  std::string path_;
  FileOps* ops_;
  SyncMode sync_mode_;
  int fd_ = -1;
  uint64_t committed_ = 0;
  std::string buffer_;
  bool next_prepared_ = false;
};

}  // namespace zorvanedb
