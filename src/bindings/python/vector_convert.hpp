// Reading a vector given from Python into the storage element type.
//
// The two kinds of write methods read vectors by different rules, so there
// are two readers. Both accept any sequence (a list, a tuple, any object with
// the sequence protocol) except a str, read it by index, and return the
// elements in order; neither checks the length or the values (the writes
// do that under the store lock).
//
// vector_from_python<T> (the ZorvaneDB write methods):
//   float    each element through the float protocol as a double, rounded to
//            the nearest float;
//   F16      as float, then rounded to binary16 (nearest, ties to even); a
//            value beyond the binary16 range becomes an infinity, which the
//            write's finiteness check refuses;
//   uint64_t each element as an unsigned 64-bit integer (an int or an object
//            with __index__): a float raises TypeError, a negative or too
//            large value OverflowError.
//   Failures are the interpreter's own exceptions, unprefixed: a str or a
//   non-sequence raises TypeError, an element that is not a number the
//   float protocol's TypeError.
//
// vector_from_python_f64_cast<T> (the Transaction buffering methods):
//   every element is read as a double and cast by the element type:
//   float and F16 as above; uint64_t truncated toward zero, NaN and
//   negative values giving 0, values of 2^64 or more giving 2^64 - 1. An
//   element that is an int (or has __index__) is read exactly instead of
//   through a double, so words above 2^53 keep every bit; a negative one
//   gives 0, one of 2^64 or more 2^64 - 1.
//   A TypeError carries the prefix "argument 'vector': " (with the original
//   error as its cause where there is one); other failures (OverflowError
//   for an int too large for a double on the float types) pass unchanged.
//
// All functions throw PyErrSet with the Python error set. Interpreter lock
// held; an element's own __float__ / __index__ may run Python code.
#pragma once

#include "bindings/python/py_ref.hpp"
#include "common/element.hpp"

#include <vector>

namespace zorvanedb::py {

template <typename T>
std::vector<T> vector_from_python(PyObject* obj);

template <typename T>
std::vector<T> vector_from_python_f64_cast(PyObject* obj);

// Element readers shared with the search methods' query conversion. Each
// throws PyErrSet with the interpreter's own exception.
// One item through the float protocol, as a double.
double read_double(PyObject* item);
// One item as an unsigned 64-bit integer (an int, or an object with
// __index__); negative or too large raises OverflowError.
uint64_t read_u64_exact(PyObject* item);
// Every element rounded to binary16 (nearest, ties to even).
std::vector<F16> to_half(const std::vector<float>& wide);

extern template std::vector<float> vector_from_python<float>(PyObject*);
extern template std::vector<F16> vector_from_python<F16>(PyObject*);
extern template std::vector<uint64_t> vector_from_python<uint64_t>(PyObject*);
extern template std::vector<float> vector_from_python_f64_cast<float>(PyObject*);
extern template std::vector<F16> vector_from_python_f64_cast<F16>(PyObject*);
extern template std::vector<uint64_t> vector_from_python_f64_cast<uint64_t>(PyObject*);

}  // namespace zorvanedb::py
