// ZorvaneDB node deletion: delete (one node, single write) and
// delete_many_atomic (a set of nodes in one commit).
#include "bindings/python/arg_convert.hpp"
#include "bindings/python/methods/db_writes.hpp"
#include "bindings/python/handle_classes.hpp"

#include <vector>

namespace zorvanedb::py {

namespace {

PyObject* delete_body(PyObject* self, Args& a) {
  with_database(self, [&]<class T>(Database<T>& db) { db.delete_node(a.u64(0)); });
  Py_RETURN_NONE;
}

PyObject* delete_many_atomic_body(PyObject* self, Args& a) {
  // The whole Python sequence is converted before the database is called, so an item that fails to
  // convert raises while nothing has been deleted yet.
  const std::vector<NodeId> ids = read_u64_sequence(a.object(0), "ids");
  const uint64_t deleted = with_database(self, [&]<class T>(Database<T>& db) { return db.delete_many_atomic(ids); });
  // A null from a failed allocation is returned as it is, with the Python error set; the deletion
  // has already taken place by then.
  return PyLong_FromUnsignedLongLong(deleted);
}

}  // namespace

const MethodSpec kDbDelete{"delete($self, id)", "", "u", Access::Exclusive, ErrorStyle::Runtime, delete_body,
                           zorvanedb_type};
// The "o" code passes ids on as a raw Python object for the body to convert. The error style is
// Typed where delete uses Runtime.
const MethodSpec kDbDeleteManyAtomic{"delete_many_atomic($self, ids)", "", "o", Access::Exclusive, ErrorStyle::Typed,
                                     delete_many_atomic_body, zorvanedb_type};

}  // namespace zorvanedb::py
