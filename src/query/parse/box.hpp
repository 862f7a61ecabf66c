// Box<T>: a never-empty pointer with value semantics for the recursive
// fields of the ZQL syntax tree (the operands of Binary, IsNull, And, Or,
// Not and of an aggregate item), whose copies share the value.
//
// Why sharing: a prepared statement is copied per execution and only the
// few nodes on the way to its parameters differ from the prepared tree.
// Copying a Box is a reference-count increment; the subtree below it is
// shared by every copy, so a binding allocates only the nodes it rebuilds.
//
// Contract: a Box always holds a value; comparing two Boxes compares the
// values. The value is immutable while shared: the const accessors read
// it, and edit() (so also * and -> on a Box that is not const) first gives
// this Box a value of its own when another Box shares it (copy on write),
// so no copy ever sees another's change; the reference edit() returns may
// be written through only until the Box is next copied. Readers therefore
// read through const Boxes, which never copy. A
// moved-from Box may only be destroyed or assigned to. T may be incomplete
// where Box<T> is declared.
// Threading: copies of one Box may be used, copied and destroyed on any
// threads at once (the count is atomic and shared values are never
// written); one Box object itself is a plain value.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvanedb::zql {

template <class T>
class Box {
 public:
  Box(T value) : node_(new Node(std::move(value))) {}  // NOLINT: implicit by design
  // From anything a T is made of (a tree node's alternative, for instance).
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Box> && !std::same_as<std::remove_cvref_t<U>, T> &&
             std::constructible_from<T, U &&>)
  Box(U&& value) : node_(new Node(std::forward<U>(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) noexcept : node_(other.node_) { retain(); }
  Box(Box&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Box& operator=(const Box& other) noexcept {
    Box copy(other);
    std::swap(node_, copy.node_);
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    Box taken(std::move(other));
    std::swap(node_, taken.node_);
    return *this;
  }
  ~Box() {
    if (node_ != nullptr && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
  }

  const T& operator*() const { return node_->value; }
  const T* operator->() const { return &node_->value; }
  // Access through a Box that is not const is for changing: see edit().
  T& operator*() { return edit(); }
  T* operator->() { return &edit(); }
  // Null only for a moved-from Box; never copies.
  const T* get() const { return node_ != nullptr ? &node_->value : nullptr; }

  // The value for changing: copied into a node of this Box's own first
  // when another Box shares it.
  T& edit() {
    if (!sole()) *this = Box(T(node_->value));
    return node_->value;
  }

  // Whether this Box holds the only reference to its value, which then
  // stays so while this Box is not copied (nobody else can take one). A
  // Box that is not the only holder drops its reference and is left empty,
  // so that a teardown walking a deep tree takes apart only the nodes it
  // owns and leaves each shared subtree to its other holders.
  bool sole_or_drop() {
    if (sole()) return true;
    if (node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The other holders went meanwhile: the value is this Box's alone.
      node_->refs.store(1, std::memory_order_relaxed);
      return true;
    }
    node_ = nullptr;
    return false;
  }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  struct Node {
    template <class... A>
    explicit Node(A&&... args) : value(std::forward<A>(args)...) {}
    std::atomic<size_t> refs{1};
    T value;
  };

  bool sole() const { return node_->refs.load(std::memory_order_acquire) == 1; }
  void retain() const {
    if (node_ != nullptr) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }

  Node* node_;
};

// Whether A is one of the alternatives of the variant V; the tree nodes'
// converting constructors accept exactly their alternatives.
template <class A, class V>
struct IsAlternative : std::false_type {};
template <class A, class... Ts>
struct IsAlternative<A, std::variant<Ts...>> : std::bool_constant<(std::same_as<A, Ts> || ...)> {};
template <class A, class V>
concept AlternativeOf = IsAlternative<std::remove_cvref_t<A>, V>::value;

}  // namespace zorvanedb::zql
