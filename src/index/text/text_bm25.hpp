// The BM25 arithmetic of the text index over a batch of postings.
//
// A posting's contribution is
//   ((k1 + 1) * tf) / (norm + tf) * idf,  norm = (len * b / avg + (1 - b)) * k1,
// each operation a 32-bit float rounded as written (no contraction), so a
// batch gives exactly the floats of the one-posting form, lane by lane.
// norm depends on the document only; Bm25Norms keeps it per document
// ordinal for one (k1, b) pair so queries with that pair skip its division.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvanedb {

inline float bm25_norm(float len, float k1, float b, float avg) { return (len * b / avg + (1.0f - b)) * k1; }

inline float bm25_contribution(float k1, float idf, float tf, float norm) {
  return ((k1 + 1.0f) * tf) / (norm + tf) * idf;
}

// out[i] = contribution of (tfs[i], norms[ordinals[i]]) for i < n.
void bm25_batch_cached(const uint32_t* ordinals, const float* tfs, size_t n, const float* norms, float k1, float idf,
                       float* out);
// The same with each norm computed from lens[ordinals[i]].
void bm25_batch(const uint32_t* ordinals, const float* tfs, size_t n, const float* lens, float k1, float b, float avg,
                float idf, float* out);

}  // namespace zorvanedb
