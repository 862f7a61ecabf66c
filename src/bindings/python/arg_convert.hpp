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

namespace zorvanedb::py {

// Converts `obj` for a parameter of `kind`; throws PyErrSet on failure.
void convert_argument(PyObject* obj, char kind, const std::string& name, Args::Value& out);

// Is `obj` a NumPy boolean scalar (numpy.bool_ / numpy.bool)? Never raises.
bool is_numpy_bool(PyObject* obj);

// The text of a str object as UTF-8; nullopt (Python error cleared) when it
// cannot be encoded (lone surrogates).
std::optional<std::string> utf8_of(PyObject* str);

}  // namespace zorvanedb::py
