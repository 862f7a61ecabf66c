// ZorvaneDB node reads: get, get_payload, all_node_ids. The store read lock
// is held only while the database copies the node out; every Python object
// is built after it is released. A missing node is None, never an error.
// A payload the cache does not hold is converted from its stored text in one
// pass; the cache is not filled by these reads.
#include "bindings/python/convert.hpp"
#include "bindings/python/methods/db_methods.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/json_text.hpp"

#include "common/half.hpp"

#include <vector>

namespace zorvanedb::py {

namespace {

PyRef vector_list(const std::vector<float>& v) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (size_t i = 0; i < v.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(v[i])).release());
  }
  return list;
}

PyRef vector_list(const std::vector<F16>& v) {
  // Widening is exact: every binary16 value is a float.
  std::vector<float> wide(v.size());
  half_to_float_n(reinterpret_cast<const uint16_t*>(v.data()), wide.data(), v.size());
  return vector_list(wide);
}

PyRef vector_list(const std::vector<uint64_t>& v) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (size_t i = 0; i < v.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(v[i])).release());
  }
  return list;
}

// The payload as Python objects; empty when its text does not read back.
PyRef payload_to_py(const PayloadRef& value, std::string_view text) {
  return value ? json_to_py(*value) : payload_text_to_py(text);
}

PyObject* get_body(PyObject* self, Args& a) {
  const NodeId id = a.u64(0);
  std::optional<NodeViewRecord> view = with_database(self, [&]<class T>(Database<T>& db) {
    std::optional<NodeSnapshot<T>> node = db.get_node_unparsed(id);
    if (!node) return std::optional<NodeViewRecord>();
    NodeViewRecord r;
    r.payload = payload_to_py(node->payload, node->payload_text);
    if (!r.payload) return std::optional<NodeViewRecord>();
    r.id = id;
    r.vector = vector_list(node->vector);
    r.edges.reserve(node->edges.size());
    for (const zorvanedb::EdgeRecord& e : node->edges) r.edges.push_back(edge_for_python(e));
    return std::optional<NodeViewRecord>(std::move(r));
  });
  if (!view) Py_RETURN_NONE;
  return wrap(std::move(*view)).release();
}

PyObject* get_payload_body(PyObject* self, Args& a) {
  const std::optional<PayloadCopy> payload =
      with_database(self, [&]<class T>(Database<T>& db) { return db.get_payload_unparsed(a.u64(0)); });
  if (!payload) Py_RETURN_NONE;
  PyRef converted = payload_to_py(payload->value, payload->text);
  if (!converted) Py_RETURN_NONE;
  return converted.release();
}

PyObject* all_node_ids_body(PyObject* self, Args&) {
  const std::vector<NodeId> ids = with_database(self, []<class T>(Database<T>& db) { return db.all_node_ids(); });
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(ids[i])).release());
  }
  return list.release();
}

}  // namespace

const MethodSpec kDbGetPayload{"get_payload($self, id)", "获取节点的 payload（不含向量，比 get() 更轻量）", "u",
                               Access::Shared, ErrorStyle::None, get_payload_body, zorvanedb_type};
const MethodSpec kDbGet{"get($self, id)", "", "u", Access::Shared, ErrorStyle::None, get_body, zorvanedb_type};
const MethodSpec kDbAllNodeIds{"all_node_ids($self)", "获取所有活跃节点的 ID 列表", "", Access::Shared,
                               ErrorStyle::None, all_node_ids_body, zorvanedb_type};

}  // namespace zorvanedb::py
