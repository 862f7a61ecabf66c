/*
 * Computes CRC-32 checksums of memory and of whole files through libdeflate. The error_code form
 * of file_crc32 does the file work, and the throwing forms turn its error into a DatabaseError.
 * Since 0 is returned on failure and can also be a real checksum, callers must look at ec to tell
 * them apart.
 */
#include "common/crc32.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "common/error.hpp"

namespace zorvanedb {

uint32_t crc32(const void* data, size_t size) { return libdeflate_crc32(0, data, size); }

uint32_t crc32_update(uint32_t crc, const void* data, size_t size) {
  return libdeflate_crc32(crc, data, size);
}

uint32_t file_crc32(const std::string& path, std::error_code& ec) noexcept {
  ec.clear();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec.assign(errno, std::system_category());
    return 0;
  }
  // A regular file is read through a read-only map, filled in one call:
  // no copy into a buffer. Anything the map cannot take is streamed.
  struct stat st {};
  // An empty file skips the map, because mmap rejects length 0; the read loop then ends at once
  // with checksum 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      const uint32_t crc = libdeflate_crc32(0, map, size);
      ::munmap(map, size);
      ::close(fd);
      return crc;
    }
  }
  // The function is noexcept, so a throwing new would terminate the process instead of setting ec.
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kFileCrcChunkBytes]);
  if (!buffer) {
    ::close(fd);
    ec = std::make_error_code(std::errc::not_enough_memory);
    return 0;
  }
  uint32_t crc = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kFileCrcChunkBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      ec.assign(errno, std::system_category());
      ::close(fd);
      return 0;
    }
    if (n == 0) break;
    // Passing the running value back in makes the result independent of how read splits the file.
    crc = libdeflate_crc32(crc, buffer.get(), static_cast<size_t>(n));
  }
  ::close(fd);
  return crc;
}

uint32_t file_crc32(const std::string& path) {
  std::error_code ec;
  uint32_t crc = file_crc32(path, ec);
  if (ec) throw DatabaseError::io(ec);
  return crc;
}

uint32_t vec_file_crc32(const std::string& path, std::error_code& ec) noexcept {
  uint32_t crc = file_crc32(path, ec);
  // Only a missing file becomes checksum 0 without an error; other failures stay in ec.
  if (ec == std::errc::no_such_file_or_directory) {
    ec.clear();
    return 0;
  }
  return crc;
}

uint32_t vec_file_crc32(const std::string& path) {
  std::error_code ec;
  uint32_t crc = vec_file_crc32(path, ec);
  if (ec) throw DatabaseError::io(ec);
  return crc;
}

}  // namespace zorvanedb
