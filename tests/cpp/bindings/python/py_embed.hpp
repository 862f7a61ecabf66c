// An embedded interpreter for the binding tests, and helpers to run Python
// code in one shared namespace.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "bindings/python/module.hpp"
#include "bindings/python/py_ref.hpp"

namespace zorvanedb::test {

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_Initialize();
  }
};

inline PyObject* globals() {
  static PyObject* g = [] {
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    return PyModule_GetDict(main);                     // borrowed
  }();
  return g;
}

// Runs statements; fails the test with the Python traceback on error.
inline void exec(const std::string& code) {
  py::PyRef compiled = py::PyRef::steal(Py_CompileString(code.c_str(), "<test>", Py_file_input));
  if (!compiled) {
    PyErr_Print();
    FAIL() << "compile failed: " << code;
  }
  py::PyRef result = py::PyRef::steal(PyEval_EvalCode(compiled.get(), globals(), globals()));
  if (!result) {
    PyErr_Print();
    FAIL() << "exec failed: " << code;
  }
}

// Evaluates an expression; null (with the Python error set) on failure.
inline py::PyRef eval(const std::string& expr) {
  py::PyRef compiled = py::PyRef::steal(Py_CompileString(expr.c_str(), "<test>", Py_eval_input));
  if (!compiled) return {};
  return py::PyRef::steal(PyEval_EvalCode(compiled.get(), globals(), globals()));
}

// Evaluates an expression that must yield True.
inline void expect_true(const std::string& expr) {
  py::PyRef r = eval(expr);
  if (!r) {
    PyErr_Print();
    ADD_FAILURE() << "raised: " << expr;
    return;
  }
  EXPECT_EQ(r.get(), Py_True) << expr;
}

inline void set_global(const char* name, PyObject* value) { PyDict_SetItemString(globals(), name, value); }

// The module, created once per process (a second creation fails) and bound
// to the global name "zdb"; null after printing the error when it failed.
inline PyObject* zorvanedb_module() {
  static PyObject* module = [] {
    PyObject* m = py::create_module();
    if (m == nullptr) {
      PyErr_Print();
      return m;
    }
    set_global("zdb", m);
    return m;
  }();
  return module;
}

// The type name and message of the pending exception (cleared).
inline std::string take_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out;
  if (type) {
    py::PyRef name = py::PyRef::steal(PyObject_GetAttrString(type, "__name__"));
    if (name) out = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  }
  if (value) {
    py::PyRef text = py::PyRef::steal(PyObject_Str(value));
    if (text) out += std::string(": ") + PyUnicode_AsUTF8AndSize(text.get(), nullptr);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Clear();
  return out;
}

}  // namespace zorvanedb::test
