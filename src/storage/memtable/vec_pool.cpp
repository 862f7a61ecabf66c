#include "storage/memtable/vec_pool.hpp"

#include "common/error.hpp"
#include "common/half.hpp"
#include "index/vector/cosine.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace zorvanedb {

namespace {

// Byte range [start, end) of base slot s, or false on overflow.
bool base_range(uint64_t s, uint64_t dim, uint64_t width, uint64_t& start, uint64_t& end) {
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

// The squared norm of one slot's elements as f32 values.
float slot_norm(std::span<const float> v, std::vector<float>&) { return squared_norm(v); }
float slot_norm(std::span<const F16> v, std::vector<float>& buffer) {
  widen_to_f32(v, buffer);
  return squared_norm(buffer);
}

}  // namespace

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
    norms_kept_ = true;
  }
}

template <typename T>
std::optional<std::span<const T>> VecPool<T>::slot(uint64_t s) const {
  if (s < base_count_) {
    if (!base_) return std::nullopt;
    uint64_t start;
    uint64_t end;
    if (!base_range(s, dim_, kWidth, start, end)) return std::nullopt;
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

template <typename T>
void VecPool<T>::write_slot(uint64_t s, std::span<const T> elements) {
  if (elements.size() != dim_) internal_failure("VecPool::write_slot: element count differs from dim");
  if (s < base_count_) {
    if (base_) {
      uint64_t start;
      uint64_t end;
      if (!base_range(s, dim_, kWidth, start, end) || end > base_->size() ||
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
      if (base_range(s, dim_, kWidth, start, end) && end <= base_->size() &&
          base_->writable_data() != nullptr) {
        std::memset(base_->writable_data() + start, 0, end - start);
      }
    }
    base_dirty_ = true;
  } else {
    const uint64_t first = (s - base_count_) * dim_;
    if (first < delta_.size()) {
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
    if (base_->size() / kWidth < base_elements) {
      internal_failure("VecPool::flatten: mapping shorter than its base slots");
    }
    const uint8_t* p = base_->data();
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

template <typename T>
void VecPool<T>::install_base(MappedFile map, uint64_t base_count) {
  // A flush maps the slots it has just written: the same vectors, so their
  // norms stay. Any other base brings vectors of its own.
  if (base_count != slot_count()) {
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
  uint64_t target = delta_.capacity() > max / 2 ? max : delta_.capacity() * 2;
  target = std::max<uint64_t>({target, required, 4});
  delta_.reserve(static_cast<size_t>(target));
}

void widen_to_f32(std::span<const float> in, std::vector<float>& out) {
  out.assign(in.begin(), in.end());
}

void widen_to_f32(std::span<const F16> in, std::vector<float>& out) {
  out.resize(in.size());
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
