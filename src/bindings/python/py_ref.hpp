// Small RAII helpers over the CPython stable ABI.
//
// - PyRef owns one strong reference (or none) and releases it on destruction.
// - PyErrSet is thrown by binding code when a Python exception is already set;
//   the method frame turns it into a NULL return.
// All of this runs with the interpreter lock held.
#pragma once

#ifndef Py_LIMITED_API
#error "the bindings are built against the stable ABI"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zorvanedb::py {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// Thrown when a Python exception is already set and the call must fail.
struct PyErrSet {};

// Throws PyErrSet when `o` is null (a failed API call); otherwise owns it.
inline PyRef check(PyObject* o) {
  if (!o) throw PyErrSet{};
  return PyRef::steal(o);
}
inline void check_status(int rc) {
  if (rc < 0) throw PyErrSet{};
}

}  // namespace zorvanedb::py
