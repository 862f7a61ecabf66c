// The FISTA, DPP and NMF kernels and the dense dot products under them.
#include "cognitive/dense_kernels.hpp"
#include "cognitive/dpp.hpp"
#include "cognitive/fista.hpp"
#include "cognitive/nmf.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace zorvanedb {
namespace {

using Vectors = std::vector<std::vector<float>>;

// One generator runs through all n vectors, so they differ from each other, while the same
// arguments give the same values again within one build. Tests can therefore vary the seed to get
// unrelated inputs, and values lie in [lo, hi).
Vectors random_vectors(size_t n, size_t dim, uint64_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  Vectors out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = dist(rng);
  }
  return out;
}

// Float comparison would take 0.0 and -0.0 as equal and a NaN as unequal to itself. Comparing the
// patterns catches a change in the last bit and still matches identical NaNs.
std::vector<uint32_t> bits(const std::vector<float>& v) {
  std::vector<uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<uint32_t>(x));
  return out;
}

TEST(DenseKernelsTest, BlockedDotsEqualSingleDots) {
  // The lengths 15, 16 and 17 straddle a multiple of 16, so both whole blocks and leftover
  // elements are summed; 0 must give a plain zero sum.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u, 768u}) {
    const Vectors v = random_vectors(6, len, len + 1);
    const float* a[2] = {v[0].data(), v[1].data()};
    const float* b[4] = {v[2].data(), v[3].data(), v[4].data(), v[5].data()};
    float block[8];
    float row[4];
    float square[16];
    dot_f32_2x4(a, b, len, block);
    // Rows 2 and 3 repeat rows 0 and 1, so the 4x4 result must be the 2x4 result twice over. For
    // example square[13], row 3 and column 1, is checked against block[5], row 1 and column 1.
    const float* a4[4] = {v[0].data(), v[1].data(), v[0].data(), v[1].data()};
    dot_f32_4x4(a4, b, len, square);
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(std::bit_cast<uint32_t>(square[i]), std::bit_cast<uint32_t>(block[i % 8]));
    }
    dot_f32_1x4(a[1], b, len, row);
    for (size_t r = 0; r < 2; ++r) {
      for (size_t c = 0; c < 4; ++c) {
        const float single = dot_f32(a[r], b[c], len);
        EXPECT_EQ(std::bit_cast<uint32_t>(block[r * 4 + c]), std::bit_cast<uint32_t>(single));
        EXPECT_EQ(std::bit_cast<uint32_t>(dot_f32(b[c], a[r], len)), std::bit_cast<uint32_t>(single));
        double reference = 0.0;
        // The double sum only bounds the error, since the float kernel rounds differently. The
        // tolerance grows with the length, from 1e-4 for no elements to about 0.077 for 768.
        for (size_t k = 0; k < len; ++k) reference += static_cast<double>(a[r][k]) * b[c][k];
        EXPECT_NEAR(single, reference, 1e-4 * (1.0 + static_cast<double>(len)));
      }
      EXPECT_EQ(std::bit_cast<uint32_t>(row[r + 2]), std::bit_cast<uint32_t>(dot_f32(a[1], b[r + 2], len)));
    }
  }
}

TEST(DenseKernelsTest, OuterProductSumsInIncreasingOrder) {
  struct Case {
    size_t inner, m, p;
  };
  // The sizes mix exact multiples of 8 and 16 with odd ones such as 13 and 45, which leave partial
  // blocks. With m = 0 the output is empty and the calls must still return normally.
  for (const Case tc : {Case{1, 1, 1}, Case{7, 8, 32}, Case{5, 13, 45}, Case{33, 16, 64}, Case{3, 0, 4}}) {
    const Vectors a = random_vectors(1, tc.inner * tc.m, tc.inner + 2, 0.0f, 1.0f);
    const Vectors b = random_vectors(1, tc.inner * tc.p, tc.p + 3, 0.0f, 1.0f);
    // The 99s must vanish: accumulate_outer sums over inner from zero and overwrites the output,
    // so a cell it added to or skipped would differ from want.
    std::vector<float> got(tc.m * tc.p, 99.0f);
    accumulate_outer(a[0].data(), b[0].data(), tc.inner, tc.m, tc.p, got.data());
    std::vector<float> want(tc.m * tc.p, 0.0f);
    for (size_t x = 0; x < tc.m; ++x) {
      for (size_t y = 0; y < tc.p; ++y) {
        float s = 0.0f;
        for (size_t i = 0; i < tc.inner; ++i) {
          // Storing to a volatile rounds the product to float before the addition. A fused
          // multiply-add rounds once instead of twice and could differ in the last bit, which the
          // exact comparison below would report.
          volatile float prod = a[0][i * tc.m + x] * b[0][i * tc.p + y];  // never fused
          s = s + prod;
        }
        want[x * tc.p + y] = s;
      }
    }
    EXPECT_EQ(bits(got), bits(want)) << tc.inner << "x" << tc.m << "x" << tc.p;
    // The same product with A stored as m x inner.
    std::vector<float> a_rows(tc.m * tc.inner);
    for (size_t i = 0; i < tc.inner; ++i) {
      for (size_t x = 0; x < tc.m; ++x) a_rows[x * tc.inner + i] = a[0][i * tc.m + x];
    }
    std::vector<float> product(tc.m * tc.p, 99.0f);
    matrix_product(a_rows.data(), b[0].data(), tc.m, tc.inner, tc.p, product.data());
    EXPECT_EQ(bits(product), bits(want));
  }
}

TEST(FistaTest, WorkedExamples) {
  const std::vector<float> q = {0.6f, 0.8f};
  {  // One unit atom equal to the query: 1 - lambda from the first step on.
    // q has length 1 (0.36 + 0.64), so its product with the atom is 1 and the penalty 0.1 shrinks
    // that to 0.9. What remains is 0.1 * q = (0.06, 0.08), of norm 0.1.
    const FistaSolution s = fista_solve(q, Vectors{q}, 0.1f, 80);
    ASSERT_EQ(s.coefficients.size(), 1u);
    EXPECT_NEAR(s.coefficients[0], 0.9f, 1e-6);
    EXPECT_NEAR(s.residual_norm, 0.1f, 1e-6);
    EXPECT_NEAR(s.residual[0], 0.06f, 1e-6);
    EXPECT_NEAR(s.residual[1], 0.08f, 1e-6);
    const FistaSolution once = fista_solve(q, Vectors{q}, 0.1f, 1);
    EXPECT_NEAR(once.coefficients[0], 0.9f, 1e-6);
  }
  {  // Orthogonal atoms: the small component is thresholded away.
    const std::vector<float> x = {2.0f, 0.05f};
    // With orthogonal unit atoms each coefficient is settled on its own: 2.0 - 0.1 = 1.9, while
    // 0.05 lies under 0.1 and becomes exactly 0. The residual is then (0.1, 0.05).
    const FistaSolution s = fista_solve(x, Vectors{{1.0f, 0.0f}, {0.0f, 1.0f}}, 0.1f, 80);
    EXPECT_FLOAT_EQ(s.coefficients[0], 1.9f);
    EXPECT_EQ(s.coefficients[1], 0.0f);
    EXPECT_FLOAT_EQ(s.residual_norm, std::sqrt(0.1f * 0.1f + 0.05f * 0.05f));
  }
  struct Case {
    const char* name;
    Vectors atoms;
    uint64_t iterations;
    size_t coefficients;
  };
  const Case query_only[] = {
      {"no atoms", {}, 80, 0},
      {"zero atoms", {{0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}}, 80, 3},
      {"no iterations", {{1.0f, 0.0f}, {0.5f, 0.5f}}, 0, 2},
  };
  for (const Case& tc : query_only) {
    SCOPED_TRACE(tc.name);
    const FistaSolution s = fista_solve(q, tc.atoms, 0.1f, tc.iterations);
    // The solution keeps one coefficient per atom even when nothing was fitted, so callers can
    // index it by atom. The residual must equal the query exactly, not just nearly.
    EXPECT_EQ(s.coefficients, std::vector<float>(tc.coefficients, 0.0f));
    EXPECT_EQ(s.residual, q);
    EXPECT_FLOAT_EQ(s.residual_norm, 1.0f);
  }
}

TEST(FistaTest, AtomsOfOtherLengths) {
  const std::vector<float> q = {1.0f, 0.0f};
  // Longer atoms add only their first two elements; a shorter one its one.
  const Vectors atoms = {{1.0f, 0.0f, 5.0f, 5.0f, 5.0f}, {0.0f, 1.0f, 9.0f}, {1.0f}};
  const FistaSolution s = fista_solve(q, atoms, 0.01f, 80);
  ASSERT_EQ(s.residual.size(), 2u);
  ASSERT_EQ(s.coefficients.size(), 3u);
  for (float x : s.residual) EXPECT_TRUE(std::isfinite(x));
  EXPECT_TRUE(std::isfinite(s.residual_norm));
  // A query longer than every atom keeps its tail in the residual.
  const std::vector<float> long_q = {1.0f, 0.0f, 0.0f, 7.0f};
  // The atom covers just the first two elements, so the 7.0 at index 3 passes through untouched,
  // while element 0 is left with the penalty's share, 1 - 0.9 = 0.1.
  const FistaSolution t = fista_solve(long_q, Vectors{{1.0f, 0.0f}}, 0.1f, 80);
  ASSERT_EQ(t.residual.size(), 4u);
  EXPECT_EQ(t.residual[3], 7.0f);
  EXPECT_NEAR(t.residual[0], 0.1f, 1e-6);
}

TEST(FistaTest, RepeatsAreBitIdenticalAndConverge) {
  const Vectors atoms = random_vectors(37, 41, 5);
  const std::vector<float> q = random_vectors(1, 41, 6)[0];
  const FistaSolution a = fista_solve(q, atoms, 0.05f, 80);
  const FistaSolution b = fista_solve(q, atoms, 0.05f, 80);
  EXPECT_EQ(bits(a.coefficients), bits(b.coefficients));
  EXPECT_EQ(bits(a.residual), bits(b.residual));
  EXPECT_EQ(std::bit_cast<uint32_t>(a.residual_norm), std::bit_cast<uint32_t>(b.residual_norm));
  // More atoms than dimensions can explain almost all of the query.
  const float qn = std::sqrt(dot_f32(q.data(), q.data(), q.size()));
  EXPECT_LT(a.residual_norm, 0.5f * qn);
}

TEST(DppTest, WorkedExamples) {
  struct Case {
    const char* name;
    Vectors vectors;
    std::vector<float> qualities;
    uint64_t k;
    float weight;
    std::vector<uint64_t> want;
  };
  const Vectors same_first = {{1.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};
  // The expected lists are in selection order, so {2, 0} means 2 was taken first; there 0 and 1
  // are floored to the same quality and the smaller index wins the tie. Once k reaches n the
  // result is index order instead: "k beyond n" starts with 0 although its quality 0.1 is the
  // lowest.
  const Case cases[] = {
      {"duplicate direction skipped", same_first, {0.9f, 0.8f, 0.7f}, 2, 1.0f, {0, 2}},
      {"equal qualities", same_first, {1.0f, 1.0f, 1.0f}, 2, 1.0f, {0, 2}},
      {"weight 0: smallest index first", {{0.0f, 1.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}}, {0.1f, 0.9f, 0.5f}, 1, 0.0f,
       {0}},
      {"quality decides with weight 1", {{0.0f, 1.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}}, {0.1f, 0.9f, 0.5f}, 1, 1.0f,
       {1}},
      {"k equals n", same_first, {0.9f, 0.8f, 0.7f}, 3, 1.0f, {0, 1, 2}},
      {"k beyond n", same_first, {0.1f, 0.8f, 0.7f}, std::numeric_limits<uint64_t>::max(), 1.0f, {0, 1, 2}},
      // After 0 the copies' gains fall to 0: 1 is taken with a gain below
      // the floor and the selection stops there.
      {"stops below the gain floor", {{1.0f, 0.0f}, {1.0f, 0.0f}, {2.0f, 0.0f}, {3.0f, 0.0f}},
       {1.0f, 1.0f, 1.0f, 1.0f}, 3, 1.0f, {0, 1}},
      {"non-positive qualities floored", {{1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}}, {-1.0f, 0.0f, 0.5f}, 2, 1.0f,
       {2, 0}},
      {"empty vectors", {{}, {}, {}}, {0.3f, 0.9f, 0.5f}, 2, 1.0f, {1, 2}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(dpp_select(tc.vectors, tc.qualities, tc.k, tc.weight), tc.want);
  }
}

TEST(DppTest, RepeatsAreIdenticalAndDistinct) {
  const Vectors v = random_vectors(120, 37, 9);
  std::vector<float> q(v.size());
  // Qualities fall by 0.005 per index, from 1.0 to 0.405, so there are no ties and the first pick
  // is known to be 0.
  for (size_t i = 0; i < q.size(); ++i) q[i] = 1.0f - static_cast<float>(i) / 200.0f;
  const std::vector<uint64_t> a = dpp_select(v, q, 25, 1.0f);
  EXPECT_EQ(a, dpp_select(v, q, 25, 1.0f));
  // The vectors have 37 dimensions, room for 25 independent directions, so the selection should
  // not run into the gain floor and stop short.
  ASSERT_EQ(a.size(), 25u);
  std::vector<uint64_t> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  // std::unique drops only neighbouring repeats, hence the sort before it. It returns the end when
  // no index was selected twice.
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(a[0], 0u);  // highest quality first
}

// A direct float32 transcription of the factorisation's start and one
// update, for rank 1.
struct Rank1Reference {
  std::vector<float> w, h;
};

Rank1Reference reference_rank1(const std::vector<float>& values, size_t rows, size_t cols) {
  std::vector<float> v(rows * cols, 0.0f);
  for (size_t i = 0; i < values.size() && i < v.size(); ++i) v[i] = std::fabs(values[i]);
  float total = 0.0f;
  for (float x : v) total += x;
  // The scale is the square root of the mean magnitude divided by the rank, here 1. For the values
  // 1 to 4 it is sqrt(2.5), about 1.58.
  float u = std::sqrt(total / static_cast<float>(rows * cols) / 1.0f);
  // The negated test also catches NaN, which 0 / 0 gives for a matrix without cells, so that case
  // takes the floor too.
  if (!(u >= 0.01f)) u = 0.01f;
  const float half = 0.5f * u;
  uint64_t state = 42;
  const auto draw = [&] {
    // The state wraps modulo 2^64. The shift leaves 31 bits, so r / 2^32 lies in [0, 0.5], and the
    // returned value in about [0.75u, u]; the bounds in SeededStart rest on this. The added 1e-10
    // keeps it above zero, as a factor that starts at 0 would stay 0 under updates that multiply.
    state = state * 6364136223846793005ull + 1;
    const float r = static_cast<float>(state >> 33);
    return std::fabs((r * (1.0f / 4294967296.0f) - 0.5f) * half + u) + 1e-10f;
  };
  Rank1Reference ref;
  // Both factors draw from one state, w first. Swapping the loops would give every entry another
  // start value.
  for (size_t i = 0; i < rows; ++i) ref.w.push_back(draw());
  for (size_t i = 0; i < cols; ++i) ref.h.push_back(draw());
  float wtw = 0.0f;
  for (size_t r = 0; r < rows; ++r) wtw += ref.w[r] * ref.w[r];
  for (size_t c = 0; c < cols; ++c) {
    float wtv = 0.0f;
    for (size_t r = 0; r < rows; ++r) wtv += ref.w[r] * v[r * cols + c];
    const float wtwh = 0.0f + wtw * ref.h[c];
    // Dividing before multiplying is part of the bit-exact match, since another order can round
    // differently. The 1e-10 keeps the division defined when the denominator is 0.
    ref.h[c] = (wtv / (wtwh + 1e-10f)) * ref.h[c];
  }
  // The update of w uses the h just computed, not the starting one, so the two halves cannot be
  // swapped or run side by side.
  float hht = 0.0f;
  for (size_t c = 0; c < cols; ++c) hht += ref.h[c] * ref.h[c];
  for (size_t r = 0; r < rows; ++r) {
    float vht = 0.0f;
    for (size_t c = 0; c < cols; ++c) vht += v[r * cols + c] * ref.h[c];
    const float whht = 0.0f + ref.w[r] * hht;
    ref.w[r] = (vht / (whht + 1e-10f)) * ref.w[r];
  }
  return ref;
}

TEST(NmfTest, SeededStart) {
  const std::vector<float> v = {1.0f, 2.0f, 3.0f, 4.0f};
  const NmfFactors start = nmf_factorize(v, 2, 2, 1, 0);
  const float u = std::sqrt(10.0f / 4.0f);
  EXPECT_NEAR(start.w[0] / u, 0.8725f, 1e-3);
  for (float x : start.w) EXPECT_TRUE(x > 0.7f * u && x <= 1.0f * u + 1e-6f);
  for (float x : start.h) EXPECT_TRUE(x > 0.7f * u && x <= 1.0f * u + 1e-6f);
  // An empty matrix starts from the floor scale 0.01.
  const NmfFactors empty = nmf_factorize({}, 0, 3, 2, 0);
  ASSERT_EQ(empty.h.size(), 6u);
  EXPECT_NEAR(empty.h[0] / 0.01f, 0.8725f, 1e-3);
}

TEST(NmfTest, OneUpdateMatchesTranscription) {
  const std::vector<float> v = {1.0f, 2.0f, 3.0f, 4.0f};
  const NmfFactors got = nmf_factorize(v, 2, 2, 1, 1);
  const Rank1Reference want = reference_rank1(v, 2, 2);
  EXPECT_EQ(bits(got.w), bits(want.w));
  EXPECT_EQ(bits(got.h), bits(want.h));
  // Negative values factorise by magnitude.
  const NmfFactors neg = nmf_factorize(std::vector<float>{-1.0f, 2.0f, -3.0f, -4.0f}, 2, 2, 1, 1);
  EXPECT_EQ(bits(neg.w), bits(got.w));
  EXPECT_EQ(bits(neg.h), bits(got.h));
}

TEST(NmfTest, ExactRank1StopsAfterIteration10) {
  // V = a b^T with one entry off by 1e-5: within the threshold, but the
  // factors keep moving, so an update that ran would show.
  const std::vector<float> a = {1.0f, 2.0f, 0.5f, 3.0f};
  const std::vector<float> b = {2.0f, 1.0f, 4.0f};
  std::vector<float> v;
  for (float x : a) {
    for (float y : b) v.push_back(x * y);
  }
  v[5] *= 1.00001f;
  // The caps bracket the stop: 10 ends before it, while 11, 12 and 500 must end in the same bits.
  // Counting from 0, iteration 10 is the 11th update.
  const NmfFactors at11 = nmf_factorize(v, 4, 3, 1, 11);
  const NmfFactors at500 = nmf_factorize(v, 4, 3, 1, 500);
  EXPECT_EQ(bits(at500.w), bits(at11.w));
  EXPECT_EQ(bits(at500.h), bits(at11.h));
  const NmfFactors at10 = nmf_factorize(v, 4, 3, 1, 10);
  EXPECT_NE(bits(at10.w), bits(at11.w));  // no test before the 11th update
  const NmfFactors at12 = nmf_factorize(v, 4, 3, 1, 12);
  EXPECT_EQ(bits(at12.w), bits(at11.w));
  // The product is compared, not the factors, because doubling w and halving h would describe the
  // same matrix.
  for (size_t r = 0; r < 4; ++r) {
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(at11.w[r] * at11.h[c], v[r * 3 + c], 1e-3f);
  }
}

TEST(NmfTest, ZerosPaddingAndSurplus) {
  // Zero input makes the numerators 0, so the factors drop to exact zeros; later updates must then
  // not turn 0 / 0 into NaN.
  const NmfFactors zero = nmf_factorize(std::vector<float>(12, 0.0f), 3, 4, 2, 37);
  EXPECT_EQ(zero.w, std::vector<float>(6, 0.0f));
  EXPECT_EQ(zero.h, std::vector<float>(8, 0.0f));
  // Missing values are zeros; surplus values are never read.
  const std::vector<float> some = {1.0f, 5.0f, 2.0f, 0.5f, 3.0f};
  std::vector<float> padded = some;
  padded.resize(12, 0.0f);
  std::vector<float> surplus = padded;
  // The surplus is huge so that reading even one value would visibly shift the factors.
  for (int i = 0; i < 100; ++i) surplus.push_back(1e6f);
  const NmfFactors a = nmf_factorize(some, 3, 4, 2, 25);
  const NmfFactors b = nmf_factorize(padded, 3, 4, 2, 25);
  const NmfFactors c = nmf_factorize(surplus, 3, 4, 2, 25);
  EXPECT_EQ(bits(a.w), bits(b.w));
  EXPECT_EQ(bits(a.h), bits(b.h));
  EXPECT_EQ(bits(c.w), bits(b.w));
  EXPECT_EQ(bits(c.h), bits(b.h));
}

TEST(NmfTest, RepeatsAreBitIdentical) {
  // Sizes that leave partial blocks on every side.
  const Vectors rows = random_vectors(21, 45, 3, 0.0f, 1.0f);
  std::vector<float> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  const NmfFactors a = nmf_factorize(v, 21, 45, 9, 40);
  const NmfFactors b = nmf_factorize(v, 21, 45, 9, 40);
  EXPECT_EQ(bits(a.w), bits(b.w));
  EXPECT_EQ(bits(a.h), bits(b.h));
  // The start is positive and the updates multiply by ratios of non-negative sums, so entries may
  // reach 0 but not go below it.
  for (float x : a.w) EXPECT_TRUE(std::isfinite(x) && x >= 0.0f);
}

}  // namespace
}  // namespace zorvanedb
