#include "bindings/python/methods/db_zql.hpp"

#include "bindings/python/arg_convert.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/zql_rows.hpp"
#include "database/writes/zql_mutation.hpp"
#include "query/exec/statement_execution.hpp"
#include "query/exec/zql_query.hpp"
#include "query/parse/statement_parser.hpp"

#include <optional>
#include <utility>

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

// Runs `run(statement)` on `prepared` bound to `values`.
template <class Run>
auto with_bound_statement(const PreparedZqlObject& prepared, const zql::ParameterMap& values, Run&& run) {
  thread_local KeptBinding kept;
  if (kept.in_use) return run(prepared.prepared->bind(values));
  if (kept.serial == prepared.serial) {
    try {
      prepared.prepared->bind_into(values, *kept.statement);
    } catch (const DatabaseError&) {
      throw;  // refused before anything was written
    } catch (...) {
      kept.serial = 0;
      kept.statement.reset();
      throw;
    }
  } else {
    kept.serial = 0;
    kept.statement.emplace(prepared.prepared->bind(values));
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
  const zql::ParameterMap values = prepared_parameters(parameters);
  const PreparedZqlObject& statement = *as_prepared(prepared);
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
