/*
 * Pins the byte layout that ByteWriter produces and the way ByteReader takes it apart again.
 * Values go out through a writer and come back in the same order, since the bytes carry no type or
 * length marks of their own. The remaining tests give the reader too little data and check that
 * the DatabaseError names the field, its offset and the shortfall, and that a refused read
 * consumes nothing.
 */
#include "common/bytes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zorvanedb {
namespace {

// Returns the message of the DatabaseError that fn throws. If fn returns normally, the test is
// marked failed but runs on with an empty string; exceptions of other types pass through.
std::string corrupted_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CorruptedFile);
    return e.message();
  }
  ADD_FAILURE() << "no error thrown";
  return {};
}

TEST(ByteWriter, EncodesLittleEndian) {
  ByteWriter w;
  w.u8(0xab);
  w.u16(0x0102);
  w.u32(0x03040506);
  w.u64(0x0708090a0b0c0d0eULL);
  w.i32(-2);
  w.f32(1.0f);
  // The length is given because the literal holds zero bytes, at which a plain C string would end:
  // 1 + 2 + 4 + 8 + 4 + 4 = 23.
  const std::string expected(
      "\xab"
      "\x02\x01"
      "\x06\x05\x04\x03"
      "\x0e\x0d\x0c\x0b\x0a\x09\x08\x07"
      "\xfe\xff\xff\xff"
      "\x00\x00\x80\x3f",
      23);
  EXPECT_EQ(w.buffer(), expected);
}

TEST(ByteReaderWriter, RoundTrip) {
  ByteWriter w;
  w.u8(200);
  w.u16(65535);
  w.u32(0xdeadbeef);
  w.u64(std::numeric_limits<uint64_t>::max() - 1);
  w.i32(std::numeric_limits<int32_t>::min());
  w.i64(-1234567890123LL);
  w.f32(-0.0f);
  w.f64(std::bit_cast<double>(0x7ff4000000000001ULL));  // signalling NaN, bits must survive
  w.string("héllo");
  const uint8_t raw[] = {0, 1, 2};
  w.bytes(raw, sizeof raw);
  w.u32(0);
  // The zero written just before is a placeholder. It occupies the last four bytes, so its offset
  // is size() - 4.
  w.patch_u32(w.size() - 4, 0x11223344);

  const std::string buf = w.take();
  ByteReader r(buf);
  EXPECT_EQ(r.u8("a"), 200);
  EXPECT_EQ(r.u16("b"), 65535);
  EXPECT_EQ(r.u32("c"), 0xdeadbeefu);
  EXPECT_EQ(r.u64("d"), std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_EQ(r.i32("e"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(r.i64("f"), -1234567890123LL);
  const float z = r.f32("g");
  EXPECT_EQ(z, 0.0f);
  // -0.0f == 0.0f holds, so only the sign bit shows that the negative zero survived.
  EXPECT_TRUE(std::signbit(z));
  EXPECT_EQ(std::bit_cast<uint64_t>(r.f64("h")), 0x7ff4000000000001ULL);
  // The reader must be told the length: é takes two bytes in UTF-8, which makes six.
  EXPECT_EQ(r.string(6, "i"), "héllo");
  const auto span = r.bytes(3, "j");
  EXPECT_EQ(std::vector<uint8_t>(span.begin(), span.end()), std::vector<uint8_t>({0, 1, 2}));
  EXPECT_EQ(r.u32("k"), 0x11223344u);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.position(), buf.size());
}

TEST(ByteReader, TruncationAtEveryFieldNamesTheField) {
  // A small record: magic, version, count, payload_len, payload.
  ByteWriter w;
  w.string("ABCD");
  w.u16(1);
  w.u64(7);
  w.u32(5);
  w.string("12345");
  const std::string full = w.take();

  struct Field {
    const char* name;
    size_t offset;
    size_t end;
  };
  const Field fields[] = {{"magic", 0, 4}, {"version", 4, 6}, {"count", 6, 14},
                          {"payload_len", 14, 18}, {"payload", 18, 23}};
  auto decode = [](std::string_view bytes) {
    ByteReader r(bytes);
    r.string(4, "magic");
    r.u16("version");
    r.u64("count");
    const uint32_t len = r.u32("payload_len");
    r.string(len, "payload");
  };
  ASSERT_EQ(full.size(), 23u);
  decode(full);
  for (size_t cut = 0; cut < full.size(); ++cut) {
    const Field* failing = nullptr;
    for (const auto& f : fields) {
      // The first field ending past the cut is the one that fails. With cut = 5, magic is complete
      // and version has one of its two bytes: offset 4, needs 2, 1 remains. With cut = 4, version
      // fails with 0 remaining.
      if (f.end > cut) {
        failing = &f;
        break;
      }
    }
    ASSERT_NE(failing, nullptr);
    const std::string msg = corrupted_message([&] { decode(std::string_view(full).substr(0, cut)); });
    const std::string inner = "truncated field " + std::string(failing->name) + " at offset " +
                              std::to_string(failing->offset) + ": needs " +
                              std::to_string(failing->end - failing->offset) + " bytes, " +
                              std::to_string(cut - failing->offset) + " remain";
    EXPECT_EQ(msg, "文件损坏 (Corrupted file): " + inner) << "cut at " << cut;
  }
}

TEST(ByteReader, FailedReadKeepsPosition) {
  const std::string buf("\x01\x02\x03", 3);
  ByteReader r(buf);
  r.u8("first");
  // Two bytes are left and four are wanted. The u16 below then reads 02 03 as 0x0302, which works
  // only if the refused read left the position at 1.
  EXPECT_THROW(r.u32("second"), DatabaseError);
  EXPECT_EQ(r.position(), 1u);
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(r.u16("second"), 0x0302);
}

TEST(ByteReader, HugeLengthsAreRefusedBeforeAllocating) {
  const std::string buf(16, '\0');
  ByteReader r(buf);
  // Allocating these would throw std::length_error / bad_alloc instead.
  EXPECT_NE(corrupted_message([&] { r.string(std::numeric_limits<uint64_t>::max(), "name"); })
                .find("truncated field name at offset 0"),
            std::string::npos);
  EXPECT_THROW(r.bytes(17, "blob"), DatabaseError);
  EXPECT_THROW(r.skip(17, "gap"), DatabaseError);
  EXPECT_EQ(r.position(), 0u);

  // 2 * 8 is exactly the 16 bytes present and a count of zero needs none, so both pass; 3 * 6 = 18
  // does not.
  r.expect_available(2, 8, "pairs");
  r.expect_available(0, 8, "none");
  EXPECT_THROW(r.expect_available(3, 6, "triples"), DatabaseError);
  // count * size overflows 64 bits; must not wrap to a small number.
  const std::string msg =
      corrupted_message([&] { r.expect_available(uint64_t{1} << 61, 16, "vectors"); });
  // 2^61 * 16 is 2^65, which is 0 modulo 2^64, so a wrapped product would pass as an empty
  // request.
  EXPECT_NE(msg.find("truncated field vectors at offset 0"), std::string::npos) << msg;
}

}  // namespace
}  // namespace zorvanedb
