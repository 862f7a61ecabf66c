/*
 * Converts between 16-bit and 32-bit floats, singly or in batches. The four public functions at
 * the end ask f16c_available() and hand the call to the F16C or the portable version. The portable
 * scalar code works on the bits as integers, one branch per exponent class, and its batches loop
 * over it. The F16C batches take eight values per step, then a padded tail. The only state kept
 * between calls is the cached processor check.
 */
#include "common/half.hpp"

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "common/platform.hpp"

namespace zorvanedb {
namespace half_detail {

bool f16c_available() {
  static const bool available = cpu_features().f16c;
  return available;
}

float portable_half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1fu;
  const uint32_t fraction = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0) {
    if (fraction == 0) {
      bits = sign;
    } else {
      // Subnormal: fraction * 2^-24. With its leading one at bit p the value
      // is 1.xxx * 2^(p-24), a normal binary32.
      const int p = std::bit_width(fraction) - 1;
      // Example: h = 0x0003 has fraction 3, so p = 1, the exponent field is 104 and the shifted
      // fraction is 0x400000 once the mask drops the leading one: 1.5 * 2^-23 = 3 * 2^-24.
      bits = sign | (static_cast<uint32_t>(p + 103) << 23) | ((fraction << (23 - p)) & 0x7fffffu);
    }
  } else if (exponent == 31) {
    // The quiet bit is added only for a nonzero fraction; on a zero one it would turn infinity
    // into NaN.
    bits = sign | 0x7f800000u | (fraction != 0 ? 0x400000u | (fraction << 13) : 0u);
  } else {
    // 112 is the bias difference, 127 - 15: 0x3c00 has exponent 15, which becomes 127, giving
    // 1.0f.
    bits = sign | ((exponent + 112) << 23) | (fraction << 13);
  }
  return std::bit_cast<float>(bits);
}

uint16_t portable_float_to_half(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const auto sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t magnitude = x & 0x7fffffffu;
  if (magnitude > 0x7f800000u) {  // NaN: keep the top payload bits, make it quiet
    return static_cast<uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
  }
  // 65520 lies midway between 65504 and 65536, and the tie goes to the even side, which is
  // infinity.
  if (magnitude >= 0x477ff000u) {  // 65520 and above (infinity included) round to infinity
    return static_cast<uint16_t>(sign | 0x7c00u);
  }
  if (magnitude >= 0x38800000u) {  // normal half range, from 2^-14
    // Rebias the exponent (127 -> 15) and round the 13 dropped fraction bits
    // to nearest even; a carry out of the fraction correctly bumps the exponent.
    const uint32_t rebiased = magnitude - 0x38000000u;
    // The addend carries into bit 13 when the dropped bits exceed 0x1000, or equal it while the
    // lowest kept bit is odd. So 0x3f801000 stays at 0x3c00, while 0x3f803000 goes from 0x3c01 up
    // to 0x3c02.
    const uint32_t rounded = (rebiased + 0xfffu + ((rebiased >> 13) & 1u)) >> 13;
    return static_cast<uint16_t>(sign | rounded);
  }
  const uint32_t biased_exponent = magnitude >> 23;
  if (biased_exponent < 102) {  // below 2^-25: rounds to zero
    return sign;
  }
  // Subnormal result in units of 2^-24: significand >> (126 - e), rounded to
  // nearest even. A result of 0x400 is the smallest normal, correctly encoded.
  const uint32_t significand = (magnitude & 0x7fffffu) | 0x800000u;
  const uint32_t shift = 126 - biased_exponent;  // 14..24
  uint32_t q = significand >> shift;
  const uint32_t rest = significand & ((1u << shift) - 1);
  const uint32_t halfway = 1u << (shift - 1);
  // 2^-25 gives q = 0 with rest == halfway and stays zero; 1.5 * 2^-24 gives q = 1 with the same
  // tie and becomes 2.
  if (rest > halfway || (rest == halfway && (q & 1u))) ++q;
  return static_cast<uint16_t>(sign | q);
}

void portable_half_to_float_n(const uint16_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = portable_half_to_float(src[i]);
}

void portable_float_to_half_n(const float* src, uint16_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = portable_float_to_half(src[i]);
}

// The target attribute enables these instructions for this function alone, so the rest of the file
// needs no special compiler flags.
__attribute__((target("f16c,avx"))) float f16c_half_to_float(uint16_t h) {
  return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h)));
}

__attribute__((target("f16c,avx"))) uint16_t f16c_float_to_half(float f) {
  // The explicit rounding mode overrides the thread's current one, as the integer code also
  // ignores it.
  return static_cast<uint16_t>(
      _mm_cvtsi128_si32(_mm_cvtps_ph(_mm_set_ss(f), _MM_FROUND_TO_NEAREST_INT)));
}

__attribute__((target("f16c,avx"))) void f16c_half_to_float_n(const uint16_t* src, float* dst,
                                                               size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  // The last one to seven values go through full-size local buffers, so nothing is read or written
  // beyond n elements. With n = 11, one block of eight is followed by a tail of three.
  if (i < n) {
    uint16_t in[8] = {};
    float out[8];
    std::memcpy(in, src + i, (n - i) * sizeof(uint16_t));
    _mm256_storeu_ps(out, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))));
    std::memcpy(dst + i, out, (n - i) * sizeof(float));
  }
}

__attribute__((target("f16c,avx"))) void f16c_float_to_half_n(const float* src, uint16_t* dst,
                                                               size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  if (i < n) {
    float in[8] = {};
    uint16_t out[8];
    std::memcpy(in, src + i, (n - i) * sizeof(float));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm256_cvtps_ph(_mm256_loadu_ps(in), _MM_FROUND_TO_NEAREST_INT));
    std::memcpy(dst + i, out, (n - i) * sizeof(uint16_t));
  }
}

}  // namespace half_detail

float half_to_float(uint16_t h) {
  return half_detail::f16c_available() ? half_detail::f16c_half_to_float(h)
                                       : half_detail::portable_half_to_float(h);
}

uint16_t float_to_half(float f) {
  return half_detail::f16c_available() ? half_detail::f16c_float_to_half(f)
                                       : half_detail::portable_float_to_half(f);
}

void half_to_float_n(const uint16_t* src, float* dst, size_t n) {
  // Checked once per batch, not per element.
  if (half_detail::f16c_available()) {
    half_detail::f16c_half_to_float_n(src, dst, n);
  } else {
    half_detail::portable_half_to_float_n(src, dst, n);
  }
}

void float_to_half_n(const float* src, uint16_t* dst, size_t n) {
  if (half_detail::f16c_available()) {
    half_detail::f16c_float_to_half_n(src, dst, n);
  } else {
    half_detail::portable_float_to_half_n(src, dst, n);
  }
}

}  // namespace zorvanedb
