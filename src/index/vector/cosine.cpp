// Compiled without floating-point contraction (see CMakeLists.txt): the
// "product, then addition" tails and the portable kernel must stay unfused.
#include "index/vector/cosine.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "common/half.hpp"
#include "common/platform.hpp"
#include "index/vector/vector_switches.hpp"

namespace zorvanedb {
namespace {

inline float finish(float dot, float na, float nb) {
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// (v0 + v1) + (v2 + v3) of a four-lane register.
inline float reduce4(__m128 v) {
  alignas(16) float l[4];
  _mm_store_ps(l, v);
  return (l[0] + l[1]) + (l[2] + l[3]);
}

__attribute__((target("avx2,fma"))) inline float reduce8(__m256 v) {
  // r_k = lane_k + lane_{k+4}, then (r0 + r1) + (r2 + r3).
  const __m128 r = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  return reduce4(r);
}

__attribute__((target("avx512f"))) inline float reduce16(__m512 v) {
  // Lane by lane from memory (this compiler's 512-to-256 casts trip its
  // uninitialised-value warnings); the additions are the documented ones.
  alignas(64) float l[16];
  _mm512_store_ps(l, v);
  float w[8];
  for (int k = 0; k < 8; ++k) w[k] = l[k] + l[k + 8];
  float r[4];
  for (int k = 0; k < 4; ++k) r[k] = w[k] + w[k + 4];
  return (r[0] + r[1]) + (r[2] + r[3]);
}

void add_tail(const float* a, const float* b, size_t from, size_t m, float& dot, float& na, float& nb) {
  for (size_t i = from; i < m; ++i) {
    dot = dot + a[i] * b[i];
    na = na + a[i] * a[i];
    nb = nb + b[i] * b[i];
  }
}

}  // namespace

float cosine_similarity_portable(std::span<const float> a, std::span<const float> b) {
  const size_t m = a.size() < b.size() ? a.size() : b.size();
  const size_t full = m / 4 * 4;
  __m128 dot = _mm_setzero_ps(), na = _mm_setzero_ps(), nb = _mm_setzero_ps();
  for (size_t i = 0; i < full; i += 4) {
    const __m128 x = _mm_loadu_ps(a.data() + i);
    const __m128 y = _mm_loadu_ps(b.data() + i);
    dot = _mm_add_ps(dot, _mm_mul_ps(x, y));
    na = _mm_add_ps(na, _mm_mul_ps(x, x));
    nb = _mm_add_ps(nb, _mm_mul_ps(y, y));
  }
  float d = reduce4(dot), sa = reduce4(na), sb = reduce4(nb);
  add_tail(a.data(), b.data(), full, m, d, sa, sb);
  return finish(d, sa, sb);
}

__attribute__((target("avx2,fma"))) float cosine_similarity_avx2(std::span<const float> a,
                                                                  std::span<const float> b) {
  const size_t m = a.size() < b.size() ? a.size() : b.size();
  const size_t full = m / 8 * 8;
  __m256 dot = _mm256_setzero_ps(), na = _mm256_setzero_ps(), nb = _mm256_setzero_ps();
  for (size_t i = 0; i < full; i += 8) {
    const __m256 x = _mm256_loadu_ps(a.data() + i);
    const __m256 y = _mm256_loadu_ps(b.data() + i);
    dot = _mm256_fmadd_ps(x, y, dot);
    na = _mm256_fmadd_ps(x, x, na);
    nb = _mm256_fmadd_ps(y, y, nb);
  }
  float d = reduce8(dot), sa = reduce8(na), sb = reduce8(nb);
  add_tail(a.data(), b.data(), full, m, d, sa, sb);
  return finish(d, sa, sb);
}

__attribute__((target("avx512f"))) float cosine_similarity_avx512(std::span<const float> a,
                                                                 std::span<const float> b) {
  const size_t m = a.size() < b.size() ? a.size() : b.size();
  const size_t full = m / 16 * 16;
  __m512 dot = _mm512_setzero_ps(), na = _mm512_setzero_ps(), nb = _mm512_setzero_ps();
  for (size_t i = 0; i < full; i += 16) {
    const __m512 x = _mm512_loadu_ps(a.data() + i);
    const __m512 y = _mm512_loadu_ps(b.data() + i);
    dot = _mm512_fmadd_ps(x, y, dot);
    na = _mm512_fmadd_ps(x, x, na);
    nb = _mm512_fmadd_ps(y, y, nb);
  }
  float d = reduce16(dot), sa = reduce16(na), sb = reduce16(nb);
  add_tail(a.data(), b.data(), full, m, d, sa, sb);
  return finish(d, sa, sb);
}

namespace {

// One accumulator of the kernels above, alone: the same lanes, the same
// reduction, the same unfused tail.
inline float dot_portable(const float* a, const float* b, size_t m) {
  const size_t full = m / 4 * 4;
  __m128 acc = _mm_setzero_ps();
  for (size_t i = 0; i < full; i += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  float d = reduce4(acc);
  for (size_t i = full; i < m; ++i) d = d + a[i] * b[i];
  return d;
}

__attribute__((target("avx2,fma"))) inline float dot_avx2(const float* a, const float* b, size_t m) {
  const size_t full = m / 8 * 8;
  __m256 acc = _mm256_setzero_ps();
  for (size_t i = 0; i < full; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  float d = reduce8(acc);
  for (size_t i = full; i < m; ++i) d = d + a[i] * b[i];
  return d;
}

__attribute__((target("avx512f"))) inline float dot_avx512(const float* a, const float* b, size_t m) {
  const size_t full = m / 16 * 16;
  __m512 acc = _mm512_setzero_ps();
  for (size_t i = 0; i < full; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
  float d = reduce16(acc);
  for (size_t i = full; i < m; ++i) d = d + a[i] * b[i];
  return d;
}

float dot_dispatch(const float* a, const float* b, size_t m);

// R consecutive rows of cosines_of_rows at once: each row has its own
// accumulator, summed in the order of the single-row kernel above (so its
// bits are the same), while the R independent chains hide the fused
// multiply-add latency a single chain waits on, and each query block is
// loaded once for all R.
template <size_t R>
inline void rows_block_portable(const float* q, size_t m, float qn, const float* const* rows, const float* norms,
                                float* out) {
  const size_t full = m / 4 * 4;
  __m128 acc[R];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) acc[r] = _mm_setzero_ps();
  for (size_t i = 0; i < full; i += 4) {
    const __m128 x = _mm_loadu_ps(q + i);
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) acc[r] = _mm_add_ps(acc[r], _mm_mul_ps(x, _mm_loadu_ps(rows[r] + i)));
  }
  for (size_t r = 0; r < R; ++r) {
    const float* row = rows[r];
    float d = reduce4(acc[r]);
    for (size_t i = full; i < m; ++i) d = d + q[i] * row[i];
    out[r] = finish(d, qn, norms[r]);
  }
}

template <size_t R>
__attribute__((target("avx2,fma"), always_inline)) inline void rows_block_avx2(const float* q, size_t m, float qn,
                                                                const float* const* rows, const float* norms,
                                                                float* out) {
  const size_t full = m / 8 * 8;
  __m256 acc[R];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  for (size_t i = 0; i < full; i += 8) {
    const __m256 x = _mm256_loadu_ps(q + i);
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(x, _mm256_loadu_ps(rows[r] + i), acc[r]);
  }
  if constexpr (R == 8) {
    // reduce8 for the eight rows at once, row r in lane r: the halves of
    // each row added lane by lane (r_k = l_k + l_{k+4}), then two
    // horizontal additions give (r0 + r1) + (r2 + r3), the same additions
    // on the same values as reduce8.
    __m256 halves[4];
    for (size_t p = 0; p < 4; ++p) {
      const __m256 a = acc[2 * p], b = acc[2 * p + 1];
      halves[p] = _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
    }
    // Lanes: rows 0, 2, 4, 6, then 1, 3, 5, 7.
    const __m256 sums = _mm256_hadd_ps(_mm256_hadd_ps(halves[0], halves[1]), _mm256_hadd_ps(halves[2], halves[3]));
    __m256 dots = _mm256_permutevar8x32_ps(sums, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    // The tail, element by element in ascending order: product, then
    // addition, in every row's lane.
    for (size_t i = full; i < m; ++i) {
      const __m256 column = _mm256_setr_ps(rows[0][i], rows[1][i], rows[2][i], rows[3][i], rows[4][i], rows[5][i],
                                           rows[6][i], rows[7][i]);
      dots = _mm256_add_ps(dots, _mm256_mul_ps(_mm256_set1_ps(q[i]), column));
    }
    // finish for the eight rows at once: the same correctly rounded square
    // roots, product and quotient, and 0 where either norm is zero.
    const __m256 zero = _mm256_setzero_ps();
    const __m256 nb = _mm256_loadu_ps(norms);
    const __m256 denominator = _mm256_mul_ps(_mm256_set1_ps(std::sqrt(qn)), _mm256_sqrt_ps(nb));
    const __m256 cos = _mm256_div_ps(dots, denominator);
    const __m256 zero_norm = _mm256_or_ps(_mm256_cmp_ps(nb, zero, _CMP_EQ_OQ),
                                          _mm256_cmp_ps(_mm256_set1_ps(qn), zero, _CMP_EQ_OQ));
    _mm256_storeu_ps(out, _mm256_blendv_ps(cos, zero, zero_norm));
  } else {
    for (size_t r = 0; r < R; ++r) {
      const float* row = rows[r];
      float d = reduce8(acc[r]);
      for (size_t i = full; i < m; ++i) d = d + q[i] * row[i];
      out[r] = finish(d, qn, norms[r]);
    }
  }
}

template <size_t R>
__attribute__((target("avx512f"))) inline void rows_block_avx512(const float* q, size_t m, float qn,
                                                                 const float* const* rows, const float* norms,
                                                                 float* out) {
  const size_t full = m / 16 * 16;
  __m512 acc[R];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  for (size_t i = 0; i < full; i += 16) {
    const __m512 x = _mm512_loadu_ps(q + i);
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) acc[r] = _mm512_fmadd_ps(x, _mm512_loadu_ps(rows[r] + i), acc[r]);
  }
  for (size_t r = 0; r < R; ++r) {
    const float* row = rows[r];
    float d = reduce16(acc[r]);
    for (size_t i = full; i < m; ++i) d = d + q[i] * row[i];
    out[r] = finish(d, qn, norms[r]);
  }
}

// Rows scored together by cosines_of_rows: enough independent chains to keep
// both multiply-add units busy, few enough to stay in registers.
constexpr size_t kRowsTogether = 8;

// A scan asks for the block of rows this many rows ahead of the one it
// scores, so more of the stream is in flight than the processor's own
// prefetching keeps.
constexpr size_t kRowsAheadOfScan = 32;

// Rows of at least this many bytes are left to the processor's own
// prefetching: each of the block's rows is then a run long enough for it to
// follow, and asking for the rows as well only queues requests behind it (a
// 768-float scan of 150 MB took a tenth to a sixth less time without them, on
// one thread and on eight; a little less at 512 floats). Shorter rows end
// before it catches on, and there asking ahead pays (a third less time at 128
// floats).
constexpr size_t kRowBytesLeftToProcessor = 2048;

inline bool ask_for_rows_ahead(size_t m) { return m * sizeof(float) < kRowBytesLeftToProcessor; }

// The kRowsTogether rows from row k of consecutive rows of m elements.
inline std::array<const float*, kRowsTogether> block_of(const float* rows, size_t k, size_t m) {
  std::array<const float*, kRowsTogether> out;
  for (size_t r = 0; r < kRowsTogether; ++r) out[r] = rows + (k + r) * m;
  return out;
}

inline void prefetch_rows(const float* first, size_t floats) {
  const char* p = reinterpret_cast<const char*>(first);
  for (size_t b = 0; b < floats * sizeof(float); b += 64) __builtin_prefetch(p + b);
}

void rows_portable(const float* q, size_t m, float qn, const float* rows, const float* norms, size_t count,
                   float* out) {
  const bool ask_ahead = ask_for_rows_ahead(m);
  size_t k = 0;
  for (; k + kRowsTogether <= count; k += kRowsTogether) {
    const size_t ahead = k + kRowsAheadOfScan;
    if (ask_ahead && ahead + kRowsTogether <= count) prefetch_rows(rows + ahead * m, kRowsTogether * m);
    rows_block_portable<kRowsTogether>(q, m, qn, block_of(rows, k, m).data(), norms + k, out + k);
  }
  for (; k < count; ++k) {
    const float* row = rows + k * m;
    rows_block_portable<1>(q, m, qn, &row, norms + k, out + k);
  }
}

__attribute__((target("avx2,fma"))) void rows_avx2(const float* q, size_t m, float qn, const float* rows,
                                                   const float* norms, size_t count, float* out) {
  const bool ask_ahead = ask_for_rows_ahead(m);
  size_t k = 0;
  for (; k + kRowsTogether <= count; k += kRowsTogether) {
    const size_t ahead = k + kRowsAheadOfScan;
    if (ask_ahead && ahead + kRowsTogether <= count) prefetch_rows(rows + ahead * m, kRowsTogether * m);
    rows_block_avx2<kRowsTogether>(q, m, qn, block_of(rows, k, m).data(), norms + k, out + k);
  }
  for (; k < count; ++k) {
    const float* row = rows + k * m;
    rows_block_avx2<1>(q, m, qn, &row, norms + k, out + k);
  }
}

__attribute__((target("avx512f"))) void rows_avx512(const float* q, size_t m, float qn, const float* rows,
                                                     const float* norms, size_t count, float* out) {
  const bool ask_ahead = ask_for_rows_ahead(m);
  size_t k = 0;
  for (; k + kRowsTogether <= count; k += kRowsTogether) {
    const size_t ahead = k + kRowsAheadOfScan;
    if (ask_ahead && ahead + kRowsTogether <= count) prefetch_rows(rows + ahead * m, kRowsTogether * m);
    rows_block_avx512<kRowsTogether>(q, m, qn, block_of(rows, k, m).data(), norms + k, out + k);
  }
  for (; k < count; ++k) {
    const float* row = rows + k * m;
    rows_block_avx512<1>(q, m, qn, &row, norms + k, out + k);
  }
}

// Scattered rows of cosines_from_norms: the next block's rows are asked for
// (the first 1 KiB of each) while one block is scored.
inline void prefetch_row(const float* row, size_t m) {
  const size_t bytes = std::min<size_t>(m * sizeof(float), 1024);
  const char* p = reinterpret_cast<const char*>(row);
  for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b);
}

inline void prefetch_block(const float* const* rows, size_t from, size_t count, size_t m) {
  for (size_t j = from; j < count && j < from + kRowsTogether; ++j) prefetch_row(rows[j], m);
}

// The rows of cosines_from_norms on one kernel, kRowsTogether at a time:
// the same product sums and finish as each single call.
void cosines_portable(const float* q, size_t m, float qn, const float* const* rows, const float* norms,
                      size_t count, bool scattered, float* out) {
  if (scattered) prefetch_block(rows, 0, count, m);
  size_t k = 0;
  for (; k + kRowsTogether <= count; k += kRowsTogether) {
    if (scattered) prefetch_block(rows, k + kRowsTogether, count, m);
    rows_block_portable<kRowsTogether>(q, m, qn, rows + k, norms + k, out + k);
  }
  for (; k < count; ++k) rows_block_portable<1>(q, m, qn, rows + k, norms + k, out + k);
}

__attribute__((target("avx2,fma"))) void cosines_avx2(const float* q, size_t m, float qn, const float* const* rows,
                                                      const float* norms, size_t count, bool scattered,
                                                      float* out) {
  if (scattered) prefetch_block(rows, 0, count, m);
  size_t k = 0;
  for (; k + kRowsTogether <= count; k += kRowsTogether) {
    if (scattered) prefetch_block(rows, k + kRowsTogether, count, m);
    rows_block_avx2<kRowsTogether>(q, m, qn, rows + k, norms + k, out + k);
  }
  for (; k < count; ++k) rows_block_avx2<1>(q, m, qn, rows + k, norms + k, out + k);
}

__attribute__((target("avx512f"))) void cosines_avx512(const float* q, size_t m, float qn, const float* const* rows,
                                                       const float* norms, size_t count, bool scattered,
                                                       float* out) {
  if (scattered) prefetch_block(rows, 0, count, m);
  size_t k = 0;
  for (; k + kRowsTogether <= count; k += kRowsTogether) {
    if (scattered) prefetch_block(rows, k + kRowsTogether, count, m);
    rows_block_avx512<kRowsTogether>(q, m, qn, rows + k, norms + k, out + k);
  }
  for (; k < count; ++k) rows_block_avx512<1>(q, m, qn, rows + k, norms + k, out + k);
}

}  // namespace

float squared_norm(std::span<const float> x) { return dot_dispatch(x.data(), x.data(), x.size()); }

float dot_product(std::span<const float> a, std::span<const float> b) {
  return dot_dispatch(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
}

float cosine_from_parts(float dot, float na, float nb) { return finish(dot, na, nb); }

void cosines_from_norms(const float* query, size_t m, float query_norm, const float* const* rows,
                        const float* norms, size_t count, bool scattered, float* out) {
  switch (cosine_kernel()) {
    case CosineKernel::Avx512:
      return cosines_avx512(query, m, query_norm, rows, norms, count, scattered, out);
    case CosineKernel::Avx2:
      return cosines_avx2(query, m, query_norm, rows, norms, count, scattered, out);
    case CosineKernel::Portable:
      break;
  }
  cosines_portable(query, m, query_norm, rows, norms, count, scattered, out);
}

void cosines_of_rows(const float* query, size_t m, float query_norm, const float* rows, const float* norms,
                     size_t count, float* out) {
  cosines_of_rows_on(cosine_kernel(), query, m, query_norm, rows, norms, count, out);
}

void cosines_of_rows_on(CosineKernel kernel, const float* query, size_t m, float query_norm, const float* rows,
                        const float* norms, size_t count, float* out) {
  switch (kernel) {
    case CosineKernel::Avx512:
      return rows_avx512(query, m, query_norm, rows, norms, count, out);
    case CosineKernel::Avx2:
      return rows_avx2(query, m, query_norm, rows, norms, count, out);
    case CosineKernel::Portable:
      break;
  }
  rows_portable(query, m, query_norm, rows, norms, count, out);
}

namespace {

// Rows of cosines_384_with_norm asked for ahead of the one scored. The
// first rows are asked for whole before the loop; after that each row
// scored asks for the one this many places on, a pair of lines with each
// group of products (cosine_384_fused), not all 24 lines at once: a burst
// of 24 requests waits for free fill buffers before the products can go
// on, while spread requests keep the buffers busy under the arithmetic
// (about a tenth less time per re-rank, 4 to 20 % in paired runs; leads of
// 3, 4 and 6 alike).
constexpr size_t kRows384Ahead = 4;

// The four-accumulator sum of x_i * y_i over 384 elements.
__attribute__((target("avx2,fma"))) inline float sum_products_384(const float* x, const float* y) {
  __m256 acc0 = _mm256_mul_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(y));
  __m256 acc1 = _mm256_mul_ps(_mm256_loadu_ps(x + 8), _mm256_loadu_ps(y + 8));
  __m256 acc2 = _mm256_mul_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(y + 16));
  __m256 acc3 = _mm256_mul_ps(_mm256_loadu_ps(x + 24), _mm256_loadu_ps(y + 24));
#pragma GCC unroll 11
  for (size_t g = 32; g < 384; g += 32) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + g), _mm256_loadu_ps(y + g), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + g + 8), _mm256_loadu_ps(y + g + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + g + 16), _mm256_loadu_ps(y + g + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + g + 24), _mm256_loadu_ps(y + g + 24), acc3);
  }
  return reduce8(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
}

// sum_products_384(a, b) and sum_products_384(b, b) in one pass over b: each
// of the eight accumulators takes the same terms in the same order as in
// its own call, so both sums are bit for bit those calls'. Each group of b
// is loaded once and stays in a register for its two products (two
// separate calls would load b twice, and inlined side by side keep all of
// it live and spill it).
// `ahead` (nullptr: none) is a row asked for while this one is scored, two
// of its lines with each group of 32 elements.
__attribute__((target("avx2,fma"))) inline float cosine_384_fused(const float* a, const float* b, float na,
                                                                  const float* ahead = nullptr) {
  if (ahead != nullptr) {
    __builtin_prefetch(ahead);
    __builtin_prefetch(ahead + 16);
  }
  __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
  __m256 b2 = _mm256_loadu_ps(b + 16), b3 = _mm256_loadu_ps(b + 24);
  __m256 d0 = _mm256_mul_ps(_mm256_loadu_ps(a), b0), n0 = _mm256_mul_ps(b0, b0);
  __m256 d1 = _mm256_mul_ps(_mm256_loadu_ps(a + 8), b1), n1 = _mm256_mul_ps(b1, b1);
  __m256 d2 = _mm256_mul_ps(_mm256_loadu_ps(a + 16), b2), n2 = _mm256_mul_ps(b2, b2);
  __m256 d3 = _mm256_mul_ps(_mm256_loadu_ps(a + 24), b3), n3 = _mm256_mul_ps(b3, b3);
  for (size_t g = 32; g < 384; g += 32) {
    if (ahead != nullptr) {
      __builtin_prefetch(ahead + g);
      __builtin_prefetch(ahead + g + 16);
    }
    b0 = _mm256_loadu_ps(b + g);
    b1 = _mm256_loadu_ps(b + g + 8);
    b2 = _mm256_loadu_ps(b + g + 16);
    b3 = _mm256_loadu_ps(b + g + 24);
    d0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + g), b0, d0);
    n0 = _mm256_fmadd_ps(b0, b0, n0);
    d1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + g + 8), b1, d1);
    n1 = _mm256_fmadd_ps(b1, b1, n1);
    d2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + g + 16), b2, d2);
    n2 = _mm256_fmadd_ps(b2, b2, n2);
    d3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + g + 24), b3, d3);
    n3 = _mm256_fmadd_ps(b3, b3, n3);
  }
  const float dot = reduce8(_mm256_add_ps(_mm256_add_ps(d0, d1), _mm256_add_ps(d2, d3)));
  const float nb = reduce8(_mm256_add_ps(_mm256_add_ps(n0, n1), _mm256_add_ps(n2, n3)));
  return finish(dot, na, nb);
}

// The 1536 bytes of one 384-float row.
inline void prefetch_row_384(const float* row) {
  const char* p = reinterpret_cast<const char*>(row);
  for (size_t b = 0; b < 384 * sizeof(float); b += 64) __builtin_prefetch(p + b);
}

}  // namespace

__attribute__((target("avx2,fma"))) float squared_norm_384(const float* x) { return sum_products_384(x, x); }

__attribute__((target("avx2,fma"))) float cosine_384_with_norm(const float* a, const float* b, float na) {
  return cosine_384_fused(a, b, na);
}

__attribute__((target("avx2,fma"))) void cosines_384_with_norm(const float* query, float query_norm,
                                                               const float* const* rows, size_t count, float* out) {
  for (size_t k = 0; k < count && k < kRows384Ahead; ++k) prefetch_row_384(rows[k]);
  size_t k = 0;
  for (; k + kRows384Ahead < count; ++k) out[k] = cosine_384_fused(query, rows[k], query_norm, rows[k + kRows384Ahead]);
  for (; k < count; ++k) out[k] = cosine_384_fused(query, rows[k], query_norm);
}

bool avx2_cosine_available() {
  static const bool available = cpu_features().avx2 && cpu_features().fma;
  return available;
}

bool avx512_cosine_available() { return cpu_features().avx512f; }

CosineKernel cosine_kernel() {
  // Features and the once-per-process switch never change: resolve once.
  static const CosineKernel kernel = !no_avx512_switch() && avx512_cosine_available() ? CosineKernel::Avx512
                                     : avx2_cosine_available()                         ? CosineKernel::Avx2
                                                                                       : CosineKernel::Portable;
  return kernel;
}

bool use_cosine_384() { return !disable_384_kernel_switch() && avx2_cosine_available(); }

namespace {
float dot_dispatch(const float* a, const float* b, size_t m) {
  switch (cosine_kernel()) {
    case CosineKernel::Avx512:
      return dot_avx512(a, b, m);
    case CosineKernel::Avx2:
      return dot_avx2(a, b, m);
    case CosineKernel::Portable:
      break;
  }
  return dot_portable(a, b, m);
}
}  // namespace

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  switch (cosine_kernel()) {
    case CosineKernel::Avx512:
      return cosine_similarity_avx512(a, b);
    case CosineKernel::Avx2:
      return cosine_similarity_avx2(a, b);
    case CosineKernel::Portable:
      break;
  }
  return cosine_similarity_portable(a, b);
}

float cosine_similarity_f16(std::span<const uint16_t> a, std::span<const uint16_t> b) {
  std::vector<float> wa(a.size()), wb(b.size());
  half_to_float_n(a.data(), wa.data(), a.size());
  half_to_float_n(b.data(), wb.data(), b.size());
  return cosine_similarity(wa, wb);
}

}  // namespace zorvanedb
