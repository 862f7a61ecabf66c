// SharedList<T>: a list of syntax-tree records whose copies share their
// elements until one of them is changed (copy on write).
//
// Why: a prepared statement is copied on every execution, and most of its
// clauses (the MATCH path, the RETURN items, the ORDER BY keys, the
// pipeline steps) hold no parameter and are the same in every copy.
// Sharing them makes such a copy a reference-count increment instead of an
// allocation and a copy of every element (and their destruction later).
//
// Contract
// - Reads like a const std::vector<T> (and converts to one): size, empty,
//   iteration, indexing, front, back, equality (element-wise, as vectors).
// - Every access that may change the list or an element (the non-const
//   iterators, indexing, front, back, push_back, ...) first gives this list
//   elements of its own when another list may share them, so no copy ever
//   sees another's change. A reference or iterator obtained that way may be
//   written through only until the list is next copied.
// - An empty list allocates nothing.
// Threading: copies of one list may be read, copied and destroyed on any
// threads at once (the count is atomic and shared elements are never
// written); one SharedList object itself is a plain value.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace zorvanedb::zql {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using size_type = size_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;
  using const_reverse_iterator = typename std::vector<T>::const_reverse_iterator;

  SharedList() = default;
  SharedList(std::vector<T> items) {  // NOLINT: implicit by design
    if (!items.empty()) node_ = new Node{{1}, std::move(items)};
  }
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  SharedList(const SharedList& other) noexcept : node_(other.node_) {
    if (node_ != nullptr) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedList(SharedList&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  SharedList& operator=(const SharedList& other) noexcept {
    SharedList copy(other);
    std::swap(node_, copy.node_);
    return *this;
  }
  SharedList& operator=(SharedList&& other) noexcept {
    SharedList taken(std::move(other));
    std::swap(node_, taken.node_);
    return *this;
  }
  SharedList& operator=(std::vector<T> items) { return *this = SharedList(std::move(items)); }
  SharedList& operator=(std::initializer_list<T> items) { return *this = SharedList(items); }
  ~SharedList() { release(node_); }

  // Reading.
  const std::vector<T>& list() const { return node_ != nullptr ? node_->items : kEmpty; }
  operator const std::vector<T>&() const { return list(); }  // NOLINT: converts by design
  size_t size() const { return node_ != nullptr ? node_->items.size() : 0; }
  bool empty() const { return node_ == nullptr || node_->items.empty(); }
  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  const_iterator cbegin() const { return list().begin(); }
  const_iterator cend() const { return list().end(); }
  const_reverse_iterator rbegin() const { return list().rbegin(); }
  const_reverse_iterator rend() const { return list().rend(); }
  const T& operator[](size_t i) const { return list()[i]; }
  const T& front() const { return list().front(); }
  const T& back() const { return list().back(); }
  // Whether `other` holds the very same elements (not merely equal ones).
  bool shares_with(const SharedList& other) const { return node_ == other.node_; }

  // Changing (each first makes the elements this list's own).
  std::vector<T>& edit() {
    if (node_ == nullptr) {
      node_ = new Node{{1}, {}};
    } else if (node_->refs.load(std::memory_order_acquire) != 1) {
      Node* own = new Node{{1}, node_->items};
      release(std::exchange(node_, own));
    }
    return node_->items;
  }
  iterator begin() { return edit().begin(); }
  iterator end() { return edit().end(); }
  T& operator[](size_t i) { return edit()[i]; }
  T& front() { return edit().front(); }
  T& back() { return edit().back(); }
  void push_back(const T& item) { edit().push_back(item); }
  void push_back(T&& item) { edit().push_back(std::move(item)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    return edit().emplace_back(std::forward<A>(args)...);
  }
  void reserve(size_t n) { edit().reserve(n); }
  void clear() { *this = SharedList(); }
  template <class It>
  void assign(It first, It last) {
    *this = SharedList(std::vector<T>(first, last));
  }

  friend bool operator==(const SharedList& a, const SharedList& b) { return a.list() == b.list(); }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) { return a.list() == b; }

 private:
  struct Node {
    std::atomic<size_t> refs;
    std::vector<T> items;
  };
  static void release(Node* node) {
    if (node != nullptr && node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node;
  }

  static inline const std::vector<T> kEmpty{};
  Node* node_ = nullptr;
};

}  // namespace zorvanedb::zql
