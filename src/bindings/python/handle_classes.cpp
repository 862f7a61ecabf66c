#include "bindings/python/handle_classes.hpp"

#include <new>
#include <string>

namespace zorvanedb::py {

namespace {

PyObject* db_dtype(PyObject* self, void*) {
  const std::string& s = reinterpret_cast<DbObject*>(self)->dtype;
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

void db_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<DbObject*>(self);
  obj->db.~AnyDatabase();  // stops background work, syncs the log, releases the lock file
  obj->dtype.~basic_string();
  free_instance(self);
}

// Method tables, in table order; each entry is added with its body.
PyMethodDef* zorvanedb_methods() {
  static PyMethodDef methods[] = {
      {nullptr, nullptr, 0, nullptr},
  };
  return methods;
}

}  // namespace

ClassSpec& zorvanedb_class() {
  static PyGetSetDef getset[] = {
      {"dtype", db_dtype, nullptr, const_cast<char*>(""), nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static const std::string doc = std::string(kZorvaneDbSignature) + "\n--\n\nPython 侧的 ZorvaneDB 包装器";
  static ClassSpec spec{.name = "ZorvaneDB",
                        .basicsize = static_cast<int>(sizeof(DbObject)),
                        .doc = doc.c_str(),
                        .getset = getset,
                        .methods = zorvanedb_methods(),
                        .dealloc = db_dealloc};
  return spec;
}

ClassSpec& transaction_class() {
  static ClassSpec spec{.name = "Transaction", .basicsize = static_cast<int>(sizeof(MethodObject)),
                        .doc = "Python 侧的轻量级事务对象\n\n"
                        "在 Python 侧把操作收集到 TxBuilder 中，commit 时调用 Database::commit_tx。\n"
                        "支持上下文管理器 (with 语句)。"};
  return spec;
}

ClassSpec& prepared_zql_class() {
  static ClassSpec spec{.name = "PreparedZql", .basicsize = static_cast<int>(sizeof(MethodObject)), .doc = nullptr};
  return spec;
}

PyTypeObject* zorvanedb_type() { return type_or_fatal(zorvanedb_class()); }
PyTypeObject* transaction_type() { return type_or_fatal(transaction_class()); }
PyTypeObject* prepared_zql_type() { return type_or_fatal(prepared_zql_class()); }

}  // namespace zorvanedb::py
