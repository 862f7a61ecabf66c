// Building the module's classes as heap types.
//
// Every class is named "builtins.<Name>" (its __module__ is "builtins"), uses
// the interpreter's default flags only (no subclassing from Python, no GC
// tracking, no instance dict), has read-only getters, and, unless it has a
// constructor of its own, a constructor slot that raises
// TypeError "No constructor defined for <Name>".
//
// A ClassSpec has static storage; `type_of` builds the type on first use and
// keeps it for the life of the process. A failure while building outside the
// module initialiser is fatal for the calling method: the pending error is
// printed and InternalError "failed to create type object for <Name>" raised.
// Interpreter lock held.
#pragma once

#include "bindings/python/py_ref.hpp"

#include <atomic>
#include <vector>

namespace zorvanedb::py {

struct ClassSpec {
  const char* name;  // the class name, without "builtins."
  int basicsize;     // instance size
  const char* doc;   // class doc, nullptr for none
  // Filled by the class's own code before the first build:
  PyGetSetDef* getset = nullptr;   // null-terminated, or nullptr
  PyMethodDef* methods = nullptr;  // null-terminated, or nullptr
  newfunc tp_new = nullptr;        // nullptr: the no-constructor slot
  destructor dealloc = nullptr;
  reprfunc repr = nullptr;
  lenfunc mp_length = nullptr;
  objobjproc sq_contains = nullptr;
  std::atomic<PyTypeObject*> cell{nullptr};
};

// Returns the type (borrowed), building it on first use; null with a Python
// error set on failure.
PyTypeObject* build_type(ClassSpec& spec);

// As build_type, but a failure is reported as the fatal InternalError.
PyTypeObject* type_or_fatal(ClassSpec& spec);

// Allocates an instance with the type's generic allocator; null with an
// error set on failure.
PyObject* alloc_instance(PyTypeObject* type);

// Frees the memory of an instance whose C++ members were already destroyed,
// and drops the reference the instance held on its heap type.
void free_instance(PyObject* self);

}  // namespace zorvanedb::py
