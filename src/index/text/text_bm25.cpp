/*
 * Scores postings four at a time with SSE2 and finishes the remainder one by one; without SSE2 the
 * scalar loop does them all. Ordinals index the per-document array unchecked, so each must lie
 * within it.
 */
#include "index/text/text_bm25.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvanedb {

void bm25_batch_cached(const uint32_t* ordinals, const float* tfs, size_t n, const float* norms, float k1, float idf,
                       float* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 k1p1 = _mm_set1_ps(k1 + 1.0f);
  const __m128 vidf = _mm_set1_ps(idf);
  // With n = 10 this runs at i = 0 and 4, leaving 8 and 9 to the scalar loop.
  for (; i + 4 <= n; i += 4) {
    const __m128 tf = _mm_loadu_ps(tfs + i);
    // The lowest lane comes first in setr, so each norm lines up with its tf from the unaligned
    // load.
    const __m128 norm = _mm_setr_ps(norms[ordinals[i]], norms[ordinals[i + 1]], norms[ordinals[i + 2]],
                                    norms[ordinals[i + 3]]);
    // Keep this order of operations: multiplying by idf earlier would round differently from
    // bm25_contribution, and a score would depend on its position in the batch.
    const __m128 c = _mm_mul_ps(_mm_div_ps(_mm_mul_ps(k1p1, tf), _mm_add_ps(norm, tf)), vidf);
    _mm_storeu_ps(out + i, c);
  }
#endif
  for (; i < n; ++i) out[i] = bm25_contribution(k1, idf, tfs[i], norms[ordinals[i]]);
}

void bm25_batch(const uint32_t* ordinals, const float* tfs, size_t n, const float* lens, float k1, float b, float avg,
                float idf, float* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 k1p1 = _mm_set1_ps(k1 + 1.0f);
  const __m128 vk1 = _mm_set1_ps(k1);
  const __m128 vb = _mm_set1_ps(b);
  const __m128 vavg = _mm_set1_ps(avg);
  const __m128 omb = _mm_set1_ps(1.0f - b);
  const __m128 vidf = _mm_set1_ps(idf);
  for (; i + 4 <= n; i += 4) {
    const __m128 tf = _mm_loadu_ps(tfs + i);
    const __m128 len =
        _mm_setr_ps(lens[ordinals[i]], lens[ordinals[i + 1]], lens[ordinals[i + 2]], lens[ordinals[i + 3]]);
    // Follows bm25_norm step by step: len 20, b 0.75, avg 10 and k1 1.2 give 1.5, then 1.75, then
    // 2.1.
    const __m128 norm = _mm_mul_ps(_mm_add_ps(_mm_div_ps(_mm_mul_ps(len, vb), vavg), omb), vk1);
    const __m128 c = _mm_mul_ps(_mm_div_ps(_mm_mul_ps(k1p1, tf), _mm_add_ps(norm, tf)), vidf);
    _mm_storeu_ps(out + i, c);
  }
#endif
  for (; i < n; ++i) out[i] = bm25_contribution(k1, idf, tfs[i], bm25_norm(lens[ordinals[i]], k1, b, avg));
}

}  // namespace zorvanedb
