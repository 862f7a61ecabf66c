// The module body: creates the module object and registers, in order, the
// five exceptions, PreparedZql, ZorvaneDB, the value classes, Transaction and
// init_logger, appending each name to __all__.
//
// PyInit_zorvanedb (module_init.cpp, the file's only exported symbol) calls
// `create_module` once per process; a second call fails with ImportError.
#pragma once

#include "bindings/python/py_ref.hpp"

namespace zorvanedb::py {

// Returns a new reference to the module, or null with a Python error set.
PyObject* create_module();

}  // namespace zorvanedb::py
