#include "bindings/python/methods/db_zql.hpp"

#include "bindings/python/arg_convert.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/zql_rows.hpp"
#include "database/writes/zql_mutation.hpp"
#include "query/exec/statement_execution.hpp"
#include "query/exec/zql_query.hpp"
#include "query/parse/statement_parser.hpp"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb::py {

namespace {

// The context of a read: the query defaults the handle fixed at open (a
// later set_memory_limit leaves them); no cancellation token from Python.
template <typename T>
zql::QueryContext read_context(const Database<T>& db) {
  zql::QueryContext context = zql::QueryContext::default_context();
  context.max_query_rows = db.max_query_rows();
  context.memory_limit_bytes = db.query_memory_limit_bytes();
  context.row_overflow = db.row_overflow_break() ? zql::RowOverflow::Break : zql::RowOverflow::Throw;
  return context;
}

// Runs a parsed read statement under the store read lock; the caller holds
// the operation guard.
template <typename T>
std::vector<zql::QueryRow> run_read(const Database<T>& db, const zql::QueryStatement& statement) {
  ReadGuard lock = read_lock_recover(db.store()->lock);
  return zql::execute_zql_query(statement, *db.store()->table, read_context(db));
}

zql::QueryStatement parsed_or_throw(const std::string& query) {
  zql::ParseResult<zql::QueryStatement> parsed = zql::parse_zql(query);
  if (!parsed) throw DatabaseError(err::QueryParse{std::move(parsed.error)});
  return std::move(*parsed.value);
}

PyObject* zql_body(PyObject* self, Args& a) {
  const std::string& query = a.text(0);
  std::vector<zql::QueryRow> rows = with_database(self, [&]<class T>(Database<T>& db) {
    OperationGuard guard = db.gate()->begin();
    const zql::QueryStatement statement = parsed_or_throw(query);
    return run_read(db, statement);
  });
  return zql_rows_to_py(std::move(rows)).release();
}

PyObject* prepare_zql_body(PyObject* self, Args& a) {
  const std::string& query = a.text(0);
  std::optional<zql::PreparedZql> prepared = with_database(self, [&]<class T>(Database<T>& db) {
    OperationGuard guard = db.gate()->begin();
    return std::optional<zql::PreparedZql>(zql::PreparedZql(parsed_or_throw(query)));
  });
  return new_prepared_zql(std::move(*prepared)).release();
}

// TypeError "argument '{name}': '{type}' object cannot be converted to '{target}'".
[[noreturn]] void wrong_type(PyObject* obj, const char* target, const char* name) {
  PyRef type_name = check(PyType_GetName(Py_TYPE(obj)));
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name.get(), target);
  reraise_with_argument_prefix(name);
}

// The statement of the thread's last prepared execution, kept bound for the
// next one: executing the same prepared statement again rewrites only its
// parameter places instead of copying the whole statement (bind_into). A
// nested execution on the same thread (from a hook) binds a copy of its own.
struct KeptBinding {
  uint64_t serial = 0;  // of the PreparedZqlObject it was bound from; 0: none
  std::optional<zql::QueryStatement> statement;
  bool in_use = false;
};

// The values of a parameter dict matched to the statement's names, when the
// dict is plain: as many items as names, every key an exact str naming one
// of them, every value None, a bool, an exact int within i64, a finite
// exact float or an exact str with a UTF-8 form. prepared_parameters gives
// such a dict the same values under the same names, and refuses nothing of
// it, and binding it finds no name missing nor extra; so these slots bind
// exactly as its map does, without building the map. Nothing here runs
// Python code.
class MatchedParameters {
 public:
  // False when the dict is not plain (nothing is kept then, and no Python
  // error is left set): the caller takes the general road, which reports
  // whatever is wrong in its own order.
  bool match(PyObject* dict, const std::vector<std::string>& names) {
    const size_t n = names.size();
    if (PyDict_Size(dict) != static_cast<Py_ssize_t>(n)) return false;
    values_.assign(n, zql::ParamValue::null());
    slots_.assign(n, nullptr);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      Py_ssize_t len = 0;
      const char* data = PyUnicode_AsUTF8AndSize(key, &len);
      if (data == nullptr) {
        PyErr_Clear();
        return false;
      }
      const std::string_view name(data, static_cast<size_t>(len));
      const auto at = std::lower_bound(names.begin(), names.end(), name,
                                       [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
      if (at == names.end() || std::string_view(*at) != name) return false;
      const size_t slot = static_cast<size_t>(at - names.begin());
      if (!plain_value(value, values_[slot])) return false;
      slots_[slot] = &values_[slot];
    }
    // Distinct keys name distinct slots, and there are as many as names.
    return true;
  }
  std::span<const zql::ParamValue* const> slots() const { return slots_; }

 private:
  static bool plain_value(PyObject* value, zql::ParamValue& out) {
    if (value == Py_None) return true;  // already null
    if (PyBool_Check(value)) {
      out = zql::ParamValue::of_bool(value == Py_True);
      return true;
    }
    if (PyLong_CheckExact(value)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      if (overflow != 0) return false;
      out = zql::ParamValue::of_int(v);
      return true;
    }
    if (PyFloat_CheckExact(value)) {
      const double d = PyFloat_AsDouble(value);  // an exact float: cannot fail
      if (!std::isfinite(d)) return false;
      out = zql::ParamValue::of_float(d);
      return true;
    }
    if (PyUnicode_CheckExact(value)) {
      Py_ssize_t len = 0;
      const char* data = PyUnicode_AsUTF8AndSize(value, &len);
      if (data == nullptr) {
        PyErr_Clear();
        return false;
      }
      out = zql::ParamValue::of_str(std::string(data, static_cast<size_t>(len)));
      return true;
    }
    return false;
  }

  absl::InlinedVector<zql::ParamValue, 2> values_;
  absl::InlinedVector<const zql::ParamValue*, 2> slots_;
};

// The parameters of one execution: matched slots of a plain dict, or the
// map of any other.
struct ExecutionParameters {
  bool matched = false;
  MatchedParameters slots;
  zql::ParameterMap map;

  zql::QueryStatement bind(const zql::PreparedZql& prepared) const {
    return matched ? prepared.bind_matched(slots.slots()) : prepared.bind(map);
  }
  void bind_into(const zql::PreparedZql& prepared, zql::QueryStatement& bound) const {
    if (matched) {
      prepared.bind_matched_into(slots.slots(), bound);
    } else {
      prepared.bind_into(map, bound);
    }
  }
};

// Runs `run(statement)` on `prepared` bound to `values`.
template <class Run>
auto with_bound_statement(const PreparedZqlObject& prepared, const ExecutionParameters& values, Run&& run) {
  thread_local KeptBinding kept;
  if (kept.in_use) return run(values.bind(*prepared.prepared));
  if (kept.serial == prepared.serial) {
    try {
      values.bind_into(*prepared.prepared, *kept.statement);
    } catch (const DatabaseError&) {
      throw;  // refused before anything was written
    } catch (...) {
      kept.serial = 0;
      kept.statement.reset();
      throw;
    }
  } else {
    kept.serial = 0;
    kept.statement.emplace(values.bind(*prepared.prepared));
    kept.serial = prepared.serial;
  }
  kept.in_use = true;
  struct Release {
    KeptBinding& kept;
    ~Release() { kept.in_use = false; }
  } release{kept};
  return run(static_cast<const zql::QueryStatement&>(*kept.statement));
}

PyObject* execute_prepared_zql_body(PyObject* self, Args& a) {
  PyObject* prepared = a.object(0);
  PyObject* parameters = a.object(1);
  if (!PyObject_TypeCheck(prepared, prepared_zql_type())) wrong_type(prepared, "PreparedZql", "prepared");
  if (!PyDict_Check(parameters)) wrong_type(parameters, "PyDict", "parameters");
  AccessGuard hold(prepared, Access::Shared);
  const PreparedZqlObject& statement = *as_prepared(prepared);
  ExecutionParameters values;
  values.matched = values.slots.match(parameters, statement.prepared->parameter_names());
  if (!values.matched) values.map = prepared_parameters(parameters);
  std::vector<zql::QueryRow> rows = with_database(self, [&]<class T>(Database<T>& db) {
    OperationGuard guard = db.gate()->begin();
    return with_bound_statement(statement, values,
                                [&](const zql::QueryStatement& bound) { return run_read(db, bound); });
  });
  return prepared_rows_to_py(std::move(rows)).release();
}

// The MATCH part of a mutation: the statement executor.
template <typename T>
MatchRunner<T> statement_executor() {
  return [](const zql::QueryStatement& statement, const MemTable<T>& store, zql::QueryContext context) {
    return zql::execute_zql_statement(statement, store, std::move(context));
  };
}

PyObject* zql_mut_body(PyObject* self, Args& a) {
  const std::string& query = a.text(0);
  const MutationResult result = with_database(self, [&]<class T>(Database<T>& db) {
    return database_zql_mut<T>(db, query, statement_executor<T>());
  });
  PyRef ids = check(PyList_New(static_cast<Py_ssize_t>(result.created_ids.size())));
  for (size_t i = 0; i < result.created_ids.size(); ++i) {
    PyList_SetItem(ids.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(result.created_ids[i])).release());
  }
  PyRef dict = check(PyDict_New());
  PyRef affected = check(PyLong_FromUnsignedLongLong(result.affected));
  check_status(PyDict_SetItemString(dict.get(), "affected", affected.get()));
  check_status(PyDict_SetItemString(dict.get(), "created_ids", ids.get()));
  return dict.release();
}

constexpr const char* kZqlDoc =
    "执行 ZQL (Zorvane Query Language) 统一查询\n"
    "\n"
    "支持三种入口：MATCH (图遍历) / FIND (文档过滤) / SEARCH (向量检索)\n"
    "\n"
    "示例:\n"
    "    rows = db.zql(\"MATCH (a)-[:knows]->(b) WHERE b.age > 30 RETURN a, b\")\n"
    "    for r in rows:\n"
    "        print(r.row[\"b\"])  # {\"id\": ..., \"payload\": {...}, \"num_edges\": ...}\n"
    "    docs = db.zql(\"FIND {category: 'news'} RETURN *\")";

constexpr const char* kZqlMutDoc =
    "执行 ZQL 写操作（CREATE / SET / DELETE / DETACH DELETE）\n"
    "\n"
    "返回 dict：affected（int，写入的节点与边数）、created_ids（list[int]，新建节点的 ID）。\n"
    "\n"
    "示例:\n"
    "    r = db.zql_mut(\"CREATE (a {name: 'Ada'})\")\n"
    "    # r == {\"affected\": 1, \"created_ids\": [新节点 ID]}\n"
    "    db.zql_mut(\"MATCH (a {name: 'Ada'}) SET a.age == 36\")\n"
    "    db.zql_mut(\"MATCH (a {name: 'Ada'}) DELETE a\")";

}  // namespace

const MethodSpec kDbZql{"zql($self, query)", kZqlDoc, "s", Access::Shared, ErrorStyle::Runtime, zql_body,
                        zorvanedb_type};
const MethodSpec kDbPrepareZql{"prepare_zql($self, query)", "", "s", Access::Shared, ErrorStyle::Typed,
                               prepare_zql_body, zorvanedb_type};
const MethodSpec kDbExecutePreparedZql{"execute_prepared_zql($self, prepared, parameters)", "", "oo",
                                       Access::Shared, ErrorStyle::Typed, execute_prepared_zql_body, zorvanedb_type};
const MethodSpec kDbZqlMut{"zql_mut($self, query)", kZqlMutDoc, "s", Access::Exclusive, ErrorStyle::Runtime,
                           zql_mut_body, zorvanedb_type};

}  // namespace zorvanedb::py
