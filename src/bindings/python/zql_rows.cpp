#include "bindings/python/zql_rows.hpp"

#include "bindings/python/bulk_convert.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/type_builder.hpp"
#include "bindings/python/value_classes.hpp"


#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace zorvanedb::py {

namespace {

using zql::ResultValue;

PyRef u64_to_py(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

PyRef text_to_py(const std::string& s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Stores into a row's dict; a refused entry is left out.
void put(PyObject* dict, PyObject* key, PyRef value) {
  if (PyDict_SetItem(dict, key, value.get()) < 0) PyErr_Clear();
}

// The str keys of one conversion, made once per call rather than once per
// cell: the fixed keys of node and edge cells, the column names seen so far
// (a result has a handful of distinct ones) and the object keys of payloads
// and metadata (a result's documents mostly share their keys). A cached key
// is shared by every dict that uses it, as the text it stands for is equal.
//
// Every key is made on its first use: a row's dict is built only when the
// row is first read, so a call whose rows are never read, or a point read
// of one node, would otherwise pay for ten strings it does not need.
class CellKeys {
 public:
  PyObject* column(const std::string& name) {
    for (const auto& [text, key] : columns_) {
      if (text == name) return key.get();
    }
    columns_.emplace_back(name, text_to_py(name));
    return columns_.back().second.get();
  }

  PyRef cell(const ResultValue& cell) {
    switch (cell.kind()) {
      case ResultValue::Kind::NodeBinding: {
        const zql::NodeView& node = cell.as_node();
        PyRef dict = check(PyDict_New());
        put(dict.get(), fixed(id_, "id"), u64_to_py(node.id));
        put(dict.get(), fixed(payload_, "payload"), json(node.payload_json()));
        put(dict.get(), fixed(num_edges_, "num_edges"), u64_to_py(node.edge_count));
        return dict;
      }
      case ResultValue::Kind::EdgeBinding: {
        const zql::EdgeBinding& edge = cell.as_edge();
        PyRef dict = check(PyDict_New());
        put(dict.get(), fixed(type_, "type"), PyRef::borrow(fixed(edge_, "edge")));
        put(dict.get(), fixed(source_, "source"), u64_to_py(edge.source));
        put(dict.get(), fixed(target_, "target"), u64_to_py(edge.target));
        put(dict.get(), fixed(label_, "label"), text_to_py(edge.label));
        put(dict.get(), fixed(weight_, "weight"), check(PyFloat_FromDouble(static_cast<double>(edge.weight))));
        put(dict.get(), fixed(metadata_, "metadata"), json(edge.metadata));
        return dict;
      }
      case ResultValue::Kind::Int:
        return check(PyLong_FromLongLong(cell.as_int()));
      case ResultValue::Kind::Float:
        return check(PyFloat_FromDouble(cell.as_float()));
      case ResultValue::Kind::Str:
        return text_to_py(cell.as_str());
      case ResultValue::Kind::Bool:
        return PyRef::borrow(cell.as_bool() ? Py_True : Py_False);
      case ResultValue::Kind::IdList: {
        const std::vector<NodeId>& ids = cell.as_ids();
        PyRef list = check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
        for (size_t i = 0; i < ids.size(); ++i) {
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), u64_to_py(ids[i]).release());
        }
        return list;
      }
      case ResultValue::Kind::JsonArray: {
        const Json::array_t& items = cell.as_array();
        PyRef list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
        for (size_t i = 0; i < items.size(); ++i) {
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), json(items[i]).release());
        }
        return list;
      }
      case ResultValue::Kind::Null:
        break;
    }
    return PyRef::borrow(Py_None);
  }

  // json_to_py with the object keys taken from the call's cache.
  PyRef json(const Json& value) { return payload_keys_.json(value); }

 private:
  // One of the fixed keys, made on first use (borrowed from `slot`).
  static PyObject* fixed(PyRef& slot, const char* text) {
    if (!slot) slot = check(PyUnicode_FromString(text));
    return slot.get();
  }

  PyRef id_, payload_, num_edges_, type_, source_, target_, label_, weight_, metadata_, edge_;
  std::vector<std::pair<std::string, PyRef>> columns_;
  JsonKeyCache payload_keys_;
};

// The dict of a `zql` row: its columns in the row's order.
PyRef row_dict(const zql::QueryRow& row, CellKeys& keys) {
  PyRef dict = check(PyDict_New());
  for (const zql::QueryRow::Entry& entry : row.entries()) {
    PyObject* key = keys.column(entry.first);
    put(dict.get(), key, keys.cell(entry.second));
  }
  return dict;
}

// The dict of an `execute_prepared_zql` row: through one JSON object, so
// its keys come out sorted.
PyRef prepared_row_dict(const zql::QueryRow& row, CellKeys& keys) {
  Json object = Json::object();
  for (const zql::QueryRow::Entry& entry : row.entries()) object[entry.first] = zql::result_value_to_row_json(entry.second);
  return keys.json(object);
}

// The builder of the rows of one call, with the key cache they share.
class CellSource final : public QueryRowSource {
 public:
  using Builder = PyRef (*)(const zql::QueryRow&, CellKeys&);
  explicit CellSource(Builder builder) : builder_(builder) {}
  PyRef build(const zql::QueryRow& cells) override { return builder_(cells, keys_); }

 private:
  CellKeys keys_;
  Builder builder_;
};

// One QueryRow per row, in order, each holding its cells until its dict is
// first read; the rows are consumed.
PyRef rows_to_query_rows(std::vector<zql::QueryRow>&& rows, CellSource::Builder builder) {
  CollectorPause pause;
  // Held here too, so that a failure before the rows are wrapped still
  // frees it.
  QueryRowSource* source = new CellSource(builder);
  source->retain();
  struct Holding {
    QueryRowSource* source;
    ~Holding() { source->release(); }
  } holding{source};
  return wrap_query_rows(std::move(rows), source);
}

[[noreturn]] void refuse(const char* message) { throw DatabaseError::invalid_input(message); }

}  // namespace

PyRef zql_rows_to_py(std::vector<zql::QueryRow>&& rows) { return rows_to_query_rows(std::move(rows), row_dict); }

PyRef prepared_rows_to_py(std::vector<zql::QueryRow>&& rows) {
  return rows_to_query_rows(std::move(rows), prepared_row_dict);
}

zql::ParamValue prepared_parameter_value(PyObject* value) {
  if (value == Py_None) return zql::ParamValue::null();
  if (PyBool_Check(value)) return zql::ParamValue::of_bool(value == Py_True);
  if (PyIndex_Check(value)) {
    PyRef index = check(PyNumber_Index(value));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    if (overflow == 0) return zql::ParamValue::of_int(v);
    const double d = PyLong_AsDouble(index.get());
    if (d == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PyErrSet{};
      PyErr_Clear();
      refuse(kPreparedParameterNotFinite);
    }
    return zql::ParamValue::of_float(d);
  }
  if (PyFloat_Check(value) || PyType_GetSlot(Py_TYPE(value), Py_nb_float) != nullptr) {
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    if (!std::isfinite(d)) refuse(kPreparedParameterNotFinite);
    return zql::ParamValue::of_float(d);
  }
  if (PyUnicode_Check(value)) {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &len);
    if (data == nullptr) throw PyErrSet{};
    return zql::ParamValue::of_str(std::string(data, static_cast<size_t>(len)));
  }
  refuse(kPreparedParameterType);
}

zql::ParameterMap prepared_parameters(PyObject* dict) {
  // The items as stored, each held by the snapshot (a strong reference to
  // every key and value, taken before any conversion runs), so that a
  // conversion hook that changes the dict cannot free what is still to be
  // read. Nothing runs Python code while the snapshot is taken.
  const Py_ssize_t n = PyDict_Size(dict);
  std::vector<std::pair<PyRef, PyRef>> items;
  items.reserve(static_cast<size_t>(n));
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) items.emplace_back(PyRef::borrow(k), PyRef::borrow(v));
  zql::ParameterMap out;
  out.reserve(items.size());
  for (const auto& [held_key, held_value] : items) {
    PyObject* key = held_key.get();
    PyObject* value = held_value.get();
    if (!PyUnicode_Check(key)) {
      PyRef type_name = check(PyType_GetName(Py_TYPE(key)));
      PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'PyString'", type_name.get());
      throw PyErrSet{};
    }
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &len);
    if (data == nullptr) throw PyErrSet{};
    std::string name(data, static_cast<size_t>(len));
    zql::ParamValue converted = prepared_parameter_value(value);
    if (PyDict_Size(dict) != n) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      throw PyErrSet{};
    }
    out.insert_or_assign(std::move(name), std::move(converted));
  }
  return out;
}

// ---- the PreparedZql instance --------------------------------------------------------

PyRef new_prepared_zql(zql::PreparedZql prepared) {
  auto owned = std::make_unique<const zql::PreparedZql>(std::move(prepared));
  PyObject* obj = alloc_instance(prepared_zql_type());
  if (obj == nullptr) throw PyErrSet{};
  PreparedZqlObject* p = as_prepared(obj);
  p->base.borrow = 0;
  new (&p->prepared) std::unique_ptr<const zql::PreparedZql>(std::move(owned));
  static std::atomic<uint64_t> next_serial{1};
  p->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  return PyRef::steal(obj);
}

void prepared_zql_dealloc(PyObject* self) {
  using Owner = std::unique_ptr<const zql::PreparedZql>;
  as_prepared(self)->prepared.~Owner();
  free_instance(self);
}

namespace {

PyObject* parameter_names_body(PyObject* self, Args&) {
  const std::vector<std::string>& names = as_prepared(self)->prepared->parameter_names();
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(names.size())));
  for (size_t i = 0; i < names.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text_to_py(names[i]).release());
  }
  return list.release();
}

}  // namespace

const MethodSpec kPreparedZqlParameterNames{"parameter_names($self)", "", "", Access::Shared, ErrorStyle::None,
                                            parameter_names_body, prepared_zql_type};

}  // namespace zorvanedb::py
