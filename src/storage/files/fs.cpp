/*
 * Turns POSIX calls into error codes and builds whole-file replacement from them. The PosixFileOps
 * methods each wrap a system call and report errno, some looping over interrupted or partial
 * calls. The free functions below reach the system only through the FileOps passed in, so a
 * substitute sees each step. In write_file_atomically the order carries the guarantee: contents
 * are synced before the rename exposes them, and the directory is synced last so that the new name
 * itself survives a crash.
 */
#include "storage/files/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <typeinfo>

#include "common/log.hpp"

namespace zorvanedb {
namespace {

// Must run directly after the failing call, because another library or system call may overwrite
// errno.
std::error_code last_error() { return {errno, std::system_category()}; }

bool retryable_rename_error(const std::error_code& ec) {
  return ec.category() == std::system_category() && (ec.value() == EBUSY || ec.value() == ETXTBSY);
}

// Errors by which a file system says it cannot sync a directory at all.
bool ignorable_directory_sync_error(const std::error_code& ec) {
  // The numbers below are errno values and mean nothing in another category, so a foreign error is
  // never dropped.
  if (ec.category() != std::system_category()) return false;
  const int e = ec.value();
  return e == EACCES || e == EPERM || e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP;
}

}  // namespace

std::error_code PosixFileOps::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code PosixFileOps::open_directory(const std::string& path, int& fd) {
  do {
    // O_DIRECTORY makes the open fail when the path names something other than a directory.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return {};
}

std::error_code PosixFileOps::sync_directory(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

std::error_code PosixFileOps::open_for_write(const std::string& path, int& fd) {
  do {
    // O_TRUNC empties a temporary file left by an interrupted run, so no old tail can follow the
    // new bytes.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return {};
}

std::error_code PosixFileOps::write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write moved no bytes, so the unchanged view is simply sent again.
      if (errno == EINTR) continue;
      return last_error();
    }
    // A short write drops only what was taken: 4096 of 10000 bytes written leaves 5904 for the
    // next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::error_code PosixFileOps::sync_file(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

std::error_code PosixFileOps::close(int fd) {
  // The descriptor is released even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

std::error_code PosixFileOps::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

void PosixFileOps::sleep_for(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

std::error_code PosixFileOps::open_file(const std::string& path, int flags, int& fd) {
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return {};
}

std::error_code PosixFileOps::pwrite_all(int fd, std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
    // The offset advances with the view; otherwise the rest of a short write would land on top of
    // its first part.
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

std::error_code PosixFileOps::read_at(int fd, uint64_t offset, void* buf, size_t size, size_t& got) {
  got = 0;
  auto* out = static_cast<char*>(buf);
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Zero bytes means end of file. The result is still success, so a caller that needs the full
    // size must compare got with it.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return {};
}

std::error_code PosixFileOps::truncate(int fd, uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code PosixFileOps::sync_data(int fd) {
  if (::fdatasync(fd) != 0) return last_error();
  return {};
}

std::error_code PosixFileOps::file_size(int fd, uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  size = static_cast<uint64_t>(st.st_size);
  return {};
}

std::error_code PosixFileOps::path_size(const std::string& path, uint64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  size = static_cast<uint64_t>(st.st_size);
  return {};
}

// typeid looks at the dynamic type, so a derived object compares unequal even though it inherits
// this method.
bool PosixFileOps::allows_concurrent_calls() const { return typeid(*this) == typeid(PosixFileOps); }

std::error_code PosixFileOps::link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

FileOps& default_file_ops() {
  // A function-local static is constructed once, on first use, even when several threads arrive
  // together.
  static PosixFileOps ops;
  return ops;
}

std::error_code rename_with_retry(const std::string& from, const std::string& to, FileOps& ops) {
  auto delay = kRenameFirstDelay;
  for (int attempt = 1;; ++attempt) {
    const std::error_code ec = ops.rename(from, to);
    if (!ec) return {};
    if (attempt == kRenameMaxAttempts || !retryable_rename_error(ec)) return ec;
    log::logf(log::Level::Debug, log::kFs,
              "原子重命名第 {} 次失败，系统错误 Some({})，将在 {}ms 后重试 (Atomic rename attempt failed; "
              "retrying after delay)",
              attempt, ec.value(), delay.count());
    ops.sleep_for(delay);
    // Doubling 32 ms gives 64, which the cap cuts to 50, where the delay then stays.
    delay = std::min(delay * 2, kRenameMaxDelay);
  }
}

std::error_code sync_parent_directory(const std::string& path, FileOps& ops) {
  // The parent of "data/a.db" is "data", while that of "a.db" is empty.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  int fd = -1;
  if (std::error_code ec = ops.open_directory(parent.string(), fd)) return ec;
  const std::error_code sync_error = ops.sync_directory(fd);
  (void)ops.close(fd);
  if (sync_error && !ignorable_directory_sync_error(sync_error)) return sync_error;
  return {};
}

std::error_code atomic_rename(const std::string& from, const std::string& to, FileOps& ops) {
  // After a failed rename the directory has no new entry to make durable, so the sync is skipped.
  if (std::error_code ec = rename_with_retry(from, to, ops)) return ec;
  return sync_parent_directory(to, ops);
}

std::error_code write_file_atomically(const std::string& path, std::string_view bytes, FileOps& ops) {
  const std::string tmp = path + ".tmp";
  int fd = -1;
  if (std::error_code ec = ops.open_for_write(tmp, fd)) return ec;
  std::error_code ec = ops.write_all(fd, bytes);
  // The sync has to come before the rename; otherwise a crash could leave the final name on a file
  // whose contents never reached the disk.
  if (!ec) ec = ops.sync_file(fd);
  const std::error_code close_error = ops.close(fd);
  // The descriptor is closed whatever happened before, but an earlier write or sync error takes
  // precedence over the close error.
  if (!ec) ec = close_error;
  if (!ec) ec = rename_with_retry(tmp, path, ops);
  // Reached with an error only while the temporary name is still in place, so the removal cannot
  // touch the final file.
  if (ec) {
    (void)ops.remove(tmp);
    return ec;
  }
  // An error from here does not undo the replacement: path already names the new contents.
  return sync_parent_directory(path, ops);
}

}  // namespace zorvanedb
