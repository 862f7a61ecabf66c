// ZorvaneDB node writes: insert, insert_with_id, upsert_with_id,
// update_vector, reserve_nodes and the two batch inserts.
//
// Conversion order of every write: the frame's argument conversion (ids),
// then the payload (never fails), then the vector by the handle's element
// type (its failures unprefixed); only then the database.
#include "bindings/python/arg_convert.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/methods/db_methods.hpp"
#include "bindings/python/methods/db_writes.hpp"
#include "bindings/python/exceptions.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/vector_convert.hpp"

#include <fmt/format.h>

#include <vector>

namespace zorvanedb::py {

namespace {

// The batch arguments must be lists (subclasses too); anything else is the
// argument's type error.
void require_list(PyObject* obj, const char* name) {
  if (PyList_Check(obj)) return;
  // PyType_GetName returns a new string object, and tname must keep it alive until PyErr_Format
  // has copied it. A tuple passed as vectors gives "argument 'vectors': 'tuple' object is not an
  // instance of 'list'".
  PyRef tname = check(PyType_GetName(Py_TYPE(obj)));
  PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object is not an instance of 'list'", name, tname.get());
  throw PyErrSet{};
}

[[noreturn]] void value_error(const char* message) {
  set_error(PyExc_ValueError, message);
  throw PyErrSet{};
}

// Reads the i-th vector and payload of the two batch lists, in that order.
template <typename T>
void read_batch(PyObject* vectors, PyObject* payloads, std::vector<std::vector<T>>& vs,
                std::vector<PayloadArg>& ps) {
  // Used only to reserve space; the loop does not rely on this count, since it can be out of date
  // after the first conversion.
  const size_t n = static_cast<size_t>(PyList_Size(payloads));
  vs.reserve(n);
  ps.reserve(n);
  // The lists are re-measured at every step: an element's own conversion
  // code may shrink them.
  for (Py_ssize_t i = 0; i < PyList_Size(payloads); ++i) {
    // PyList_GetItem returns a borrowed reference. Holding a reference of our own keeps the
    // element alive even if its conversion code removes it from the list.
    PyRef vector = PyRef::borrow(PyList_GetItem(vectors, i));
    // A null result means the list is now shorter than the index, and PyList_GetItem has already
    // set IndexError, so only the unwinding is left to do.
    if (!vector) throw PyErrSet{};
    vs.push_back(vector_from_python<T>(vector.get()));
    // Fetched after the vector is converted, because that conversion may have changed this list.
    // If it empties payloads while i is 0, this lookup fails and the whole batch is abandoned. On
    // a normal return vs and ps have equal lengths.
    PyRef payload = PyRef::borrow(PyList_GetItem(payloads, i));
    if (!payload) throw PyErrSet{};
    ps.push_back(json_arg(payload.get()));
  }
}

// Shows the pattern of the single writes: the payload does not depend on the element type and is
// converted outside, while the vector needs T and is converted inside the lambda. A vector that
// fails to convert leaves before db.insert is called, so nothing is written.
PyObject* insert_body(PyObject* self, Args& a) {
  PayloadArg payload = json_arg(a.object(1));
  const NodeId id = with_database(self, [&]<class T>(Database<T>& db) {
    const std::vector<T> vector = vector_from_python<T>(a.object(0));
    return db.insert(vector, std::move(payload));
  });
  return PyLong_FromUnsignedLongLong(id);
}

PyObject* insert_with_id_body(PyObject* self, Args& a) {
  PayloadArg payload = json_arg(a.object(2));
  with_database(self, [&]<class T>(Database<T>& db) {
    const std::vector<T> vector = vector_from_python<T>(a.object(1));
    db.insert_with_id(a.u64(0), vector, std::move(payload));
  });
  Py_RETURN_NONE;
}

PyObject* upsert_with_id_body(PyObject* self, Args& a) {
  PayloadArg payload = json_arg(a.object(2));
  with_database(self, [&]<class T>(Database<T>& db) {
    // The vector is converted within the argument list, which still completes before
    // upsert_with_id is entered, so a failed conversion writes nothing.
    db.upsert_with_id(a.u64(0), vector_from_python<T>(a.object(1)), std::move(payload));
  });
  Py_RETURN_NONE;
}

// The vector comes first and the id second here, the reverse of insert_with_id and upsert_with_id;
// the indexes and the "ou" code follow that order.
PyObject* update_vector_body(PyObject* self, Args& a) {
  with_database(self, [&]<class T>(Database<T>& db) {
    const std::vector<T> vector = vector_from_python<T>(a.object(0));
    db.update_vector(a.u64(1), vector);
  });
  Py_RETURN_NONE;
}

PyObject* reserve_nodes_body(PyObject* self, Args& a) {
  with_database(self, [&]<class T>(Database<T>& db) { db.reserve_nodes(a.u64(0)); });
  Py_RETURN_NONE;
}

PyObject* batch_insert_body(PyObject* self, Args& a) {
  PyObject* vectors = a.object(0);
  PyObject* payloads = a.object(1);
  require_list(vectors, "vectors");
  require_list(payloads, "payloads");
  // Checked before any element is converted, so 3 vectors with 2 payloads raise ValueError at
  // once. Two empty lists pass and reach insert_batch as empty vectors.
  if (PyList_Size(vectors) != PyList_Size(payloads)) value_error("vectors and payloads must have the same length");
  const std::vector<NodeId> ids = with_database(self, [&]<class T>(Database<T>& db) {
    std::vector<std::vector<T>> vs;
    std::vector<PayloadArg> ps;
    read_batch<T>(vectors, payloads, vs, ps);
    // The database sees the batch only after every element has been converted: if the fifth vector
    // is bad, the first four have not been inserted either.
    return db.insert_batch(std::move(vs), std::move(ps));
  });
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) {
    // The list takes over each number's reference, and position i holds the i-th id returned by
    // insert_batch.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(ids[i])).release());
  }
  return list.release();
}

PyObject* batch_insert_with_ids_body(PyObject* self, Args& a) {
  // Read before the lists are measured, since going through a Python sequence can run Python code
  // that changes them. Unlike the other two arguments, ids does not go through require_list.
  std::vector<NodeId> ids = read_u64_sequence(a.object(0), "ids");
  PyObject* vectors = a.object(1);
  PyObject* payloads = a.object(2);
  require_list(vectors, "vectors");
  require_list(payloads, "payloads");
  // Two comparisons cover all three lengths: 3 vectors with 2 payloads fail the first, 2 ids with
  // 3 vectors and 3 payloads fail the second.
  if (PyList_Size(vectors) != PyList_Size(payloads) || ids.size() != static_cast<size_t>(PyList_Size(vectors))) {
    value_error("ids, vectors and payloads must have the same length");
  }
  with_database(self, [&]<class T>(Database<T>& db) {
    std::vector<std::vector<T>> vs;
    std::vector<PayloadArg> ps;
    read_batch<T>(vectors, payloads, vs, ps);
    // An element's conversion code may have shrunk the lists meanwhile.
    ids.resize(vs.size());
    db.insert_batch_with_ids(std::move(ids), std::move(vs), std::move(ps));
  });
  Py_RETURN_NONE;
}

}  // namespace

// The letters match the accessors in the bodies: "o" is read with a.object and "u" with a.u64,
// numbered from 0 without counting self.
const MethodSpec kDbInsert{"insert($self, vector, payload)", "", "oo", Access::Exclusive, ErrorStyle::Runtime,
                           insert_body, zorvanedb_type};
const MethodSpec kDbInsertWithId{"insert_with_id($self, id, vector, payload)", "", "uoo", Access::Exclusive,
                                 ErrorStyle::Runtime, insert_with_id_body, zorvanedb_type};
const MethodSpec kDbUpsertWithId{"upsert_with_id($self, id, vector, payload)", "", "uoo", Access::Exclusive,
                                 ErrorStyle::Runtime, upsert_with_id_body, zorvanedb_type};
const MethodSpec kDbUpdateVector{"update_vector($self, vector, id)", "", "ou", Access::Exclusive,
                                 ErrorStyle::Runtime, update_vector_body, zorvanedb_type};
// The one method here with the ValueMemory error style; the other writes use Runtime.
const MethodSpec kDbReserveNodes{"reserve_nodes($self, additional)", "为后续插入主动预留额外节点容量。", "u",
                                 Access::Exclusive, ErrorStyle::ValueMemory, reserve_nodes_body, zorvanedb_type};
const MethodSpec kDbBatchInsert{"batch_insert($self, vectors, payloads)", "", "oo", Access::Exclusive,
                                ErrorStyle::Runtime, batch_insert_body, zorvanedb_type};
const MethodSpec kDbBatchInsertWithIds{"batch_insert_with_ids($self, ids, vectors, payloads)", "", "ooo",
                                       Access::Exclusive, ErrorStyle::Runtime, batch_insert_with_ids_body,
                                       zorvanedb_type};

}  // namespace zorvanedb::py
