// ZorvaneDB node deletion: delete (one node, single write) and
// delete_many_atomic (a set of nodes in one commit).
#include "bindings/python/arg_convert.hpp"
#include "bindings/python/db_writes.hpp"
#include "bindings/python/handle_classes.hpp"

#include <vector>

namespace zorvanedb::py {

namespace {

// A non-str sequence of unsigned 64-bit ids: a TypeError names the
// argument, an OverflowError (negative or too large) passes unchanged.
std::vector<NodeId> read_id_sequence(PyObject* obj, const char* name) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyRef tname = check(PyType_GetName(Py_TYPE(obj)));
    PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to 'Sequence'", name,
                 tname.get());
    throw PyErrSet{};
  }
  std::vector<NodeId> ids;
  Args::Value value;
  // Measured again at every step: an element's __index__ may shrink a list.
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) throw PyErrSet{};
    if (i >= n) break;
    PyRef item = check(PySequence_GetItem(obj, i));
    convert_argument(item.get(), 'u', name, value);
    ids.push_back(value.u);
  }
  return ids;
}

PyObject* delete_body(PyObject* self, Args& a) {
  with_database(self, [&]<class T>(Database<T>& db) { db.delete_node(a.u64(0)); });
  Py_RETURN_NONE;
}

PyObject* delete_many_atomic_body(PyObject* self, Args& a) {
  const std::vector<NodeId> ids = read_id_sequence(a.object(0), "ids");
  const uint64_t deleted = with_database(self, [&]<class T>(Database<T>& db) { return db.delete_many_atomic(ids); });
  return PyLong_FromUnsignedLongLong(deleted);
}

}  // namespace

const MethodSpec kDbDelete{"delete($self, id)", "", "u", Access::Exclusive, ErrorStyle::Runtime, delete_body,
                           zorvanedb_type};
const MethodSpec kDbDeleteManyAtomic{"delete_many_atomic($self, ids)", "", "o", Access::Exclusive, ErrorStyle::Typed,
                                     delete_many_atomic_body, zorvanedb_type};

}  // namespace zorvanedb::py
