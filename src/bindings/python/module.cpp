/*
 * Builds the zorvanedb extension module at import and lets that succeed only once per process.
 * create_module makes an empty module object, has module_body fill it through add and add_class,
 * and publishes it in g_module after the last step has succeeded. Inside, a failed Python call is
 * signalled by throwing PyErrSet with the Python error already set; create_module drops the
 * half-built module and turns that into a null return.
 */
#include "bindings/python/module.hpp"

#include "bindings/python/exceptions.hpp"
#include "bindings/python/frame.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/python_hook.hpp"
#include "bindings/python/value_classes.hpp"
#include "common/log.hpp"

#include <atomic>

namespace zorvanedb::py {

namespace {

PyObject* init_logger_fn(PyObject*, PyObject*) {
  return guarded(ErrorStyle::None, []() -> PyObject* {
    log::init_logger();
    Py_RETURN_NONE;
  });
}

// Needs static storage: the function object made from an entry keeps a pointer to it, not a copy.
PyMethodDef g_module_functions[] = {
    {"init_logger", init_logger_fn, METH_NOARGS, "init_logger()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "zorvanedb",  // m_name
    "",           // m_doc
    -1,           // m_size: no per-module state
    nullptr,      // m_methods: the module body adds its one function itself
    nullptr, nullptr, nullptr, nullptr,
};

// Sets the attribute and appends the name to __all__ (created on first use).
void add(PyObject* module, const char* name, PyObject* obj) {
  // Callers hand in results unchecked, so a null must mean that a Python error is already pending.
  if (!obj) throw PyErrSet{};
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is expected, on the first call; any other lookup error stays set and
    // ends the import.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
    PyErr_Clear();
    all = check(PyList_New(0));
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  PyRef text = check(PyUnicode_FromString(name));
  check_status(PyList_Append(all.get(), text.get()));
  // The module takes its own reference, so the caller's reference to obj is not consumed.
  check_status(PyObject_SetAttrString(module, name, obj));
}

void add_class(PyObject* module, ClassSpec& spec) {
  add(module, spec.name, reinterpret_cast<PyObject*>(build_type(spec)));
}

// The order of calls is the order of names in __all__, from ReadOnlyError to init_logger. The exit
// callback is registered last, so a failure in an earlier step leaves none behind.
void module_body(PyObject* module) {
  add(module, "ReadOnlyError", read_only_error_type());
  add(module, "RecoveryRequiredError", recovery_required_error_type());
  add(module, "ImmutableArtifactError", immutable_artifact_error_type());
  add(module, "GenerationBusyError", generation_busy_error_type());
  add(module, "UnsupportedDatabaseVersionError", unsupported_database_version_error_type());
  add_class(module, prepared_zql_class());
  add_class(module, zorvanedb_class());
  add_class(module, search_hit_class());
  add_class(module, grouped_search_result_class());
  add_class(module, reachability_step_class());
  add_class(module, reachability_result_class());
  add_class(module, edge_class());
  add_class(module, incoming_edge_class());
  add_class(module, node_view_class());
  add_class(module, query_row_class());
  add_class(module, hook_context_class());
  add_class(module, transaction_class());

  check_status(PyModule_AddFunctions(module, g_module_functions));
  // PyModule_AddFunctions sets the attribute but leaves __all__ alone, so the name is appended
  // here; the add calls above have already created the list.
  PyRef all = check(PyObject_GetAttrString(module, "__all__"));
  PyRef name = check(PyUnicode_FromString("init_logger"));
  check_status(PyList_Append(all.get(), name.get()));

  // Not part of __all__: the exception for internal failures, reachable as
  // zorvanedb.InternalError so that callers can name it.
  PyObject* internal = internal_error_type();
  if (!internal) throw PyErrSet{};
  check_status(PyObject_SetAttrString(module, "InternalError", internal));

  // Python hooks released after the exit handlers leak their object instead
  // of taking the interpreter lock.
  register_finalizing_flag();
}

// Stays null after a failed import, so a later one may try again; once set it is never cleared.
std::atomic<PyObject*> g_module{nullptr};

}  // namespace

PyObject* create_module() {
  if (g_module.load(std::memory_order_acquire)) {
    PyErr_SetString(PyExc_ImportError,
                    "zorvanedb may be initialized only once per interpreter process "
                    "(modules built against CPython 3.8 or older cannot be re-initialized)");
    return nullptr;
  }
  PyObject* module = PyModule_Create2(&g_module_def, PYTHON_ABI_VERSION);
  if (!module) return nullptr;
  try {
    module_body(module);
  } catch (const PyErrSet&) {
    // PyErrSet does not derive from std::exception, hence its own clause, which keeps the pending
    // error as it is.
    Py_DECREF(module);
    return nullptr;
  } catch (const std::exception& e) {
    Py_DECREF(module);
    set_internal_error(e.what());
    return nullptr;
  }
  Py_INCREF(module);  // the process-wide cell keeps one reference for good
  g_module.store(module, std::memory_order_release);
  return module;
}

}  // namespace zorvanedb::py
