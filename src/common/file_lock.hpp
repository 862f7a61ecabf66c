// Whole-file advisory locks (flock) on a lock file.
//
// Contract
// - FileLock::open(path, create) opens the lock file (O_CLOEXEC): with
//   LockFileOpen::Create it is created (mode 0644) if missing and opened
//   read-write; with LockFileOpen::Existing it must exist and is opened
//   read-only. Open errors are thrown as DatabaseError::io(errno).
// - try_lock(mode) takes a shared or exclusive lock without waiting and
//   returns whether it was acquired; lock(mode) waits. Calling either while
//   a lock is held converts it (flock's conversion is not atomic: the old
//   lock may be dropped before the new one is refused). Errors other than
//   "would block" are thrown as DatabaseError::io(errno).
// - Locks belong to the open file description: two FileLock objects on the
//   same path conflict with each other even inside one process (exclusive
//   against anything, shared against exclusive), exactly as between
//   processes. The lock is released by unlock(), by the destructor, or when
//   the process exits.
// - Move-only; one FileLock must not be used by two threads at once.
#pragma once

#include <cstdint>
#include <string>

namespace zorvanedb {

enum class LockMode : uint8_t { Shared, Exclusive };
enum class LockFileOpen : uint8_t { Existing, Create };

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  static FileLock open(const std::string& path, LockFileOpen how);

  bool try_lock(LockMode mode);
  void lock(LockMode mode);
  void unlock();

  bool is_open() const { return fd_ >= 0; }
  bool held() const { return held_; }
  LockMode mode() const { return mode_; }

 private:
  void close() noexcept;
  bool acquire(LockMode mode, bool wait);

  int fd_ = -1;
  bool held_ = false;
  LockMode mode_ = LockMode::Shared;
};

}  // namespace zorvanedb
