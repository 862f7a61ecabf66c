/*
 * Checks conversion between 16-bit half floats and 32-bit floats against plain arithmetic, fixed
 * bit patterns and a second implementation. half_value rebuilds a finite half from its fields, so
 * widening can be compared with it pattern by pattern, and narrowing can be judged by measured
 * distance. That makes the portable routines the reference for the F16C ones, which must give
 * identical bits on the inputs from for_each_sweep_chunk. Results are mostly compared as bits,
 * because float equality hides the sign of zero and fails on NaN.
 */
#include "common/half.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zorvanedb {
namespace {

using half_detail::f16c_available;

// An exponent of all ones means infinity when the mantissa is zero and NaN otherwise: 0x7c00 is
// infinity, 0x7c01 a NaN.
bool half_is_nan(uint16_t h) { return (h & 0x7c00u) == 0x7c00u && (h & 0x3ffu) != 0; }

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The exact value of a finite half from its fields.
double half_value(uint16_t h) {
  const int e = (h >> 10) & 0x1f;
  const int m = h & 0x3ff;
  // A zero exponent has no implicit leading bit, so 0x0001 is 1 * 2^-24. Otherwise 1024 is that
  // bit: 0x3c00 has e = 15 and m = 0, giving 1024 * 2^-10 = 1. Infinity would come out as 65536,
  // so callers must exclude it.
  const double magnitude = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000u) ? -magnitude : magnitude;
}

// Float patterns that stress narrowing, handed to `fn` in chunks: every 97th
// pattern, then for every exponent the values on both sides of each possible
// rounding position, with the bit above it both clear and set (ties to even
// in both directions).
template <typename Fn>
void for_each_sweep_chunk(Fn fn) {
  std::vector<float> chunk;
  chunk.reserve(size_t{1} << 20);
  // Clearing keeps the capacity, so one buffer serves the whole sweep. `fn` must not hold on to
  // the reference after it returns.
  auto flush = [&] {
    if (!chunk.empty()) fn(chunk);
    chunk.clear();
  };
  auto add = [&](uint32_t b) {
    chunk.push_back(std::bit_cast<float>(b));
    if (chunk.size() == chunk.capacity()) flush();
  };
  // The counter is 64 bits wide because a 32-bit one would wrap and never exceed 0xffffffff.
  for (uint64_t x = 0; x <= 0xffffffffu; x += 97) add(static_cast<uint32_t>(x));
  const uint32_t patterns[] = {0u, 0x7fffffu, 0x555555u, 0x2aaaaau};
  for (uint32_t sign : {0u, 0x80000000u}) {
    for (uint32_t e = 0; e < 256; ++e) {
      for (int k = 0; k < 23; ++k) {
        for (uint32_t p : patterns) {
          // Keeps the pattern's bits above position k. With k = 12, the highest bit dropped for a
          // normal half, 0x555555 leaves bit 13 clear and 0x2aaaaa leaves it set, giving an even
          // and an odd kept value.
          const uint32_t above = p & ~((2u << k) - 1) & 0x7fffffu;
          for (int32_t d : {-1, 0, 1}) {
            // For k = 12 and nothing above, this gives 0xfff, 0x1000 and 0x1001: just below a tie,
            // the tie, and just above it. At k = 0 the addition can carry out of the mantissa, so
            // the next line masks it to protect the exponent.
            const uint32_t m = (above | (1u << k)) + static_cast<uint32_t>(d);
            add(sign | (e << 23) | (m & 0x7fffffu));
          }
          add(sign | (e << 23) | above);
        }
      }
    }
  }
  flush();
}

TEST(Half, WideningIsExact) {
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    const auto hh = static_cast<uint16_t>(h);
    const float f = half_detail::portable_half_to_float(hh);
    if (half_is_nan(hh)) continue;
    if ((hh & 0x7c00u) == 0x7c00u) {
      EXPECT_TRUE(std::isinf(f)) << std::hex << h;
      EXPECT_EQ(std::signbit(f), (hh & 0x8000u) != 0) << std::hex << h;
      continue;
    }
    // Widening to double is exact, so no rounding can hide an error here. The sign needs its own
    // check because -0.0 equals 0.0.
    EXPECT_EQ(static_cast<double>(f), half_value(hh)) << std::hex << h;
    EXPECT_EQ(std::signbit(f), (hh & 0x8000u) != 0) << std::hex << h;  // -0 stays -0
  }
}

TEST(Half, EveryNonNanPatternRoundTrips) {
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    const auto hh = static_cast<uint16_t>(h);
    if (half_is_nan(hh)) continue;
    EXPECT_EQ(float_to_half(half_to_float(hh)), hh) << std::hex << h;
    EXPECT_EQ(half_detail::portable_float_to_half(half_detail::portable_half_to_float(hh)), hh)
        << std::hex << h;
  }
}

TEST(Half, NanKeepsPayloadAndBecomesQuiet) {
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    const auto hh = static_cast<uint16_t>(h);
    if (!half_is_nan(hh)) continue;
    // The sign moves from bit 15 to 31 and the payload up by 13, with the quiet bit forced on. For
    // 0x7d01 the payload 0x101 becomes 0x202000 and the result 0x7fe02000; narrowing that gives
    // 0x7f01.
    const uint32_t expected = (static_cast<uint32_t>(hh & 0x8000u) << 16) | 0x7fc00000u |
                              (static_cast<uint32_t>(hh & 0x3ffu) << 13);
    EXPECT_EQ(bits(half_to_float(hh)), expected) << std::hex << h;
    EXPECT_EQ(bits(half_detail::portable_half_to_float(hh)), expected) << std::hex << h;
    EXPECT_EQ(float_to_half(half_to_float(hh)), hh | 0x200u) << std::hex << h;
  }
}

TEST(Half, NarrowingCases) {
  struct Case {
    uint32_t f;
    uint16_t h;
    const char* what;
  };
  // A normal result drops 13 mantissa bits, so a remainder of 0x1000 is a tie. 0x3f803000 keeps 1
  // with that remainder, and since 1 is odd it rounds up to 2, hence 0x3c02.
  const Case cases[] = {
      {0x3f800000u, 0x3c00, "1.0"},
      {0x80000000u, 0x8000, "-0.0"},
      {0x477fe000u, 0x7bff, "65504, the largest half"},
      {0x477fefffu, 0x7bff, "just below 65520 rounds down"},
      {0x477ff000u, 0x7c00, "65520 ties to even, which overflows"},
      {0xc7800000u, 0xfc00, "-65536 overflows to -inf"},
      {0x7f800000u, 0x7c00, "inf"},
      {0x7f7fffffu, 0x7c00, "largest float"},
      {0x3f801000u, 0x3c00, "1 + 2^-11 ties to even (down)"},
      {0x3f803000u, 0x3c02, "1 + 3*2^-11 ties to even (up)"},
      {0x3f801001u, 0x3c01, "just above a tie rounds up"},
      {0x38800000u, 0x0400, "2^-14, smallest normal"},
      {0x387fc000u, 0x03ff, "largest subnormal"},
      {0x387fe000u, 0x0400, "halfway to the smallest normal rounds up to it"},
      {0x33800000u, 0x0001, "2^-24, smallest subnormal"},
      {0x33000000u, 0x0000, "2^-25 ties to zero"},
      {0x33000001u, 0x0001, "just above 2^-25"},
      {0xb3000001u, 0x8001, "negative, just above 2^-25"},
      {0x33c00000u, 0x0002, "1.5 * 2^-24 ties to even (up)"},
      {0x34200000u, 0x0002, "2.5 * 2^-24 ties to even (down)"},
      {0x00000001u, 0x0000, "float subnormal"},
      {0x7f800001u, 0x7e00, "signalling NaN, payload below the kept bits"},
      {0xffbfe000u, 0xffff, "negative signalling NaN with full kept payload"},
      {0x7fc00000u, 0x7e00, "default quiet NaN"},
  };
  for (const auto& c : cases) {
    const float f = std::bit_cast<float>(c.f);
    EXPECT_EQ(float_to_half(f), c.h) << c.what;
    EXPECT_EQ(half_detail::portable_float_to_half(f), c.h) << c.what;
  }
}

TEST(Half, PortableNarrowingRoundsToNearestEven) {
  // Checked against the exact widening: no other half is nearer, and a tie
  // picks the even pattern.
  for_each_sweep_chunk([](const std::vector<float>& chunk) {
    for (float f : chunk) {
      // From 65520 up the result is infinity, which has no distance to measure.
      if (!std::isfinite(f) || std::fabs(f) >= 65520.0f) continue;
      const uint16_t h = half_detail::portable_float_to_half(f);
      ASSERT_FALSE(half_is_nan(h) || (h & 0x7c00u) == 0x7c00u) << bits(f);
      ASSERT_EQ((h & 0x8000u) != 0, std::signbit(f)) << bits(f);
      const double x = f;
      const double d = std::fabs(x - half_value(h));
      // Without the sign, finite half patterns rise in the same order as their values, so the
      // nearest rivals are mag - 1 and mag + 1.
      const uint16_t mag = h & 0x7fffu;
      for (int step : {-1, 1}) {
        const int neighbour = mag + step;
        if (neighbour < 0 || neighbour > 0x7bff) continue;
        const double dn = std::fabs(x - half_value(static_cast<uint16_t>((h & 0x8000u) | neighbour)));
        ASSERT_LE(d, dn) << std::hex << bits(f);
        if (d == dn) {
          ASSERT_EQ(mag & 1u, 0u) << "tie not to even: " << std::hex << bits(f);
        }
      }
    }
  });
}

TEST(Half, F16cWideningMatchesPortable) {
  // The calls below use the F16C routines directly, so a processor without those instructions must
  // leave the test here.
  if (!f16c_available()) GTEST_SKIP() << "processor lacks F16C";
  std::vector<uint16_t> all(65536);
  for (uint32_t h = 0; h <= 0xffff; ++h) all[h] = static_cast<uint16_t>(h);
  std::vector<float> hw(all.size()), sw(all.size());
  // An odd count leaves a partial vector at the end.
  half_detail::f16c_half_to_float_n(all.data(), hw.data(), all.size() - 3);
  half_detail::f16c_half_to_float_n(all.data() + all.size() - 3, hw.data() + all.size() - 3, 3);
  half_detail::portable_half_to_float_n(all.data(), sw.data(), all.size());
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    ASSERT_EQ(bits(hw[h]), bits(sw[h])) << std::hex << h;
    ASSERT_EQ(bits(half_detail::f16c_half_to_float(all[h])), bits(sw[h])) << std::hex << h;
  }
}

TEST(Half, F16cNarrowingMatchesPortable) {
  if (!f16c_available()) GTEST_SKIP() << "processor lacks F16C";
  std::vector<uint16_t> hw, sw;
  for_each_sweep_chunk([&](const std::vector<float>& sweep) {
    hw.assign(sweep.size(), 0);
    sw.assign(sweep.size(), 0);
    // Two calls, so the first ends in a partial vector whatever the size.
    const size_t head = sweep.size() > 5 ? sweep.size() - 5 : 0;
    half_detail::f16c_float_to_half_n(sweep.data(), hw.data(), head);
    // The last five values go through a call of their own, which must also write at the right
    // offset.
    half_detail::f16c_float_to_half_n(sweep.data() + head, hw.data() + head, sweep.size() - head);
    half_detail::portable_float_to_half_n(sweep.data(), sw.data(), sweep.size());
    for (size_t i = 0; i < sweep.size(); ++i) {
      ASSERT_EQ(hw[i], sw[i]) << "float bits " << std::hex << bits(sweep[i]);
      ASSERT_EQ(half_detail::f16c_float_to_half(sweep[i]), sw[i]) << std::hex << bits(sweep[i]);
    }
  });
}

TEST(Half, BatchFormsMatchScalarForms) {
  std::vector<uint16_t> halves = {0x0000, 0x8000, 0x0001, 0x3c00, 0x7bff, 0x7c00, 0xfc00, 0x7d01, 0xfe55,
                                  0x03ff, 0x0400, 0xc000, 0x3555};
  std::vector<float> floats(halves.size());
  half_to_float_n(halves.data(), floats.data(), halves.size());
  std::vector<uint16_t> back(halves.size());
  float_to_half_n(floats.data(), back.data(), floats.size());
  for (size_t i = 0; i < halves.size(); ++i) {
    EXPECT_EQ(bits(floats[i]), bits(half_to_float(halves[i]))) << i;
    // Compared with the scalar result and not with the input half, since the signalling NaN 0x7d01
    // comes back quiet as 0x7f01.
    EXPECT_EQ(back[i], float_to_half(floats[i])) << i;
  }
}

}  // namespace
}  // namespace zorvanedb
