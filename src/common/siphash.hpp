// SipHash-1-3 and the filter-signature bit.
//
// Contract
// - siphash13 is SipHash with one compression round per 8-byte block and
//   three finalisation rounds, keyed by two 64-bit words (k0, k1; both 0 by
//   default). Message words are read little-endian and the final block
//   carries the message length mod 256 in its top byte, as in the reference
//   algorithm, so the value is independent of the host byte order.
// - filter_signature_bit(text) is the 64-bit mask with exactly one bit set:
//   bit (siphash13 with zero keys over the text's bytes followed by one byte
//   0xFF) mod 64. Payload signatures and filter signatures both use it, so a
//   node can match an equality condition only if its signature word carries
//   the condition's bit. The value is part of the persisted data: it must
//   never change. For example "a:1" gives bit 6 and "status:active" bit 34.
// - Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorvanedb {

uint64_t siphash13(const void* data, size_t size, uint64_t k0 = 0, uint64_t k1 = 0);

// Mask with the one bit (siphash13(text ++ 0xFF) mod 64) set.
uint64_t filter_signature_bit(std::string_view text);

}  // namespace zorvanedb
