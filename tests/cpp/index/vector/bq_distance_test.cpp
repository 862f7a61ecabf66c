/*
 * Checks the two-plane binary vector codes and the distances computed on them. Vectors are encoded
 * into sign and strong bit planes, either as a standalone query code or as an entry in a store,
 * and the tests pin the bits by hand-computed values. Distances are compared with slow per-element
 * models over a range of dimensions, first by calling kernels directly and then through the
 * functions that choose one. The last tests repeat that comparison in child processes, because the
 * environment switches that alter the choice are set there before any kernel is asked for.
 */
#include "index/vector/bq_distance.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "index/vector/bq_code.hpp"
#include "index/vector/vector_switches.hpp"

namespace zorvanedb {
namespace {

// The per-element definitions, one element at a time.
uint32_t weighted_model(const BqQueryCode& a, const BqQueryCode& b, uint64_t d) {
  int64_t score = 0;
  for (uint64_t j = 0; j < d; ++j) {
    const uint64_t w = j / 64, bit = j % 64;
    const int strong = static_cast<int>((a.strong[w] >> bit) & 1) + static_cast<int>((b.strong[w] >> bit) & 1);
    // Two strong elements weigh 4, one weighs 2 and none weighs 1, so agreement between large
    // elements counts most.
    const int weight = strong == 0 ? 1 : strong == 1 ? 2 : 4;
    const bool same = ((a.sign[w] >> bit) & 1) == ((b.sign[w] >> bit) & 1);
    score += same ? weight : -weight;
  }
  // The score lies between -4d and 4d, so subtracting it from 4d gives a value from 0 to 8d that
  // never goes negative. It is computed signed because the score itself can be below zero.
  return static_cast<uint32_t>(static_cast<int64_t>(4 * d) - score);
}

// Counts differing bits in both planes over whole words, so bits past the dimension must be zero
// in both codes or they would be counted too.
uint32_t hamming_model(const BqQueryCode& a, const BqQueryCode& b, uint64_t words) {
  uint32_t h = 0;
  for (uint64_t w = 0; w < words; ++w) h += std::popcount(a.sign[w] ^ b.sign[w]) + std::popcount(a.strong[w] ^ b.strong[w]);
  return h;
}

uint32_t D(const BqQueryCode& a, const BqQueryCode& b, uint64_t d) {
  return bq_distance(a.sign.data(), a.strong.data(), b.sign.data(), b.strong.data(), d);
}
uint32_t H(const BqQueryCode& a, const BqQueryCode& b, uint64_t d) {
  return bq_hamming(a.sign.data(), a.strong.data(), b.sign.data(), b.strong.data(), bq_words_per_code(d), d);
}

// A random code of dimension d: bits past d are zero, as every encoder leaves them.
BqQueryCode random_code(std::mt19937_64& rng, uint64_t d) {
  // The partial mask is built just for a last word that is not full. For d = 70, word 0 gets all
  // 64 bits and word 1 gets (1 << 6) - 1, the low 6. When d is a multiple of 64 every word takes
  // the full mask, so the shift by d % 64 is not reached.
  BqQueryCode c;
  const uint64_t words = bq_words_per_code(d);
  for (uint64_t w = 0; w < words; ++w) {
    const uint64_t mask = (w + 1) * 64 <= d ? ~uint64_t{0} : (uint64_t{1} << (d % 64)) - 1;
    c.sign[w] = rng() & mask;
    c.strong[w] = rng() & rng() & mask;  // sparser, like real codes
  }
  return c;
}

std::vector<float> gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(n);
  for (auto& e : v) e = dist(rng);
  return v;
}

TEST(BqCode, DocumentedExample) {
  const std::vector<float> x{1.0f, -2.0f, 0.0f, 0.5f};
  // The mean of |x| is 3.5 / 4 = 0.875, so 1.0 and -2.0 are strong (bits 0 and 1, value 3). The
  // positive elements are 0 and 3, which gives sign 9.
  const BqQueryCode cx = encode_bq_query(x);
  EXPECT_EQ(cx.sign[0], 9u);
  EXPECT_EQ(cx.strong[0], 3u);
  // Against itself the code scores 4 + 4 + 1 + 1 = 10, and 16 - 10 = 6: a code's distance to
  // itself need not be zero.
  EXPECT_EQ(D(cx, cx, 4), 6u);
  const std::vector<float> y{-1.0f, 2.0f, -0.0f, -0.5f};
  const BqQueryCode cy = encode_bq_query(y);
  EXPECT_EQ(cy.sign[0], 2u);
  EXPECT_EQ(cy.strong[0], 3u);
  // Elements 0, 1 and 3 differ in sign and element 2 agrees, because neither zero sets a sign bit.
  // The score is -4 - 4 + 1 - 1 = -8, and 16 + 8 = 24.
  EXPECT_EQ(D(cx, cy, 4), 24u);
  EXPECT_EQ(H(cx, cy, 4), 3u);
  for (uint64_t w = 1; w < kBqMaxWords; ++w) EXPECT_EQ(cx.sign[w] | cx.strong[w], 0u);
}

TEST(BqCode, MeanIsNotStrongAndZerosHaveNoSign) {
  const std::vector<float> x{1.0f, 1.0f, 1.0f, -0.0f};  // mean 0.75: every 1 is strong
  EXPECT_EQ(encode_bq_query(x).strong[0], 7u);
  // Strong needs |x| strictly above the mean, so a vector of equal magnitudes has no strong bits.
  const std::vector<float> equal{2.0f, -2.0f, 2.0f};  // every |x| equals the mean
  EXPECT_EQ(encode_bq_query(equal).strong[0], 0u);
  EXPECT_EQ(encode_bq_query(equal).sign[0], 5u);
}

TEST(BqCode, ZeroVectorsAndDim70) {
  const std::vector<float> zero(130, 0.0f);
  const BqQueryCode z = encode_bq_query(zero);
  EXPECT_EQ(H(z, z, 130), 0u);
  // With no strong bits, all 130 elements agree at weight 1, so each adds 4 - 1 = 3.
  EXPECT_EQ(D(z, z, 130), 3u * 130u);

  const auto v = gaussian(70, 70);
  Bq2Store store(bq_words_per_code(70));
  store.push(v);
  ASSERT_EQ(store.words_per_code(), 2u);
  // Dimension 70 uses 6 bits of the second word; the rest must stay zero, since the Hamming
  // distance reads whole words.
  EXPECT_EQ(store.sign(0)[1] >> 6, 0u);
  EXPECT_EQ(store.strong(0)[1] >> 6, 0u);
  const uint64_t strong = std::popcount(store.strong(0)[0]) + std::popcount(store.strong(0)[1]);
  // In a self-comparison a strong element adds 4 - 4 = 0 and a weak one 4 - 1 = 3, so the weak
  // elements alone make up the distance.
  EXPECT_EQ(bq_distance(store, 0, 0, 70), 3u * (70u - strong));
}

TEST(BqCode, ElementTypes) {
  // The mean is 2, so 5 alone is strong (bit 2), while 1 and 5 are both positive (bits 1 and 2).
  const std::vector<uint64_t> words{0, 1, 5};
  const BqQueryCode c = encode_bq_query(std::span<const uint64_t>(words));
  EXPECT_EQ(c.sign[0], 6u);
  EXPECT_EQ(c.strong[0], 4u);
  // f16: 1.0, -2.0, 0.0, 0.5 as halves encode like the floats.
  const std::vector<uint16_t> halves{0x3c00, 0xc000, 0x0000, 0x3800};
  const BqQueryCode h = encode_bq_query(std::span<const uint16_t>(halves));
  EXPECT_EQ(h.sign[0], 9u);
  EXPECT_EQ(h.strong[0], 3u);
  Bq2Store store(1);
  store.push(std::span<const uint64_t>(words));
  store.push(std::span<const uint16_t>(halves));
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store.sign(0)[0], 6u);
  EXPECT_EQ(store.strong(1)[0], 3u);
}

TEST(BqCode, StoreAndQueryAgree) {
  const auto v = gaussian(200, 3);
  Bq2Store store(bq_words_per_code(200));
  store.push(v);
  const BqQueryCode q = encode_bq_query(v);
  const BqQueryCode copy = bq_query_from_store(store, 0);
  // The loop runs to the maximum word count, past the 200 dimensions, so the words after the code
  // must match as well.
  for (uint64_t w = 0; w < kBqMaxWords; ++w) {
    EXPECT_EQ(copy.sign[w], q.sign[w]);
    EXPECT_EQ(copy.strong[w], q.strong[w]);
  }
  store.push_code(q);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(bq_distance(store, 0, 1, 200), bq_distance(store, 0, q, 200));
}

TEST(BqCode, FromPlanes) {
  // Twelve words per plane at six words per code make two codes.
  Bq2Store s = Bq2Store::from_planes(std::vector<uint64_t>(12, 1), std::vector<uint64_t>(12, 2), 6);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.words_per_code(), 6u);
  EXPECT_EQ(s.strong(1)[5], 2u);
  EXPECT_EQ(Bq2Store::from_planes({}, {}, 0).size(), 0u);
  // Planes of different lengths end the process with this message.
  EXPECT_DEATH(Bq2Store::from_planes(std::vector<uint64_t>(12), std::vector<uint64_t>(6), 6), "pos/strong 长度必须一致");
}

// A store grown one code at a time past the sizes where the code array
// leaves the ordinary heap for its own mapping (up to a few megabytes,
// through every reallocation in between) keeps every code, 64-byte aligned,
// and so do its copies and a store made from its planes.
TEST(BqCode, LargeStoresKeepEveryCodeThroughGrowthAndCopies) {
  const uint64_t w = 2;
  const uint64_t count = 180000;  // 5.76 MB of codes
  // The code index and word index both enter the pattern, so a code or word that lands in the
  // wrong place shows up. Strong words use k + 5 and are inverted to differ from the sign words.
  auto word = [](uint64_t i, uint64_t k) { return (i + 1) * 0x9E3779B97F4A7C15ull ^ (k << 7); };
  Bq2Store store(w);
  for (uint64_t i = 0; i < count; ++i) {
    BqQueryCode c;
    for (uint64_t k = 0; k < w; ++k) {
      c.sign[k] = word(i, k);
      c.strong[k] = ~word(i, k + 5);
    }
    store.push_code(c);
    if (i == 40000) {
      // A copy made while the array is between the two mapped sizes.
      const Bq2Store early = store;
      ASSERT_EQ(early.size(), i + 1);
      ASSERT_EQ(early.sign(i)[1], word(i, 1));
      ASSERT_EQ(early.strong(7)[0], ~word(7, 5));
    }
  }
  const Bq2Store copy = store;
  const Bq2Store planes = Bq2Store::from_planes(store.sign_plane(), store.strong_plane(), w);
  // Pointers keep the list from copying the stores, so the alignment checked is that of the
  // originals.
  for (const Bq2Store* s : std::initializer_list<const Bq2Store*>{&store, &copy, &planes}) {
    ASSERT_EQ(s->size(), count);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(s->code(0)) % 64, 0u);
    for (uint64_t i = 0; i < count; ++i) {
      for (uint64_t k = 0; k < w; ++k) {
        ASSERT_EQ(s->sign(i)[k], word(i, k)) << i;
        ASSERT_EQ(s->strong(i)[k], ~word(i, k + 5)) << i;
      }
    }
  }
}

// Dimensions such as 63, 70 and 830 leave a partly filled last word, multiples of 64 admit the
// whole-word kernels, and 384 and 768 have kernels of their own.
const uint64_t kDims[] = {1, 63, 64, 70, 128, 150, 256, 320, 384, 400, 512, 576, 768, 830, 1000, 1536, 3072};

// Every kernel this processor has, called directly and through the
// dispatchers, against the per-element model.
void check_all_kernels(uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (const uint64_t d : kDims) {
    const uint64_t words = bq_words_per_code(d);
    for (int rep = 0; rep < 20; ++rep) {
      const BqQueryCode a = random_code(rng, d);
      // The first repetition compares a code with itself.
      const BqQueryCode b = rep == 0 ? a : random_code(rng, d);
      const uint32_t dw = weighted_model(a, b, d);
      const uint32_t hw = hamming_model(a, b, words);
      const uint64_t *as = a.sign.data(), *ag = a.strong.data(), *bs = b.sign.data(), *bg = b.strong.data();
      ASSERT_EQ(bq_distance_portable(as, ag, bs, bg, d), dw) << d;
      ASSERT_EQ(D(a, b, d), dw) << d;
      ASSERT_EQ(bq_hamming_portable(as, ag, bs, bg, words), hw) << d;
      ASSERT_EQ(H(a, b, d), hw) << d;
      // The availability checks must come before the direct calls, as running an instruction the
      // processor lacks would kill the test.
      if (d % 64 == 0 && bq_avx2_available()) {
        ASSERT_EQ(bq_distance_avx2(as, ag, bs, bg, d), dw) << d;
      }
      if (d % 64 == 0 && bq_avx512_available()) {
        ASSERT_EQ(bq_distance_avx512(as, ag, bs, bg, d), dw) << d;
      }
      if (bq_avx512_available()) {
        ASSERT_EQ(bq_hamming_avx512(as, ag, bs, bg, words), hw) << d;
      }
      if (d == 768 && bq_avx512_768_available()) {
        ASSERT_EQ(bq_hamming_768_avx512(as, ag, bs, bg), hw);
      }
      if (d == 384 && bq_popcnt_available()) {
        // This kernel is compared with the Hamming model, not the weighted one.
        ASSERT_EQ(bq_distance_384(as, ag, bs, bg), hw);
      }
      // The many-code kernels on the store's layout (each code's planes side
      // by side): b as entry 1 of a small store, a as the query.
      std::vector<uint64_t> codes(4 * words), query(2 * words);
      // An entry spans 2 * words, sign plane first. With words = 2, entry 1 has its sign at 4 to 5
      // and its strong plane at 6 to 7; entry 0 stays all zero.
      std::copy_n(bs, words, codes.data() + 2 * words);
      std::copy_n(bg, words, codes.data() + 3 * words);
      std::copy_n(as, words, query.data());
      std::copy_n(ag, words, query.data() + words);
      // The repeated, out-of-order ids show that results follow the id list: out[0] and out[2]
      // belong to b, out[1] to the zero entry.
      const uint32_t ids[3] = {1, 0, 1};
      uint32_t out[3] = {};
      bq_row_hamming_kernel(words)(codes.data(), words, query.data(), ids, 3, out);
      ASSERT_EQ(out[0], hw) << d;
      ASSERT_EQ(out[2], hw) << d;
      ASSERT_EQ(out[1], hamming_model(a, BqQueryCode{}, words)) << d;
      bq_row_weighted_kernel(words, d)(codes.data(), words, query.data(), ids, 3, d, out);
      ASSERT_EQ(out[0], dw) << d;
      ASSERT_EQ(out[2], dw) << d;
      ASSERT_EQ(out[1], weighted_model(a, BqQueryCode{}, d)) << d;
      ASSERT_EQ(bq_pair_weighted_kernel(words, d)(query.data(), codes.data() + 2 * words, words, d), dw) << d;
    }
  }
}

TEST(BqDistance, EveryKernelReturnsThePortableInteger) { check_all_kernels(1); }

TEST(BqDistance, DispatchOnThisProcessor) {
  if (bq_avx512_available() && !no_avx512_switch()) {
    EXPECT_EQ(bq_distance_kernel(768), BqKernel::Avx512);
    EXPECT_EQ(bq_hamming_kernel(768), bq_avx512_768_available() ? HammingKernel::Avx512For768 : HammingKernel::Avx512);
    EXPECT_EQ(bq_hamming_kernel(128), HammingKernel::Avx512);
  }
  // 70 is not a multiple of 64, so the portable kernel is expected on any processor.
  EXPECT_EQ(bq_distance_kernel(70), BqKernel::Portable);
  EXPECT_FALSE(use_bq_distance_384(383));
}

TEST(BqDistance, NeighborDistancesSkipTheBase) {
  Bq2Store store(1);
  for (float s : {1.0f, -1.0f, 2.0f}) store.push(std::vector<float>{s, 1.0f, -s, 0.25f});
  std::vector<BqCandidate> out;
  // The base, 0, appears twice and is dropped both times; the others keep list order, 2 before 1.
  const std::vector<uint32_t> list{2, 0, 1, 0};
  bq_neighbor_distances(store, 0, list, 4, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].index, 2u);
  EXPECT_EQ(out[0].distance, bq_distance(store, 0, 2, 4));
  EXPECT_EQ(out[1].index, 1u);
}

// ---- with each switch, in fresh child processes --------------------------------

class BqSwitches : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for each child instead of continuing a fork, so
  // the child does not inherit state the parent has already set up.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits with 0 either way, so the text on stderr carries the verdict: the parent matches
// "child-ok", which "child-failed" does not contain. _Exit skips destructors and exit handlers,
// hence the explicit flush.
[[noreturn]] void finish_child(bool ok) {
  std::fprintf(stderr, ok ? "child-ok\n" : "child-failed\n");
  std::fflush(stderr);
  std::_Exit(0);
}

// check_all_kernels returns early on a failed assertion without telling its caller, so the child
// asks HasFailure before reporting.
TEST_F(BqSwitches, NoAvx512SkipsTheAvx512KernelsAndKeepsResults) {
  EXPECT_EXIT(
      {
        ::setenv(kNoAvx512Env, "1", 1);
        bool ok = bq_distance_kernel(768) != BqKernel::Avx512 && bq_hamming_kernel(768) == HammingKernel::Portable &&
                  bq_hamming_kernel(128) == HammingKernel::Portable;
        check_all_kernels(2);
        ok = ok && !::testing::Test::HasFailure();
        finish_child(ok);
      },
      ::testing::ExitedWithCode(0), "child-ok");
}

TEST_F(BqSwitches, Disable384LeavesTheHammingDistanceUnchanged) {
  EXPECT_EXIT(
      {
        ::setenv(kDisable384KernelEnv, "1", 1);
        bool ok = !use_bq_distance_384(384);
        check_all_kernels(3);
        ok = ok && !::testing::Test::HasFailure();
        finish_child(ok);
      },
      ::testing::ExitedWithCode(0), "child-ok");
  // The parent's own environment may already carry the switch, so either outcome is accepted as
  // long as the two agree.
  if (bq_popcnt_available()) {
    EXPECT_TRUE(use_bq_distance_384(384) || disable_384_kernel_switch());
  }
}

}  // namespace
}  // namespace zorvanedb
