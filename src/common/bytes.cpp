/*
 * Decodes and encodes binary fields over a byte span and a growing string. Reads that consume
 * bytes all go through take, which checks the size and then moves the position, so the typed
 * readers only interpret the pointer it returns. Signed and floating-point values travel as the
 * unsigned integer of the same width in both directions, which keeps their bit patterns intact.
 */
#include "common/bytes.hpp"

#include <fmt/format.h>

#include <bit>
#include <cassert>

#include "common/error.hpp"

namespace zorvanedb {

void ByteReader::truncated(uint64_t size, const char* field) const {
  throw DatabaseError::corrupted(fmt::format("truncated field {} at offset {}: needs {} bytes, {} remain",
                                             field, pos_, size, remaining()));
}

// The size is compared with what remains instead of being added to pos_, so a huge 64-bit size
// cannot wrap past the check. Once it passes, size fits in size_t and the cast loses nothing.
const uint8_t* ByteReader::take(uint64_t size, const char* field) {
  if (size > remaining()) truncated(size, field);
  const uint8_t* p = data_.data() + pos_;
  pos_ += static_cast<size_t>(size);
  return p;
}

uint8_t ByteReader::u8(const char* field) { return *take(1, field); }
uint16_t ByteReader::u16(const char* field) { return load_le<uint16_t>(take(2, field)); }
uint32_t ByteReader::u32(const char* field) { return load_le<uint32_t>(take(4, field)); }
uint64_t ByteReader::u64(const char* field) { return load_le<uint64_t>(take(8, field)); }
int32_t ByteReader::i32(const char* field) { return static_cast<int32_t>(u32(field)); }
int64_t ByteReader::i64(const char* field) { return static_cast<int64_t>(u64(field)); }
float ByteReader::f32(const char* field) { return std::bit_cast<float>(u32(field)); }
double ByteReader::f64(const char* field) { return std::bit_cast<double>(u64(field)); }

std::span<const uint8_t> ByteReader::bytes(uint64_t size, const char* field) {
  const uint8_t* p = take(size, field);
  return {p, static_cast<size_t>(size)};
}

std::string ByteReader::string(uint64_t size, const char* field) {
  const uint8_t* p = take(size, field);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(size));
}

void ByteReader::skip(uint64_t size, const char* field) { take(size, field); }

void ByteReader::expect_available(uint64_t count, uint64_t element_size, const char* field) const {
  const uint64_t left = remaining();
  // Dividing avoids the overflow that count * element_size could have. With 20 bytes left and
  // 8-byte elements, 20 / 8 = 2, so a count of 3 is refused. An element size of 0 accepts every
  // count.
  if (element_size != 0 && count > left / element_size) {
    throw DatabaseError::corrupted(
        fmt::format("truncated field {} at offset {}: {} elements of {} bytes, {} bytes remain", field,
                    pos_, count, element_size, left));
  }
}

void ByteWriter::u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
void ByteWriter::u16(uint16_t v) { append_le(out_, v); }
void ByteWriter::u32(uint32_t v) { append_le(out_, v); }
void ByteWriter::u64(uint64_t v) { append_le(out_, v); }
void ByteWriter::i32(int32_t v) { append_le(out_, static_cast<uint32_t>(v)); }
void ByteWriter::i64(int64_t v) { append_le(out_, static_cast<uint64_t>(v)); }
void ByteWriter::f32(float v) { append_le(out_, std::bit_cast<uint32_t>(v)); }
void ByteWriter::f64(double v) { append_le(out_, std::bit_cast<uint64_t>(v)); }

void ByteWriter::bytes(const void* data, size_t size) {
  out_.append(static_cast<const char*>(data), size);
}

void ByteWriter::patch_u32(size_t offset, uint32_t v) {
  // Testing offset first keeps the unsigned subtraction from wrapping.
  assert(offset <= out_.size() && out_.size() - offset >= 4);
  store_le(reinterpret_cast<uint8_t*>(out_.data() + offset), v);
}

}  // namespace zorvanedb
