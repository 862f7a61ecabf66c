/*
 * Turns a Python sequence into a std::vector of float, F16 or uint64_t. One walk over the sequence
 * hands the elements to a reader: read_double for the two float types, and for uint64_t a reader
 * chosen by the entry point, which either raises on an out-of-range value or clamps it. F16
 * vectors are first read as float and narrowed together at the end. Python errors travel as a
 * thrown PyErrSet while the interpreter's error indicator stays set.
 */
#include "bindings/python/vector_convert.hpp"

#include "bindings/python/arg_convert.hpp"
#include "common/half.hpp"
#include "common/statement_vector.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

namespace zorvanedb::py {

namespace {

// Raises TypeError for an object that cannot be read as a vector.
[[noreturn]] void refuse_vector_object(PyObject* obj) {
  PyRef tname = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!tname) throw PyErrSet{};
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be read as a vector: expected a sequence of numbers");
  } else {
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'Sequence'", tname.get());
  }
  throw PyErrSet{};
}

// Calls read(item) for every element of a sequence, in index order. A list is re-measured at every step,
// so an element whose conversion shrinks the list ends the walk early
// instead of reading past its end.
template <class Read>
void for_each_element(PyObject* obj, Read&& read) {
  // A str satisfies the sequence protocol, so without this test it would be walked character by
  // character.
  if (PyUnicode_Check(obj)) refuse_vector_object(obj);
  if (PyList_Check(obj)) {
    for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i) {
      // Holds a strong reference while read runs: an element's __float__ or __index__ may remove
      // the item from the list, which could otherwise free it in mid-conversion.
      PyRef item = PyRef::borrow(PyList_GetItem(obj, i));
      if (!item) throw PyErrSet{};
      read(item.get());
    }
    return;
  }
  if (PyTuple_Check(obj)) {
    const Py_ssize_t n = PyTuple_Size(obj);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GetItem(obj, i);  // a tuple keeps its items alive
      if (!item) throw PyErrSet{};
      read(item);
    }
    return;
  }
  if (!PySequence_Check(obj)) refuse_vector_object(obj);
  // The size is taken once here, so a sequence that shrinks during the walk ends in whatever error
  // its own item access raises.
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) throw PyErrSet{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = check(PySequence_GetItem(obj, i));
    read(item.get());
  }
}

// Used just to reserve space, so a wrong value costs a reallocation and not correctness. Other
// sequences give 0, which spares an extra call of their __len__.
Py_ssize_t size_hint(PyObject* obj) {
  if (PyList_Check(obj)) return PyList_Size(obj);
  if (PyTuple_Check(obj)) return PyTuple_Size(obj);
  return 0;
}

}  // namespace

double read_double(PyObject* item) {
  const double d = PyFloat_AsDouble(item);
  // -1.0 is both a legal element and the error marker; only a pending exception tells them apart.
  if (d == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  return d;
}

uint64_t read_u64_exact(PyObject* item) {
  PyRef index;
  PyObject* integer = item;
  if (!PyLong_Check(item)) {
    // `index` owns the converted int until the function returns, since `integer` merely points at
    // it.
    index = check(PyNumber_Index(item));
    integer = index.get();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(integer);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

namespace {

// An int read exactly, held within [0, 2^64 - 1].
uint64_t read_u64_saturating(PyObject* integer) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (v == -1 && overflow == 0 && PyErr_Occurred()) throw PyErrSet{};
  // The sign of overflow tells the side: -2^70 gives -1 and becomes 0, while 2^63 gives +1 and
  // goes on to the unsigned read below.
  if (overflow < 0) return 0;
  if (overflow == 0) return v < 0 ? 0 : static_cast<uint64_t>(v);
  // Above 2^63 - 1: exact up to 2^64 - 1, saturated beyond.
  const unsigned long long u = PyLong_AsUnsignedLongLong(integer);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PyErrSet{};
    // The saturated result is a success, so the OverflowError must not stay pending, or a later
    // PyErr_Occurred test would take it for its own failure.
    PyErr_Clear();
    return UINT64_MAX;
  }
  return u;
}

}  // namespace

std::vector<F16> to_half(const std::vector<float>& wide) {
  std::vector<F16> out(wide.size());
  // Writes the F16 array through a uint16_t pointer, which relies on F16 being exactly one 16-bit
  // word.
  float_to_half_n(wide.data(), reinterpret_cast<uint16_t*>(out.data()), wide.size());
  return out;
}

namespace {

std::vector<float> read_floats(PyObject* obj) {
  std::vector<float> out;
  out.reserve(static_cast<size_t>(size_hint(obj)));
  for_each_element(obj, [&](PyObject* item) { out.push_back(static_cast<float>(read_double(item))); });
  return out;
}

// The elements of `obj` in the storage type: float and F16 through the
// float protocol, u64 words by `read_word` (one element to a uint64_t).
template <typename T, typename ReadWord>
std::vector<T> read_elements(PyObject* obj, ReadWord&& read_word) {
  if constexpr (std::is_same_v<T, float>) {
    return read_floats(obj);
  } else if constexpr (std::is_same_v<T, F16>) {
    return to_half(read_floats(obj));
  } else {
    std::vector<uint64_t> out;
    out.reserve(static_cast<size_t>(size_hint(obj)));
    for_each_element(obj, [&](PyObject* item) { out.push_back(read_word(item)); });
    return out;
  }
}

}  // namespace

template <typename T>
std::vector<T> vector_from_python(PyObject* obj) {
  return read_elements<T>(obj, read_u64_exact);
}

template <typename T>
std::vector<T> vector_from_python_f64_cast(PyObject* obj) {
  try {
    return read_elements<T>(obj, [](PyObject* item) -> uint64_t {
      if (PyLong_Check(item)) return read_u64_saturating(item);
      // A float subclass that defines __index__ is kept out of the exact path and is read by its
      // float value.
      if (PyIndex_Check(item) && !PyFloat_Check(item)) {
        PyRef index = check(PyNumber_Index(item));
        return read_u64_saturating(index.get());
      }
      return saturating_u64_from_double(read_double(item));
    });
  } catch (const PyErrSet&) {
    reraise_with_argument_prefix("vector");
  }
}

// The template bodies live in this file, so a further element type needs an instantiation here and
// its extern declaration in the header.
template std::vector<float> vector_from_python<float>(PyObject*);
template std::vector<F16> vector_from_python<F16>(PyObject*);
template std::vector<uint64_t> vector_from_python<uint64_t>(PyObject*);
template std::vector<float> vector_from_python_f64_cast<float>(PyObject*);
template std::vector<F16> vector_from_python_f64_cast<F16>(PyObject*);
template std::vector<uint64_t> vector_from_python_f64_cast<uint64_t>(PyObject*);

}  // namespace zorvanedb::py
