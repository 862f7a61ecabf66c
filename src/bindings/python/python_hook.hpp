// PythonHook: the search hook that set_hook installs, calling the methods of
// one Python object at the six hook points.
//
// At every point, in order: take the interpreter lock (PyGILState_Ensure, so
// a thread that already holds it keeps it, and a search thread that released
// it or a pool thread takes it) and hold it to the end of the point; look the
// method up by name (a failed lookup, for any reason, makes the point a
// no-op); convert the input; call method(data, ctx); read the result back.
//   on_pre_search(query_list, {"custom_data", "abort"}): a result readable as
//     a sequence of floats (the f32 write rule) replaces the query; then a
//     bool still under ctx["abort"] becomes the aborted flag.
//   on_custom_recall(query_list, {"custom_data"}): None = no list, anything
//     else the hit list read from it.
//   on_post_recall / on_pre_graph_expand / on_post_search(hit dicts, ctx):
//     None keeps the hits, anything else replaces them by the list read.
//   on_rerank(hit dicts, ctx): None = no list, else the list read.
// Hit dict: {"id": int, "score": float, "payload": json_to_py(payload)}.
// Reading a hit list: a non-list gives []; items that are not dicts, whose
// "id" is missing, not a u64 or 0, or whose score (float(), narrowed to f32;
// 0.0 when missing or not convertible) is not finite, are skipped; "payload"
// goes through py_to_json (null when missing).
// The context dict's "custom_data" is a fresh copy at every call; nothing a
// method does to it is read back.
// A method that raises records hook_error "Python Hook {method} 执行失败:
// {qualified type name}: {str(exc)}" (": <exception str() failed>" when str()
// raises) and leaves the data unchanged. Nothing is thrown into the pipeline
// except std::bad_alloc; the hook-depth counter is the pipeline's business.
//
// Destruction may happen on any thread: the destructor takes the lock with
// PyGILState_Ensure to drop its reference, and leaks it instead once the
// interpreter is finalizing (see mark_interpreter_finalizing).
#pragma once

#include "bindings/python/py_ref.hpp"
#include "hook/search_hook.hpp"

#include <atomic>

namespace zorvanedb::py {

class PythonHook final : public SearchHook {
 public:
  // Takes a new reference to `object` (interpreter lock held).
  explicit PythonHook(PyObject* object);
  ~PythonHook() override;
  PythonHook(const PythonHook&) = delete;
  PythonHook& operator=(const PythonHook&) = delete;

  void on_pre_search(std::vector<float>& query, SearchConfig& options, HookContext& ctx) override;
  std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float> query, const SearchConfig& options,
                                                         HookContext& ctx) override;
  void on_post_recall(std::vector<SearchHit>& candidates, HookContext& ctx) override;
  void on_pre_graph_expand(std::vector<SearchHit>& seeds, HookContext& ctx) override;
  std::optional<std::vector<SearchHit>> on_rerank(std::span<const SearchHit> expanded, HookContext& ctx) override;
  void on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) override;

 private:
  // The points that may replace their list: None keeps it.
  void edit_hits(const char* method, std::vector<SearchHit>& hits, HookContext& ctx);

  PyObject* object_;  // strong reference
};

// The hit list a hook result stands for, by the reading rules above
// (interpreter lock held; never raises, clears what it raises itself).
std::vector<SearchHit> hits_from_hook_result(PyObject* result);

// Set once the interpreter starts finalizing; from then on a PythonHook
// leaks its object instead of taking the interpreter lock to release it.
void mark_interpreter_finalizing();
bool interpreter_finalizing();
// Registers mark_interpreter_finalizing as an atexit callback (module import;
// interpreter lock held). Throws PyErrSet.
void register_finalizing_flag();

}  // namespace zorvanedb::py
