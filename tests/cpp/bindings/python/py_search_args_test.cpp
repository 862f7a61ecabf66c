// The search methods' shared pieces, inside an embedded interpreter: the
// query-vector conversion (buffer fast path against the item-by-item
// reading), the guard that gives up the interpreter lock, and the hybrid
// text weight.
#include "bindings/python/search_args.hpp"
#include "py_embed.hpp"

#include <bit>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/python/methods/db_search.hpp"
#include "bindings/python/frame.hpp"
#include "common/half.hpp"
#include "database/hook_depth.hpp"

namespace zorvanedb {
namespace {

using py::PyRef;
using test::eval;
using test::exec;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::PythonEnvironment);

template <typename T>
std::optional<std::vector<T>> query(const std::string& expr, std::string* error = nullptr) {
  PyRef obj = eval(expr);
  if (!obj) {
    PyErr_Print();
    ADD_FAILURE() << "cannot evaluate " << expr;
    return std::nullopt;
  }
  try {
    return py::query_vector_from_python<T>(obj.get());
  } catch (const py::PyErrSet&) {
    const std::string e = test::take_error();
    if (error) *error = e;
    return std::nullopt;
  }
}

std::vector<uint16_t> bits(const std::vector<F16>& v) {
  std::vector<uint16_t> out;
  for (const F16& h : v) {
    uint16_t b;
    std::memcpy(&b, &h, sizeof b);
    out.push_back(b);
  }
  return out;
}

TEST(QueryVectorTest, BufferReadsEqualItemReads) {
  exec("import array\n"
       "vals = [0.1, 1.0 / 3.0, -2.5e-8, 3.4e38, 1e39, 65519.0, 70000.0, float('nan'), -0.0, 7.0]\n"
       "dbl = array.array('d', vals)\n"
       "flt = array.array('f', vals[:5])\n"
       "words = [0, 1, 2**53 + 1, 2**63, 2**64 - 1]\n"
       "qw = array.array('Q', words)\n");
  // A buffer of doubles, of floats, and a strided view, each against the list
  // of the same Python values.
  for (const auto& [buffer, items] : std::vector<std::pair<std::string, std::string>>{
           {"dbl", "list(dbl)"},
           {"flt", "list(flt)"},
           {"memoryview(dbl)[1::3]", "list(dbl)[1::3]"},
           {"memoryview(dbl)[::-1]", "list(dbl)[::-1]"}}) {
    const auto fast = query<float>(buffer);
    const auto slow = query<float>(items);
    ASSERT_TRUE(fast && slow) << buffer;
    ASSERT_EQ(fast->size(), slow->size()) << buffer;
    for (size_t i = 0; i < fast->size(); ++i) {
      // Bit equality: NaN and -0.0 included.
      EXPECT_EQ(std::bit_cast<uint32_t>((*fast)[i]), std::bit_cast<uint32_t>((*slow)[i])) << buffer << " " << i;
    }
    const auto fast16 = query<F16>(buffer);
    const auto slow16 = query<F16>(items);
    ASSERT_TRUE(fast16 && slow16) << buffer;
    EXPECT_EQ(bits(*fast16), bits(*slow16)) << buffer;
  }
  const auto doubles = query<float>("dbl");
  ASSERT_TRUE(doubles);
  EXPECT_EQ((*doubles)[0], 0.1f);
  EXPECT_TRUE(std::isinf((*doubles)[4]));  // beyond the float range

  const auto words = query<uint64_t>("qw");
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<uint64_t>{0, 1, (uint64_t{1} << 53) + 1, uint64_t{1} << 63,
                                           std::numeric_limits<uint64_t>::max()}));
  EXPECT_EQ(*query<uint64_t>("memoryview(qw)[::2]"), (std::vector<uint64_t>{0, (uint64_t{1} << 53) + 1,
                                                                            std::numeric_limits<uint64_t>::max()}));
}

TEST(QueryVectorTest, BuffersOfOtherKindsGoItemByItem) {
  exec("import array\n");
  // Signed words: a negative one is the interpreter's OverflowError, as in a list.
  std::string error;
  EXPECT_FALSE(query<uint64_t>("array.array('q', [1, -1])", &error));
  EXPECT_EQ(error.rfind("OverflowError", 0), 0u) << error;
  EXPECT_EQ(*query<uint64_t>("array.array('q', [1, 2**62])"), (std::vector<uint64_t>{1, uint64_t{1} << 62}));
  // Double words on a word database are floats: refused item by item.
  EXPECT_FALSE(query<uint64_t>("array.array('d', [1.0])", &error));
  EXPECT_EQ(error, "TypeError: 'float' object cannot be interpreted as an integer");
  // Small integers, bytes included, read as numbers.
  EXPECT_EQ(*query<float>("array.array('h', [-3, 4])"), (std::vector<float>{-3.0f, 4.0f}));
  EXPECT_EQ(*query<float>("b'\\x01\\x02'"), (std::vector<float>{1.0f, 2.0f}));
}

TEST(QueryVectorTest, ReportedLengthIsOnlyAHint) {
  exec("class Liar:\n"
       "    def __init__(self, items, n): self.items, self.n = items, n\n"
       "    def __len__(self):\n"
       "        if self.n is None: raise RuntimeError('no length')\n"
       "        return self.n\n"
       "    def __getitem__(self, i): return self.items[i]\n");
  EXPECT_EQ(*query<float>("Liar([1.0, 2.0, 3.0], 2**62)"), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(*query<float>("Liar([1.0, 2.0, 3.0], 1)"), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(*query<uint64_t>("Liar([5], None)"), (std::vector<uint64_t>{5}));
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(QueryVectorTest, Refusals) {
  struct Case {
    std::string expr;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"'abc'", "TypeError: Can't extract `str` to `Vec`"},
           {"5", "TypeError: 'int' object cannot be converted to 'Sequence'"},
           {"{1.0: 2}", "TypeError: 'dict' object cannot be converted to 'Sequence'"},
           {"[1.0, 'x']", "TypeError: must be real number, not str"},
       }) {
    std::string error;
    EXPECT_FALSE(query<float>(c.expr, &error)) << c.expr;
    EXPECT_EQ(error, c.error) << c.expr;
  }
  std::string error;
  EXPECT_FALSE(query<uint64_t>("[1, 1.5]", &error));
  EXPECT_EQ(error, "TypeError: 'float' object cannot be interpreted as an integer");
  EXPECT_FALSE(query<uint64_t>("[2**64]", &error));
  EXPECT_EQ(error.rfind("OverflowError", 0), 0u) << error;
}

// Whether another thread takes the interpreter lock within `wait`. The
// thread is joined before returning, with the lock given up meanwhile when it
// is still waiting for it (the caller holds the lock then).
bool other_thread_takes_lock(std::chrono::milliseconds wait) {
  std::promise<void> took;
  std::future<void> done = took.get_future();
  std::thread t([&] {
    const PyGILState_STATE st = PyGILState_Ensure();
    PyGILState_Release(st);
    took.set_value();
  });
  const bool in_time = done.wait_for(wait) == std::future_status::ready;
  if (in_time) {
    t.join();
  } else {
    py::without_interpreter_lock([&] { t.join(); });
  }
  return in_time;
}

TEST(InterpreterUnlockedTest, RetakesTheLockOnEveryPath) {
  py::detail::FrameCounter in_a_method;  // as inside a method body
  const int frames = py::frames_holding_interpreter_lock();
  ASSERT_EQ(frames, 1);
  ASSERT_FALSE(other_thread_takes_lock(std::chrono::milliseconds(50)));  // held here
  const auto [released, frames_inside] = py::without_interpreter_lock([] {
    return std::pair(other_thread_takes_lock(std::chrono::seconds(10)), py::frames_holding_interpreter_lock());
  });
  EXPECT_TRUE(released);
  EXPECT_EQ(frames_inside, 0);
  EXPECT_FALSE(other_thread_takes_lock(std::chrono::milliseconds(50)));
  EXPECT_EQ(py::frames_holding_interpreter_lock(), frames);
  bool released_when_failing = false;
  try {
    py::without_interpreter_lock([&] {
      released_when_failing = other_thread_takes_lock(std::chrono::seconds(10));
      throw std::runtime_error("fails with the lock released");
    });
    ADD_FAILURE() << "the exception was lost";
  } catch (const std::runtime_error&) {
    // The handler runs with the lock and the frame count back.
    EXPECT_FALSE(other_thread_takes_lock(std::chrono::milliseconds(50)));
    EXPECT_EQ(py::frames_holding_interpreter_lock(), frames);
  }
  EXPECT_TRUE(released_when_failing);
}

TEST(HybridTextBoostTest, FollowsAlpha) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    double alpha;
    float boost;
  };
  for (const Case& c : std::vector<Case>{{1.0, 0.3f},
                                          {0.95, 0.3f},
                                          {nan, 0.3f},
                                          {inf, 0.3f},
                                          {0.0, 3.0f},
                                          {-1.0, 6.0f},
                                          {0.7, 3.0f * (1.0f - 0.7f)},
                                          {-inf, inf}}) {
    EXPECT_EQ(py::hybrid_text_boost(c.alpha), c.boost) << c.alpha;
  }
}

// Inside a search hook (the per-thread counter raised) clear_search_state
// refuses instead of waiting for a refractory mutex its own search may hold.
TEST(ClearSearchStateTest, RefusedInsideASearchHook) {
  ASSERT_NE(test::zorvanedb_module(), nullptr);
  exec("import os, tempfile\n"
       "css_db = zdb.ZorvaneDB(os.path.join(tempfile.mkdtemp(), 'db'), dim=2)\n"
       "def css_refusal():\n"
       "    try:\n"
       "        css_db.clear_search_state()\n"
       "    except RuntimeError as e:\n"
       "        return type(e) is RuntimeError and e.args == ('无效输入 (Invalid input): "
       "Hook 在检索读锁内禁止重入同一线程的数据库写操作',)\n"
       "    return False\n");
  {
    HookDepthRaiser inside_hook;
    test::expect_true("css_refusal()");
  }
  test::expect_true("css_db.clear_search_state() is None");
  exec("css_db.close()\n");
}

}  // namespace
}  // namespace zorvanedb
