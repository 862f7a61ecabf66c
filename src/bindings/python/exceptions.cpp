/*
 * Creates the module's exception types on demand and raises errors of them. Each accessor hands
 * its own atomic cell to get_or_create, which publishes one type per cell; set_error then builds
 * the exception from a type and a message, and leaves the existing error alone when the type is
 * null.
 */
#include "bindings/python/exceptions.hpp"

#include <atomic>

namespace zorvanedb::py {

namespace {

// One process-wide cell per type: empty until first use, then never emptied.
// The first stored type wins a race; the loser releases its own.
PyObject* get_or_create(std::atomic<PyObject*>& cell, const char* qualified_name, PyObject* base) {
  // Acquire pairs with the release in the exchange below, so a type read from the cell is seen
  // fully built.
  if (PyObject* t = cell.load(std::memory_order_acquire)) return t;
  PyObject* created = PyErr_NewExceptionWithDoc(qualified_name, nullptr, base, nullptr);
  if (!created) {
    // The original error is fetched and dropped so that callers see one fixed SystemError,
    // whatever made the creation fail.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_SetString(PyExc_SystemError,
                    "Failed to initialize new exception type. (interpreter out of memory)");
    return nullptr;
  }
  PyObject* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    // A failed exchange has written the winner's pointer into `expected`.
    return expected;
  }
  return created;
}

std::atomic<PyObject*> g_read_only{nullptr};
std::atomic<PyObject*> g_recovery_required{nullptr};
std::atomic<PyObject*> g_immutable_artifact{nullptr};
std::atomic<PyObject*> g_generation_busy{nullptr};
std::atomic<PyObject*> g_unsupported_version{nullptr};
std::atomic<PyObject*> g_internal{nullptr};

}  // namespace

PyObject* read_only_error_type() {
  return get_or_create(g_read_only, "zorvanedb.ReadOnlyError", PyExc_RuntimeError);
}
PyObject* recovery_required_error_type() {
  return get_or_create(g_recovery_required, "zorvanedb.RecoveryRequiredError", PyExc_RuntimeError);
}
PyObject* immutable_artifact_error_type() {
  return get_or_create(g_immutable_artifact, "zorvanedb.ImmutableArtifactError", PyExc_RuntimeError);
}
PyObject* generation_busy_error_type() {
  return get_or_create(g_generation_busy, "zorvanedb.GenerationBusyError", PyExc_RuntimeError);
}
PyObject* unsupported_database_version_error_type() {
  return get_or_create(g_unsupported_version, "zorvanedb.UnsupportedDatabaseVersionError",
                       PyExc_RuntimeError);
}
PyObject* internal_error_type() {
  // Based on BaseException, so an `except Exception` clause does not catch it.
  return get_or_create(g_internal, "zorvanedb.InternalError", PyExc_BaseException);
}

void set_error(PyObject* type, std::string_view message) {
  if (!type) return;  // creating the type failed; its error is already set
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (!text) return;
  // PyErr_SetObject takes its own references, so `text` is released here either way.
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void set_internal_error(std::string_view message) { set_error(internal_error_type(), message); }

}  // namespace zorvanedb::py
