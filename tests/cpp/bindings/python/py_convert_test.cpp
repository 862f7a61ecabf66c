// Python <-> JSON conversions, run inside an embedded interpreter.
#include "bindings/python/convert.hpp"
#include "bindings/python/json_text.hpp"
#include "py_embed.hpp"

#include <cmath>
#include <limits>

namespace zorvanedb {
namespace {

using py::PyRef;
using test::eval;
using test::exec;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::PythonEnvironment);

Json to_json(const std::string& expr, bool* too_deep = nullptr) {
  PyRef obj = eval(expr);
  if (!obj) {
    PyErr_Print();
    ADD_FAILURE() << "cannot evaluate " << expr;
    return nullptr;
  }
  py::ConvertedJson c = py::py_to_json(obj.get());
  if (too_deep) *too_deep = c.too_deep;
  return std::move(c.value);
}

struct Case {
  const char* python;
  Json expected;
};

TEST(PyToJson, TableOfConversions) {
  exec("import decimal\nclass S(str): pass\n");
  const Case cases[] = {
      {"None", nullptr},
      {"True", true},
      {"False", false},
      {"0", Json(uint64_t{0})},
      {"-5", Json(int64_t{-5})},
      {"2**63 - 1", Json(uint64_t{9223372036854775807ull})},
      {"2**63", Json(9223372036854775808.0)},
      {"10**400", nullptr},
      {"1.5", Json(1.5)},
      {"float('nan')", nullptr},
      {"float('inf')", nullptr},
      {"float('-inf')", nullptr},
      {"decimal.Decimal('1.5')", Json(1.5)},
      {"'text'", Json("text")},
      {"S('sub')", Json("sub")},
      {"'\\ud800'", nullptr},
      {"(1,)", nullptr},
      {"{1, 2}", nullptr},
      {"b'x'", nullptr},
      {"[1, (1,)]", Json::array({uint64_t{1}, nullptr})},
      {"{1: 'x', 'k': None}", Json::object({{"k", nullptr}})},
  };
  for (const auto& c : cases) {
    const Json got = to_json(c.python);
    EXPECT_TRUE(json_strict_equal(got, c.expected)) << c.python << " gave " << got.dump();
    EXPECT_EQ(got.type(), c.expected.type()) << c.python;
  }
}

TEST(PyToJson, BoolIsNeverAnInteger) {
  const Json t = to_json("True");
  EXPECT_TRUE(t.is_boolean());
  EXPECT_FALSE(json_strict_equal(t, Json(uint64_t{1})));
}

TEST(PyToJson, ObjectKeysAreSortedAndComeBackSorted) {
  const Json obj = to_json("{'b': 1, 'a': 2}");
  ASSERT_TRUE(obj.is_object());
  EXPECT_EQ(obj.begin().key(), "a");
  PyRef back = py::json_to_py(obj);
  test::set_global("back", back.get());
  test::expect_true("list(back) == ['a', 'b'] and back == {'a': 2, 'b': 1}");
}

TEST(PyToJson, ListShrinkingDuringConversionEndsEarly) {
  exec(
      "victim = []\n"
      "class Shrinker:\n"
      "    def __float__(self):\n"
      "        victim.clear()\n"
      "        return 2.0\n"
      "victim.extend([1, Shrinker(), 3, 4])\n");
  const Json got = to_json("victim");
  EXPECT_EQ(got, Json::array({uint64_t{1}, 2.0}));
}

TEST(PyToJson, DictChangingSizeIsAnInternalFailure) {
  exec(
      "grow = {}\n"
      "class Grower:\n"
      "    def __float__(self):\n"
      "        grow['zz'] = 1\n"
      "        return 1.0\n"
      "grow['a'] = Grower()\n");
  PyRef obj = eval("grow");
  EXPECT_THROW(py::py_to_json(obj.get()), py::PyErrSet);
  EXPECT_EQ(test::take_error(), "InternalError: dictionary changed size during iteration");
}

TEST(PyToJson, SelfContainingContainersRaiseRecursionError) {
  for (const char* setup : {"loop = []\nloop.append(loop)\n", "loop = {}\nloop['me'] = loop\n",
                            "loop = [[[]]]\nloop[0][0].append(loop)\n"}) {
    exec(setup);
    PyRef obj = eval("loop");
    EXPECT_THROW(py::py_to_json(obj.get()), py::PyErrSet) << setup;
    EXPECT_EQ(test::take_error().rfind("RecursionError", 0), 0u) << setup;
  }
}

TEST(PyToJson, DeepLoopPastTheLimitIsStillARecursionError) {
  // The cycle closes below the depth limit: found by the probe, not the walk.
  exec(
      "deep = []\n"
      "cur = deep\n"
      "for _ in range(200):\n"
      "    nxt = []\n"
      "    cur.append(nxt)\n"
      "    cur = nxt\n"
      "cur.append(deep)\n");
  PyRef obj = eval("deep");
  EXPECT_THROW(py::py_to_json(obj.get()), py::PyErrSet);
  EXPECT_EQ(test::take_error().rfind("RecursionError", 0), 0u);
}

TEST(PyToJson, NestingLimitIsReportedNotRaised) {
  exec(
      "def nest(n):\n"
      "    v = []\n"
      "    for _ in range(n - 1):\n"
      "        v = [v]\n"
      "    return v\n");
  bool too_deep = true;
  const Json ok = to_json("nest(128)", &too_deep);
  EXPECT_FALSE(too_deep);
  EXPECT_EQ(json_depth(ok), 128u);
  to_json("nest(129)", &too_deep);
  EXPECT_TRUE(too_deep);
  to_json("{'a': nest(128)}", &too_deep);
  EXPECT_TRUE(too_deep);
  // A very deep (but finite) value is refused without walking the C++ stack into the ground.
  to_json("nest(50000)", &too_deep);
  EXPECT_TRUE(too_deep);
  // Shared sub-lists past the limit are walked once, not once per path.
  exec(
      "shared = []\n"
      "for _ in range(100):\n"
      "    shared = [shared, shared]\n"
      "for _ in range(120):\n"
      "    shared = [shared]\n");
  to_json("shared", &too_deep);
  EXPECT_TRUE(too_deep);
  EXPECT_FALSE(PyErr_Occurred());
}

// Both roads from a stored payload to Python: the parsed value through
// json_to_py, and the stored text through the one-pass conversion.
PyRef value_path(const Json& value) { return py::json_to_py(value); }
PyRef text_path(const Json& value) {
  PyRef v = py::json_text_to_py(json_dump(value));
  EXPECT_TRUE(v) << "the one-pass conversion declined " << json_dump(value);
  return v;
}

TEST(JsonToPy, NumbersKeepTheirKinds) {
  struct NumCase {
    Json value;
    const char* check;  // Python expression over `v`
  };
  const NumCase cases[] = {
      {Json(uint64_t{9223372036854775807ull}), "type(v) is int and v == 2**63 - 1"},
      {Json(uint64_t{9223372036854775808ull}), "type(v) is float and v == 2.0**63"},
      {Json(std::numeric_limits<uint64_t>::max()), "type(v) is float and v == 2.0**64"},
      {Json(int64_t{-5}), "type(v) is int and v == -5"},
      {Json(2.5), "type(v) is float and v == 2.5"},
      {Json(true), "v is True"},
      {Json(nullptr), "v is None"},
      {Json("héllo"), "v == 'héllo'"},
      {Json::array({uint64_t{1}, Json::array({nullptr})}), "v == [1, [None]]"},
      {Json(-0.0), "type(v) is float and str(v) == '-0.0'"},
      {Json::object({{"b", uint64_t{1}}, {"a", Json::object({{"z", 0}, {"y", 1}})}}),
       "list(v) == ['a', 'b'] and list(v['a']) == ['y', 'z']"},
  };
  for (auto* path : {value_path, text_path}) {
    for (const auto& c : cases) {
      PyRef v = path(c.value);
      if (!v) continue;
      test::set_global("v", v.get());
      test::expect_true(c.check);
    }
  }
}

}  // namespace
}  // namespace zorvanedb
