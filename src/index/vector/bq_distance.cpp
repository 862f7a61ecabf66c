/*
 * Computes two distances between two-bit codes: a weighted one, where sign agreement counts more
 * the more strong bits the pair has, and a plain count of differing bits. Each comes in several
 * kernels, from baseline 128-bit code to AVX-512, that differ in speed and in the lengths they
 * accept but not in the result. Single-pair functions take the four planes as separate pointers,
 * while row and pair kernels take whole codes with the strong words directly after the sign words.
 * The selector functions near the end match processor features, switches and code length to a
 * kernel. Callers should go through them, because a kernel run on a processor without its
 * instructions stops the program.
 */
#include "index/vector/bq_distance.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "common/platform.hpp"
#include "index/vector/vector_switches.hpp"

namespace zorvanedb {
namespace {

// The six class counts of the weighted distance: m0/m1/m2 (no, one, two
// strong bits) split by equal (e) and differing (x) signs.
struct ClassCounts {
  int64_t c0e = 0, c0x = 0, c1e = 0, c1x = 0, c2e = 0, c2x = 0;
  // Each element adds its weight (1, 2 or 4 for zero, one or two strong bits) when the signs agree
  // and subtracts it when they differ, so the score lies between -4d and 4d.
  int64_t score() const { return c0e - c0x + 2 * (c1e - c1x) + 4 * (c2e - c2x); }
};

// Turns the score into a distance from 0 to 8d, smaller meaning closer. Identical codes do not
// give 0 unless every element is strong: with d = 64, equal signs and 10 elements strong in both,
// the score is 54 + 40 = 94 and the distance 256 - 94 = 162.
uint32_t finish_distance(uint64_t d, int64_t score) {
  return static_cast<uint32_t>(static_cast<int64_t>(4 * d) - score);
}

// Sorts the elements of one word into the six classes. The mask matters because both complements
// turn unused high bits into ones, which would otherwise be counted as weak elements with equal
// signs.
inline void add_word(ClassCounts& c, uint64_t as, uint64_t ag, uint64_t bs, uint64_t bg, uint64_t mask) {
  const uint64_t x = (as ^ bs) & mask;
  const uint64_t e = ~(as ^ bs) & mask;
  const uint64_t m0 = ~(ag | bg) & mask;
  const uint64_t m1 = (ag ^ bg) & mask;
  const uint64_t m2 = ag & bg & mask;
  c.c0e += std::popcount(m0 & e);
  c.c0x += std::popcount(m0 & x);
  c.c1e += std::popcount(m1 & e);
  c.c1x += std::popcount(m1 & x);
  c.c2e += std::popcount(m2 & e);
  c.c2x += std::popcount(m2 & x);
}

// The same classes as add_word for a word in which all 64 bits are elements. It has no mask, so a
// partly used last word must not come here.
__attribute__((target("popcnt"))) inline void add_word_popcnt(ClassCounts& c, uint64_t as, uint64_t ag, uint64_t bs,
                                                              uint64_t bg) {
  const uint64_t x = as ^ bs;
  const uint64_t m1 = ag ^ bg;
  const uint64_t m2 = ag & bg;
  const uint64_t any = ag | bg;
  c.c0e += _mm_popcnt_u64(~(any | x));
  c.c0x += _mm_popcnt_u64(x & ~any);
  c.c1e += _mm_popcnt_u64(m1 & ~x);
  c.c1x += _mm_popcnt_u64(m1 & x);
  c.c2e += _mm_popcnt_u64(m2 & ~x);
  c.c2x += _mm_popcnt_u64(m2 & x);
}

// Population count of each 64-bit half, with the baseline 128-bit operations:
// pairwise bit sums, nibble sums, byte sums.
inline __m128i popcount_epi64_sse2(__m128i v) {
  const __m128i m1 = _mm_set1_epi8(0x55);
  const __m128i m2 = _mm_set1_epi8(0x33);
  const __m128i m4 = _mm_set1_epi8(0x0f);
  // The 64-bit shifts carry bits across byte borders, and the masks remove them. A byte 0xFF
  // becomes 0xAA (four pairs of 2), then 0x44 (two nibbles of 4), then 8.
  v = _mm_sub_epi8(v, _mm_and_si128(_mm_srli_epi64(v, 1), m1));
  v = _mm_add_epi8(_mm_and_si128(v, m2), _mm_and_si128(_mm_srli_epi64(v, 2), m2));
  v = _mm_and_si128(_mm_add_epi8(v, _mm_srli_epi64(v, 4)), m4);
  // The sum of absolute differences from zero adds the eight byte counts of each half into one
  // 64-bit number.
  return _mm_sad_epu8(v, _mm_setzero_si128());
}

inline int64_t sum_epi64(__m128i v) {
  return _mm_cvtsi128_si64(v) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v));
}

// Unaligned on purpose: with an odd number of words per plane, the strong plane of a code starts 8
// bytes off a 16-byte boundary.
inline __m128i load2(const uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

// Works for any d and is the only single-pair weighted kernel that masks a partial last word. For
// d = 300 it takes four words in the vector loop, none in the word loop, and then the low 44 bits
// of word 4.
uint32_t bq_distance_portable(const uint64_t* as, const uint64_t* ag, const uint64_t* bs, const uint64_t* bg,
                              uint64_t d) {
  const uint64_t whole = d / 64;
  uint64_t w = 0;
  ClassCounts c;
  // Below 256 elements there are no four whole words, so the vector loop would do nothing and its
  // setup and lane sums are skipped.
  if (d >= 256) {
    __m128i c0e = _mm_setzero_si128(), c0x = c0e, c1e = c0e, c1x = c0e, c2e = c0e, c2x = c0e;
    const __m128i ones = _mm_set1_epi32(-1);
    for (; w + 4 <= whole; w += 4) {
      for (uint64_t h = 0; h < 4; h += 2) {
        const __m128i x = _mm_xor_si128(load2(as + w + h), load2(bs + w + h));
        const __m128i sa = load2(ag + w + h), sb = load2(bg + w + h);
        const __m128i any = _mm_or_si128(sa, sb);
        const __m128i m1 = _mm_xor_si128(sa, sb);
        const __m128i m2 = _mm_and_si128(sa, sb);
        c0e = _mm_add_epi64(c0e, popcount_epi64_sse2(_mm_xor_si128(_mm_or_si128(any, x), ones)));
        // The andnot operation complements its first operand, so swapping the arguments would
        // count a different class.
        c0x = _mm_add_epi64(c0x, popcount_epi64_sse2(_mm_andnot_si128(any, x)));
        c1e = _mm_add_epi64(c1e, popcount_epi64_sse2(_mm_andnot_si128(x, m1)));
        c1x = _mm_add_epi64(c1x, popcount_epi64_sse2(_mm_and_si128(x, m1)));
        c2e = _mm_add_epi64(c2e, popcount_epi64_sse2(_mm_andnot_si128(x, m2)));
        c2x = _mm_add_epi64(c2x, popcount_epi64_sse2(_mm_and_si128(x, m2)));
      }
    }
    c.c0e = sum_epi64(c0e);
    c.c0x = sum_epi64(c0x);
    c.c1e = sum_epi64(c1e);
    c.c1x = sum_epi64(c1x);
    c.c2e = sum_epi64(c2e);
    c.c2x = sum_epi64(c2x);
  }
  for (; w < whole; ++w) add_word(c, as[w], ag[w], bs[w], bg[w], ~uint64_t{0});
  // The test also protects memory: when d is a multiple of 64, w already stands one past the last
  // word of each plane.
  if (d % 64 != 0) add_word(c, as[w], ag[w], bs[w], bg[w], (uint64_t{1} << (d % 64)) - 1);
  return finish_distance(d, c.score());
}

namespace {

__attribute__((target("avx2"))) inline __m256i popcount_epi64_avx2(__m256i v) {
  // The 16 nibble counts appear twice because the byte shuffle looks up within each 128-bit lane
  // separately.
  const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                       2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_and_si256(v, low);
  // There is no per-byte shift, so 16-bit lanes are shifted and the mask clears the bits that came
  // in from the neighbouring byte.
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
  const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(lut, lo), _mm256_shuffle_epi8(lut, hi));
  return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

__attribute__((target("avx2"))) inline int64_t sum_epi64_avx2(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return sum_epi64(s);
}

__attribute__((target("avx"))) inline __m256i load4(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

}  // namespace

// Needs d to be a multiple of 64: elements past the last whole word would not be counted, yet
// finish_distance would still use the full d. bq_distance_kernel keeps other dimensions away. For
// d = 384 one vector step covers four words and the scalar loop the other two.
__attribute__((target("avx2,popcnt"))) uint32_t bq_distance_avx2(const uint64_t* as, const uint64_t* ag,
                                                                  const uint64_t* bs, const uint64_t* bg, uint64_t d) {
  const uint64_t words = d / 64;
  uint64_t w = 0;
  __m256i c0e = _mm256_setzero_si256(), c0x = c0e, c1e = c0e, c1x = c0e, c2e = c0e, c2x = c0e;
  const __m256i ones = _mm256_set1_epi32(-1);
  for (; w + 4 <= words; w += 4) {
    const __m256i x = _mm256_xor_si256(load4(as + w), load4(bs + w));
    const __m256i sa = load4(ag + w), sb = load4(bg + w);
    const __m256i any = _mm256_or_si256(sa, sb);
    const __m256i m1 = _mm256_xor_si256(sa, sb);
    const __m256i m2 = _mm256_and_si256(sa, sb);
    c0e = _mm256_add_epi64(c0e, popcount_epi64_avx2(_mm256_xor_si256(_mm256_or_si256(any, x), ones)));
    c0x = _mm256_add_epi64(c0x, popcount_epi64_avx2(_mm256_andnot_si256(any, x)));
    c1e = _mm256_add_epi64(c1e, popcount_epi64_avx2(_mm256_andnot_si256(x, m1)));
    c1x = _mm256_add_epi64(c1x, popcount_epi64_avx2(_mm256_and_si256(x, m1)));
    c2e = _mm256_add_epi64(c2e, popcount_epi64_avx2(_mm256_andnot_si256(x, m2)));
    c2x = _mm256_add_epi64(c2x, popcount_epi64_avx2(_mm256_and_si256(x, m2)));
  }
  ClassCounts c;
  if (w != 0) {  // short codes skip the (all-zero) lane sums
    c.c0e = sum_epi64_avx2(c0e);
    c.c0x = sum_epi64_avx2(c0x);
    c.c1e = sum_epi64_avx2(c1e);
    c.c1x = sum_epi64_avx2(c1x);
    c.c2e = sum_epi64_avx2(c2e);
    c.c2x = sum_epi64_avx2(c2x);
  }
  for (; w < words; ++w) add_word_popcnt(c, as[w], ag[w], bs[w], bg[w]);
  return finish_distance(d, c.score());
}

namespace {
__attribute__((target("avx512f"))) inline __m512i load8(const uint64_t* p) { return _mm512_loadu_si512(p); }

// Sum of the eight lanes. (Written out: this compiler's reduce and andnot
// helpers trip its uninitialised-value warnings.)
__attribute__((target("avx512f"))) inline int64_t sum8(__m512i v) {
  // The aligned store below faults on an address that is not a multiple of 64.
  alignas(64) int64_t lanes[8];
  _mm512_store_si512(lanes, v);
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// ~a & b.
__attribute__((target("avx512f"))) inline __m512i andnot8(__m512i a, __m512i b) {
  return _mm512_and_si512(_mm512_xor_si512(a, _mm512_set1_epi64(-1)), b);
}
}  // namespace

// The eight-word form of bq_distance_avx2, under the same rule that d is a multiple of 64. For d =
// 768 it takes one vector step and then four single words, which is why popcnt is among its
// required features.
__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) uint32_t bq_distance_avx512(
    const uint64_t* as, const uint64_t* ag, const uint64_t* bs, const uint64_t* bg, uint64_t d) {
  const uint64_t words = d / 64;
  uint64_t w = 0;
  __m512i c0e = _mm512_setzero_si512(), c0x = c0e, c1e = c0e, c1x = c0e, c2e = c0e, c2x = c0e;
  for (; w + 8 <= words; w += 8) {
    const __m512i x = _mm512_xor_si512(load8(as + w), load8(bs + w));
    const __m512i sa = load8(ag + w), sb = load8(bg + w);
    const __m512i any = _mm512_or_si512(sa, sb);
    const __m512i m1 = _mm512_xor_si512(sa, sb);
    const __m512i m2 = _mm512_and_si512(sa, sb);
    // ~(any | x) as a ternary-free complement: xor with all ones.
    c0e = _mm512_add_epi64(c0e, _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_or_si512(any, x), _mm512_set1_epi64(-1))));
    c0x = _mm512_add_epi64(c0x, _mm512_popcnt_epi64(andnot8(any, x)));
    c1e = _mm512_add_epi64(c1e, _mm512_popcnt_epi64(andnot8(x, m1)));
    c1x = _mm512_add_epi64(c1x, _mm512_popcnt_epi64(_mm512_and_si512(x, m1)));
    c2e = _mm512_add_epi64(c2e, _mm512_popcnt_epi64(andnot8(x, m2)));
    c2x = _mm512_add_epi64(c2x, _mm512_popcnt_epi64(_mm512_and_si512(x, m2)));
  }
  ClassCounts c;
  if (w != 0) {  // short codes skip the (all-zero) lane sums
    c.c0e = sum8(c0e);
    c.c0x = sum8(c0x);
    c.c1e = sum8(c1e);
    c.c1x = sum8(c1x);
    c.c2e = sum8(c2e);
    c.c2x = sum8(c2x);
  }
  for (; w < words; ++w) add_word_popcnt(c, as[w], ag[w], bs[w], bg[w]);
  return finish_distance(d, c.score());
}

// Counts differing bits over both planes, so an element contributes 0, 1 or 2. It works on whole
// words without a mask and relies on the unused bits of the last word being equal in both codes,
// which holds for encoded vectors because those bits are zero.
uint32_t bq_hamming_portable(const uint64_t* as, const uint64_t* ag, const uint64_t* bs, const uint64_t* bg,
                             uint64_t words) {
  uint64_t w = 0;
  __m128i acc = _mm_setzero_si128();
  for (; w + 4 <= words; w += 4) {
    for (uint64_t h = 0; h < 4; h += 2) {
      acc = _mm_add_epi64(acc, popcount_epi64_sse2(_mm_xor_si128(load2(as + w + h), load2(bs + w + h))));
      acc = _mm_add_epi64(acc, popcount_epi64_sse2(_mm_xor_si128(load2(ag + w + h), load2(bg + w + h))));
    }
  }
  int64_t total = sum_epi64(acc);
  for (; w < words; ++w) total += std::popcount(as[w] ^ bs[w]) + std::popcount(ag[w] ^ bg[w]);
  return static_cast<uint32_t>(total);
}

__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) uint32_t bq_hamming_avx512(
    const uint64_t* as, const uint64_t* ag, const uint64_t* bs, const uint64_t* bg, uint64_t words) {
  uint64_t w = 0;
  __m512i acc = _mm512_setzero_si512();
  for (; w + 8 <= words; w += 8) {
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_xor_si512(load8(as + w), load8(bs + w))));
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_xor_si512(load8(ag + w), load8(bg + w))));
  }
  // Fewer than eight words remain, so this step runs at most once. For 6 words per plane it takes
  // four and leaves two to the scalar loop; for 12 it finishes the work.
  if (w + 4 <= words) {
    // Four words through a masked 512-bit load, so AVX-512VL is not needed.
    const __mmask8 four = 0x0f;
    // Words outside the mask are neither read nor able to fault, so the wide load may reach past
    // the end of a plane.
    const __m512i s = _mm512_xor_si512(_mm512_maskz_loadu_epi64(four, as + w), _mm512_maskz_loadu_epi64(four, bs + w));
    const __m512i g = _mm512_xor_si512(_mm512_maskz_loadu_epi64(four, ag + w), _mm512_maskz_loadu_epi64(four, bg + w));
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(s));
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(g));
    w += 4;
  }
  int64_t total = sum8(acc);
  for (; w < words; ++w) total += _mm_popcnt_u64(as[w] ^ bs[w]) + _mm_popcnt_u64(ag[w] ^ bg[w]);
  return static_cast<uint32_t>(total);
}

// Fixed to 12 words per plane, taken as eight in a 512-bit register and four in a 256-bit one. It
// has no length argument, so shorter codes would be read past their end. The 256-bit count is what
// requires AVX-512VL.
__attribute__((target("avx512f,avx512vl,avx512vpopcntdq"))) uint32_t bq_hamming_768_avx512(
    const uint64_t* as, const uint64_t* ag, const uint64_t* bs, const uint64_t* bg) {
  const __m512i s8 = _mm512_popcnt_epi64(_mm512_xor_si512(load8(as), load8(bs)));
  const __m512i g8 = _mm512_popcnt_epi64(_mm512_xor_si512(load8(ag), load8(bg)));
  const __m256i s4 = _mm256_popcnt_epi64(_mm256_xor_si256(load4(as + 8), load4(bs + 8)));
  const __m256i g4 = _mm256_popcnt_epi64(_mm256_xor_si256(load4(ag + 8), load4(bg + 8)));
  alignas(32) int64_t tail[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(tail), _mm256_add_epi64(s4, g4));
  return static_cast<uint32_t>(sum8(_mm512_add_epi64(s8, g8)) + (tail[0] + tail[1]) + (tail[2] + tail[3]));
}

// Counts differing bits in six words per plane, the same quantity as bq_hamming. It is not the
// weighted distance that bq_distance returns, and the two must not be mixed when comparing
// candidates.
__attribute__((target("popcnt"))) uint32_t bq_distance_384(const uint64_t* as, const uint64_t* ag,
                                                           const uint64_t* bs, const uint64_t* bg) {
  uint64_t total = 0;
  for (int w = 0; w < 6; ++w) total += _mm_popcnt_u64(as[w] ^ bs[w]) + _mm_popcnt_u64(ag[w] ^ bg[w]);
  return static_cast<uint32_t>(total);
}


// ---- many codes at once ------------------------------------------------------------

namespace {

// The weighted distance by five counts per word instead of six. With
// x = a.sign ^ b.sign, m1 = a.strong ^ b.strong, m2 = a.strong & b.strong and
// n = ~(a.strong | b.strong), all limited to the first d bits, and since
// n, m1 and m2 split those d bits, the score is
//   d + pc(m1) + 3 pc(m2) - 2 (pc(x & n) + 2 pc(x & m1) + 4 pc(x & m2)),
// so the distance 4d - score is 3d - pc(m1) - 3 pc(m2) + 2 (...).
// `last` masks the last word to its low d % 64 bits (all ones when d is a
// multiple of 64).
template <int W>
__attribute__((target("popcnt"))) inline uint32_t weighted_fixed(const uint64_t* a, const uint64_t* b, uint64_t d,
                                                                 uint64_t last) {
  // Traced for d = 64 with 10 elements strong in both codes and the rest weak: with equal signs p1
  // = 0, p2 = 10 and crossed = 0, giving 192 - 30 = 162. If one of those strong pairs differs in
  // sign, crossed becomes 4 and the result 170.
  uint64_t p1 = 0, p2 = 0, crossed = 0;
#pragma GCC unroll 8
  for (int w = 0; w < W; ++w) {
    const uint64_t mask = w == W - 1 ? last : ~uint64_t{0};
    const uint64_t x = (a[w] ^ b[w]) & mask;
    const uint64_t ag = a[W + w], bg = b[W + w];
    const uint64_t m1 = (ag ^ bg) & mask;
    const uint64_t m2 = ag & bg & mask;
    p1 += _mm_popcnt_u64(m1);
    p2 += _mm_popcnt_u64(m2);
    // The complement needs no mask of its own, because x has already been limited to the valid
    // bits.
    crossed += _mm_popcnt_u64(x & ~(ag | bg)) + 2 * _mm_popcnt_u64(x & m1) + 4 * _mm_popcnt_u64(x & m2);
  }
  // The unsigned subtraction cannot wrap: m1 and m2 share no bits, so p1 + 3 * p2 is at most 3d.
  return static_cast<uint32_t>(3 * d - p1 - 3 * p2 + 2 * crossed);
}

// A multiple of 64 needs its own case, since the shift formula would give 0 there and drop the
// whole last word. For d = 100 the mask keeps the low 36 bits.
inline uint64_t last_word_mask(uint64_t d) { return d % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (d % 64)) - 1; }

// The unnamed parameter is the word count, kept so that the signature matches the other pair
// kernels. W takes its place, so the selector must pick the instance whose W equals the stored
// width.
template <int W>
__attribute__((target("popcnt"))) uint32_t pair_weighted_fixed(const uint64_t* a, const uint64_t* b, uint64_t,
                                                               uint64_t d) {
  return weighted_fixed<W>(a, b, d, last_word_mask(d));
}

// Scores the codes named by ids against q, writing out[k] for ids[k]; out needs room for count
// results. q must have its strong words directly after its W sign words, as a stored code does. A
// BqQueryCode has them 48 words on, so its layout fits only when W is 48.
template <int W>
__attribute__((target("popcnt"))) void row_weighted_fixed(const uint64_t* codes, uint64_t, const uint64_t* q,
                                                          const uint32_t* ids, size_t count, uint64_t d,
                                                          uint32_t* out) {
  const uint64_t last = last_word_mask(d);
  // The id is widened before multiplying, so the word offset does not wrap at 32 bits in a large
  // array.
  for (size_t k = 0; k < count; ++k) out[k] = weighted_fixed<W>(codes + size_t{ids[k]} * 2 * W, q, d, last);
}

// Nibble-lookup population counts of each byte of v (0 .. 8).
__attribute__((target("avx2"))) inline __m256i byte_counts_avx2(__m256i v) {
  // Returns counts per byte instead of folding them, so the caller can add several chunks in bytes
  // and pay for the wide sum less often.
  const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                       2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  return _mm256_add_epi8(_mm256_shuffle_epi8(lut, _mm256_and_si256(v, low)),
                         _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
}

// The five-count weighted distance (see weighted_fixed) for d a multiple of
// 64 (no last-word mask), four words of each plane at a time. Per byte and
// chunk, pc(m1) + 3 pc(m2) is at most 24 and pc(x & n) + 2 pc(x & m1) +
// 4 pc(x & m2) at most 32 (the three masks are disjoint), so the byte sums
// are folded every seven chunks; the last W % 4 words are counted one by one.
__attribute__((target("avx2,popcnt"))) inline uint32_t weighted_avx2(const uint64_t* a, const uint64_t* b,
                                                                     uint64_t words, uint64_t d) {
  const uint64_t full = words / 4;
  int64_t strong = 0, crossed = 0;
  uint64_t j = 0;
  while (j < full) {
    // Seven chunks reach at most 7 * 32 = 224 in a byte of c8 and 7 * 24 = 168 in one of s8. An
    // eighth could bring c8 to 256, which wraps to 0.
    const uint64_t stop = std::min<uint64_t>(full, j + 7);
    __m256i s8 = _mm256_setzero_si256(), c8 = _mm256_setzero_si256();
    for (; j < stop; ++j) {
      const __m256i x = _mm256_xor_si256(load4(a + 4 * j), load4(b + 4 * j));
      const __m256i ag = load4(a + words + 4 * j), bg = load4(b + words + 4 * j);
      const __m256i m1 = _mm256_xor_si256(ag, bg);
      const __m256i m2 = _mm256_and_si256(ag, bg);
      const __m256i p2 = byte_counts_avx2(m2);
      // Adds pc(m1) + 3 pc(m2) per byte, the tripling done as p2 + (p2 + p2).
      s8 = _mm256_add_epi8(s8, _mm256_add_epi8(byte_counts_avx2(m1), _mm256_add_epi8(p2, _mm256_add_epi8(p2, p2))));
      const __m256i c1 = byte_counts_avx2(_mm256_and_si256(x, m1));
      const __m256i c2 = byte_counts_avx2(_mm256_and_si256(x, m2));
      const __m256i c0 = byte_counts_avx2(_mm256_andnot_si256(_mm256_or_si256(ag, bg), x));
      const __m256i c12 = _mm256_add_epi8(c1, _mm256_add_epi8(c2, c2));
      // Doubling c12 = c1 + 2 c2 gives the weights 1, 2 and 4 by additions alone: c0 + 2 c1 + 4
      // c2.
      c8 = _mm256_add_epi8(c8, _mm256_add_epi8(c0, _mm256_add_epi8(c12, c12)));
    }
    strong += sum_epi64_avx2(_mm256_sad_epu8(s8, _mm256_setzero_si256()));
    crossed += sum_epi64_avx2(_mm256_sad_epu8(c8, _mm256_setzero_si256()));
  }
  for (uint64_t w = 4 * full; w < words; ++w) {
    const uint64_t x = a[w] ^ b[w];
    const uint64_t ag = a[words + w], bg = b[words + w];
    const uint64_t m1 = ag ^ bg, m2 = ag & bg;
    strong += static_cast<int64_t>(_mm_popcnt_u64(m1) + 3 * _mm_popcnt_u64(m2));
    crossed += static_cast<int64_t>(_mm_popcnt_u64(x & ~(ag | bg)) + 2 * _mm_popcnt_u64(x & m1) +
                                    4 * _mm_popcnt_u64(x & m2));
  }
  // Signed throughout, and the same formula as weighted_fixed, with p1 + 3 p2 already gathered in
  // strong.
  return static_cast<uint32_t>(static_cast<int64_t>(3 * d) - strong + 2 * crossed);
}

__attribute__((target("avx2,popcnt"))) uint32_t pair_weighted_avx2(const uint64_t* a, const uint64_t* b,
                                                                   uint64_t words, uint64_t d) {
  return weighted_avx2(a, b, words, d);
}

__attribute__((target("avx2,popcnt"))) void row_weighted_avx2(const uint64_t* codes, uint64_t words,
                                                              const uint64_t* q, const uint32_t* ids, size_t count,
                                                              uint64_t d, uint32_t* out) {
  for (size_t k = 0; k < count; ++k) out[k] = weighted_avx2(codes + size_t{ids[k]} * 2 * words, q, words, d);
}

// Any width: the single-pair dispatcher on the two planes of each code.
uint32_t pair_weighted_general(const uint64_t* a, const uint64_t* b, uint64_t words, uint64_t d) {
  // Splits each code into its two planes. Here words only locates the strong plane while d decides
  // how much is read, so this path also serves codes stored wider than d needs and widths without
  // a kernel of their own.
  return bq_distance(a, a + words, b, b + words, d);
}

void row_weighted_general(const uint64_t* codes, uint64_t words, const uint64_t* q, const uint32_t* ids,
                          size_t count, uint64_t d, uint32_t* out) {
  for (size_t k = 0; k < count; ++k) out[k] = pair_weighted_general(codes + size_t{ids[k]} * 2 * words, q, words, d);
}

// A differing bit counts the same in either plane, so both are read as one run of 2W words. This
// needs q in the stored layout, with W sign words and then W strong words.
template <int W>
__attribute__((target("popcnt"))) void row_hamming_fixed(const uint64_t* codes, uint64_t, const uint64_t* q,
                                                         const uint32_t* ids, size_t count, uint32_t* out) {
  for (size_t k = 0; k < count; ++k) {
    const uint64_t* c = codes + size_t{ids[k]} * 2 * W;
    uint64_t total = 0;
#pragma GCC unroll 16
    for (int w = 0; w < 2 * W; ++w) total += _mm_popcnt_u64(c[w] ^ q[w]);
    out[k] = static_cast<uint32_t>(total);
  }
}

// Both planes of a code are 2W consecutive words: eight at a time, the
// rest through a masked load.
__attribute__((target("avx512f,avx512vpopcntdq"))) void row_hamming_avx512(const uint64_t* codes, uint64_t words,
                                                                           const uint64_t* q, const uint32_t* ids,
                                                                           size_t count, uint32_t* out) {
  const uint64_t all = 2 * words;
  const uint64_t full = all / 8;
  // Keeps the low all % 8 lanes. Six words per plane give 12 words in all: one full step and a
  // tail mask of 0x0f. Four give exactly 8 and a mask of 0, which skips the tail.
  const __mmask8 tail = static_cast<__mmask8>((1u << (all % 8)) - 1);
  for (size_t k = 0; k < count; ++k) {
    const uint64_t* c = codes + size_t{ids[k]} * all;
    __m512i acc = _mm512_setzero_si512();
    for (uint64_t j = 0; j < full; ++j) {
      acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_xor_si512(load8(c + 8 * j), load8(q + 8 * j))));
    }
    if (tail != 0) {
      const __m512i x = _mm512_xor_si512(_mm512_maskz_loadu_epi64(tail, c + 8 * full),
                                         _mm512_maskz_loadu_epi64(tail, q + 8 * full));
      acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(x));
    }
    out[k] = static_cast<uint32_t>(sum8(acc));
  }
}

// Both planes of a code as 2W consecutive words, four at a time: the bytes
// of each word's count (lookup of each nibble) are summed across the chunks
// and folded once per code; at most 24 chunks (W <= 48) add at most 8 each,
// so no byte overflows. The last 2W % 4 words are counted one by one.
__attribute__((target("avx2,popcnt"))) void row_hamming_avx2(const uint64_t* codes, uint64_t words,
                                                             const uint64_t* q, const uint32_t* ids, size_t count,
                                                             uint32_t* out) {
  // Five words per plane make 10 words: two chunks of four and two single words.
  const uint64_t all = 2 * words;
  const uint64_t full = all / 4;
  const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                       2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  for (size_t k = 0; k < count; ++k) {
    const uint64_t* c = codes + size_t{ids[k]} * all;
    __m256i bytes = _mm256_setzero_si256();
    for (uint64_t j = 0; j < full; ++j) {
      const __m256i v = _mm256_xor_si256(load4(c + 4 * j), load4(q + 4 * j));
      const __m256i lo = _mm256_and_si256(v, low);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
      // The byte sums are not folded inside the loop, so the limit on code length matters here: 31
      // chunks (248) still fit in a byte, but 32, reached at 64 words per plane, could overflow.
      bytes = _mm256_add_epi8(bytes, _mm256_add_epi8(_mm256_shuffle_epi8(lut, lo), _mm256_shuffle_epi8(lut, hi)));
    }
    int64_t total = sum_epi64_avx2(_mm256_sad_epu8(bytes, _mm256_setzero_si256()));
    for (uint64_t w = 4 * full; w < all; ++w) total += static_cast<int64_t>(_mm_popcnt_u64(c[w] ^ q[w]));
    out[k] = static_cast<uint32_t>(total);
  }
}

// The fallback when no faster row kernel applies; it passes the planes of each code to the pair
// function separately.
void row_hamming_portable(const uint64_t* codes, uint64_t words, const uint64_t* q, const uint32_t* ids,
                          size_t count, uint32_t* out) {
  for (size_t k = 0; k < count; ++k) {
    const uint64_t* c = codes + size_t{ids[k]} * 2 * words;
    out[k] = bq_hamming_portable(c, c + words, q, q + words, words);
  }
}

}  // namespace

bool bq_popcnt_available() { return cpu_features().popcnt; }
// The AVX2 kernels finish leftover words with the scalar count instruction, so both features are
// required.
bool bq_avx2_available() { return cpu_features().avx2 && cpu_features().popcnt; }
bool bq_avx512_available() { return cpu_features().avx512f && cpu_features().avx512vpopcntdq && cpu_features().popcnt; }
bool bq_avx512_768_available() { return bq_avx512_available() && cpu_features().avx512vl; }

namespace {
// The processor features and the once-per-process switch, resolved once.
struct CodeDispatch {
  // Members are initialised in the order they are declared, and avx512_768 reads avx512, so it has
  // to stay below it. Turning AVX-512 off by its switch clears both and leaves avx2 and popcnt as
  // the processor reports them.
  bool avx512 = !no_avx512_switch() && bq_avx512_available();
  bool avx512_768 = avx512 && bq_avx512_768_available();
  bool avx2 = bq_avx2_available();
  bool popcnt = bq_popcnt_available();
};
const CodeDispatch& code_dispatch() {
  // A function-local static is initialised once, even when several threads arrive together. Its
  // values then stay fixed for the life of the process.
  static const CodeDispatch dispatch;
  return dispatch;
}
}  // namespace

BqKernel bq_distance_kernel(uint64_t d) {
  // The vector kernels ignore a partial last word, so such dimensions go to the portable one
  // whatever the processor offers.
  if (d % 64 != 0) return BqKernel::Portable;
  const CodeDispatch& k = code_dispatch();
  if (k.avx512) return BqKernel::Avx512;
  if (k.avx2) return BqKernel::Avx2;
  return BqKernel::Portable;
}

HammingKernel bq_hamming_kernel(uint64_t d) {
  const CodeDispatch& k = code_dispatch();
  // The 768 kernel also needs AVX-512VL; without it the general AVX-512 kernel handles the same 12
  // words. There is no AVX2 choice for single pairs, so other processors use the portable count.
  if (k.avx512) return d == 768 && k.avx512_768 ? HammingKernel::Avx512For768 : HammingKernel::Avx512;
  return HammingKernel::Portable;
}

// Popcnt is tested because bq_distance_384 is built on that instruction.
bool use_bq_distance_384(uint64_t d) { return d == 384 && !disable_384_kernel_switch() && code_dispatch().popcnt; }

uint32_t bq_distance(const uint64_t* as, const uint64_t* ag, const uint64_t* bs, const uint64_t* bg, uint64_t d) {
  switch (bq_distance_kernel(d)) {
    case BqKernel::Avx512:
      return bq_distance_avx512(as, ag, bs, bg, d);
    case BqKernel::Avx2:
      return bq_distance_avx2(as, ag, bs, bg, d);
    case BqKernel::Portable:
      break;
  }
  return bq_distance_portable(as, ag, bs, bg, d);
}

// d only selects the kernel and words sets how much is read, except on the 768 path, which reads
// 12 words per plane whatever words says. The two must therefore describe the same code.
uint32_t bq_hamming(const uint64_t* as, const uint64_t* ag, const uint64_t* bs, const uint64_t* bg, uint64_t words,
                    uint64_t d) {
  switch (bq_hamming_kernel(d)) {
    case HammingKernel::Avx512For768:
      return bq_hamming_768_avx512(as, ag, bs, bg);
    case HammingKernel::Avx512:
      return bq_hamming_avx512(as, ag, bs, bg, words);
    case HammingKernel::Portable:
      break;
  }
  return bq_hamming_portable(as, ag, bs, bg, words);
}


// Appends to out without clearing it, in the order of list and with repeated entries kept. The
// base itself is left out, so out may grow by fewer entries than list has.
void bq_neighbor_distances(const Bq2Store& store, uint32_t base, std::span<const uint32_t> list, uint64_t d,
                           std::vector<BqCandidate>& out) {
  for (const uint32_t x : list) {
    if (x == base) continue;
    out.push_back({bq_distance(store, base, x, d), x});
  }
}

// Tries kernels from the most specific to the most general. For 6 words with AVX-512 it returns
// the AVX-512 kernel; without it, the fixed six-word one; and if the 384 switch disables that, the
// AVX2 one where available.
BqRowHamming bq_row_hamming_kernel(uint64_t words) {
  const CodeDispatch& k = code_dispatch();
  // Up to four words per plane scalar counts keep up with the vector unit;
  // the six-word codes of dimension 384 keep their own path unless switched off.
  if (k.popcnt && (words <= 4 || (words == 6 && !disable_384_kernel_switch() && !k.avx512))) {
    switch (words) {
      case 1: return row_hamming_fixed<1>;
      case 2: return row_hamming_fixed<2>;
      case 3: return row_hamming_fixed<3>;
      case 4: return row_hamming_fixed<4>;
      case 6: return row_hamming_fixed<6>;
      default: break;
    }
  }
  if (k.avx512) return row_hamming_avx512;
  // Longer codes: 256-bit nibble lookups beat one scalar count per word.
  if (k.avx2 && words >= 5) return row_hamming_avx2;
  // Reached without AVX-512 and AVX2. Widths above 8 have no fixed instance and fall through to
  // the portable kernel.
  if (k.popcnt) {
    switch (words) {
      case 5: return row_hamming_fixed<5>;
      case 6: return row_hamming_fixed<6>;
      case 7: return row_hamming_fixed<7>;
      case 8: return row_hamming_fixed<8>;
      default: break;
    }
  }
  return row_hamming_portable;
}

namespace {
// Codes longer than the fixed kernels, of whole words, go through 256-bit
// lookups when the processor has them.
bool use_weighted_avx2(uint64_t words, uint64_t d) {
  // The last two conditions exist because weighted_avx2 has no mask and counts every stored word.
  // 12 words with d = 768 qualify; 11 words with d = 700 do not, because the last word is partial;
  // 8 words with d = 512 stay with the fixed kernels.
  return code_dispatch().avx2 && words > 8 && d % 64 == 0 && words == bq_words_per_code(d);
}
}  // namespace

BqRowWeighted bq_row_weighted_kernel(uint64_t words, uint64_t d) {
  if (use_weighted_avx2(words, d)) return row_weighted_avx2;
  // The fixed kernels put their mask on word W - 1, so d has to end in that word. With d = 300 and
  // 5 words it does, and the mask keeps 44 bits; a store with 6 words for the same d goes to the
  // general kernel.
  if (code_dispatch().popcnt && words == bq_words_per_code(d)) {
    switch (words) {
      case 1: return row_weighted_fixed<1>;
      case 2: return row_weighted_fixed<2>;
      case 3: return row_weighted_fixed<3>;
      case 4: return row_weighted_fixed<4>;
      case 5: return row_weighted_fixed<5>;
      case 6: return row_weighted_fixed<6>;
      case 7: return row_weighted_fixed<7>;
      case 8: return row_weighted_fixed<8>;
      default: break;
    }
  }
  return row_weighted_general;
}

// Applies the same tests in the same order as bq_row_weighted_kernel; a change to one should be
// made in both, so that pairs and rows of a given shape keep using matching kernels.
BqPairWeighted bq_pair_weighted_kernel(uint64_t words, uint64_t d) {
  if (use_weighted_avx2(words, d)) return pair_weighted_avx2;
  if (code_dispatch().popcnt && words == bq_words_per_code(d)) {
    switch (words) {
      case 1: return pair_weighted_fixed<1>;
      case 2: return pair_weighted_fixed<2>;
      case 3: return pair_weighted_fixed<3>;
      case 4: return pair_weighted_fixed<4>;
      case 5: return pair_weighted_fixed<5>;
      case 6: return pair_weighted_fixed<6>;
      case 7: return pair_weighted_fixed<7>;
      case 8: return pair_weighted_fixed<8>;
      default: break;
    }
  }
  return pair_weighted_general;
}

}  // namespace zorvanedb
