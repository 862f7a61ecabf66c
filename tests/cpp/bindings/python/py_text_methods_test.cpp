// The text-index methods called from inside a search hook on the same thread
// (the per-thread hook counter raised) refuse before touching anything.
#include "database/hook_depth.hpp"
#include "py_embed.hpp"

namespace zorvanedb {
namespace {

using test::exec;
using test::expect_true;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::PythonEnvironment);

TEST(PyTextMethods, RefusedWhileTheHookCounterIsRaised) {
  ASSERT_NE(test::zorvanedb_module(), nullptr);
  exec(
      "import os, tempfile\n"
      "text_dir = tempfile.mkdtemp()\n"
      "text_db = zdb.ZorvaneDB(os.path.join(text_dir, 'db'), dim=2)\n"
      "text_db.insert_with_id(1, [1.0, 2.0], {})\n"
      "def hook_refusal(fn):\n"
      "    try:\n"
      "        fn()\n"
      "    except RuntimeError as e:\n"
      "        return type(e) is RuntimeError and e.args == ('无效输入 (Invalid input): "
      "Hook 在检索读锁内禁止重入同一线程的数据库写操作',)\n"
      "    return False\n");
  exec("before = text_db.estimated_memory()\n");
  {
    HookDepthRaiser inside_hook;
    expect_true("hook_refusal(lambda: text_db.index_text(1, 'apple'))");
    expect_true("hook_refusal(lambda: text_db.index_keyword(1, 'apple'))");
    expect_true("text_db.build_text_index() is None");
  }
  // Nothing was indexed; outside the hook the same call goes through.
  expect_true("text_db.estimated_memory() == before");
  exec(
      "text_db.index_text(1, 'apple')\n"
      "text_db.close()\n");
  expect_true("os.path.getsize(os.path.join(text_dir, 'db.text')) > 0");
}

}  // namespace
}  // namespace zorvanedb
