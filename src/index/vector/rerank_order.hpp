// The order of a re-rank's scored candidates, and the selection of its
// first K.
//
// Contract
// - rerank_before(a, b): pairs (score, internal index) by score descending,
//   NaN below every number, equal scores (0.0 equals -0.0) and NaNs by
//   ascending index. A total order over pairs of distinct indices.
// - rank_first(scored, keep, keys): puts the first min(keep, size) pairs of
//   `scored` under rerank_before at its front, in that order, each pair
//   bit for bit as it was given; what follows them is left in no defined
//   order and with no defined values. The indices must be distinct.
//   `keys` is scratch.
//
// Why: the re-rank keeps K of up to 8K scored pairs. A comparison that tests
// for NaN and ties mispredicts a branch at about every other step of the
// selection; where no score is NaN or zero, each pair is turned into one
// 64-bit key whose unsigned order is rerank_before (the score's bits mapped
// to an order-keeping integer, inverted for descending, above the index),
// the keys are selected and sorted as plain integers, and each score is read
// back from its key's bits. A list holding a NaN or a zero of either sign
// (whose two encodings rerank_before takes as equal) is ordered by
// rerank_before itself.
// Threading: pure functions. Errors: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zorvanedb {

bool rerank_before(const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b);

void rank_first(std::vector<std::pair<float, uint32_t>>& scored, size_t keep, std::vector<uint64_t>& keys);

}  // namespace zorvanedb
