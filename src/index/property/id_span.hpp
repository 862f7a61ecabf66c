// IdSpan: a read-only view of an id list, whose ids are stored either as
// 8-byte values (an IdList; the index tree's lists that hold an id of 2^32
// or more) or as 4-byte values (the index tree's other lists and one-id
// slots, which so take half the room).
//
// Contract
// - Reads give each id as a NodeId, in stored order; the view neither owns
//   nor changes the ids and is valid while the storage it points into is.
// - The ids are read by copying their bytes, so 8-byte ids need only the
//   alignment of 4-byte ones.
// - Iterators are random access (they yield ids by value), so the standard
//   algorithms and the range constructors of containers take them.
// - No allocation, no failure; callable from any thread that may read the
//   storage.
#pragma once

#include "common/element.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace zorvanedb {

using IdList = std::vector<NodeId>;

class IdSpan {
 public:
  class iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::random_access_iterator_tag;
    using value_type = NodeId;
    using difference_type = std::ptrdiff_t;
    using reference = NodeId;
    using pointer = void;

    iterator() = default;
    NodeId operator*() const { return read(p_, stride_); }
    NodeId operator[](difference_type n) const { return read(p_ + n * stride_, stride_); }
    iterator& operator++() {
      p_ += stride_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      p_ += stride_;
      return old;
    }
    iterator& operator--() {
      p_ -= stride_;
      return *this;
    }
    iterator operator--(int) {
      iterator old = *this;
      p_ -= stride_;
      return old;
    }
    iterator& operator+=(difference_type n) {
      p_ += n * stride_;
      return *this;
    }
    iterator& operator-=(difference_type n) {
      p_ -= n * stride_;
      return *this;
    }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) {
      return a.stride_ == 0 ? 0 : (a.p_ - b.p_) / a.stride_;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.p_ == b.p_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.p_ <=> b.p_; }

   private:
    friend class IdSpan;
    iterator(const unsigned char* p, std::ptrdiff_t stride) : p_(p), stride_(stride) {}
    const unsigned char* p_ = nullptr;
    std::ptrdiff_t stride_ = 8;
  };
  using const_iterator = iterator;
  using value_type = NodeId;
  using size_type = size_t;

  IdSpan() = default;
  IdSpan(const NodeId* ids, size_t size) : data_(reinterpret_cast<const unsigned char*>(ids)), size_(size | kWide) {}
  IdSpan(const IdList& ids) : IdSpan(ids.data(), ids.size()) {}  // NOLINT(google-explicit-constructor)
  // `size` ids of 4 bytes each at `ids`.
  static IdSpan narrow(const uint32_t* ids, size_t size) {
    IdSpan s;
    s.data_ = reinterpret_cast<const unsigned char*>(ids);
    s.size_ = size;
    return s;
  }
  // `size` ids of 8 bytes each at `ids` (4-byte aligned).
  static IdSpan wide(const uint32_t* ids, size_t size) {
    IdSpan s;
    s.data_ = reinterpret_cast<const unsigned char*>(ids);
    s.size_ = size | kWide;
    return s;
  }

  // Where the ids lie: two views of the same list have the same.
  const void* data() const { return data_; }
  size_t size() const { return static_cast<size_t>(size_ & ~kWide); }
  bool empty() const { return size() == 0; }
  NodeId operator[](size_t i) const { return read(data_ + i * stride(), stride()); }
  NodeId front() const { return (*this)[0]; }
  NodeId back() const { return (*this)[size() - 1]; }
  iterator begin() const { return iterator(data_, stride()); }
  iterator end() const { return iterator(data_ + size() * stride(), stride()); }

  // Appends the ids to `out`, in order.
  void append_to(IdList& out) const {
    const size_t n = size();
    const size_t at = out.size();
    out.resize(at + n);
    if (n == 0) return;
    if (size_ & kWide) {
      std::memcpy(out.data() + at, data_, n * 8);
    } else {
      for (size_t i = 0; i < n; ++i) out[at + i] = read(data_ + 4 * i, 4);
    }
  }

 private:
  static constexpr uint64_t kWide = uint64_t{1} << 63;
  std::ptrdiff_t stride() const { return (size_ & kWide) ? 8 : 4; }
  static NodeId read(const unsigned char* p, std::ptrdiff_t stride) {
    if (stride == 8) {
      NodeId v;
      std::memcpy(&v, p, 8);
      return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  const unsigned char* data_ = nullptr;
  uint64_t size_ = kWide;  // the id count, and kWide for 8-byte ids
};

}  // namespace zorvanedb
