// IEEE 754 binary16 ("half") <-> binary32 conversion.
//
// Bit layout of a half: sign bit 15, exponent bits 14..10 (bias 15), fraction
// bits 9..0; exponent 0 is zero/subnormal, exponent 31 is infinity (fraction
// 0) or NaN, whose fraction bit 9 is the quiet bit.
//
// Contract
// - half_to_float widens exactly: every finite half (subnormals included) and
//   both infinities map to the identical binary32 value. A NaN keeps its sign
//   and its 10-bit payload (moved to the top of the binary32 fraction) and
//   comes out quiet: a signalling NaN gains the quiet bit.
// - float_to_half rounds to nearest, ties to even. Magnitudes that round past
//   65504 become infinity; values below half the smallest subnormal (2^-25,
//   the tie included) become a signed zero. A NaN stays a NaN with its sign,
//   the top 10 bits of its binary32 fraction and the quiet bit set, which is
//   what the processor's conversion instruction produces.
// - Two implementations give identical bits for every input: F16C
//   instructions, used when the processor has them (detected once at run
//   time), and portable integer code. Both are reachable through
//   half_detail so tests can compare them.
// - The batch forms convert n elements; source and destination must not
//   overlap. Everything is pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvanedb {

float half_to_float(uint16_t h);
uint16_t float_to_half(float f);
void half_to_float_n(const uint16_t* src, float* dst, size_t n);
void float_to_half_n(const float* src, uint16_t* dst, size_t n);

namespace half_detail {

bool f16c_available();

float portable_half_to_float(uint16_t h);
uint16_t portable_float_to_half(float f);
void portable_half_to_float_n(const uint16_t* src, float* dst, size_t n);
void portable_float_to_half_n(const float* src, uint16_t* dst, size_t n);

// Precondition: f16c_available().
float f16c_half_to_float(uint16_t h);
uint16_t f16c_float_to_half(float f);
void f16c_half_to_float_n(const uint16_t* src, float* dst, size_t n);
void f16c_float_to_half_n(const float* src, uint16_t* dst, size_t n);

}  // namespace half_detail
}  // namespace zorvanedb
