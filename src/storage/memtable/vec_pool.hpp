// VecPool<T>: the vector of every slot of a store, for one element type
// (float, F16 or uint64_t).
//
// Layout
// - Slots [0, base_count) live in the base: a private copy of the vector
//   file (open_vector_file), slot i at bytes [i*dim*w, (i+1)*dim*w), no
//   header. Writes to a base slot change only this process's copy and set
//   base_dirty, so the next flush rewrites the file instead of appending to
//   it.
// - Later slots live back to back in the in-memory delta, dim elements each.
// - `flat` is an optional contiguous copy of all slots, meaningful only while
//   flat_valid; every write clears flat_valid.
// - `norms` (f32 and f16 pools): each slot's squared norm as the cosine
//   kernels accumulate it (squared_norm of the slot's f32 values, cosine.hpp),
//   so a cosine scan needs only the products. Computed on demand
//   (compute_norms) and from then on kept by every write; norms_valid tells
//   whether they cover every slot. Mapping a new base (the open) drops
//   them; a flush's remap of the same slots keeps them.
//
// Contract
// - Reads never fail: a slot outside the pool, a missing or short mapping, a
//   misaligned mapping or an offset overflow all give an absent view. Views
//   borrow from the map or the delta and stay valid until the next write.
// - write_slot's preconditions (slot inside the pool, exactly dim elements,
//   the slot's bytes inside a writable mapping) are checked by its callers;
//   a violation is an InternalFailure.
//
// Threading: reads may run concurrently; writes need the owner's exclusive
// lock (the pool lives inside MemTable).
#pragma once

#include "common/element.hpp"
#include "common/large_block_allocator.hpp"
#include "common/mmap.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvanedb {

template <typename T>
class VecPool {
 public:
  static constexpr size_t kWidth = ElementTraits<T>::width;

  explicit VecPool(uint64_t dim) : dim_(dim) {}
  VecPool(const VecPool&) = delete;
  VecPool& operator=(const VecPool&) = delete;

  uint64_t dim() const { return dim_; }
  uint64_t base_count() const { return base_count_; }
  // base_count + the number of whole delta slots.
  uint64_t slot_count() const { return base_count_ + (dim_ == 0 ? 0 : delta_.size() / dim_); }
  bool flat_valid() const { return flat_valid_; }
  bool base_dirty() const { return base_dirty_; }
  const MappedFile* base() const { return base_ ? &*base_ : nullptr; }
  std::span<const T> delta() const { return delta_; }
  std::span<const T> flat() const { return flat_; }
  uint64_t delta_capacity() const { return delta_.capacity(); }
  uint64_t flat_length() const { return flat_.size(); }

  // The dim elements of slot `s`, or nothing (see the contract).
  std::optional<std::span<const T>> slot(uint64_t s) const;

  // Overwrites slot `s` with exactly dim elements.
  void write_slot(uint64_t s, std::span<const T> elements);
  // Sets every element of slot `s` to zero bytes (a base slot is zeroed in
  // the mapping when it lies inside it); marks the pool changed.
  void zero_slot(uint64_t s);
  // Appends elements to the delta (a whole number of slots) and clears
  // flat_valid.
  void append(std::span<const T> elements);

  // The squared norms (see the layout); valid only while norms_valid.
  bool norms_valid() const { return norms_kept_ && norms_.size() == slot_count(); }
  std::span<const float> norms() const { return norms_; }
  // Computes every slot's norm and keeps them from now on; nothing for a
  // u64 pool (its scans count bits).
  void compute_norms();
  // Rebuilds `flat` from the base and the delta and sets flat_valid.
  void flatten();

  // Installs a copy-on-write map of the vector file holding `base_count`
  // slots (the open), or replaces it after a flush rewrote the file; either
  // way the delta is emptied and both flags are cleared.
  void install_base(MappedFile map, uint64_t base_count);

  // Grows the delta to hold `additional` more elements beyond its length,
  // with the usual amortised growth (at least double, at least 4).
  void reserve_delta(uint64_t additional);

 private:
  uint64_t dim_;
  std::optional<MappedFile> base_;
  // Large blocks are mapped and advised for huge pages: the searches read
  // vectors at random.
  std::vector<T, LargeBlockAllocator<T>> delta_;
  std::vector<T, LargeBlockAllocator<T>> flat_;
  uint64_t base_count_ = 0;
  bool flat_valid_ = false;
  bool base_dirty_ = false;
  std::vector<float> norms_;
  bool norms_kept_ = false;

  void update_norm(uint64_t s);
};

// Conversions to the 32-bit floats the vector index and scans work with:
// f32 copied, f16 widened exactly, u64 words converted to the nearest float
// of their unsigned value. `out` is cleared first and its capacity reused.
void widen_to_f32(std::span<const float> in, std::vector<float>& out);
void widen_to_f32(std::span<const F16> in, std::vector<float>& out);
void widen_to_f32(std::span<const uint64_t> in, std::vector<float>& out);

// The vector file as a pool base (install_base): read into memory of its
// own, in huge pages, while it is at most vector_file_load_limit() bytes —
// searches read its vectors at random, and in small pages nearly every read
// of a large file first waits for an address translation — and mapped copy
// on write beyond that, so a store larger than memory still opens. The
// limit is a quarter of the physical memory, at most 1 GiB;
// set_vector_file_load_limit changes it for the whole process (tests take
// both ways with it). Errors as MappedFile's.
MappedFile open_vector_file(const std::string& path);
uint64_t vector_file_load_limit();
void set_vector_file_load_limit(uint64_t bytes);

// Byte range [start, end) of base slot s, or false on overflow.
inline bool vec_pool_base_range(uint64_t s, uint64_t dim, uint64_t width, uint64_t& start, uint64_t& end) {
  uint64_t elements;
  uint64_t next;
  uint64_t end_elements;
  if (__builtin_mul_overflow(s, dim, &elements)) return false;
  if (__builtin_mul_overflow(elements, width, &start)) return false;
  if (__builtin_add_overflow(s, 1, &next)) return false;
  if (__builtin_mul_overflow(next, dim, &end_elements)) return false;
  if (__builtin_mul_overflow(end_elements, width, &end)) return false;
  return true;
}

// Inline: the scans and the re-rank resolve a slot per vector they read.
template <typename T>
inline std::optional<std::span<const T>> VecPool<T>::slot(uint64_t s) const {
  if (s < base_count_) {
    if (!base_) return std::nullopt;
    uint64_t start;
    uint64_t end;
    if (!vec_pool_base_range(s, dim_, kWidth, start, end)) return std::nullopt;
    if (end > base_->size()) return std::nullopt;
    const uint8_t* p = base_->data() + start;
    if (reinterpret_cast<uintptr_t>(p) % kWidth != 0) return std::nullopt;
    return std::span<const T>(reinterpret_cast<const T*>(p), dim_);
  }
  const uint64_t index = s - base_count_;
  uint64_t first;
  uint64_t last;
  if (__builtin_mul_overflow(index, dim_, &first)) return std::nullopt;
  if (__builtin_add_overflow(first, dim_, &last)) return std::nullopt;
  if (last > delta_.size()) return std::nullopt;
  return std::span<const T>(delta_.data() + first, dim_);
}

extern template class VecPool<float>;
extern template class VecPool<F16>;
extern template class VecPool<uint64_t>;

}  // namespace zorvanedb
