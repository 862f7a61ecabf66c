// UnfilledAllocator: the standard allocator, except that sizing a vector
// (resize, the sized constructor) leaves the new elements of trivial types
// unwritten instead of value-initialising (zero-filling) them.
//
// For large lists whose every entry is written before it is read: a zero
// fill would only be one more pass over megabytes. Reading an entry before
// writing it is a fault of the caller (its value is indeterminate).
// Construction with arguments, and of non-trivial types, is as usual.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace zorvanedb {

template <class T>
struct UnfilledAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

}  // namespace zorvanedb
