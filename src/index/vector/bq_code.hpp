// Binary-quantization codes: two bits per vector element.
//
// For a vector x of n elements encoded for dimension d (callers pass n = d,
// 1 <= d <= 3072):
// - words per code W = ceil(d / 64), 1 when d = 0; element j is bit j % 64 of
//   word j / 64 (bit 0 the least significant);
// - sign plane: bit j set exactly when x_j > 0 (0 and -0 give 0);
// - strong plane: bit j set exactly when |x_j| > m, where m = s / float(n)
//   and s sums |x_i| in 32-bit floats in index order from 0.0;
// - bits of elements j >= n and past d in the last word are 0; a zero vector
//   has an all-zero code.
// Element types: f32 as is; f16 widened exactly; u64 words converted to the
// nearest 32-bit float (so a word's sign bit is set exactly when it is
// non-zero).
//
// Bq2Store holds the codes of one index in entry order, each code's two
// planes side by side: code i is the 2W words from i*2W, its W sign words
// then its W strong words, so one code is one contiguous read (a walk that
// scores a neighbour touches one or two cache lines, not two places). The
// array starts on a 64-byte boundary; a large one is mapped on its own and
// advised for huge pages (the walks read it at random). sign_plane and
// strong_plane assemble the planes as the file stores them (count*W words
// each).
// BqQueryCode is the code of one query (or a stored code copied out): 48 sign
// words then 48 strong words, words past ceil(n / 64) zero.
//
// Threading: encoding is pure. A Bq2Store is changed only by its owner.
// Errors: none; from_planes with planes of different lengths is a programming
// error that stops with "pos/strong 长度必须一致".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvanedb {

inline constexpr uint64_t kBqMaxWords = 48;  // 48 * 64 = 3072, the largest QuIVer dimension
inline constexpr uint64_t kQuiverMaxDim = kBqMaxWords * 64;

// ceil(dim / 64), 1 when dim is 0.
inline constexpr uint64_t bq_words_per_code(uint64_t dim) { return dim == 0 ? 1 : (dim + 63) / 64; }

struct BqQueryCode {
  std::array<uint64_t, kBqMaxWords> sign{};
  std::array<uint64_t, kBqMaxWords> strong{};
};

// The allocator of the code array: 64-byte aligned blocks, and blocks of
// kLargeBlockBytes and more mapped and advised for huge pages.
template <class T>
struct CodeAllocator {
  using value_type = T;
  CodeAllocator() noexcept = default;
  template <class U>
  CodeAllocator(const CodeAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n) noexcept;
  template <class U>
  bool operator==(const CodeAllocator<U>&) const noexcept {
    return true;
  }
};

using CodeWords = std::vector<uint64_t, CodeAllocator<uint64_t>>;

class Bq2Store {
 public:
  Bq2Store() = default;
  explicit Bq2Store(uint64_t words_per_code) : words_per_code_(words_per_code) {}

  // Takes the planes over; code count = plane length / words_per_code (0
  // when words_per_code is 0); words past the last whole code are dropped.
  static Bq2Store from_planes(std::vector<uint64_t> sign, std::vector<uint64_t> strong, uint64_t words_per_code);

  // Appends the code of `x`: W words per plane from the elements
  // 64w .. 64w+63 below x.size().
  void push(std::span<const float> x);
  void push(std::span<const uint16_t> x);  // f16
  void push(std::span<const uint64_t> x);  // u64 words
  // Appends the first W words of each array of `code`.
  void push_code(const BqQueryCode& code);
  void reserve(uint64_t codes);

  const uint64_t* code(uint64_t i) const { return words_.data() + i * 2 * words_per_code_; }
  const uint64_t* sign(uint64_t i) const { return code(i); }
  const uint64_t* strong(uint64_t i) const { return code(i) + words_per_code_; }
  // The planes in the file's order (copies).
  std::vector<uint64_t> sign_plane() const;
  std::vector<uint64_t> strong_plane() const;
  // Words of one plane: count * W.
  uint64_t plane_words() const { return count_ * words_per_code_; }
  uint64_t words_per_code() const { return words_per_code_; }
  uint64_t size() const { return count_; }

 private:
  CodeWords words_;
  uint64_t words_per_code_ = 1;
  uint64_t count_ = 0;
};

BqQueryCode encode_bq_query(std::span<const float> x);
BqQueryCode encode_bq_query(std::span<const uint16_t> x);  // f16
BqQueryCode encode_bq_query(std::span<const uint64_t> x);  // u64 words

// Writes the first `words` words of the code of x into sign/strong (words
// past x.size() / 64 zero). The rule shared by push and encode_bq_query.
void encode_bq_words(std::span<const float> x, uint64_t words, uint64_t* sign, uint64_t* strong);

// A stored code copied into query form (words past W zero).
BqQueryCode bq_query_from_store(const Bq2Store& store, uint64_t i);

// u64 words as the nearest 32-bit floats, f16 values widened exactly.
std::vector<float> bq_u64_as_floats(std::span<const uint64_t> x);
std::vector<float> bq_f16_as_floats(std::span<const uint16_t> x);

}  // namespace zorvanedb
