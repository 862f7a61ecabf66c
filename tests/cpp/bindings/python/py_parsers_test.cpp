// Shared argument parsers: accepted texts and the exact refusals.
#include "bindings/python/parsers.hpp"
#include "py_embed.hpp"

namespace zorvanedb {
namespace {

// Calls the binding's argument parsers directly and compares what they return, or the Python
// exception they leave behind, with expected values. A refusal reaches C++ as py::PyErrSet while
// its type and message sit in the interpreter, so the tests catch the C++ exception first and then
// read the text with test::take_error. Filters start as Python expressions, and filter_from folds
// a parsed tree or a refusal into one string that a table can hold.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::PythonEnvironment);

TEST(PyParsers, SyncMode) {
  EXPECT_EQ(py::parse_sync_mode("full"), SyncMode::Full);
  EXPECT_EQ(py::parse_sync_mode("normal"), SyncMode::Normal);
  EXPECT_EQ(py::parse_sync_mode("off"), SyncMode::Off);
  for (const char* bad : {"Full", " full", "", "sync"}) {
    EXPECT_THROW(py::parse_sync_mode(bad), py::PyErrSet) << bad;
    // The refused text is quoted back unchanged, so the leading space of ' full' must show up in
    // the message.
    EXPECT_EQ(test::take_error(), std::string("ValueError: 不支持的同步模式 (Unsupported sync_mode): '") + bad +
                                      "'。请使用 'full', 'normal' 或 'off'");
  }
}

TEST(PyParsers, EdgeDirection) {
  const std::pair<const char*, uint8_t> accepted[] = {
      {"out", 0}, {"outgoing", 0}, {"in", 1}, {"incoming", 1}, {"both", 2}};
  for (const auto& [text, code] : accepted) EXPECT_EQ(py::parse_edge_direction(text), code) << text;
  for (const char* bad : {"Out", "inbound", "BOTH", ""}) {
    EXPECT_THROW(py::parse_edge_direction(bad), py::PyErrSet) << bad;
    EXPECT_EQ(test::take_error(), "ValueError: edge_direction 必须是 out / in / both");
  }
}

// Runs parse_payload_filter on a Python expression: the tree's debug text, or
// the raised exception.
std::string filter_from(const std::string& expr) {
  py::PyRef obj = test::eval(expr);
  // The prefix keeps a broken test expression from passing for a refusal by the parser.
  if (!obj) return "eval failed: " + test::take_error();
  try {
    return py::parse_payload_filter(obj.get()).debug_text();
  } catch (const py::PyErrSet&) {
    return test::take_error();
  }
}

TEST(PyParsers, PayloadFilter) {
  // Each turn of the loop adds a dict and a list, so nested(64) has 63 * 2 + 1 = 127 levels and is
  // accepted, while nested(65) has 129 and exceeds the limit of 128.
  test::exec(
      "def nested(levels):\n"
      "    f = {'a': 1}\n"
      "    for _ in range(levels - 1):\n"
      "        f = {'$or': [f]}\n"
      "    return f\n"
      "cyclic = {'a': 1}\n"
      "cyclic['b'] = {'c': cyclic}\n");
  const std::string too_deep = "ValueError: 过滤条件嵌套超过 128 层 (Filter nested deeper than 128 levels)";
  const std::pair<const char*, std::string> cases[] = {
      {"{'b': 1, 'a': True}", R"(And([Eq("a", true), Eq("b", 1)]))"},
      {"{'n': {'$gte': 2**63, '$lt': -1.5}}", R"(And([Range("n", Gte, Number(9.223372036854776e18)), Range("n", Lt, Number(-1.5))]))"},
      {"{'t': {'$after': '2024-01-01T00:00:00Z'}, 'tags': {'$all': ['x', None]}}",
       R"(And([TimeRange("t", Gt, 1704067200000000000), All("tags", ["x", null])]))"},
      {"{1: 'skipped', 'a': 'x'}", R"(Eq("a", "x"))"},
      {"[{'a': 1}]", "ValueError: 过滤条件必须是 JSON 对象"},
      {"None", "ValueError: 过滤条件必须是 JSON 对象"},
      {"{}", "ValueError: 过滤条件不能为空"},
      {"{'a': {'$size': -1}}", "ValueError: $size 需要正整数"},
      {"{'a': {'$bogus': 1}}", "ValueError: 未知操作符: $bogus"},
      {"{'t': {'$before': 'soon'}}", "ValueError: $before 包含无效 RFC3339 时间: soon"},
      {"nested(64)", R"(Or([)"},
      {"nested(65)", too_deep},
      {"nested(3000)", too_deep},
  };
  for (const auto& [expr, want] : cases) {
    const std::string got = filter_from(expr);
    // A wanted text ending in '[' is a prefix, as for nested(64), where just the start of the tree
    // is compared.
    if (want.back() == '[') {
      EXPECT_EQ(got.rfind(want, 0), 0u) << expr << ": " << got;
    } else {
      EXPECT_EQ(got, want) << expr;
    }
  }
  // A filter that contains itself ends in RecursionError, not in the depth message.
  EXPECT_EQ(filter_from("cyclic").rfind("RecursionError", 0), 0u);
}

}  // namespace
}  // namespace zorvanedb
