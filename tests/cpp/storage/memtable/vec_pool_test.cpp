/*
 * Runs a pool of fixed-dimension vectors through its life for float, half and 64-bit word
 * elements. A typed fixture writes a vector file, maps it copy-on-write and hands the map to the
 * pool as its base. Appended vectors form a delta whose slot numbers carry on after the base. The
 * tests then write, zero and flatten slots, and check both the bytes read back and the flags for
 * the flat copy, the changed base and the norms. The last test covers widening to f32, which the
 * norm checks rely on.
 */
#include "storage/memtable/vec_pool.hpp"

#include "common/error.hpp"
#include "common/half.hpp"
#include "index/vector/cosine.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace zorvanedb {
namespace {

// Small multiples of 0.5 fit a half exactly, so the float and F16 pools hold the same values. For
// words, an i from 0 to 255 fills all eight bytes with i.
template <typename T>
T element(int i);
template <>
float element<float>(int i) { return 0.5f * static_cast<float>(i); }
template <>
F16 element<F16>(int i) { return F16{float_to_half(0.5f * static_cast<float>(i))}; }
template <>
uint64_t element<uint64_t>(int i) { return 0x0101010101010101ull * static_cast<uint64_t>(i); }

// Consecutive elements starting at `first`: vec<float>(1, 3) is {0.5, 1.0, 1.5}.
template <typename T>
std::vector<T> vec(int first, size_t dim) {
  std::vector<T> v;
  for (size_t k = 0; k < dim; ++k) v.push_back(element<T>(first + static_cast<int>(k)));
  return v;
}

// Sizes are compared first, so memcmp stays inside both buffers. The match is on bytes, not on
// values.
template <typename T>
bool same(std::span<const T> a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

template <typename T>
class VecPoolTest : public test::TempDirTest {
 protected:
  static constexpr uint64_t kDim = 3;
  // A vector file of `slots` slots (slot i holds vec(10 * i)), cut to `bytes`
  // when given, mapped copy-on-write.
  MappedFile vector_file(int slots, std::optional<size_t> bytes = std::nullopt) {
    // Slots are packed with no header or padding, so slot i starts at byte i * kDim * sizeof(T).
    std::string data;
    for (int i = 0; i < slots; ++i) {
      auto v = vec<T>(10 * i, kDim);
      data.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
    }
    if (bytes) data.resize(*bytes);
    file_ = write_file("v.vec", data);
    return MappedFile::open_copy_on_write(file_);
  }
  // Kept so a test can read the file again after writing through the pool.
  std::string file_;
};

using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(VecPoolTest, ElementTypes);

TYPED_TEST(VecPoolTest, NewPoolResolvesNothing) {
  VecPool<TypeParam> pool(this->kDim);
  EXPECT_EQ(pool.slot_count(), 0u);
  EXPECT_FALSE(pool.slot(0).has_value());
  // The largest index must come back empty too, although multiplying it by the dimension would
  // wrap.
  EXPECT_FALSE(pool.slot(UINT64_MAX).has_value());
}

TYPED_TEST(VecPoolTest, DeltaSlotsFollowTheBase) {
  VecPool<TypeParam> pool(this->kDim);
  pool.append(vec<TypeParam>(1, this->kDim));
  EXPECT_EQ(pool.slot_count(), 1u);
  EXPECT_TRUE(same(*pool.slot(0), vec<TypeParam>(1, this->kDim)));

  pool.install_base(this->vector_file(2), 2);
  EXPECT_EQ(pool.slot_count(), 2u);  // the delta was emptied
  pool.append(vec<TypeParam>(7, this->kDim));
  EXPECT_EQ(pool.slot_count(), 3u);
  // Two base slots take indexes 0 and 1, so the first appended vector is slot 2.
  EXPECT_TRUE(same(*pool.slot(1), vec<TypeParam>(10, this->kDim)));
  EXPECT_TRUE(same(*pool.slot(2), vec<TypeParam>(7, this->kDim)));
  EXPECT_FALSE(pool.slot(3).has_value());
}

TYPED_TEST(VecPoolTest, TruncatedFileLosesOnlyItsTail) {
  VecPool<TypeParam> pool(this->kDim);
  const size_t slot_bytes = this->kDim * sizeof(TypeParam);
  // One byte of the third slot survives: for float, 25 bytes where three slots need 36. A partly
  // present slot must not resolve, even though the base was declared with 3.
  pool.install_base(this->vector_file(3, 2 * slot_bytes + 1), 3);
  EXPECT_TRUE(pool.slot(1).has_value());
  EXPECT_FALSE(pool.slot(2).has_value());
}

TYPED_TEST(VecPoolTest, WritesMarkThePool) {
  VecPool<TypeParam> pool(this->kDim);
  pool.install_base(this->vector_file(2), 2);
  pool.append(vec<TypeParam>(5, this->kDim));
  // Flattening first makes the flat copy valid, so the write below can be seen to invalidate it.
  pool.flatten();
  ASSERT_TRUE(pool.flat_valid());

  pool.write_slot(2, vec<TypeParam>(6, this->kDim));  // delta slot
  EXPECT_FALSE(pool.flat_valid());
  EXPECT_FALSE(pool.base_dirty());

  // Rewriting a base slot with its own bytes still marks it.
  pool.write_slot(1, vec<TypeParam>(10, this->kDim));
  EXPECT_TRUE(pool.base_dirty());
  pool.write_slot(0, vec<TypeParam>(3, this->kDim));
  EXPECT_TRUE(same(*pool.slot(0), vec<TypeParam>(3, this->kDim)));
  // The file itself keeps its bytes: the map is private.
  const std::string on_disk = this->read_file(this->file_);
  // Slot 0 now reads as vec(3) in the pool, while the file must still start with vec(0).
  auto original = vec<TypeParam>(0, this->kDim);
  EXPECT_EQ(std::memcmp(on_disk.data(), original.data(), this->kDim * sizeof(TypeParam)), 0);
}

TYPED_TEST(VecPoolTest, FlattenCopiesAllSlotsInOrder) {
  VecPool<TypeParam> pool(this->kDim);
  pool.install_base(this->vector_file(2), 2);
  pool.append(vec<TypeParam>(4, this->kDim));
  pool.flatten();
  EXPECT_TRUE(pool.flat_valid());
  // Base slots come first, then the delta: vec(0), vec(10), vec(4).
  std::vector<TypeParam> expected = vec<TypeParam>(0, this->kDim);
  for (auto part : {vec<TypeParam>(10, this->kDim), vec<TypeParam>(4, this->kDim)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(same(pool.flat(), expected));
}

TYPED_TEST(VecPoolTest, ZeroSlotClearsBaseAndDelta) {
  VecPool<TypeParam> pool(this->kDim);
  pool.install_base(this->vector_file(1), 1);
  pool.append(vec<TypeParam>(4, this->kDim));
  const std::vector<TypeParam> zeros(this->kDim, TypeParam{});
  // With one base slot, index 1 is in the delta. It is zeroed first because zeroing slot 0 marks
  // the base, after which the check that a delta write leaves it unmarked would mean nothing.
  pool.zero_slot(1);
  EXPECT_FALSE(pool.base_dirty());
  EXPECT_TRUE(same(*pool.slot(1), zeros));
  pool.zero_slot(0);
  EXPECT_TRUE(pool.base_dirty());
  EXPECT_TRUE(same(*pool.slot(0), zeros));
}

TYPED_TEST(VecPoolTest, WriteSlotPreconditionsAreInternalFailures) {
  VecPool<TypeParam> pool(this->kDim);
  pool.append(vec<TypeParam>(1, this->kDim));
  EXPECT_THROW(pool.write_slot(0, vec<TypeParam>(1, this->kDim - 1)), InternalFailure);
  // Index 1 is one past the only slot: write_slot replaces a slot and does not append.
  EXPECT_THROW(pool.write_slot(1, vec<TypeParam>(1, this->kDim)), InternalFailure);
}

// Once computed, the norms follow every write: each is the cosine kernels'
// squared norm of the slot's f32 values. A u64 pool keeps none.
TYPED_TEST(VecPoolTest, NormsFollowEveryWrite) {
  VecPool<TypeParam> pool(this->kDim);
  pool.install_base(this->vector_file(2), 2);
  pool.append(vec<TypeParam>(5, this->kDim));
  EXPECT_FALSE(pool.norms_valid());
  pool.compute_norms();
  // The constexpr branch also keeps the float-only steps below from being compiled for words.
  if constexpr (std::is_same_v<TypeParam, uint64_t>) {
    EXPECT_FALSE(pool.norms_valid());
    return;
  } else {
    // Recomputes the norm from the slot's current contents and compares bit patterns, so a norm
    // that is merely close fails. A failed ASSERT leaves only this lambda, not the test.
    auto expect_norms = [&](const char* step) {
      ASSERT_TRUE(pool.norms_valid()) << step;
      ASSERT_EQ(pool.norms().size(), pool.slot_count()) << step;
      std::vector<float> widened;
      for (uint64_t s = 0; s < pool.slot_count(); ++s) {
        widen_to_f32(*pool.slot(s), widened);
        EXPECT_EQ(std::bit_cast<uint32_t>(pool.norms()[s]), std::bit_cast<uint32_t>(squared_norm(widened)))
            << step << " slot " << s;
      }
    };
    expect_norms("computed");
    pool.write_slot(1, vec<TypeParam>(-7, this->kDim));  // base slot
    pool.write_slot(2, vec<TypeParam>(9, this->kDim));   // delta slot
    expect_norms("written");
    pool.zero_slot(0);
    EXPECT_EQ(pool.norms()[0], 0.0f);
    pool.append(vec<TypeParam>(3, this->kDim));
    pool.append(vec<TypeParam>(13, this->kDim));
    expect_norms("appended");
    // A flush maps the slots it wrote: the same vectors, the same norms.
    pool.install_base(this->vector_file(5), 5);
    // The pool had 2 base and 3 appended slots, and the new base also has 5, so the norms stay.
    // Only validity is checked, since this file's vectors differ from those written above.
    EXPECT_TRUE(pool.norms_valid());
    // Any other base brings its own vectors.
    pool.install_base(this->vector_file(3), 3);
    // Three slots replace five, so the norms are dropped, and the append below does not bring them
    // back.
    EXPECT_FALSE(pool.norms_valid());
    pool.append(vec<TypeParam>(1, this->kDim));
    EXPECT_FALSE(pool.norms_valid());
  }
}

TEST(WidenToF32Test, ConvertsEachElementType) {
  // Starts longer than the results, so leftover elements would show in the comparison.
  std::vector<float> out{9.0f, 9.0f, 9.0f, 9.0f};
  const std::vector<uint64_t> words{0, 1, UINT64_MAX};
  widen_to_f32(words, out);
  // A float has 24 significant bits, so UINT64_MAX rounds up to 2^64.
  EXPECT_EQ(out, (std::vector<float>{0.0f, 1.0f, 18446744073709551616.0f}));

  const std::vector<F16> halves{F16{0x3C00}, F16{0xC000}, F16{0x7C00}};  // 1, -2, +inf
  widen_to_f32(halves, out);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -2.0f);
  EXPECT_TRUE(std::isinf(out[2]));

  const std::vector<float> floats{0.25f};
  widen_to_f32(floats, out);
  EXPECT_EQ(out, (std::vector<float>{0.25f}));
}

}  // namespace
}  // namespace zorvanedb
