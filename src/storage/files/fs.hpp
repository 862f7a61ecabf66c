// File operations behind whole-file replacement, with a seam for faults.
//
// Every file the database writes whole is written under a temporary name,
// synced, and moved over its final name by atomic_rename, which then syncs
// the directory holding it. A reader sees either the complete old file or
// the complete new one.
//
// Contract
// - FileOps is the set of OS calls these functions make. PosixFileOps is the
//   real implementation and default_file_ops() a shared instance of it;
//   tests pass their own subclass to inject failures and to record sleeps.
//   Every call reports failure as a std::error_code in the system category
//   carrying errno; descriptors are opened with O_CLOEXEC.
// - atomic_rename(from, to) renames `from` onto `to` (replacing an existing
//   target) and then syncs the parent directory of `to`. It returns an empty
//   error_code on success or the OS error that ended it, and never throws a
//   DatabaseError or deletes `from`; callers decide how to report the error
//   (usually DatabaseError::io).
//   * Rename failures with EBUSY or ETXTBSY (the target is in use) are
//     retried: at most 10 attempts, sleeping 1, 2, 4, 8, 16, 32, 50, 50, 50
//     ms between them (213 ms in all) on the calling thread. Before each sleep
//     a DEBUG event on target "zorvanedb::storage::fs" with only a message
//     field: "原子重命名第 <attempt> 次失败，系统错误 Some(<errno>)，将在
//     <delay>ms 后重试 (Atomic rename attempt failed; retrying after delay)".
//     The error of attempt 10, or the first error of any other code, is
//     returned without a sleep or an event.
//   * Directory sync: a target with no parent or an empty parent (a bare file
//     name) is not synced. Otherwise the parent is opened read-only (an open
//     error is returned although the target is already replaced) and
//     fsync'ed; sync errors EACCES, EPERM, EINVAL, ENOTSUP/EOPNOTSUPP mean
//     the file system cannot sync directories and are dropped, any other sync
//     error is returned. The directory is closed on every path.
// - write_file_atomically(path, bytes) writes "<path>.tmp" (created or
//   truncated, mode 0644), fsyncs and closes it, then atomic_renames it onto
//   `path`. If a step from the write up to the rename fails, the temporary
//   file is removed and the error returned; a directory-sync error after the
//   rename is returned as by atomic_rename.
// - The descriptor-level operations below (open_file, pwrite_all, read_at,
//   truncate, sync_data, file_size, path_size) serve files that are written
//   in place, such as the write-ahead log. pwrite_all and read_at continue
//   partial transfers and EINTR; read_at stops early only at the end of the
//   file and reports how many bytes it got.
// - FdGuard owns one descriptor opened through a FileOps and closes it
//   through the same FileOps when it goes out of scope, dropping the close
//   error; close() closes it early and returns that error instead.
// - allows_concurrent_calls tells whether the object may be called from
//   several threads at once: a flush then writes its independent files side
//   by side. PosixFileOps itself may; a subclass (a test's, which may count
//   or script its calls) is called from one thread at a time unless it
//   overrides the answer.
// - Stateless; holds no lock. Thread-safe as long as the FileOps object is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvanedb {

class FileOps {
 public:
  virtual ~FileOps() = default;

  virtual std::error_code rename(const std::string& from, const std::string& to) = 0;
  // On success stores a descriptor the caller must close().
  virtual std::error_code open_directory(const std::string& path, int& fd) = 0;
  virtual std::error_code sync_directory(int fd) = 0;
  // Creates or truncates a file for writing.
  virtual std::error_code open_for_write(const std::string& path, int& fd) = 0;
  // Writes all of `data` (partial writes and EINTR are continued).
  virtual std::error_code write_all(int fd, std::string_view data) = 0;
  virtual std::error_code sync_file(int fd) = 0;
  virtual std::error_code close(int fd) = 0;
  virtual std::error_code remove(const std::string& path) = 0;
  virtual void sleep_for(std::chrono::milliseconds delay) = 0;

  // Opens `path` with the open(2) `flags` (O_CLOEXEC is always added; files
  // created get mode 0644). On success stores a descriptor to close().
  virtual std::error_code open_file(const std::string& path, int flags, int& fd) = 0;
  // Writes all of `data` at `offset` without moving the file position.
  virtual std::error_code pwrite_all(int fd, std::string_view data, uint64_t offset) = 0;
  // Reads up to `size` bytes at `offset`; `got` < size only at end of file.
  virtual std::error_code read_at(int fd, uint64_t offset, void* buf, size_t size, size_t& got) = 0;
  // Sets the file's length (ftruncate).
  virtual std::error_code truncate(int fd, uint64_t length) = 0;
  // Flushes the file's data, and the metadata needed to read it back, to
  // stable storage (fdatasync); sync_file also flushes the other metadata.
  virtual std::error_code sync_data(int fd) = 0;
  virtual std::error_code file_size(int fd, uint64_t& size) = 0;
  // The length of the file at `path` (stat, following links).
  virtual std::error_code path_size(const std::string& path, uint64_t& size) = 0;
  // Gives the file at `from` the second name `to` (link(2); `to` must not
  // exist). The flush keeps the previous generation's files this way.
  virtual std::error_code link(const std::string& from, const std::string& to) = 0;

  virtual bool allows_concurrent_calls() const { return false; }
};

class PosixFileOps : public FileOps {
 public:
  std::error_code rename(const std::string& from, const std::string& to) override;
  std::error_code open_directory(const std::string& path, int& fd) override;
  std::error_code sync_directory(int fd) override;
  std::error_code open_for_write(const std::string& path, int& fd) override;
  std::error_code write_all(int fd, std::string_view data) override;
  std::error_code sync_file(int fd) override;
  std::error_code close(int fd) override;
  std::error_code remove(const std::string& path) override;
  void sleep_for(std::chrono::milliseconds delay) override;
  std::error_code open_file(const std::string& path, int flags, int& fd) override;
  std::error_code pwrite_all(int fd, std::string_view data, uint64_t offset) override;
  std::error_code read_at(int fd, uint64_t offset, void* buf, size_t size, size_t& got) override;
  std::error_code truncate(int fd, uint64_t length) override;
  std::error_code sync_data(int fd) override;
  std::error_code file_size(int fd, uint64_t& size) override;
  std::error_code path_size(const std::string& path, uint64_t& size) override;
  std::error_code link(const std::string& from, const std::string& to) override;
  // True for a PosixFileOps itself, false for a subclass that does not say.
  bool allows_concurrent_calls() const override;
};

FileOps& default_file_ops();

// Closes a FileOps descriptor on every path.
class FdGuard {
 public:
  FdGuard(FileOps& ops, int fd) : ops_(ops), fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) (void)ops_.close(fd_);
  }
  int fd() const { return fd_; }
  // Closes the descriptor now; the destructor then does nothing.
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    return ops_.close(fd);
  }

 private:
  FileOps& ops_;
  int fd_;
};

// Rename attempts made before giving up on EBUSY/ETXTBSY.
inline constexpr int kRenameMaxAttempts = 10;
// First retry delay and the cap of the doubling delay.
inline constexpr std::chrono::milliseconds kRenameFirstDelay{1};
inline constexpr std::chrono::milliseconds kRenameMaxDelay{50};

// The two halves of atomic_rename, for callers that must know which failed.
std::error_code rename_with_retry(const std::string& from, const std::string& to,
                                  FileOps& ops = default_file_ops());
std::error_code sync_parent_directory(const std::string& path, FileOps& ops = default_file_ops());

std::error_code atomic_rename(const std::string& from, const std::string& to,
                              FileOps& ops = default_file_ops());

std::error_code write_file_atomically(const std::string& path, std::string_view bytes,
                                      FileOps& ops = default_file_ops());

}  // namespace zorvanedb
