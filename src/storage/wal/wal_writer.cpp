/*
 * Appends framed records to the log, with the sync mode deciding when they leave memory and when
 * they are synced. The append calls add frames to one shared buffer and pass its earlier size to
 * finish_call, which goes through write_out to the file. committed_ is the file length known to be
 * good: writes start there, and a failed write is truncated back to it. Emptying the log takes two
 * steps, prepare_reset and then commit_reset, so the new file is complete before the old one is
 * replaced.
 */
#include "storage/wal/wal_writer.hpp"

#include <fcntl.h>

#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"

namespace zorvanedb {
namespace {

template <typename T>
void check_entry_size(const WalEntry<T>& entry) {
  wal_check_entry_size(entry.encoded_size());
}

}  // namespace

// Runs before a frame enters the buffer, because recovery stops at a longer record and would lose
// the ones behind it.
void wal_check_entry_size(uint64_t size) {
  if (size > kWalMaxEntryBytes) {
    throw DatabaseError::invalid_input(
        fmt::format("WAL 记录长度 {} 字节超过上限 {} 字节 (WAL record of {} bytes exceeds the {}-byte limit)",
                    size, kWalMaxEntryBytes, size, kWalMaxEntryBytes));
  }
}

// The match is exact and case-sensitive: "full" is accepted, while "Full" yields nullopt.
std::optional<SyncMode> parse_sync_mode(std::string_view name) {
  if (name == "full") return SyncMode::Full;
  if (name == "normal") return SyncMode::Normal;
  if (name == "off") return SyncMode::Off;
  return std::nullopt;
}

const char* sync_mode_name(SyncMode mode) {
  switch (mode) {
    case SyncMode::Full: return "full";
    case SyncMode::Normal: return "normal";
    case SyncMode::Off: return "off";
  }
  return "unknown";
}

WalWriter::WalWriter(std::string path, SyncMode mode, FileOps& ops)
    : path_(std::move(path)), ops_(&ops), sync_mode_(mode) {}

// Appending starts at the measured end without looking at the existing records. The log must
// therefore have been recovered and cut first, as records added behind a damaged one would not be
// reached by the scan.
WalWriter WalWriter::open(const std::string& db_path, SyncMode mode, FileOps& ops) {
  WalWriter w(wal_log_path(db_path), mode, ops);
  int fd = -1;
  if (std::error_code ec = ops.open_file(w.path_, O_WRONLY | O_CREAT, fd)) throw DatabaseError::io(ec);
  // The size of the descriptor, not of the path: what we append to is what we measured.
  uint64_t size = 0;
  std::error_code ec = ops.file_size(fd, size);
  if (!ec && size == 0) {
    // A new log: the header must be durable, and the file findable, before
    // the first append is acknowledged.
    ec = ops.pwrite_all(fd, wal_header(), 0);
    if (!ec) ec = ops.sync_file(fd);
    if (!ec) ec = sync_parent_directory(w.path_, ops);
    // Leave an empty file rather than a partial header, so the next open
    // writes the header again.
    if (ec) (void)ops.truncate(fd, 0);
    size = kWalHeaderBytes;
  }
  if (ec) {
    (void)ops.close(fd);
    throw DatabaseError::io(ec);
  }
  // The writer takes the descriptor only on success; up to here the error path closes it.
  w.fd_ = fd;
  w.committed_ = size;
  w.buffer_.reserve(kWalWriteBufferBytes);
  return w;
}

// Opens no file. commit_reset does not need an open descriptor, so a reset can still put such a
// writer to use.
WalWriter WalWriter::closed(const std::string& db_path, SyncMode mode, FileOps& ops) {
  return WalWriter(wal_log_path(db_path), mode, ops);
}

// The source gives up its descriptor, so its destructor neither writes nor closes anything. Its
// buffer is cleared because a moved-from string has unspecified contents.
WalWriter::WalWriter(WalWriter&& other) noexcept
    : path_(std::move(other.path_)),
      ops_(other.ops_),
      sync_mode_(other.sync_mode_),
      fd_(std::exchange(other.fd_, -1)),
      committed_(other.committed_),
      buffer_(std::move(other.buffer_)),
      next_prepared_(std::exchange(other.next_prepared_, false)) {
  other.buffer_.clear();
}

WalWriter& WalWriter::operator=(WalWriter&& other) noexcept {
  if (this != &other) {
    // Writes out this writer's own buffered records while path, descriptor and offset still belong
    // together.
    close();
    path_ = std::move(other.path_);
    ops_ = other.ops_;
    sync_mode_ = other.sync_mode_;
    fd_ = std::exchange(other.fd_, -1);
    committed_ = other.committed_;
    buffer_ = std::move(other.buffer_);
    other.buffer_.clear();
    next_prepared_ = std::exchange(other.next_prepared_, false);
  }
  return *this;
}

WalWriter::~WalWriter() { close(); }

void WalWriter::check_writable() const {
  if (fd_ < 0) throw DatabaseError(err::WalWriterClosed{});
}

template <typename T>
void WalWriter::append(const WalEntry<T>& entry) {
  check_writable();
  check_entry_size(entry);
  // Marks where this call's bytes begin. If the buffer held 300 bytes and a 50-byte frame is
  // added, a failed write cuts it back to 300: the caller sees the error and the earlier records
  // stay queued.
  const size_t acknowledged = buffer_.size();
  wal_append_frame(buffer_, entry);
  finish_call(acknowledged);
}

template <typename T>
void WalWriter::append_transaction(uint64_t tx_id, std::span<const WalEntry<T>> entries) {
  check_writable();
  // All entries are checked before the first is framed, so a refused one leaves no half
  // transaction in the buffer.
  for (const WalEntry<T>& entry : entries) check_entry_size(entry);
  const size_t acknowledged = buffer_.size();
  wal_append_frame(buffer_, WalEntry<T>(wal::TxBegin{tx_id}));
  for (const WalEntry<T>& entry : entries) wal_append_frame(buffer_, entry);
  wal_append_frame(buffer_, WalEntry<T>(wal::TxCommit{tx_id}));
  finish_call(acknowledged);
}

// `records` is inserted as it stands, with no size check, so it must consist of complete frames
// within the limit and carry no begin or commit of its own.
template <typename T>
void WalWriter::append_framed_transaction(uint64_t tx_id, std::string_view records) {
  check_writable();
  const size_t acknowledged = buffer_.size();
  buffer_.reserve(acknowledged + records.size() + 2 * (12 + kWalFrameOverheadBytes));
  wal_append_frame(buffer_, WalEntry<T>(wal::TxBegin{tx_id}));
  buffer_.append(records);
  wal_append_frame(buffer_, WalEntry<T>(wal::TxCommit{tx_id}));
  finish_call(acknowledged);
}

void WalWriter::finish_call(size_t acknowledged) {
  switch (sync_mode_) {
    case SyncMode::Full:
      write_out(acknowledged, true);
      break;
    case SyncMode::Normal:
      write_out(acknowledged, false);
      break;
    // Here a successful return may mean the record is still only in memory, until the buffer
    // reaches the threshold or flush, sync or close is called.
    case SyncMode::Off:
      if (buffer_.size() >= kWalWriteBufferBytes) write_out(acknowledged, false);
      break;
  }
}

void WalWriter::flush() {
  check_writable();
  if (!buffer_.empty()) write_out(buffer_.size(), false);
}

void WalWriter::sync() {
  check_writable();
  // Runs even with an empty buffer, since earlier writes may have reached the file without being
  // synced.
  write_out(buffer_.size(), true);
}

// Writes at the fixed offset committed_, which moves only after the write and any requested sync
// succeeded. A retry therefore overwrites leftovers instead of landing behind them.
void WalWriter::write_out(size_t acknowledged, bool durable) {
  std::error_code ec;
  if (!buffer_.empty()) ec = ops_->pwrite_all(fd_, buffer_, committed_);
  if (!ec && durable) ec = ops_->sync_data(fd_);
  if (ec) {
    roll_back(acknowledged);
    throw DatabaseError::io(ec);
  }
  committed_ += buffer_.size();
  buffer_.clear();
  // One oversized transaction must not pin a large allocation for the
  // writer's life.
  if (buffer_.capacity() > kWalKeptBufferBytes) {
    std::string().swap(buffer_);
    buffer_.reserve(kWalWriteBufferBytes);
  }
}

// Drops the failed call's bytes from the buffer and cuts the file back to committed_. If that
// fails, the file's tail is unknown, so the writer closes and discards its buffer.
void WalWriter::roll_back(size_t acknowledged) {
  buffer_.resize(acknowledged);
  std::error_code ec = ops_->truncate(fd_, committed_);
  if (!ec) ec = ops_->sync_data(fd_);
  if (!ec) return;
  log::logf(log::Level::Error, log::kWal,
            "WAL 写入失败后无法截断回 {} 字节，写入器已关闭 (Could not truncate the WAL back after a failed "
            "write; writer closed): {}: {}",
            committed_, path_, DatabaseError::io(ec).message());
  drop_descriptor();
}

void WalWriter::drop_descriptor() noexcept {
  if (fd_ >= 0) (void)ops_->close(fd_);
  fd_ = -1;
  buffer_.clear();
}

void WalWriter::close() noexcept {
  if (fd_ < 0) return;
  try {
    // Closing syncs in every mode, Off included. The catch is needed because an exception leaving
    // a noexcept function ends the program.
    write_out(buffer_.size(), true);
  } catch (...) {
    // Nothing can be reported from here; the failed bytes were rolled back.
  }
  drop_descriptor();
}

void WalWriter::prepare_reset() {
  // Cleared first, so a failed attempt cannot leave an older preparation open to commit_reset. The
  // current log and descriptor are not touched here.
  next_prepared_ = false;
  const std::string next = next_path();
  int fd = -1;
  if (std::error_code ec = ops_->open_for_write(next, fd)) throw DatabaseError::io(ec);
  std::error_code ec = ops_->write_all(fd, wal_header());
  if (!ec) ec = ops_->sync_file(fd);
  const std::error_code close_error = ops_->close(fd);
  if (!ec) ec = close_error;
  if (ec) throw DatabaseError::io(ec);
  next_prepared_ = true;
}

void WalWriter::commit_reset() {
  if (!next_prepared_) internal_failure("WalWriter::commit_reset without a successful prepare_reset");
  next_prepared_ = false;
  if (fd_ >= 0) {
    // The store now holds these records; writing them keeps the old log a
    // complete account in case the rename below fails.
    if (!buffer_.empty()) (void)ops_->pwrite_all(fd_, buffer_, committed_);
    // The old descriptor would keep referring to the replaced file after the rename. If the rename
    // or the reopening throws, the writer stays closed.
    drop_descriptor();
  }
  if (std::error_code ec = atomic_rename(next_path(), path_, *ops_)) throw DatabaseError::io(ec);
  int fd = -1;
  if (std::error_code ec = ops_->open_file(path_, O_WRONLY, fd)) throw DatabaseError::io(ec);
  fd_ = fd;
  committed_ = kWalHeaderBytes;
  buffer_.reserve(kWalWriteBufferBytes);
}

void WalWriter::reset() {
  try {
    prepare_reset();
  } catch (const DatabaseError&) {
    // A failed prepare_reset alone leaves the writer usable, whereas reset closes it before
    // passing the error on.
    close();
    throw;
  }
  commit_reset();
}

#define ZORVANEDB_WAL_WRITER_INSTANTIATE(T)                           \
  template void WalWriter::append<T>(const WalEntry<T>&);             \
  template void WalWriter::append_transaction<T>(uint64_t, std::span<const WalEntry<T>>); \
  template void WalWriter::append_framed_transaction<T>(uint64_t, std::string_view);

ZORVANEDB_WAL_WRITER_INSTANTIATE(float)
ZORVANEDB_WAL_WRITER_INSTANTIATE(F16)
ZORVANEDB_WAL_WRITER_INSTANTIATE(uint64_t)

#undef ZORVANEDB_WAL_WRITER_INSTANTIATE

}  // namespace zorvanedb
