/*
 * Turns a ClassSpec into a Python heap type, publishes it in the spec's cell, and allocates and
 * frees instances of such types. A filled cell answers at once; otherwise the non-null spec fields
 * become slots and the new type goes into the cell by compare-exchange, so successful callers
 * share one pointer. Memory from alloc_instance goes back through free_instance, after the class's
 * dealloc has destroyed the C++ members.
 */
#include "bindings/python/type_builder.hpp"

#include "bindings/python/exceptions.hpp"

#include <fmt/format.h>

#include <string>

namespace zorvanedb::py {

namespace {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyType_GetName(type);
  if (!name) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "No constructor defined for <unknown>");
    return nullptr;
  }
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
  Py_DECREF(name);
  return nullptr;
}

}  // namespace

PyTypeObject* build_type(ClassSpec& spec) {
  if (PyTypeObject* t = spec.cell.load(std::memory_order_acquire)) return t;
  std::vector<PyType_Slot> slots;
  if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  // The type keeps pointing into the getset and methods tables, so they must outlive it; the slots
  // vector is needed only during PyType_FromSpec.
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.tp_new ? spec.tp_new : no_constructor)});
  if (spec.dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.mp_length) slots.push_back({Py_mp_length, reinterpret_cast<void*>(spec.mp_length)});
  if (spec.sq_contains) slots.push_back({Py_sq_contains, reinterpret_cast<void*>(spec.sq_contains)});
  slots.push_back({0, nullptr});

  // The spec's name must outlive the type; one per class, kept forever.
  auto* qualified = new std::string(fmt::format("builtins.{}", spec.name));
  PyType_Spec type_spec{qualified->c_str(), spec.basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyObject* created = PyType_FromSpec(&type_spec);
  if (!created) {
    delete qualified;
    return nullptr;
  }
  PyTypeObject* expected = nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(created);
  // If another build filled the cell first, the failed exchange writes that type into expected;
  // this one is dropped and the winner returned. On success the cell keeps the creation reference.
  if (!spec.cell.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return expected;
  }
  return type;
}

// Hot (here and below): on the path of a short call from Python (see frame.hpp).
[[gnu::hot]] PyTypeObject* type_or_fatal(ClassSpec& spec) {
  if (PyTypeObject* t = build_type(spec)) return t;
  PyErr_Print();
  set_internal_error(fmt::format("failed to create type object for {}", spec.name));
  return nullptr;
}

PyObject* alloc_instance(PyTypeObject* type) {
  // The memory comes back zero-filled, with no C++ constructor run: the caller must construct its
  // members in place.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
}

void free_instance(PyObject* self) {
  // Read the type before free_fn, since self is gone afterwards; release it last, as this may be
  // its final reference.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

}  // namespace zorvanedb::py
