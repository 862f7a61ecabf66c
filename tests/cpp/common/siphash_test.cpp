/*
 * Checks siphash13 and filter_signature_bit against fixed hash values and against a simple second
 * implementation written here. The reference is itself held to the fixed values first, then used
 * for random messages and keys that have no precomputed answer. The filter tests build on it: they
 * append a 0xFF byte to the text, hash with zero keys, and expect the single bit chosen by the
 * hash modulo 64.
 */
#include "common/siphash.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

// A second, deliberately plain SipHash-1-3: pad the message as the algorithm
// describes (zeros up to 7 mod 8, then the length byte), then process words.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Copies and pads the whole message, then absorbs it one 64-bit word at a time. The 1-3 in the
// name is the round counts: one round per word, three at the end.
uint64_t reference_siphash13(const std::vector<uint8_t>& msg, uint64_t k0, uint64_t k1) {
  uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                   k1 ^ 0x7465646279746573ULL};
  auto sipround = [&v] {
    v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
    v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
    v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
    v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
  };
  std::vector<uint8_t> padded = msg;
  while (padded.size() % 8 != 7) padded.push_back(0);
  // Only the low byte of the length is kept, so 300 is stored as 44. A 7-byte message gets no
  // zeros and fills one word; an 8-byte one is padded to 16 bytes.
  padded.push_back(static_cast<uint8_t>(msg.size()));
  for (size_t i = 0; i < padded.size(); i += 8) {
    uint64_t m = 0;
    // Assembles the word little-endian by shifts, so the result does not depend on the host's byte
    // order.
    for (int j = 0; j < 8; ++j) m |= static_cast<uint64_t>(padded[i + j]) << (8 * j);
    v[3] ^= m;
    sipround();
    v[0] ^= m;
  }
  v[2] ^= 0xff;
  for (int r = 0; r < 3; ++r) sipround();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// Takes two digits per byte, so the input needs an even number of digits: "616263" gives 0x61,
// 0x62, 0x63.
std::vector<uint8_t> hex_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(SipHash13, ZeroKeyReferenceValues) {
  // Computed with another SipHash-1-3 implementation (zero keys).
  struct Case {
    std::string hex;
    uint64_t hash;
  };
  const std::vector<Case> cases = {
      {"00", 0x68a914128e01e473ULL},
      {"616263", 0xc03bc3a0042630f2ULL},
      {"00010203040506", 0x2f098ab0c751325aULL},
      {"0001020304050607", 0xead411e67ebe2eeaULL},
      {"000102030405060708", 0x75927f9d95124362ULL},
      {"000102030405060708090a0b0c0d0e", 0xf30eb725bb91c9eaULL},
      {"000102030405060708090a0b0c0d0e0f", 0x8972188433a5c5b7ULL},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
       0x75e05fd5bbc870c6ULL},
      {"613a31ff", 0x2ad74a0aaeff6b06ULL},  // "a:1" followed by 0xFF
      {"ff", 0x30406ea523c53defULL},
  };
  for (const auto& c : cases) {
    const auto bytes = hex_bytes(c.hex);
    EXPECT_EQ(siphash13(bytes.data(), bytes.size()), c.hash) << c.hex;
    // Checking the reference against the same values keeps an error common to both implementations
    // from passing unnoticed.
    EXPECT_EQ(reference_siphash13(bytes, 0, 0), c.hash) << c.hex;
  }
}

TEST(SipHash13, MatchesPlainImplementationWithKeys) {
  std::mt19937_64 rng(42);
  // Covers the empty message, every tail length, and sizes past 255, where the length byte wraps:
  // 256 is stored as 0.
  for (size_t len = 0; len <= 300; ++len) {
    std::vector<uint8_t> msg(len);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    const uint64_t k0 = rng();
    const uint64_t k1 = rng();
    EXPECT_EQ(siphash13(msg.data(), msg.size(), k0, k1), reference_siphash13(msg, k0, k1)) << len;
  }
}

TEST(FilterSignatureBit, KnownBits) {
  // The table above has this text with its 0xFF byte, "613a31ff", hashing to a value that ends in
  // 0x06; modulo 64 that is bit 6.
  EXPECT_EQ(filter_signature_bit("a:1"), uint64_t{1} << 6);
  EXPECT_EQ(filter_signature_bit("status:active"), uint64_t{1} << 34);
}

TEST(FilterSignatureBit, HashesTextFollowedByFfByte) {
  // Every text length around the 8-byte block boundaries, since the
  // terminator byte moves from the tail block into a whole block.
  std::mt19937 rng(5);
  for (size_t len = 0; len <= 40; ++len) {
    std::string text(len, '\0');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    std::vector<uint8_t> msg(text.begin(), text.end());
    msg.push_back(0xff);
    const uint64_t expected = uint64_t{1} << (reference_siphash13(msg, 0, 0) % 64);
    EXPECT_EQ(filter_signature_bit(text), expected) << '"' << text << '"';
  }
  // Non-ASCII text is hashed as its UTF-8 bytes.
  const std::string text = "gewicht:größe";
  // The two non-ASCII letters take two bytes each, so the text is 15 bytes and the terminator
  // completes the second 8-byte block.
  std::vector<uint8_t> msg(text.begin(), text.end());
  msg.push_back(0xff);
  EXPECT_EQ(reference_siphash13(msg, 0, 0), 0x4fc786ab3f366457ULL);
  // The low byte 0x57 is 87, and 87 modulo 64 selects bit 23.
  EXPECT_EQ(filter_signature_bit(text), uint64_t{1} << (0x4fc786ab3f366457ULL % 64));
}

}  // namespace
}  // namespace zorvanedb
