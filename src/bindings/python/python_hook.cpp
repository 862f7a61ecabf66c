#include "bindings/python/python_hook.hpp"

#include "bindings/python/arg_convert.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/vector_convert.hpp"

#include <cmath>
#include <new>
#include <string>

namespace zorvanedb::py {

namespace {

std::atomic<bool> g_finalizing{false};

// Holds the interpreter lock for one hook point (reentrant: a thread that
// already holds it just keeps it).
class InterpreterLock {
 public:
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  ~InterpreterLock() { PyGILState_Release(state_); }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// "{qualified type name}: {str(exc)}" of the pending exception, which it
// clears.
std::string describe_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);

  std::string name = "<unknown>";
  if (type != nullptr && PyType_Check(type)) {
    PyRef qualname = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
    std::optional<std::string> text = qualname ? utf8_of(qualname.get()) : std::nullopt;
    if (text) name = std::move(*text);
    PyErr_Clear();
  }
  std::optional<std::string> rendered;
  if (value != nullptr) {
    PyRef str = PyRef::steal(PyObject_Str(value));
    if (str) rendered = utf8_of(str.get());
  }
  PyErr_Clear();
  return name + ": " + (rendered ? *rendered : std::string("<exception str() failed>"));
}

void record_failure(const char* method, HookContext& ctx) {
  ctx.hook_error = std::string("Python Hook ") + method + " 执行失败: " + describe_pending_exception();
}

// Stores `value` (a new reference, may be null) under `key`; failures are
// ignored.
void put(PyObject* dict, const char* key, PyRef value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) PyErr_Clear();
}

PyRef json_or_none(const Json& value) {
  try {
    return json_to_py(value);
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return {};
  }
}

PyRef context_dict(const HookContext& ctx, bool with_abort) {
  PyRef dict = check(PyDict_New());
  put(dict.get(), "custom_data", json_or_none(ctx.custom_data));
  if (with_abort) put(dict.get(), "abort", PyRef::borrow(ctx.aborted ? Py_True : Py_False));
  return dict;
}

PyRef query_list(std::span<const float> query) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(query.size())));
  for (size_t i = 0; i < query.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(query[i]);
    if (item == nullptr) throw PyErrSet{};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list;
}

PyRef hit_dicts(std::span<const SearchHit> hits) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  for (size_t i = 0; i < hits.size(); ++i) {
    PyRef dict = check(PyDict_New());
    put(dict.get(), "id", PyRef::steal(PyLong_FromUnsignedLongLong(hits[i].id)));
    put(dict.get(), "score", PyRef::steal(PyFloat_FromDouble(hits[i].score)));
    put(dict.get(), "payload", json_or_none(hits[i].payload));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release());  // steals
  }
  return list;
}

// The value under `key`, as a new reference; null (no error) when absent.
PyRef dict_value(PyObject* dict, const char* key) {
  PyRef value = PyRef::borrow(PyDict_GetItemString(dict, key));
  PyErr_Clear();
  return value;
}

std::optional<uint64_t> hit_id(PyObject* value) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long id = PyLong_AsUnsignedLongLong(index.get());
  if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<uint64_t>(id);
}

// Looks `name` up on `object`; null (error cleared) when it cannot be found.
PyRef find_method(PyObject* object, const char* name) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!method) PyErr_Clear();
  return method;
}

// Calls `method(data, ctx)`; null with hook_error recorded when it raised.
PyRef call_method(PyObject* method, const char* name, PyObject* data, PyObject* ctx_dict, HookContext& ctx) {
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(method, data, ctx_dict, nullptr));
  if (!result) record_failure(name, ctx);
  return result;
}

// Runs one hit-list point: the method's result, or null when the method is
// missing or failed. Conversion failures of the input count as failures of
// the method.
template <typename Input>
PyRef run_point(PyObject* object, const char* name, Input&& make_input, bool with_abort, HookContext& ctx,
                PyRef* ctx_dict_out = nullptr) {
  PyRef method = find_method(object, name);
  if (!method) return {};
  PyRef data;
  PyRef ctx_dict;
  try {
    data = make_input();
    ctx_dict = context_dict(ctx, with_abort);
  } catch (const PyErrSet&) {
    record_failure(name, ctx);
    return {};
  }
  PyRef result = call_method(method.get(), name, data.get(), ctx_dict.get(), ctx);
  if (ctx_dict_out != nullptr) *ctx_dict_out = std::move(ctx_dict);
  return result;
}

// The list a point that may answer with hits gives: none for a missing or
// failed method and for None.
std::optional<std::vector<SearchHit>> optional_hits(const PyRef& result) {
  if (!result || result.get() == Py_None) return std::nullopt;
  return hits_from_hook_result(result.get());
}

}  // namespace

std::vector<SearchHit> hits_from_hook_result(PyObject* result) {
  std::vector<SearchHit> hits;
  if (!PyList_Check(result)) return hits;
  // The length is read again at every step: an item's __index__ or __float__
  // may change the list.
  for (Py_ssize_t i = 0; i < PyList_Size(result); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(result, i));
    if (!item) {
      PyErr_Clear();
      break;
    }
    if (!PyDict_Check(item.get())) continue;
    PyRef id_value = dict_value(item.get(), "id");
    PyRef score_value = dict_value(item.get(), "score");
    PyRef payload_value = dict_value(item.get(), "payload");
    if (!id_value) continue;
    const std::optional<uint64_t> id = hit_id(id_value.get());
    if (!id || *id == 0) continue;
    double score = 0.0;
    if (score_value) {
      score = PyFloat_AsDouble(score_value.get());
      if (score == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        score = 0.0;
      }
    }
    const float narrowed = static_cast<float>(score);
    if (!std::isfinite(narrowed)) continue;
    Json payload;
    if (payload_value) {
      try {
        payload = py_to_json(payload_value.get()).value;
      } catch (const PyErrSet&) {
        PyErr_Clear();  // a self-containing payload: kept as null
      }
    }
    hits.push_back(SearchHit{*id, narrowed, std::move(payload)});
  }
  return hits;
}

PythonHook::PythonHook(PyObject* object) : object_(object) { Py_INCREF(object_); }

PythonHook::~PythonHook() {
  // Past the interpreter's exit handlers the lock may no longer be taken
  // safely; the object is left to the process's end.
  if (interpreter_finalizing()) return;
  InterpreterLock lock;
  Py_DECREF(object_);
}

void PythonHook::on_pre_search(std::vector<float>& query, SearchConfig&, HookContext& ctx) {
  InterpreterLock lock;
  PyRef ctx_dict;
  PyRef result = run_point(
      object_, "on_pre_search", [&] { return query_list(query); }, true, ctx, &ctx_dict);
  if (!result) return;
  if (result.get() != Py_None) {
    try {
      query = vector_from_python<float>(result.get());
    } catch (const PyErrSet&) {
      PyErr_Clear();  // not a sequence of numbers: the query stays
    }
  }
  PyRef abort = dict_value(ctx_dict.get(), "abort");
  if (abort && PyBool_Check(abort.get())) ctx.aborted = abort.get() == Py_True;
}

std::optional<std::vector<SearchHit>> PythonHook::on_custom_recall(std::span<const float> query,
                                                                   const SearchConfig&, HookContext& ctx) {
  InterpreterLock lock;
  return optional_hits(run_point(
      object_, "on_custom_recall", [&] { return query_list(query); }, false, ctx));
}

void PythonHook::on_post_recall(std::vector<SearchHit>& candidates, HookContext& ctx) {
  edit_hits("on_post_recall", candidates, ctx);
}

void PythonHook::on_pre_graph_expand(std::vector<SearchHit>& seeds, HookContext& ctx) {
  edit_hits("on_pre_graph_expand", seeds, ctx);
}

std::optional<std::vector<SearchHit>> PythonHook::on_rerank(std::span<const SearchHit> expanded, HookContext& ctx) {
  InterpreterLock lock;
  return optional_hits(run_point(
      object_, "on_rerank", [&] { return hit_dicts(expanded); }, false, ctx));
}

void PythonHook::on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) {
  edit_hits("on_post_search", hits, ctx);
}

void PythonHook::edit_hits(const char* method, std::vector<SearchHit>& hits, HookContext& ctx) {
  InterpreterLock lock;
  PyRef result = run_point(
      object_, method, [&] { return hit_dicts(hits); }, false, ctx);
  if (result && result.get() != Py_None) hits = hits_from_hook_result(result.get());
}

// ---- the finalizing flag ----------------------------------------------------------

void mark_interpreter_finalizing() { g_finalizing.store(true, std::memory_order_release); }
bool interpreter_finalizing() { return g_finalizing.load(std::memory_order_acquire); }

namespace {

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  mark_interpreter_finalizing();
  Py_RETURN_NONE;
}

PyMethodDef g_exit_callback = {"_zorvanedb_interpreter_exit", on_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

void register_finalizing_flag() {
  PyRef callback = check(PyCFunction_NewEx(&g_exit_callback, nullptr, nullptr));
  PyRef atexit = check(PyImport_ImportModule("atexit"));
  check(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
}

}  // namespace zorvanedb::py
