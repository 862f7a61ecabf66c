// The Python hook adapter called the ways a search calls it: on the thread
// that holds the interpreter lock, and on threads that do not (a search that
// released it, pool threads), several at once; and released on such a thread.
#include "bindings/python/python_hook.hpp"

#include "py_embed.hpp"

#include <thread>

namespace zorvanedb {
namespace {

using test::exec;
using test::expect_true;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::PythonEnvironment);

std::shared_ptr<py::PythonHook> hook_from(const char* expr) {
  py::PyRef object = test::eval(expr);
  if (!object) {
    PyErr_Print();
    ADD_FAILURE() << expr;
    return nullptr;
  }
  return std::make_shared<py::PythonHook>(object.get());
}

TEST(PyPythonHook, RunsWithTheLockHeldAndFromThreadsWithoutIt) {
  exec(
      "import threading, weakref\n"
      "class ShiftIds:\n"
      "    def __init__(self):\n"
      "        self.threads = set()\n"
      "        self.calls = 0\n"
      "    def on_pre_search(self, query, ctx):\n"
      "        return [x * 2 for x in query]\n"
      "    def on_post_search(self, hits, ctx):\n"
      "        self.threads.add(threading.get_ident())\n"
      "        self.calls += 1\n"
      "        return [dict(h, id=h['id'] + 1) for h in hits]\n"
      "shift = ShiftIds()\n"
      "shift_watch = weakref.ref(shift)\n");
  std::shared_ptr<py::PythonHook> hook = hook_from("shift");
  ASSERT_NE(hook, nullptr);

  // On this thread, which holds the lock.
  std::vector<float> query = {1.0f, -2.5f};
  SearchConfig options;
  HookContext ctx;
  hook->on_pre_search(query, options, ctx);
  EXPECT_EQ(query, (std::vector<float>{2.0f, -5.0f}));
  EXPECT_FALSE(ctx.hook_error.has_value());

  // From four threads at once while this one has released the lock.
  exec("del shift\n");
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::vector<std::vector<SearchHit>> results(kThreads);
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          std::vector<SearchHit> hits = {{10, 0.5f, Json{{"t", t}}}};
          HookContext local;
          hook->on_post_search(hits, local);
          if (local.hook_error) ADD_FAILURE() << *local.hook_error;
          results[t] = std::move(hits);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // The last reference goes on a thread that has never run Python.
    std::thread([&] { hook.reset(); }).join();
  }
  PyEval_RestoreThread(saved);

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), 1u);
    EXPECT_EQ(results[t][0].id, 11u);
    EXPECT_EQ(results[t][0].score, 0.5f);
    EXPECT_EQ(results[t][0].payload, (Json{{"t", t}}));
  }
  expect_true("shift_watch() is None");
}

TEST(PyPythonHook, AFailureIsRecordedWithTheMethodAndTypeNames) {
  exec(
      "class Outer:\n"
      "    class Failure(Exception):\n"
      "        pass\n"
      "class Raises:\n"
      "    def on_custom_recall(self, query, ctx):\n"
      "        raise Outer.Failure('no recall ' + str(len(query)))\n");
  std::shared_ptr<py::PythonHook> hook = hook_from("Raises()");
  ASSERT_NE(hook, nullptr);
  HookContext ctx;
  ctx.hook_error = "earlier";
  const std::vector<float> query = {1.0f, 2.0f};
  EXPECT_FALSE(hook->on_custom_recall(query, SearchConfig{}, ctx).has_value());
  EXPECT_EQ(ctx.hook_error, std::optional<std::string>("Python Hook on_custom_recall 执行失败: Outer.Failure: no recall 2"));
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
}  // namespace zorvanedb
