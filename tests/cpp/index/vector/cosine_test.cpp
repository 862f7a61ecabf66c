/*
 * Checks the cosine kernels for exact bit patterns instead of closeness. Scalar models repeat a
 * kernel's lane layout, fused or separate rounding and order of additions, so a changed rounding
 * step shows up as a different result. The kernels the processor supports are called directly and
 * compared with their model; the dispatcher, the split into product sum and norms, the many-row
 * calls and the 384-wide path are then compared with the models or with one another. Environment
 * switches are read once per process, so the last tests set them in child processes, before the
 * first call that reads them.
 */
#include "index/vector/cosine.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "common/half.hpp"
#include "index/vector/vector_switches.hpp"

namespace zorvanedb {
namespace {

using Kernel = float (*)(std::span<const float>, std::span<const float>);

// A kernel together with the two facts its scalar model depends on: how many lanes accumulate in
// parallel, and whether a product is fused into the sum with one rounding.
struct NamedKernel {
  const char* name;
  Kernel fn;
  size_t lanes;
  bool fused;
};

// The kernels this processor can run, called directly.
std::vector<NamedKernel> available_kernels() {
  // The portable kernel is listed on every machine. The others join only after their availability
  // check, because calling them on a processor without those instructions would kill the test
  // process.
  std::vector<NamedKernel> out{{"portable", cosine_similarity_portable, 4, false}};
  if (avx2_cosine_available()) out.push_back({"avx2", cosine_similarity_avx2, 8, true});
  if (avx512_cosine_available()) out.push_back({"avx512", cosine_similarity_avx512, 16, true});
  return out;
}

// Folds the lanes as the kernels document: halves added lane by lane
// (l_k + l_{k+L/2}) down to four lanes, then (l0 + l1) + (l2 + l3).
float reduce_model(std::vector<float> lanes) {
  // Sixteen lanes take two folds, eight take one and four take none. Eight lanes holding 1 to 8
  // fold to 6, 8, 10, 12, and the final line gives 14 + 22 = 36.
  while (lanes.size() > 4) {
    const size_t half = lanes.size() / 2;
    for (size_t k = 0; k < half; ++k) lanes[k] = lanes[k] + lanes[k + half];
    lanes.resize(half);
  }
  // The parentheses are part of the model: float addition is not associative, so another grouping
  // could change the last bit and fail the comparisons.
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// The fused form rounds once, after the addition; the other rounds the product and then the sum.
// The second form relies on the compiler not contracting it into a fused operation.
float term(float acc, float x, float y, bool fused) { return fused ? std::fmaf(x, y, acc) : acc + x * y; }

// Scalar model of a kernel with `lanes` lanes.
float cosine_model(const std::vector<float>& a, const std::vector<float>& b, size_t lanes, bool fused) {
  const size_t m = std::min(a.size(), b.size());
  // The part that fills whole groups of lanes. With m = 37 and 16 lanes, full is 32 and the last 5
  // elements go to the tail loop; with m below the lane count, full is 0.
  const size_t full = m / lanes * lanes;
  std::vector<float> dot(lanes, 0.0f), na(lanes, 0.0f), nb(lanes, 0.0f);
  for (size_t i = 0; i < full; ++i) {
    // Element i belongs to lane i % lanes, as if whole groups were loaded one after another: with
    // 8 lanes, element 19 lands in lane 3.
    const size_t j = i % lanes;
    dot[j] = term(dot[j], a[i], b[i], fused);
    na[j] = term(na[j], a[i], a[i], fused);
    nb[j] = term(nb[j], b[i], b[i], fused);
  }
  float d = reduce_model(dot), sa = reduce_model(na), sb = reduce_model(nb);
  for (size_t i = full; i < m; ++i) {
    // The tail is added to the already reduced sums, in order and with separate rounding, even
    // when the kernel fuses its full groups.
    d = d + a[i] * b[i];
    sa = sa + a[i] * a[i];
    sb = sb + b[i] * b[i];
  }
  // A zero vector, or an empty common prefix, scores 0 here; the division below would otherwise
  // produce NaN from 0 / 0.
  if (sa == 0.0f || sb == 0.0f) return 0.0f;
  // The roots are taken separately and then multiplied. The square root of sa * sb could round
  // differently, and the comparisons are bit for bit.
  return d / (std::sqrt(sa) * std::sqrt(sb));
}

// Scalar model of the four-accumulator 384 sum.
float sum_384_model(const float* x, const float* y) {
  // Four accumulators of eight lanes take 32 floats per group, and twelve groups make 384, so this
  // model needs no tail.
  float acc[4][8];
  // The first group is stored as plain products, not fused into zeros, which keeps the sign of a
  // negative zero product. The loop below therefore starts at group 1.
  for (size_t k = 0; k < 4; ++k)
    for (size_t l = 0; l < 8; ++l) acc[k][l] = x[8 * k + l] * y[8 * k + l];
  for (size_t g = 1; g < 12; ++g)
    for (size_t k = 0; k < 4; ++k)
      for (size_t l = 0; l < 8; ++l) {
        // Group g, accumulator k, lane l: for g = 2, k = 1, l = 3 the index is 64 + 8 + 3 = 75.
        const size_t i = 32 * g + 8 * k + l;
        acc[k][l] = std::fmaf(x[i], y[i], acc[k][l]);
      }
  std::vector<float> lanes(8);
  // The accumulators are joined pairwise, lane by lane, before the eight lanes are folded; this
  // order decides the rounding too.
  for (size_t l = 0; l < 8; ++l) lanes[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
  return reduce_model(lanes);
}

// Each call advances the caller's generator, so a test's data depends on its seed and on the order
// of its calls. Inserting a call changes the vectors that follow.
std::vector<float> random_vector(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Comparing bit patterns tells +0 from -0 and lets a NaN equal the same NaN, neither of which
// float comparison does.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Lengths 0 to 70 meet every possible tail length of the 4, 8 and 16 lane kernels, with and
// without full groups before it. The three long lengths are multiples of 16 and have no tail.
TEST(Cosine, EveryKernelMatchesItsScalarModel) {
  std::mt19937 rng(7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {384, 768, 1536});
  for (const auto& k : available_kernels()) {
    for (size_t n : lengths) {
      for (int rep = 0; rep < 3; ++rep) {
        const auto a = random_vector(rng, n);
        const auto b = random_vector(rng, n + static_cast<size_t>(rep));  // longer b: extra ignored
        ASSERT_EQ(bits(k.fn(a, b)), bits(cosine_model(a, b, k.lanes, k.fused))) << k.name << " n=" << n;
      }
    }
  }
}

// The parts a scan with kept norms combines give the dispatcher's cosine
// bit for bit, zero vectors included.
void check_parts(uint32_t seed) {
  // Shared by the plain test and a child process that turns AVX-512 off. A failing ASSERT only
  // returns from this function, so a caller that goes on has to look at the recorded failure
  // state.
  std::mt19937 rng(seed);
  for (size_t n = 0; n <= 70; ++n) {
    for (int rep = 0; rep < 4; ++rep) {
      auto a = random_vector(rng, n);
      const auto b = random_vector(rng, n);
      // The fourth repetition scores a zero vector, where the parts must reach the same zero bits
      // as the dispatcher.
      if (rep == 3) std::fill(a.begin(), a.end(), 0.0f);
      ASSERT_EQ(bits(cosine_from_parts(dot_product(a, b), squared_norm(a), squared_norm(b))),
                bits(cosine_similarity(a, b)))
          << "n=" << n;
    }
  }
  for (const size_t n : {128u, 384u, 768u, 1536u}) {
    const auto a = random_vector(rng, n), b = random_vector(rng, n);
    ASSERT_EQ(bits(cosine_from_parts(dot_product(a, b), squared_norm(a), squared_norm(b))),
              bits(cosine_similarity(a, b)))
        << "n=" << n;
  }
  // Many rows in one call score each as the single parts do (a zero row
  // and a zero query included).
  for (const size_t n : {0u, 1u, 15u, 16u, 17u, 64u, 100u, 128u, 768u}) {
    for (int rep = 0; rep < 2; ++rep) {
      auto q = random_vector(rng, n);
      if (rep == 1) std::fill(q.begin(), q.end(), 0.0f);
      std::vector<std::vector<float>> rows;
      for (int r = 0; r < 9; ++r) rows.push_back(random_vector(rng, n));
      std::fill(rows[4].begin(), rows[4].end(), 0.0f);
      std::vector<const float*> pointers;
      std::vector<float> norms;
      for (const auto& r : rows) {
        pointers.push_back(r.data());
        norms.push_back(squared_norm(r));
      }
      // The flag must not change a score: both settings are held to the same expected bits.
      for (const bool scattered : {false, true}) {
        // No cosine is near -7, so a row the call left unwritten fails the comparison.
        std::vector<float> out(rows.size(), -7.0f);
        cosines_from_norms(q.data(), n, squared_norm(q), pointers.data(), norms.data(), rows.size(), scattered,
                           out.data());
        for (size_t r = 0; r < rows.size(); ++r) {
          ASSERT_EQ(bits(out[r]), bits(cosine_from_parts(dot_product(q, rows[r]), squared_norm(q), norms[r])))
              << "n=" << n << " row " << r;
        }
      }
    }
  }
}

TEST(Cosine, PartsGiveTheDispatchersCosine) { check_parts(13); }

// Consecutive rows scored side by side give, on every kernel, that
// kernel's own cosine of each row bit for bit: row counts on both sides of
// the rows-together block and past the rows a scan asks for ahead,
// dimensions on both sides of each lane width and of the row length left to
// the processor's prefetching, a
// zero row, a zero query and equal rows. The kept norms are the kernel's
// own sums, read back through the same call with unit norms (a unit
// denominator leaves the product sum itself).
TEST(Cosine, RowsSideBySideGiveEachKernelsCosine) {
  std::mt19937 rng(29);
  std::vector<std::pair<const char*, CosineKernel>> kernels{{"portable", CosineKernel::Portable}};
  if (avx2_cosine_available()) kernels.emplace_back("avx2", CosineKernel::Avx2);
  if (avx512_cosine_available()) kernels.emplace_back("avx512", CosineKernel::Avx512);
  for (const auto& [name, kernel] : kernels) {
    // Picks the single-row function of the same kernel, so that expected and batched scores share
    // lane width and rounding.
    const Kernel single = kernel == CosineKernel::Portable ? cosine_similarity_portable
                          : kernel == CosineKernel::Avx2   ? cosine_similarity_avx2
                                                           : cosine_similarity_avx512;
    // Each kernel rounds its sums in its own way. Norms taken from the dispatcher could differ in
    // the last bit from those the kernel under test computes, and the comparison with its own
    // cosine would then fail.
    auto sum_of_products = [&](const float* a, const float* b, size_t m) {
      const float one = 1.0f;
      float out = 0.0f;
      cosines_of_rows_on(kernel, a, m, 1.0f, b, &one, 1, &out);
      return out;
    };
    for (const size_t m : {1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 100u, 128u, 130u, 511u, 512u, 513u, 768u}) {
      // With a count of 0 the call has nothing to score, and the guard element is then the first
      // element of the output.
      for (const size_t count : {0u, 1u, 7u, 8u, 9u, 17u, 30u, 45u}) {
        for (int rep = 0; rep < 2; ++rep) {
          std::vector<float> q = random_vector(rng, m);
          if (rep == 1) std::fill(q.begin(), q.end(), 0.0f);
          std::vector<float> rows;
          for (size_t k = 0; k < count; ++k) {
            const std::vector<float> r = random_vector(rng, m);
            rows.insert(rows.end(), r.begin(), r.end());
          }
          if (count > 2) std::fill(rows.begin() + m, rows.begin() + 2 * m, 0.0f);                 // row 1: zero
          if (count > 3) std::copy(rows.begin(), rows.begin() + m, rows.begin() + 3 * m);         // row 3 = row 0
          std::vector<float> norms(count);
          for (size_t k = 0; k < count; ++k) norms[k] = sum_of_products(&rows[k * m], &rows[k * m], m);
          // One element more than the rows need serves as a guard: it must still hold -7 after the
          // call.
          std::vector<float> out(count + 1, -7.0f);
          cosines_of_rows_on(kernel, q.data(), m, sum_of_products(q.data(), q.data(), m), rows.data(), norms.data(),
                             count, out.data());
          for (size_t k = 0; k < count; ++k) {
            const std::span<const float> row(&rows[k * m], m);
            ASSERT_EQ(bits(out[k]), bits(single(q, row))) << name << " m=" << m << " count=" << count << " row " << k;
          }
          EXPECT_EQ(out[count], -7.0f) << name << ": wrote past the last row";
        }
      }
    }
  }
  // The dispatching call is the selected kernel's.
  const std::vector<float> q = random_vector(rng, 40), rows = random_vector(rng, 40 * 9);
  // The dispatching call takes norms from squared_norm, which follows the selected kernel as well,
  // so the scores can be compared with cosine_similarity bit for bit.
  std::vector<float> norms(9), out(9);
  for (size_t k = 0; k < 9; ++k) norms[k] = squared_norm(std::span<const float>(&rows[k * 40], 40));
  cosines_of_rows(q.data(), 40, squared_norm(q), rows.data(), norms.data(), 9, out.data());
  for (size_t k = 0; k < 9; ++k) {
    EXPECT_EQ(bits(out[k]), bits(cosine_similarity(q, std::span<const float>(&rows[k * 40], 40)))) << k;
  }
}

// Length 37 leaves a tail for each lane width: 1 element after nine groups of 4, and 5 after four
// groups of 8 or two of 16.
TEST(Cosine, DispatcherUsesTheSelectedKernel) {
  std::mt19937 rng(11);
  const auto a = random_vector(rng, 37), b = random_vector(rng, 37);
  float expected = cosine_similarity_portable(a, b);
  if (cosine_kernel() == CosineKernel::Avx2) expected = cosine_similarity_avx2(a, b);
  if (cosine_kernel() == CosineKernel::Avx512) expected = cosine_similarity_avx512(a, b);
  EXPECT_EQ(bits(cosine_similarity(a, b)), bits(expected));
  // AVX-512 is expected only when the processor has it and the environment of this test run did
  // not switch it off.
  if (avx512_cosine_available() && !no_avx512_switch()) {
    EXPECT_EQ(cosine_kernel(), CosineKernel::Avx512);
  }
}

TEST(Cosine, DocumentedCasesOnEveryKernel) {
  struct Case {
    std::vector<float> a, b;
    uint32_t expected_bits;
  };
  // 0xBF7FFFFF is the float next to -1 on the side of zero, about -0.99999994. The zero cases
  // expect the bits of +0, so a kernel returning -0 for the negative zero vector would fail.
  const Case cases[] = {
      {{1, 2, 3}, {-1, -2, -3}, 0xBF7FFFFFu},  // sqrt(14)^2 rounds to 14.000001; not clamped
      {{1, 0}, {1, 0, 5}, bits(1.0f)},         // only the common prefix counts
      {{0, 0, 0}, {1, 2, 3}, bits(0.0f)},
      {{-0.0f, -0.0f, -0.0f}, {1, 2, 3}, bits(0.0f)},
      {{1, 2, 3}, {0, 0, 0}, bits(0.0f)},
      {{}, {1, 2}, bits(0.0f)},
      {{}, {}, bits(0.0f)},
  };
  for (const auto& k : available_kernels()) {
    for (const auto& c : cases) {
      EXPECT_EQ(bits(k.fn(c.a, c.b)), c.expected_bits) << k.name << " n=" << c.a.size();
    }
  }
  EXPECT_EQ(bits(cosine_similarity({{1, 2, 3}}, {{-1, -2, -3}})), 0xBF7FFFFFu);
}

TEST(Cosine, Kernels384MatchTheirFourAccumulatorModel) {
  if (!avx2_cosine_available()) GTEST_SKIP() << "no AVX2/FMA";
  std::mt19937 rng(384);
  for (int rep = 0; rep < 20; ++rep) {
    const auto a = random_vector(rng, 384), b = random_vector(rng, 384);
    // The norm is checked against the model first and then used as the kept query norm, so a later
    // mismatch points at the scoring and not at its input.
    const float na = squared_norm_384(a.data());
    ASSERT_EQ(bits(na), bits(sum_384_model(a.data(), a.data())));
    const float nb = sum_384_model(b.data(), b.data());
    const float expected = sum_384_model(a.data(), b.data()) / (std::sqrt(na) * std::sqrt(nb));
    ASSERT_EQ(bits(cosine_384_with_norm(a.data(), b.data(), na)), bits(expected));
  }
  const std::vector<float> zero(384, 0.0f), one(384, 1.0f);
  // A zero row and a zero query are tried separately, since one norm is computed inside the call
  // and the other is passed in.
  EXPECT_EQ(cosine_384_with_norm(one.data(), zero.data(), squared_norm_384(one.data())), 0.0f);
  EXPECT_EQ(cosine_384_with_norm(zero.data(), one.data(), squared_norm_384(zero.data())), 0.0f);
}

// The batched 384 scoring equals the four-accumulator model row by row,
// whatever the count (below, at and past the rows it asks for ahead), for
// rows at unaligned addresses, a zero row, a NaN row and an infinite one.
TEST(Cosine, Batched384RowsMatchTheModel) {
  if (!avx2_cosine_available()) GTEST_SKIP() << "no AVX2/FMA";
  std::mt19937 rng(385);
  const auto query = random_vector(rng, 384);
  const float qn = squared_norm_384(query.data());
  // One block, rows at float offsets 1, 386, ... (never 32-byte aligned).
  constexpr size_t kRows = 13;
  // Rows are 385 floats apart, one more than 48 groups of 8, so each row's start shifts by one
  // float within a 32-byte span compared with the row before.
  std::vector<float> block(kRows * 385 + 1);
  std::vector<const float*> rows;
  for (size_t r = 0; r < kRows; ++r) {
    const auto v = random_vector(rng, 384);
    float* at = block.data() + 1 + r * 385;
    std::copy(v.begin(), v.end(), at);
    rows.push_back(at);
  }
  // Row 3 becomes zero, row 5 gets one NaN in the middle, and row 7 an infinity in its last
  // element, which the final group must not miss.
  std::fill_n(block.data() + 1 + 3 * 385, 384, 0.0f);
  block[1 + 5 * 385 + 200] = std::numeric_limits<float>::quiet_NaN();
  block[1 + 7 * 385 + 383] = std::numeric_limits<float>::infinity();
  // Rows in a scattered order, one repeated.
  std::shuffle(rows.begin(), rows.end(), rng);
  // Repeating an entry brings the list to 14 pointers, so the last count in the loop is 14 and one
  // row is scored twice.
  rows.push_back(rows[2]);
  for (const size_t count : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, size_t{9}, rows.size()}) {
    std::vector<float> out(count + 1, -7.0f);
    cosines_384_with_norm(query.data(), qn, rows.data(), count, out.data());
    for (size_t k = 0; k < count; ++k) {
      const float* row = rows[k];
      const float nb = sum_384_model(row, row);
      // Only a zero norm is special. For the NaN row nb is NaN, the comparison is false and NaN
      // flows into the score; the infinite row ends as infinity over infinity, also NaN.
      const float model = nb == 0.0f ? 0.0f : sum_384_model(query.data(), row) / (std::sqrt(qn) * std::sqrt(nb));
      EXPECT_EQ(bits(out[k]), bits(model)) << "count " << count << " row " << k;
      EXPECT_EQ(bits(out[k]), bits(cosine_384_with_norm(query.data(), row, qn))) << "count " << count << " row " << k;
    }
    EXPECT_EQ(out[count], -7.0f) << "wrote past count " << count;
  }
}

// Draws random 16-bit patterns, so subnormal halves and both zeros can occur. Widening a half to
// float is exact, so the two calls work on equal values and their results must agree in every bit.
TEST(Cosine, F16EqualsCosineOfExactWidenings) {
  std::mt19937 rng(16);
  std::uniform_int_distribution<uint32_t> word(0, 0xffff);
  for (size_t n : {0u, 3u, 17u, 70u, 384u}) {
    std::vector<uint16_t> a(n), b(n);
    std::vector<float> wa(n), wb(n);
    for (size_t i = 0; i < n; ++i) {
      // Finite halves only (exponent 31 is infinity/NaN).
      do a[i] = static_cast<uint16_t>(word(rng)); while ((a[i] & 0x7c00u) == 0x7c00u);
      do b[i] = static_cast<uint16_t>(word(rng)); while ((b[i] & 0x7c00u) == 0x7c00u);
      // Widening goes through the portable conversion, so the expected value does not depend on a
      // hardware conversion instruction.
      wa[i] = half_detail::portable_half_to_float(a[i]);
      wb[i] = half_detail::portable_half_to_float(b[i]);
    }
    EXPECT_EQ(bits(cosine_similarity_f16(a, b)), bits(cosine_similarity(wa, wb))) << n;
  }
}

// ---- switches, observed in fresh child processes ---------------------------------
// The death-test child re-runs the test body from the start in a new process,
// so the once-per-process switches are read there for the first time.

class CosineSwitches : public ::testing::Test {
 protected:
  // The style has to be set before the first EXPECT_EXIT of a test. The default style may fork
  // without re-running, and the child would inherit switches already read in the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// EXPECT_EXIT matches its pattern against stderr, so the answer goes there. _Exit skips exit
// handlers and static destructors and need not flush, hence the explicit flush.
[[noreturn]] void report_and_exit(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::_Exit(0);
}

// Each value gets its own child. Nothing before the setenv call may ask for the selected kernel,
// or the child would fix its choice before the value is in place.
TEST_F(CosineSwitches, NoAvx512OnlyForExactOne) {
  if (!avx512_cosine_available()) GTEST_SKIP() << "no AVX-512";
  struct Case {
    const char* value;
    const char* expected;
  };
  // Of these values only the exact text 1 turns AVX-512 off; a leading zero, a trailing space or a
  // word leaves it on.
  const Case cases[] = {{"1", "kernel=other"}, {"true", "kernel=avx512"}, {"01", "kernel=avx512"},
                        {"1 ", "kernel=avx512"}, {"", "kernel=avx512"}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ::setenv(kNoAvx512Env, c.value, 1);
          report_and_exit(cosine_kernel() == CosineKernel::Avx512 ? "kernel=avx512" : "kernel=other");
        },
        ::testing::ExitedWithCode(0), c.expected)
        << "value '" << c.value << "'";
  }
}

TEST_F(CosineSwitches, PartsFollowTheKernelWithoutAvx512) {
  EXPECT_EXIT(
      {
        ::setenv(kNoAvx512Env, "1", 1);
        check_parts(17);
        report_and_exit(::testing::Test::HasFailure() ? "failed" : "parts-ok");
      },
      ::testing::ExitedWithCode(0), "parts-ok");
}

// Both switches are set, read, changed to 0 and read again. The text fixed needs equal answers and
// both features off at the first reading; a second look at the environment could turn them back on
// where the processor supports them.
TEST_F(CosineSwitches, ValueChangedAfterFirstUseHasNoEffect) {
  EXPECT_EXIT(
      {
        ::setenv(kNoAvx512Env, "1", 1);
        ::setenv(kDisable384KernelEnv, "1", 1);
        const bool avx512_before = cosine_kernel() == CosineKernel::Avx512;
        const bool use384_before = use_cosine_384();
        ::setenv(kNoAvx512Env, "0", 1);
        ::setenv(kDisable384KernelEnv, "0", 1);
        const bool same = avx512_before == (cosine_kernel() == CosineKernel::Avx512) &&
                          use384_before == use_cosine_384() && !avx512_before && !use384_before;
        report_and_exit(same ? "fixed" : "changed");
      },
      ::testing::ExitedWithCode(0), "fixed");
}

TEST_F(CosineSwitches, Disable384SelectsTheGeneralPath) {
  if (!avx2_cosine_available()) GTEST_SKIP() << "no AVX2/FMA";
  EXPECT_EXIT(
      {
        ::setenv(kDisable384KernelEnv, "1", 1);
        report_and_exit(use_cosine_384() ? "use384" : "general");
      },
      ::testing::ExitedWithCode(0), "general");
  // Any text other than the exact 1 should leave the 384 path on; the word true stands for that
  // here.
  EXPECT_EXIT(
      {
        ::setenv(kDisable384KernelEnv, "true", 1);
        report_and_exit(use_cosine_384() ? "use384" : "general");
      },
      ::testing::ExitedWithCode(0), "use384");
}

}  // namespace
}  // namespace zorvanedb
