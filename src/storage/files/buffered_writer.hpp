// One file written front to back through an 8192-byte buffer: small values
// are gathered, a piece that does not fit is written after the buffer, and
// one of at least the buffer's size goes to the file directly.
//
// Contract: every write goes through the FileOps descriptor given; the first
// error stops all later writes and is returned by finish(), which writes
// what is buffered. Integers are written little-endian.
// Threading: one writer per file; not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "common/bytes.hpp"
#include "storage/files/fs.hpp"

namespace zorvanedb {

class BufferedFileWriter {
 public:
  static constexpr size_t kBufferBytes = 8192;

  BufferedFileWriter(FileOps& ops, int fd) : ops_(ops), fd_(fd) { buffer_.reserve(kBufferBytes); }

  void bytes(const void* p, size_t n) {
    if (ec_) return;
    if (buffer_.size() + n > kBufferBytes) flush();
    if (n >= kBufferBytes) {
      if (!ec_) ec_ = ops_.write_all(fd_, std::string_view(static_cast<const char*>(p), n));
      return;
    }
    buffer_.append(static_cast<const char*>(p), n);
  }
  template <typename U>
  void value(U v) {
    uint8_t b[sizeof(U)];
    store_le<U>(b, v);
    bytes(b, sizeof(U));
  }
  std::error_code finish() {
    flush();
    return ec_;
  }

 private:
  void flush() {
    if (!ec_ && !buffer_.empty()) ec_ = ops_.write_all(fd_, buffer_);
    buffer_.clear();
  }

  FileOps& ops_;
  int fd_;
  std::string buffer_;
  std::error_code ec_;
};

}  // namespace zorvanedb
