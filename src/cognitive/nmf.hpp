// `nmf_factorize`: non-negative matrix factorisation by multiplicative
// updates from a fixed, seeded start (the query stage "nmf_topics").
//
// V (rows x columns, the absolute values of the input, missing entries 0)
// is factorised into W (rows x rank) and H (rank x columns). Start values
// come from a 64-bit linear congruential generator seeded with 42; every
// iteration updates H, then W; every 10th iteration (from the 10th) stops
// when the relative reconstruction error falls below 1e-4.
//
// Contract
// - No errors for the callers' inputs: at most rows x columns values are
//   read (extra values are ignored), rank >= 1, iterations >= 1. A size
//   whose element count does not fit in memory's address range is a
//   programming error (InternalFailure).
// - Reference rounding: all arithmetic in f32 without contraction, every
//   sum over its index in increasing order from 0 (products are vectorised
//   across independent outputs only), so equal inputs give bit-identical
//   factors on every machine.
//
// Threading: pure; runs on the calling thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zorvanedb {

struct NmfFactors {
  std::vector<float> w;  // rows x rank, row-major
  std::vector<float> h;  // rank x columns, row-major
};

NmfFactors nmf_factorize(std::span<const float> values, uint64_t rows, uint64_t columns, uint64_t rank,
                         uint64_t max_iterations);

}  // namespace zorvanedb
