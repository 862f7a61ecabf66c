// The module's exception types.
//
// Five typed exceptions, subclasses of RuntimeError named "zorvanedb.X"
// without doc, through which the database's typed failures reach Python,
// and InternalError (a BaseException) for internal failures of the binding
// layer: a C++ exception that escapes a method body becomes InternalError
// instead of crashing the interpreter.
//
// Each accessor creates its type on first use and keeps it for the life of
// the process. Returns a borrowed reference, or null with a Python error set.
// Interpreter lock held.
#pragma once

#include "bindings/python/py_ref.hpp"

#include <string_view>

namespace zorvanedb::py {

PyObject* read_only_error_type();
PyObject* recovery_required_error_type();
PyObject* immutable_artifact_error_type();
PyObject* generation_busy_error_type();
PyObject* unsupported_database_version_error_type();
PyObject* internal_error_type();

// Sets a Python exception of `type` whose single argument is `message`.
void set_error(PyObject* type, std::string_view message);
// Sets InternalError with `message`.
void set_internal_error(std::string_view message);

}  // namespace zorvanedb::py
