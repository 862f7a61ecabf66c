// FlatObject: the object type of the `Json` value, a sorted flat array of
// (key, value) pairs with the interface of an ordered map.
//
// Why: a payload is read far more often than it is changed, and most objects
// hold a handful of members. One contiguous array costs one allocation per
// object instead of one per member, half the bytes of a node-based tree, and
// is walked in order without pointer chasing.
//
// Contract
// - Members are kept in ascending byte order of their keys (the order a
//   std::map<std::string, T> iterates), each key once. Lookups search by
//   bisection, linearly below kFlatObjectLinearKeys members.
// - emplace / try_emplace / insert leave an existing member as it is;
//   insert_or_assign and operator[] replace or create it. Adding a member in
//   ascending key order appends; any other position shifts the later members.
// - Iterators, pointers and references to members are invalidated by any
//   insertion or erasure (as for std::vector), unlike a node-based map.
// - append_unordered / settle serve builders that receive members in an
//   arbitrary order: members are appended as they come, and settle() sorts
//   them once (stably) and keeps the LAST member of each repeated key. The
//   object must not be searched between the two.
//
// Threading: as a standard container. Errors: at() throws std::out_of_range
// for a missing key; allocation failures propagate.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb {

inline constexpr size_t kFlatObjectLinearKeys = 8;

template <class Key, class T, class IgnoredLess = std::less<>, class IgnoredAllocator = void>
class FlatObject {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<Key, T>;
  using container_type = std::vector<value_type>;
  using size_type = typename container_type::size_type;
  using difference_type = typename container_type::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = value_type*;
  using const_pointer = const value_type*;
  using iterator = typename container_type::iterator;
  using const_iterator = typename container_type::const_iterator;
  using reverse_iterator = typename container_type::reverse_iterator;
  using const_reverse_iterator = typename container_type::const_reverse_iterator;
  using key_compare = std::less<>;
  using allocator_type = typename container_type::allocator_type;

  FlatObject() noexcept = default;
  FlatObject(const FlatObject&) = default;
  FlatObject(FlatObject&&) noexcept = default;
  FlatObject& operator=(const FlatObject&) = default;
  FlatObject& operator=(FlatObject&&) noexcept = default;
  template <class It>
  FlatObject(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }
  FlatObject(std::initializer_list<value_type> init) {
    items_.reserve(init.size());
    for (const value_type& v : init) emplace(v.first, v.second);
  }

  // ---- iteration and size ----------------------------------------------------
  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }
  reverse_iterator rbegin() noexcept { return items_.rbegin(); }
  reverse_iterator rend() noexcept { return items_.rend(); }
  const_reverse_iterator rbegin() const noexcept { return items_.rbegin(); }
  const_reverse_iterator rend() const noexcept { return items_.rend(); }
  const_reverse_iterator crbegin() const noexcept { return items_.crbegin(); }
  const_reverse_iterator crend() const noexcept { return items_.crend(); }
  size_type size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  size_type max_size() const noexcept { return items_.max_size(); }
  size_type capacity() const noexcept { return items_.capacity(); }
  void reserve(size_type n) { items_.reserve(n); }
  void shrink_to_fit() { items_.shrink_to_fit(); }
  void clear() noexcept { items_.clear(); }
  void swap(FlatObject& other) noexcept { items_.swap(other.items_); }
  friend void swap(FlatObject& a, FlatObject& b) noexcept { a.swap(b); }

  // ---- lookup ----------------------------------------------------------------
  template <class K>
  iterator find(const K& key) {
    const size_type i = lower_index(key);
    return i < items_.size() && view(items_[i].first) == view(key) ? items_.begin() + static_cast<difference_type>(i)
                                                                  : items_.end();
  }
  template <class K>
  const_iterator find(const K& key) const {
    const size_type i = lower_index(key);
    return i < items_.size() && view(items_[i].first) == view(key) ? items_.begin() + static_cast<difference_type>(i)
                                                                  : items_.end();
  }
  template <class K>
  size_type count(const K& key) const {
    return find(key) != end() ? 1 : 0;
  }
  template <class K>
  bool contains(const K& key) const {
    return find(key) != end();
  }
  template <class K>
  iterator lower_bound(const K& key) {
    return items_.begin() + static_cast<difference_type>(lower_index(key));
  }
  template <class K>
  const_iterator lower_bound(const K& key) const {
    return items_.begin() + static_cast<difference_type>(lower_index(key));
  }
  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }

  // ---- insertion -------------------------------------------------------------
  template <class K>
  T& operator[](K&& key) {
    return try_emplace(std::forward<K>(key)).first->second;
  }
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const size_type i = lower_index(key);
    if (i < items_.size() && view(items_[i].first) == view(key)) {
      return {items_.begin() + static_cast<difference_type>(i), false};
    }
    auto it = items_.emplace(items_.begin() + static_cast<difference_type>(i), std::piecewise_construct,
                             std::forward_as_tuple(std::forward<K>(key)),
                             std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> emplace(value_type&& v) { return try_emplace(std::move(v.first), std::move(v.second)); }
  std::pair<iterator, bool> emplace(const value_type& v) { return try_emplace(v.first, v.second); }
  std::pair<iterator, bool> insert(value_type&& v) { return try_emplace(std::move(v.first), std::move(v.second)); }
  std::pair<iterator, bool> insert(const value_type& v) { return try_emplace(v.first, v.second); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    auto [it, fresh] = try_emplace(std::forward<K>(key), std::forward<V>(value));
    if (!fresh) it->second = std::forward<V>(value);
    return {it, fresh};
  }

  // ---- erasure ---------------------------------------------------------------
  iterator erase(const_iterator pos) { return items_.erase(pos); }
  iterator erase(iterator pos) { return items_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return items_.erase(first, last); }
  template <class K, class = std::enable_if_t<!std::is_convertible_v<const K&, const_iterator> &&
                                              !std::is_convertible_v<const K&, iterator>>>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    items_.erase(it);
    return 1;
  }

  // ---- building in arbitrary order (see the contract) ------------------------
  template <class K, class V>
  T& append_unordered(K&& key, V&& value) {
    return items_.emplace_back(std::forward<K>(key), std::forward<V>(value)).second;
  }
  void settle() {
    const size_type n = items_.size();
    size_type i = 1;
    while (i < n && view(items_[i - 1].first) < view(items_[i].first)) ++i;
    if (i >= n) return;  // already ascending and distinct: the usual case
    auto less = [](const value_type& a, const value_type& b) { return view(a.first) < view(b.first); };
    if (n <= 2 * kFlatObjectLinearKeys) {
      // A stable insertion sort, without the merge sort's buffer.
      for (size_type k = i; k < n; ++k) {
        if (!less(items_[k], items_[k - 1])) continue;
        value_type moving = std::move(items_[k]);
        size_type j = k;
        for (; j > 0 && less(moving, items_[j - 1]); --j) items_[j] = std::move(items_[j - 1]);
        items_[j] = std::move(moving);
      }
    } else {
      std::stable_sort(items_.begin(), items_.end(), less);
    }
    // Of equal keys the last appended wins; they sit together, in order.
    size_type out = 0;
    for (size_type k = 0; k < n; ++k) {
      if (k + 1 < n && view(items_[k].first) == view(items_[k + 1].first)) continue;
      if (out != k) items_[out] = std::move(items_[k]);
      ++out;
    }
    items_.erase(items_.begin() + static_cast<difference_type>(out), items_.end());
  }

  // ---- comparison ------------------------------------------------------------
  friend bool operator==(const FlatObject& a, const FlatObject& b) { return a.items_ == b.items_; }
  friend bool operator!=(const FlatObject& a, const FlatObject& b) { return !(a.items_ == b.items_); }
  friend auto operator<=>(const FlatObject& a, const FlatObject& b) { return a.items_ <=> b.items_; }

 private:
  template <class K>
  static std::string_view view(const K& key) {
    return std::string_view(key);
  }

  template <class K>
  size_type lower_index(const K& key) const {
    const std::string_view k = view(key);
    const size_type n = items_.size();
    if (n <= kFlatObjectLinearKeys) {
      size_type i = 0;
      while (i < n && view(items_[i].first) < k) ++i;
      return i;
    }
    size_type lo = 0, hi = n;
    while (lo < hi) {
      const size_type mid = lo + (hi - lo) / 2;
      if (view(items_[mid].first) < k) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  container_type items_;
};

}  // namespace zorvanedb
