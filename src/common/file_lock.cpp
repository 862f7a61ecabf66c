/*
 * Owns one lock-file descriptor and applies flock to it. open produces an unlocked object;
 * try_lock and lock both go through acquire, which records the outcome in held_ and mode_. Moving
 * transfers descriptor and lock together, leaving the source closed.
 */
#include "common/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/error.hpp"

namespace zorvanedb {

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      held_(std::exchange(other.held_, false)),
      mode_(other.mode_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Releases this object's own descriptor and lock before the other's replace them.
    close();
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, false);
    mode_ = other.mode_;
  }
  return *this;
}

FileLock::~FileLock() { close(); }

void FileLock::close() noexcept {
  // Closing the only descriptor of the open file description drops its lock.
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, harmless.
  fd_ = -1;
  held_ = false;
}

FileLock FileLock::open(const std::string& path, LockFileOpen how) {
  const int flags = how == LockFileOpen::Create ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw DatabaseError::io(errno);
  FileLock lock;
  lock.fd_ = fd;
  return lock;
}

bool FileLock::acquire(LockMode mode, bool wait) {
  // Default-constructed and moved-from objects end up here.
  if (fd_ < 0) throw DatabaseError::io(EBADF);
  int op = mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH;
  if (!wait) op |= LOCK_NB;
  for (;;) {
    if (::flock(fd_, op) == 0) {
      // State changes only after flock succeeds; mode_ is meaningful while held_ is true.
      held_ = true;
      mode_ = mode;
      return true;
    }
    // A signal interrupted the wait; ask again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      // A refused conversion may have dropped the previous lock.
      held_ = false;
      return false;
    }
    throw DatabaseError::io(errno);
  }
}

bool FileLock::try_lock(LockMode mode) { return acquire(mode, false); }

void FileLock::lock(LockMode mode) { acquire(mode, true); }

void FileLock::unlock() {
  // Without a lock this is a no-op, so repeated calls are fine.
  if (fd_ < 0 || !held_) return;
  if (::flock(fd_, LOCK_UN) != 0) throw DatabaseError::io(errno);
  held_ = false;
}

}  // namespace zorvanedb
