/*
 * Feeds a message to a four-word keyed state in 8-byte little-endian blocks, then a last block
 * with the leftover bytes and the length, and folds the state into one 64-bit word. siphash13 does
 * this over a caller's buffer; filter_signature_bit repeats the steps with zero keys over a text
 * plus one virtual byte, so the two must stay in step.
 */
#include "common/siphash.hpp"

#include <bit>

#include "common/bytes.hpp"

namespace zorvanedb {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  SipState(uint64_t k0, uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3 ^= m;
    round();  // c = 1
    v0 ^= m;
  }

  uint64_t finish() {
    v2 ^= 0xff;
    round();  // d = 3
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

uint64_t siphash13(const void* data, size_t size, uint64_t k0, uint64_t k1) {
  const auto* p = static_cast<const unsigned char*>(data);
  SipState s(k0, k1);
  const size_t whole = size & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le<uint64_t>(p + i));
  // The tail is at most 7 bytes and so never reaches the length byte: size 10 gives whole = 8,
  // bytes 8 and 9 in bits 0 to 15, and 10 in the top byte. Size 16 still adds a block, holding
  // only the length.
  uint64_t last = static_cast<uint64_t>(size & 0xff) << 56;
  for (size_t i = whole; i < size; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  s.compress(last);
  return s.finish();
}

uint64_t filter_signature_bit(std::string_view text) {
  // Hashes the message "text ++ 0xFF" without copying it: the virtual byte
  // at index text.size() is the terminator.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size() + 1;
  SipState s(0, 0);
  const size_t whole = size & ~size_t{7};
  // A 7-byte text makes size 8, so the terminator can fall in a full block as well as in the tail.
  for (size_t i = 0; i < whole; i += 8) {
    unsigned char block[8];
    for (size_t j = 0; j < 8; ++j) block[j] = (i + j < text.size()) ? p[i + j] : 0xff;
    s.compress(load_le<uint64_t>(block));
  }
  uint64_t last = static_cast<uint64_t>(size & 0xff) << 56;
  for (size_t i = whole; i < size; ++i) {
    const uint64_t byte = (i < text.size()) ? p[i] : 0xff;
    last |= byte << (8 * (i - whole));
  }
  s.compress(last);
  return uint64_t{1} << (s.finish() % 64);
}

}  // namespace zorvanedb
