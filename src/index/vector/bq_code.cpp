/*
 * Turns vectors into two-bit-per-element codes and stores them in one interleaved array.
 * Half-precision and u64 input is first widened to floats, so a single encoder decides all the
 * bits, both for stored codes and for queries. The store appends codes at the end of its array,
 * while from_planes and the two plane getters convert between separate planes and the interleaved
 * layout. The array's allocator picks its memory source from the block size alone, and freeing
 * repeats that decision.
 */
#include "index/vector/bq_code.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "common/check.hpp"
#include "common/half.hpp"
#include "common/large_block_allocator.hpp"

namespace zorvanedb {

// Finds the mean magnitude over all of x, then fills one word per 64 elements. For x = {1, -3, 0,
// 2} the mean is 6 / 4 = 1.5, so sign is 0b1001 (elements 0 and 3) and strong is 0b1010 (elements
// 1 and 3). An empty x makes the mean NaN, but no element is then compared with it and the words
// come out zero.
void encode_bq_words(std::span<const float> x, uint64_t words, uint64_t* sign, uint64_t* strong) {
  const size_t n = x.size();
  float sum = 0.0f;
  // Float addition depends on order, so summing in another order could shift the mean slightly and
  // flip strong bits of elements close to it.
  for (size_t i = 0; i < n; ++i) sum = sum + std::fabs(x[i]);
  const float mean = sum / static_cast<float>(n);
  for (uint64_t w = 0; w < words; ++w) {
    uint64_t s = 0, g = 0;
    const size_t begin = static_cast<size_t>(w) * 64;
    // For a word wholly past the elements, end is n and not above begin, so the loop is skipped
    // and a zero word is still written.
    const size_t end = begin + 64 < n ? begin + 64 : n;
    for (size_t j = begin; j < end; ++j) {
      const uint64_t bit = uint64_t{1} << (j - begin);
      if (x[j] > 0.0f) s |= bit;
      // Strictly greater, so a vector whose magnitudes all equal the mean gets no strong bits. One
      // NaN element makes the mean NaN and leaves the whole strong plane zero.
      if (std::fabs(x[j]) > mean) g |= bit;
    }
    sign[w] = s;
    strong[w] = g;
  }
}

std::vector<float> bq_u64_as_floats(std::span<const uint64_t> x) {
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(x[i]);  // nearest, ties to even
  return out;
}

std::vector<float> bq_f16_as_floats(std::span<const uint16_t> x) {
  std::vector<float> out(x.size());
  half_to_float_n(x.data(), out.data(), x.size());
  return out;
}

namespace {

// The walks read codes at random all over the array, so from a size where
// the array outgrows the address-translation cache's reach in small pages
// it is mapped on its own, in whole huge pages (map_huge_page_block).
// Whether the kernel grants huge pages changes only the speed.
constexpr std::size_t kMappedCodeBytes = std::size_t{1} << 20;

}  // namespace

template <class T>
T* CodeAllocator<T>::allocate(std::size_t n) {
  // Checked before multiplying: a wrapped byte count would return a block far smaller than the
  // caller asked for.
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
  const std::size_t bytes = n * sizeof(T);
  if (bytes >= kMappedCodeBytes) return static_cast<T*>(map_huge_page_block(bytes));
  return static_cast<T*>(::operator new(bytes, std::align_val_t{64}));
}

template <class T>
void CodeAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  // Must reach the same choice as allocate for the same n, since a mapped block cannot go to
  // operator delete, nor a heap block to the unmapping call.
  const std::size_t bytes = n * sizeof(T);
  if (bytes >= kMappedCodeBytes) {
    unmap_huge_page_block(p, bytes);
  } else {
    ::operator delete(p, bytes, std::align_val_t{64});
  }
}

// The member bodies live in this source file, so an element type other than uint64_t needs its own
// instantiation here to link.
template struct CodeAllocator<uint64_t>;

// Interleaves two separate planes. With 2 words per code and 5 words per plane, count is 2 and the
// array holds 8 words; code 1 takes sign words 2-3 into places 4-5 and strong words 2-3 into
// places 6-7.
Bq2Store Bq2Store::from_planes(std::vector<uint64_t> sign, std::vector<uint64_t> strong, uint64_t words_per_code) {
  ZV_CHECK(sign.size() == strong.size(), "pos/strong 长度必须一致");
  Bq2Store store(words_per_code);
  store.count_ = words_per_code == 0 ? 0 : sign.size() / words_per_code;
  store.words_.resize(static_cast<size_t>(2 * store.count_ * words_per_code));
  const size_t w = static_cast<size_t>(words_per_code);
  for (uint64_t i = 0; i < store.count_; ++i) {
    uint64_t* out = store.words_.data() + 2 * i * w;
    std::copy_n(sign.data() + i * w, w, out);
    std::copy_n(strong.data() + i * w, w, out + w);
  }
  return store;
}

// Undoes the interleaving of from_planes for one plane; strong_plane does the same for the other.
std::vector<uint64_t> Bq2Store::sign_plane() const {
  std::vector<uint64_t> out(static_cast<size_t>(plane_words()));
  for (uint64_t i = 0; i < count_; ++i) std::copy_n(sign(i), words_per_code_, out.data() + i * words_per_code_);
  return out;
}

std::vector<uint64_t> Bq2Store::strong_plane() const {
  std::vector<uint64_t> out(static_cast<size_t>(plane_words()));
  for (uint64_t i = 0; i < count_; ++i) std::copy_n(strong(i), words_per_code_, out.data() + i * words_per_code_);
  return out;
}

void Bq2Store::push(std::span<const float> x) {
  const size_t at = words_.size();
  // Growing may move the array, so the old end is kept as an index and pointers are formed only
  // after the resize.
  words_.resize(at + 2 * words_per_code_);
  encode_bq_words(x, words_per_code_, words_.data() + at, words_.data() + at + words_per_code_);
  ++count_;
}

void Bq2Store::push(std::span<const uint16_t> x) { push(std::span<const float>(bq_f16_as_floats(x))); }
void Bq2Store::push(std::span<const uint64_t> x) { push(std::span<const float>(bq_u64_as_floats(x))); }

void Bq2Store::push_code(const BqQueryCode& code) {
  // The query arrays hold 48 words each, so a wider store would read past their ends.
  ZV_CHECK(words_per_code_ <= kBqMaxWords, "Bq2Store words per code above 48");
  words_.insert(words_.end(), code.sign.begin(), code.sign.begin() + static_cast<ptrdiff_t>(words_per_code_));
  words_.insert(words_.end(), code.strong.begin(), code.strong.begin() + static_cast<ptrdiff_t>(words_per_code_));
  ++count_;
}

void Bq2Store::reserve(uint64_t codes) { words_.reserve(static_cast<size_t>(2 * codes * words_per_code_)); }

BqQueryCode encode_bq_query(std::span<const float> x) {
  BqQueryCode code;
  // Longer input is cut to 48 words, though its further elements still count towards the mean.
  // Words that are not written keep the zeros of the value-initialised code.
  const uint64_t words = std::min<uint64_t>((x.size() + 63) / 64, kBqMaxWords);
  encode_bq_words(x, words, code.sign.data(), code.strong.data());
  return code;
}

BqQueryCode encode_bq_query(std::span<const uint16_t> x) {
  return encode_bq_query(std::span<const float>(bq_f16_as_floats(x)));
}

BqQueryCode encode_bq_query(std::span<const uint64_t> x) {
  return encode_bq_query(std::span<const float>(bq_u64_as_floats(x)));
}

BqQueryCode bq_query_from_store(const Bq2Store& store, uint64_t i) {
  ZV_CHECK(i < store.size(), "Bq2Store code index out of range");
  BqQueryCode code;
  const uint64_t w = std::min(store.words_per_code(), kBqMaxWords);
  for (uint64_t k = 0; k < w; ++k) {
    code.sign[k] = store.sign(i)[k];
    code.strong[k] = store.strong(i)[k];
  }
  return code;
}

}  // namespace zorvanedb
