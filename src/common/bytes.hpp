// Bounded little-endian decoding and encoding of binary file formats.
//
// Contract
// - Every multi-byte value is little-endian; f32/f64 are their IEEE 754 bit
//   patterns stored as u32/u64. Nothing is aligned or padded.
// - ByteReader borrows the bytes it reads (the caller keeps them alive) and
//   never reads outside them. Every read names the field it decodes; when
//   fewer bytes remain than the field needs, the read throws
//   DatabaseError::corrupted with the text
//   "truncated field <name> at offset <position>: needs <n> bytes, <r> remain"
//   and leaves the position unchanged. Lengths read from a file are checked
//   against the remaining bytes before anything is allocated for them
//   (string(), bytes(), expect_available(); the latter reports
//   "truncated field <name> at offset <position>: <count> elements of <n>
//   bytes, <r> bytes remain").
// - ByteWriter appends to a std::string it owns; it does not fail except by
//   std::bad_alloc.
// - load_le / store_le / append_le are the unchecked little-endian primitives
//   under both, for code that addresses a layout by offset: T is an unsigned
//   integer type and the caller has made sure sizeof(T) bytes are there.
// - Neither type is thread-safe; use one object per thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace zorvanedb {

// The unsigned T stored little-endian at p.
template <typename T>
T load_le(const uint8_t* p) {
  static_assert(std::is_unsigned_v<T>);
  T v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // One unaligned load: the byte loop below is not merged into one by
    // the compiler, which matters in loops over many values.
    std::memcpy(&v, p, sizeof(T));
  } else {
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
  }
  return v;
}

// Writes the unsigned v little-endian to p[0 .. sizeof(T)).
template <typename T>
void store_le(uint8_t* p, T v) {
  static_assert(std::is_unsigned_v<T>);
  for (size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<uint8_t>(v & 0xff);
    v = static_cast<T>(v >> 8);
  }
}

// Appends the unsigned v little-endian to out.
template <typename T>
void append_le(std::string& out, T v) {
  uint8_t buf[sizeof(T)];
  store_le(buf, v);
  out.append(reinterpret_cast<const char*>(buf), sizeof(T));
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
  ByteReader(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data), size) {}
  explicit ByteReader(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  uint8_t u8(const char* field);
  uint16_t u16(const char* field);
  uint32_t u32(const char* field);
  uint64_t u64(const char* field);
  int32_t i32(const char* field);
  int64_t i64(const char* field);
  float f32(const char* field);
  double f64(const char* field);
  // A view of the next `size` bytes (valid as long as the underlying data).
  std::span<const uint8_t> bytes(uint64_t size, const char* field);
  std::string string(uint64_t size, const char* field);
  void skip(uint64_t size, const char* field);

  // Refuses a count of `count` elements of `element_size` bytes each that
  // could not be present in the remaining bytes (overflow included), before
  // the caller reserves memory for them. Does not move the position.
  void expect_available(uint64_t count, uint64_t element_size, const char* field) const;

 private:
  const uint8_t* take(uint64_t size, const char* field);
  [[noreturn]] void truncated(uint64_t size, const char* field) const;

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class ByteWriter {
 public:
  ByteWriter() = default;

  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void i32(int32_t v);
  void i64(int64_t v);
  void f32(float v);
  void f64(double v);
  void bytes(const void* data, size_t size);
  void bytes(std::span<const uint8_t> data) { bytes(data.data(), data.size()); }
  void string(std::string_view text) { bytes(text.data(), text.size()); }
  // Overwrites 4 bytes at `offset` (a length or checksum filled in later).
  // Precondition: offset + 4 <= size().
  void patch_u32(size_t offset, uint32_t v);

  size_t size() const { return out_.size(); }
  void reserve(size_t n) { out_.reserve(n); }
  const std::string& buffer() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace zorvanedb
