/*
 * Turns a file into one contiguous byte range, either by mapping it or by reading it into a
 * huge-page block. The public open functions only choose arguments for map(), which does the work
 * and records in loaded_ how the bytes were obtained. release() picks the matching unmap call from
 * that flag, so data_, size_ and loaded_ must change together. Moves leave the source empty, so a
 * block is released once.
 */
#include "common/mmap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/error.hpp"
#include "common/large_block_allocator.hpp"

namespace zorvanedb {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, false)),
      loaded_(std::exchange(other.loaded_, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Frees the block held so far before its pointer is overwritten; the self-check keeps an
    // object from unmapping its own data.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = std::exchange(other.writable_, false);
    loaded_ = std::exchange(other.loaded_, false);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  if (data_ != nullptr) {
    if (loaded_) {
      unmap_huge_page_block(data_, size_);
    } else {
      ::munmap(data_, size_);
    }
  }
  data_ = nullptr;
  size_ = 0;
  loaded_ = false;
}

MappedFile MappedFile::open_read(const std::string& path) { return map(path, false, 0); }

MappedFile MappedFile::open_copy_on_write(const std::string& path) { return map(path, true, 0); }

MappedFile MappedFile::open_loaded(const std::string& path, size_t max_load_bytes) {
  return map(path, true, max_load_bytes);
}

namespace {

// Reads `size` bytes of `fd` from offset 0 into `out`; an errno, EIO when
// the file ends early, 0 on success.
int read_whole(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    // pread may return fewer bytes than asked: after 4096 of 10000, the next round asks for 5904
    // at offset 4096.
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

MappedFile MappedFile::map(const std::string& path, bool writable, size_t max_load_bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw DatabaseError::io(errno);

  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close() may change errno.
    const int e = errno;
    ::close(fd);
    throw DatabaseError::io(e);
  }
  MappedFile result;
  result.writable_ = writable;
  void* block = nullptr;
  // With a limit of 1000, a 1000-byte file is loaded and a 1001-byte one mapped; a limit of 0
  // always maps, and an empty file skips both branches.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= max_load_bytes) {
    // Memory that cannot be had leaves the file mapped instead.
    try {
      block = map_huge_page_block(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      block = nullptr;
    }
  }
  if (block != nullptr) {
    const auto size = static_cast<size_t>(st.st_size);
    if (const int e = read_whole(fd, static_cast<uint8_t*>(block), size); e != 0) {
      // result does not own the block yet, so its destructor would not free it.
      unmap_huge_page_block(block, size);
      ::close(fd);
      throw DatabaseError::io(e);
    }
    result.data_ = static_cast<uint8_t*>(block);
    result.size_ = size;
    result.loaded_ = true;
  } else if (st.st_size > 0) {
    const auto size = static_cast<size_t>(st.st_size);
    // PROT_WRITE is allowed on this read-only descriptor because the mapping is MAP_PRIVATE.
    const int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void* p = ::mmap(nullptr, size, prot, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int e = errno;
      ::close(fd);
      throw DatabaseError::io(e);
    }
    result.data_ = static_cast<uint8_t*>(p);
    result.size_ = size;
  }
  ::close(fd);
  return result;
}

}  // namespace zorvanedb
