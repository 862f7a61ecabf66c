// Box<T>: an owned, never-empty, deep-copying pointer for the recursive
// fields of the ZQL syntax tree (the operands of Binary, IsNull, And, Or,
// Not and of an aggregate item).
//
// Contract: a Box always holds a value; copying a Box copies the value,
// comparing two Boxes compares the values. A moved-from or released Box may
// only be destroyed or assigned to (release() serves the trees' own
// destructors, which take a deep tree apart without recursing). T may be
// incomplete where Box<T> is declared.
// Threading: like the T it holds.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvanedb::zql {

template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  // From anything a T is made of (a tree node's alternative, for instance).
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Box> && !std::same_as<std::remove_cvref_t<U>, T> &&
             std::constructible_from<T, U &&>)
  Box(U&& value) : ptr_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

  // Takes the value out, leaving the Box empty.
  std::unique_ptr<T> release() { return std::move(ptr_); }
  // A Box of a value already on the heap (not null).
  static Box adopt(std::unique_ptr<T> value) {
    Box box(AdoptTag{});
    box.ptr_ = std::move(value);
    return box;
  }

  friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

 private:
  struct AdoptTag {};
  explicit Box(AdoptTag) {}

  std::unique_ptr<T> ptr_;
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
