// `fista_solve`: L1-regularised least squares by FISTA, the solver of the
// sparse-residual recall and of the query stage "fista_residual_recall".
//
// Explains the query x as a sparse combination of atoms: minimises
// 0.5 |x - sum c_i a_i|^2 + lambda |c|_1 with exactly `max_iterations`
// accelerated proximal-gradient steps from c = 0, then reconstructs and
// returns the residual x - sum c_i a_i and its norm.
//
// Contract
// - No errors. Each product of two vectors runs over the shorter length, so
//   atoms longer or shorter than the query are safe (an atom adds into the
//   reconstruction over min(its length, the query's length) elements).
// - Memory: an n x n Gram matrix for n atoms; callers bound n (512).
// - All arithmetic in f32, no contraction; dot products use the fixed
//   arithmetic of dense_kernels.hpp, so equal inputs give bit-identical
//   results.
//
// Threading: pure; runs on the calling thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zorvanedb {

struct FistaSolution {
  std::vector<float> coefficients;  // one per atom
  std::vector<float> residual;      // the query's length
  float residual_norm = 0.0f;
};

FistaSolution fista_solve(std::span<const float> query, std::span<const std::vector<float>> atoms, float lambda,
                          uint64_t max_iterations);

}  // namespace zorvanedb
