// The pieces every search method of ZorvaneDB shares: the query-vector
// conversion, the release of the interpreter lock around the database call,
// and the conversion of hits into SearchHit objects.
//
// query_vector_from_python<T>: any sequence other than a str, its items read
// by iterating it (a reported length is only a capacity hint, capped):
//   float    each item through the float protocol as a double, rounded to
//            the nearest float (beyond the float range: an infinity);
//   F16      as float, then rounded to binary16 (nearest, ties to even);
//   uint64_t each item an int 0 .. 2^64 - 1 (bool and __index__ objects too).
// Refusals carry no argument name: a str is TypeError "Can't extract `str`
// to `Vec`", a non-sequence TypeError "'{type}' object cannot be converted to
// 'Sequence'", an item the interpreter's own exception (TypeError,
// OverflowError). No length or finiteness check: the pipeline judges.
// A one-dimensional buffer of doubles or floats (float and F16 databases) or
// of unsigned 64-bit words (uint64_t databases), such as a NumPy array, is
// read directly; it gives exactly the values the item-by-item reading gives.
// An exact list (float and F16) is read by index, with the items and length
// its iterator would see, even when an item's conversion changes the list.
// Interpreter lock held; throws PyErrSet.
//
// read_exact_float_run(list, size, out): reads the items 0 .. size - 1 of
// an exact list (size at most its length) into out as floats, each an exact
// float rounded to the nearest float, up to the first item that is not an
// exact float; returns how many it read. It runs no Python code, changes no
// reference count and sets no error: it may run off the thread that holds
// the interpreter lock while that thread holds it and waits (nothing can
// change the list or its items meanwhile).
//
// InterpreterUnlocked: the one guard through which a search method gives up
// the interpreter lock. The constructor releases it (and marks this thread
// as holding no binding frame); the destructor takes it back on every path,
// exceptions included, so that no Python object, access count or error
// mapping is touched without it. Nothing between the two may touch a Python
// object: convert everything first.
//
// InterpreterUnlocked::Relocked: inside the span of an InterpreterUnlocked,
// on its thread, takes the lock back (and the frame count) for its own
// lifetime and gives it up again at its end; for work that must touch Python
// objects between two pieces of lock-free work.
//
// without_interpreter_lock(f): runs f() under an InterpreterUnlocked and
// returns its result; an exception leaves f after the lock is retaken.
//
// hits_to_python: a new list of SearchHit objects, in order, each holding
// its payload until the first read of `payload` turns it into the dict
// json_to_py gives (SearchHitRecord). Interpreter lock held; throws
// PyErrSet. The forms that take the list move each payload (or its share of
// the store's value) into its hit; the const form copies them.
#pragma once

#include "bindings/python/py_ref.hpp"
#include "cognitive/search_hit.hpp"
#include "common/element.hpp"

#include <utility>
#include <vector>

namespace zorvanedb::py {

template <typename T>
std::vector<T> query_vector_from_python(PyObject* obj);

extern template std::vector<float> query_vector_from_python<float>(PyObject*);
extern template std::vector<F16> query_vector_from_python<F16>(PyObject*);
extern template std::vector<uint64_t> query_vector_from_python<uint64_t>(PyObject*);

Py_ssize_t read_exact_float_run(PyObject* list, Py_ssize_t size, float* out);

class InterpreterUnlocked {
 public:
  InterpreterUnlocked();
  ~InterpreterUnlocked();
  InterpreterUnlocked(const InterpreterUnlocked&) = delete;
  InterpreterUnlocked& operator=(const InterpreterUnlocked&) = delete;

  class Relocked {
   public:
    explicit Relocked(InterpreterUnlocked& unlocked);
    ~Relocked();
    Relocked(const Relocked&) = delete;
    Relocked& operator=(const Relocked&) = delete;

   private:
    InterpreterUnlocked& unlocked_;
  };

 private:
  PyThreadState* state_;
  int frames_;
};

template <typename F>
decltype(auto) without_interpreter_lock(F&& f) {
  InterpreterUnlocked unlocked;
  return std::forward<F>(f)();
}

PyRef hits_to_python(const std::vector<SearchHit>& hits);
PyRef hits_to_python(std::vector<SearchHit>&& hits);
PyRef hits_to_python(std::vector<SharedHit>&& hits);

}  // namespace zorvanedb::py
