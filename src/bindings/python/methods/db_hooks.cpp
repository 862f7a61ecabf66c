/*
 * Implements three Python methods that swap a database's search hook: one loads a native library,
 * one wraps a Python object, one installs a NoopHook. Each body builds its hook first and then
 * passes it to install, the one place here that reaches the database, so a hook that cannot be
 * built never gets that far. The MethodSpec constants at the end tie each body to its signature,
 * argument code, access and error style.
 */
#include "bindings/python/methods/db_hooks.hpp"

#include "bindings/python/exceptions.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/python_hook.hpp"
#include "hook/ffi_hook.hpp"

namespace zorvanedb::py {

namespace {

constexpr const char* kLoadFailurePrefix = "加载 FFI Hook 失败: ";

void install(PyObject* self, std::shared_ptr<SearchHook> hook) {
  with_database(self, [&]<class T>(Database<T>& db) { db.install_hook(std::move(hook)); });
}

PyObject* load_ffi_hook_body(PyObject* self, Args& a) {
  std::shared_ptr<FfiHook> hook;
  try {
    hook = load_ffi_hook(a.text(0));
  } catch (const DatabaseError& e) {
    // Only DatabaseError is reworded here: the prefix goes in front of the loader's own message.
    // PyErrSet carries no text because the Python error is already set.
    set_error(PyExc_RuntimeError, kLoadFailurePrefix + e.message());
    throw PyErrSet{};
  }
  install(self, std::move(hook));
  Py_RETURN_NONE;
}

PyObject* clear_hook_body(PyObject* self, Args&) {
  // Clearing installs a real hook object rather than a null pointer, through the same path as the
  // other two methods.
  install(self, std::make_shared<NoopHook>());
  Py_RETURN_NONE;
}

PyObject* set_hook_body(PyObject* self, Args& a) {
  // The body does no check of its own; whatever object was passed, None included, goes to
  // PythonHook.
  install(self, std::make_shared<PythonHook>(a.object(0)));
  Py_RETURN_NONE;
}

}  // namespace

const MethodSpec kDbLoadFfiHook{
    "load_ffi_hook($self, lib_path)",
    "加载 C/C++ 动态库作为检索管线 Hook\n"
    "\n"
    "动态库可导出以下可选符号（C 调用约定）：\n"
    "- zorvane_recall: 自定义召回\n"
    "- zorvane_rerank: 自定义重排序\n"
    "- zorvane_hook_invoke_v2 与 zorvane_hook_abi_version (返回 2): 六个检索阶段的统一入口\n"
    "\n"
    "示例:\n"
    "    db.load_ffi_hook(\"./libmy_hook.so\")\n"
    "    results = db.search(query_vector, top_k=10)",
    "t", Access::Exclusive, ErrorStyle::Runtime, load_ffi_hook_body, zorvanedb_type};

const MethodSpec kDbClearHook{"clear_hook($self)", "清除当前已注册的 Hook，恢复为默认的零开销 NoopHook", "",
                              Access::Exclusive, ErrorStyle::None, clear_hook_body, zorvanedb_type};

const MethodSpec kDbSetHook{
    "set_hook($self, hook)",
    "注册一个 Python 原生 Hook 对象\n"
    "\n"
    "Hook 对象可实现以下任意可选方法（未实现的阶段不做任何事）：\n"
    "- on_pre_search(self, query_vector, ctx)\n"
    "- on_post_recall(self, hits, ctx)\n"
    "- on_rerank(self, hits, ctx)\n"
    "- on_post_search(self, hits, ctx)\n"
    "\n"
    "示例:\n"
    "    class MyHook:\n"
    "        def on_post_recall(self, hits, ctx):\n"
    "            return [h for h in hits if h[\"score\"] > 0.5]\n"
    "\n"
    "    db.set_hook(MyHook())",
    "o", Access::Exclusive, ErrorStyle::None, set_hook_body, zorvanedb_type};

}  // namespace zorvanedb::py
