/*
 * Stores fixed-width vectors in two layers, a file-backed base for the lower slots and a growing
 * delta for later ones, and derives two things from them: a flat array and per-slot squared norms.
 * A write picks its layer by comparing the slot with base_count_, invalidates the flat array, then
 * refreshes the norm by reading the slot back. Flattening rebuilds the contiguous array on
 * request, and installing a base empties the delta. The remaining functions choose up to what size
 * a vector file is loaded, and widen elements to floats.
 */
#include "storage/memtable/vec_pool.hpp"

#include "common/error.hpp"
#include "common/half.hpp"
#include "index/vector/cosine.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zorvanedb {

namespace {

// The squared norm of one slot's elements as f32 values.
float slot_norm(std::span<const float> v, std::vector<float>&) { return squared_norm(v); }
float slot_norm(std::span<const F16> v, std::vector<float>& buffer) {
  widen_to_f32(v, buffer);
  return squared_norm(buffer);
}

}  // namespace

// Does nothing before compute_norms has run or for a slot beyond the norms array, and records 0
// for a slot that cannot be read. It reads the elements back through slot(), so callers must
// change them first.
template <typename T>
void VecPool<T>::update_norm(uint64_t s) {
  if constexpr (!std::is_same_v<T, uint64_t>) {
    if (!norms_kept_ || s >= norms_.size()) return;
    const std::optional<std::span<const T>> v = slot(s);
    std::vector<float> buffer;
    norms_[static_cast<size_t>(s)] = v ? slot_norm(*v, buffer) : 0.0f;
  }
}

template <typename T>
void VecPool<T>::compute_norms() {
  if constexpr (!std::is_same_v<T, uint64_t>) {
    const uint64_t count = slot_count();
    norms_.resize(static_cast<size_t>(count));
    std::vector<float> buffer;
    for (uint64_t s = 0; s < count; ++s) {
      const std::optional<std::span<const T>> v = slot(s);
      norms_[static_cast<size_t>(s)] = v ? slot_norm(*v, buffer) : 0.0f;
    }
    // Set only after every norm is filled in, since norms_valid() relies on this flag and the
    // array length.
    norms_kept_ = true;
  }
}

template <typename T>
void VecPool<T>::write_slot(uint64_t s, std::span<const T> elements) {
  if (elements.size() != dim_) internal_failure("VecPool::write_slot: element count differs from dim");
  if (s < base_count_) {
    if (base_) {
      uint64_t start;
      uint64_t end;
      if (!vec_pool_base_range(s, dim_, kWidth, start, end) || end > base_->size() ||
          base_->writable_data() == nullptr) {
        internal_failure("VecPool::write_slot: base slot outside the writable mapping");
      }
      std::memcpy(base_->writable_data() + start, elements.data(), end - start);
    }
    base_dirty_ = true;
    flat_valid_ = false;
    update_norm(s);
    return;
  }
  const uint64_t first = (s - base_count_) * dim_;
  // Subtracting avoids overflow in first + dim_. With dim 4 and 10 base slots, slot 12 starts at
  // delta element 8, so the delta must hold at least 12 elements.
  if (first > delta_.size() || delta_.size() - first < dim_) {
    internal_failure("VecPool::write_slot: slot beyond the delta layer");
  }
  std::copy(elements.begin(), elements.end(), delta_.begin() + static_cast<ptrdiff_t>(first));
  flat_valid_ = false;
  update_norm(s);
}

template <typename T>
void VecPool<T>::zero_slot(uint64_t s) {
  if (s < base_count_) {
    if (base_) {
      uint64_t start;
      uint64_t end;
      if (vec_pool_base_range(s, dim_, kWidth, start, end) && end <= base_->size() &&
          base_->writable_data() != nullptr) {
        std::memset(base_->writable_data() + start, 0, end - start);
      }
    }
    base_dirty_ = true;
  } else {
    const uint64_t first = (s - base_count_) * dim_;
    if (first < delta_.size()) {
      // Clamps to the elements present, so a slot only partly inside the delta is zeroed up to its
      // end.
      const uint64_t n = std::min<uint64_t>(dim_, delta_.size() - first);
      std::fill_n(delta_.begin() + static_cast<ptrdiff_t>(first), n, T{});
    }
  }
  flat_valid_ = false;
  update_norm(s);
}

template <typename T>
void VecPool<T>::append(std::span<const T> elements) {
  const uint64_t before = slot_count();
  delta_.insert(delta_.end(), elements.begin(), elements.end());
  flat_valid_ = false;
  // Norms are extended only if they covered every slot before the append; otherwise they stay
  // short and norms_valid() stays false. The resize comes first because update_norm skips slots
  // beyond the array.
  if (norms_kept_ && norms_.size() == before) {
    const uint64_t after = slot_count();
    norms_.resize(static_cast<size_t>(after));
    for (uint64_t s = before; s < after; ++s) update_norm(s);
  }
}

template <typename T>
void VecPool<T>::flatten() {
  const uint64_t delta_slots_elements = dim_ == 0 ? 0 : (delta_.size() / dim_) * dim_;
  flat_.clear();
  flat_.reserve(base_count_ * dim_ + delta_slots_elements);
  if (base_) {
    const uint64_t base_elements = base_count_ * dim_;
    // Compares in elements, so the byte size of the base is never multiplied out.
    if (base_->size() / kWidth < base_elements) {
      internal_failure("VecPool::flatten: mapping shorter than its base slots");
    }
    const uint8_t* p = base_->data();
    // Aligned data can be copied as a range of T; otherwise each element goes through memcpy,
    // because dereferencing a misaligned T pointer is undefined.
    if (reinterpret_cast<uintptr_t>(p) % kWidth == 0) {
      const T* first = reinterpret_cast<const T*>(p);
      flat_.insert(flat_.end(), first, first + base_elements);
    } else {
      for (uint64_t i = 0; i < base_elements; ++i) {
        T v;
        std::memcpy(&v, p + i * kWidth, kWidth);
        flat_.push_back(v);
      }
    }
  }
  flat_.insert(flat_.end(), delta_.begin(), delta_.end());
  flat_valid_ = true;
}

namespace {

uint64_t default_vector_file_load_limit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  constexpr uint64_t kMost = uint64_t{1} << 30;
  if (pages <= 0 || page_size <= 0) return 0;
  // Dividing before multiplying keeps the product small. With 4096-byte pages, 2 GiB is 524288
  // pages, giving 512 MiB, while 8 GiB would give 2 GiB and is capped at 1 GiB.
  return std::min<uint64_t>(kMost, static_cast<uint64_t>(pages) / 4 * static_cast<uint64_t>(page_size));
}

std::atomic<uint64_t>& load_limit() {
  static std::atomic<uint64_t> limit{default_vector_file_load_limit()};
  return limit;
}

}  // namespace

uint64_t vector_file_load_limit() { return load_limit().load(std::memory_order_relaxed); }

void set_vector_file_load_limit(uint64_t bytes) { load_limit().store(bytes, std::memory_order_relaxed); }

MappedFile open_vector_file(const std::string& path) {
  const uint64_t limit = vector_file_load_limit();
  return MappedFile::open_loaded(path, static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX)));
}

template <typename T>
void VecPool<T>::install_base(MappedFile map, uint64_t base_count) {
  // A flush maps the slots it has just written: the same vectors, so their
  // norms stay. Any other base brings vectors of its own.
  if (base_count != slot_count()) {
    // The count is compared before the layers change, as slot_count() still describes the old
    // ones: 100 base plus 20 delta slots replaced by a base of 120 keeps the norms.
    norms_.clear();
    norms_kept_ = false;
  }
  base_.emplace(std::move(map));
  base_count_ = base_count;
  delta_.clear();
  delta_.shrink_to_fit();
  flat_.clear();
  flat_valid_ = false;
  base_dirty_ = false;
}

template <typename T>
void VecPool<T>::reserve_delta(uint64_t additional) {
  if (delta_.capacity() - delta_.size() >= additional) return;
  const uint64_t max = delta_.max_size();
  if (additional > max - delta_.size()) throw std::length_error("vector delta size overflow");
  const uint64_t required = delta_.size() + additional;
  // Doubling stops at max so it cannot overflow. A full delta of 10 elements asked for 3 more
  // needs 13 and reserves 20; an empty one asked for 1 reserves 4.
  uint64_t target = delta_.capacity() > max / 2 ? max : delta_.capacity() * 2;
  target = std::max<uint64_t>({target, required, 4});
  delta_.reserve(static_cast<size_t>(target));
}

void widen_to_f32(std::span<const float> in, std::vector<float>& out) {
  out.assign(in.begin(), in.end());
}

void widen_to_f32(std::span<const F16> in, std::vector<float>& out) {
  out.resize(in.size());
  // The cast below hands the elements over as raw 16-bit words, which needs F16 to have exactly
  // that size.
  static_assert(sizeof(F16) == sizeof(uint16_t));
  half_to_float_n(reinterpret_cast<const uint16_t*>(in.data()), out.data(), in.size());
}

void widen_to_f32(std::span<const uint64_t> in, std::vector<float>& out) {
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]);
}

template class VecPool<float>;
template class VecPool<F16>;
template class VecPool<uint64_t>;

}  // namespace zorvanedb
