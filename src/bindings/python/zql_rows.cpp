#include "bindings/python/zql_rows.hpp"

#include "bindings/python/convert.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/type_builder.hpp"
#include "bindings/python/value_classes.hpp"

#include <cmath>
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
// cell: the fixed keys of node and edge cells, and the column names seen so
// far (a result has a handful of distinct ones).
class CellKeys {
 public:
  CellKeys()
      : id_(text_to_py("id")), payload_(text_to_py("payload")), num_edges_(text_to_py("num_edges")),
        type_(text_to_py("type")), source_(text_to_py("source")), target_(text_to_py("target")),
        label_(text_to_py("label")), weight_(text_to_py("weight")), metadata_(text_to_py("metadata")),
        edge_(text_to_py("edge")) {}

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
        put(dict.get(), id_.get(), u64_to_py(node.id));
        put(dict.get(), payload_.get(), json_to_py(node.payload_json()));
        put(dict.get(), num_edges_.get(), u64_to_py(node.edge_count));
        return dict;
      }
      case ResultValue::Kind::EdgeBinding: {
        const zql::EdgeBinding& edge = cell.as_edge();
        PyRef dict = check(PyDict_New());
        put(dict.get(), type_.get(), PyRef::borrow(edge_.get()));
        put(dict.get(), source_.get(), u64_to_py(edge.source));
        put(dict.get(), target_.get(), u64_to_py(edge.target));
        put(dict.get(), label_.get(), text_to_py(edge.label));
        put(dict.get(), weight_.get(), check(PyFloat_FromDouble(static_cast<double>(edge.weight))));
        put(dict.get(), metadata_.get(), json_to_py(edge.metadata));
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
      case ResultValue::Kind::JsonArray:
        return json_to_py(Json(cell.as_array()));
      case ResultValue::Kind::Null:
        break;
    }
    return PyRef::borrow(Py_None);
  }

 private:
  PyRef id_, payload_, num_edges_, type_, source_, target_, label_, weight_, metadata_, edge_;
  std::vector<std::pair<std::string, PyRef>> columns_;
};

// Converts each row with `row_to_dict`, wraps it and releases the row.
template <class RowToDict>
PyRef rows_to_query_rows(std::vector<zql::QueryRow>&& rows, RowToDict&& row_to_dict) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (size_t i = 0; i < rows.size(); ++i) {
    PyRef dict = row_to_dict(rows[i]);
    rows[i] = zql::QueryRow{};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), wrap(QueryRowRecord{std::move(dict)}).release());
  }
  rows.clear();
  return list;
}

[[noreturn]] void refuse(const char* message) { throw DatabaseError::invalid_input(message); }

}  // namespace

PyRef zql_rows_to_py(std::vector<zql::QueryRow>&& rows) {
  CellKeys keys;
  return rows_to_query_rows(std::move(rows), [&](const zql::QueryRow& row) {
    PyRef dict = check(PyDict_New());
    for (const zql::QueryRow::Entry& entry : row.entries()) {
      PyObject* key = keys.column(entry.first);
      put(dict.get(), key, keys.cell(entry.second));
    }
    return dict;
  });
}

PyRef prepared_rows_to_py(std::vector<zql::QueryRow>&& rows) {
  return rows_to_query_rows(std::move(rows), [](const zql::QueryRow& row) {
    Json object = Json::object();
    for (const zql::QueryRow::Entry& entry : row.entries()) object[entry.first] = zql::result_value_to_row_json(entry.second);
    return json_to_py(object);
  });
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
  // The items as stored, each held by the snapshot, so that a conversion
  // hook that changes the dict cannot free what is still to be read.
  PyRef items = check(PyDict_Items(dict));
  const Py_ssize_t n = PyList_Size(items.get());
  zql::ParameterMap out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);  // borrowed from the snapshot
    PyObject* key = PyTuple_GetItem(item, 0);
    PyObject* value = PyTuple_GetItem(item, 1);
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
