// Argument converters by kind, used by the method frame, and the shared
// recognisers (NumPy boolean scalars) used by the JSON conversion too.
//
// Kinds: u (unsigned 64-bit: an int or an object with __index__; negative or
// too large raises OverflowError), s (str or subclass), b (bool or NumPy bool;
// ints are refused), f (anything float() accepts), o (any object, untouched);
// upper case accepts None as "not given". The search methods' kinds, whose
// refusals read "'{type}' object cannot be converted to '{target}'":
// t (str; target PyString), p (bool or NumPy bool; target PyBool),
// d (a dict or None, kept as the object; target PyDict), v (a sequence of
// str read by iterating: a str is refused as "Can't extract `str` to `Vec`",
// a non-sequence with target Sequence, an item with target PyString),
// w (a sequence of unsigned 64-bit words by query_vector_from_python).
//
// A conversion failure of kind TypeError becomes TypeError
// "argument '{name}': {message}" with the original error as its cause; other
// failures pass unchanged. Interpreter lock held.
#pragma once

#include "bindings/python/frame.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvanedb::py {

// Converts `obj` for a parameter of `kind`; throws PyErrSet on failure.
void convert_argument(PyObject* obj, char kind, const std::string& name, Args::Value& out);

// Applies the TypeError rule at the top of this file to a failure already
// raised while converting the argument `name`: a pending TypeError is replaced
// by the prefixed one (its cause the original), any other pending exception is
// left as it is. Always throws PyErrSet.
[[noreturn]] void reraise_with_argument_prefix(const std::string& name);

// A non-str sequence of unsigned 64-bit integers, each converted as kind u.
// The length is read again at every step, since an element's __index__ may
// shrink the sequence. A str or a non-sequence raises TypeError
// "argument '{name}': '{type}' object cannot be converted to 'Sequence'".
std::vector<uint64_t> read_u64_sequence(PyObject* obj, const std::string& name);
// The same for a sequence of str, each converted as kind s.
std::vector<std::string> read_text_sequence(PyObject* obj, const std::string& name);

// Calls `take(item)` for every item of a sequence other than a str, in
// iteration order (a reported length is never trusted). A str raises
// TypeError "Can't extract `str` to `Vec`", a non-sequence TypeError
// "'{type}' object cannot be converted to 'Sequence'"; neither carries an
// argument name. Failures of the iteration or of `take` propagate.
void refuse_non_sequence(PyObject* obj);
template <class Take>
void for_each_sequence_item(PyObject* obj, Take&& take) {
  refuse_non_sequence(obj);
  PyRef it = check(PyObject_GetIter(obj));
  while (PyObject* raw = PyIter_Next(it.get())) {
    PyRef item = PyRef::steal(raw);
    take(item.get());
  }
  if (PyErr_Occurred()) throw PyErrSet{};
}

// The reported length of a sequence as a capacity hint, at most `cap` (0
// when it has none), so that no container is sized by what an object claims.
Py_ssize_t sequence_length_hint(PyObject* obj, Py_ssize_t cap);

// Is `obj` a NumPy boolean scalar (numpy.bool_ / numpy.bool)? Never raises.
bool is_numpy_bool(PyObject* obj);

// The text of a str object as UTF-8; nullopt (Python error cleared) when it
// cannot be encoded (lone surrogates).
std::optional<std::string> utf8_of(PyObject* str);

}  // namespace zorvanedb::py
