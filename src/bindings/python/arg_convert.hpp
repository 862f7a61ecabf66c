// Argument converters by kind, used by the method frame, and the shared
// recognisers (NumPy boolean scalars) used by the JSON conversion too.
//
// Kinds: u (unsigned 64-bit: an int or an object with __index__; negative or
// too large raises OverflowError), s (str or subclass), b (bool or NumPy bool;
// ints are refused), f (anything float() accepts), o (any object, untouched);
// upper case accepts None as "not given".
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

// Is `obj` a NumPy boolean scalar (numpy.bool_ / numpy.bool)? Never raises.
bool is_numpy_bool(PyObject* obj);

// The text of a str object as UTF-8; nullopt (Python error cleared) when it
// cannot be encoded (lone surrogates).
std::optional<std::string> utf8_of(PyObject* str);

}  // namespace zorvanedb::py
