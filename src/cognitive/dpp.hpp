// `dpp_select`: greedy maximum-a-posteriori selection for a determinantal
// point process, the kernel of DPP re-ranking and of the query stage
// "dpp_diversify".
//
// The kernel is L[i][j] = q_i (u_i . u_j) q_j with u the unit vectors and
// q_i = max(quality_i, 1e-10)^w; its diagonal is taken as q_i^2 + 1e-8.
// Candidates are chosen one by one by largest remaining gain (smallest index
// among equals) with the incremental Cholesky update of the fast greedy
// algorithm, until k are chosen or the chosen gain falls below 1e-10 (that
// last candidate stays selected).
//
// Contract
// - No errors. k >= n returns 0 .. n-1 without computing anything.
// - Memory: the unit vectors, and at most k factor rows of n floats; the
//   n x n kernel is never built. Callers bound n (512 in the query stage,
//   3 x top_k in the pipeline).
// - All arithmetic in f32 without contraction; dot products and norms use
//   the fixed arithmetic of dense_kernels.hpp: equal inputs, equal output.
// - `qualities` must hold one value per vector.
//
// Threading: pure; runs on the calling thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zorvanedb {

std::vector<uint64_t> dpp_select(std::span<const std::vector<float>> vectors, std::span<const float> qualities,
                                 uint64_t k, float quality_weight);

}  // namespace zorvanedb
