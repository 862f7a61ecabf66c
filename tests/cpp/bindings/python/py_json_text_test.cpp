// Stored JSON text into Python objects in one pass, held against the parser
// followed by json_to_py, inside an embedded interpreter.
#include "bindings/python/convert.hpp"
#include "bindings/python/json_text.hpp"
#include "py_embed.hpp"

#include <string>

namespace zorvanedb {
namespace {

using py::PyRef;

// Checks that JSON text turned straight into Python objects gives the same result as the parser
// followed by json_to_py. Each text in one table goes through json_text_to_py, payload_text_to_py
// and through_parser, and its Road says which of the three must yield an object. For a text that
// is read, the payload_text_to_py and parser results become the Python globals v and ref, which
// are compared by a Python function that define_same must have set up first. The environment is
// registered here because the conversions need a running interpreter.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::PythonEnvironment);

// Same values, same kinds (bool is not int, -0.0 is not 0.0) and the same
// dict key order, all the way down.
void define_same() {
  // Comparing list(a) with list(b) is what catches a different key order, since dict equality
  // ignores it. Using repr for floats also lets nan match nan.
  test::exec(
      "def same(a, b):\n"
      "    if type(a) is not type(b):\n"
      "        return False\n"
      "    if type(a) is dict:\n"
      "        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)\n"
      "    if type(a) is list:\n"
      "        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))\n"
      "    if type(a) is float:\n"
      "        return repr(a) == repr(b)\n"
      "    return a == b\n");
}

// A text the parser refuses gives an empty PyRef without a Python exception, so the caller can
// tell a refusal from a failed conversion through PyErr_Occurred.
PyRef through_parser(const std::string& text) {
  JsonParseResult parsed = json_parse(text, kMaxJsonDepth);
  if (parsed.status != JsonParseStatus::Ok) return {};
  return py::json_to_py(parsed.value);
}

// nested(2) is [[1]]. The table has 128 levels as the deepest text read and 129 as the first
// refused.
std::string nested(size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

enum class Road {
  OnePass,  // converted in one pass, same as through the parser
  Parser,   // left to the parser, which reads it
  Refused,  // left to the parser, which refuses it
};

// The text is a std::string so that it can hold a NUL byte, as in the three-byte case of {}
// followed by NUL. The check stays null for refused texts, which the loop leaves before using it.
struct TextCase {
  const char* name;
  std::string text;
  Road road;
  const char* check = nullptr;  // Python over `v`, for the texts read
};

TEST(JsonTextToPy, AgreesWithTheParser) {
  define_same();
  // Keys come out in byte order with the last duplicate kept, so b:1, a:2, b:3, a:4, a:5 gives a
  // 5, then b 3. Integers that fit a signed 64-bit value stay int, while 9223372036854775808 is
  // one past that range and becomes the float 2.0**63. The text -0 becomes the float -0.0.
  const TextCase cases[] = {
      {"stored payload", R"({"c":"k5","i":5,"s":0.625})", Road::OnePass, "v == {'c': 'k5', 'i': 5, 's': 0.625}"},
      {"six keys", R"({"a":1,"b":"n1","c":0.25,"d":false,"e":null,"f":[1,1]})", Road::OnePass,
       "v['d'] is False and v['e'] is None and v['f'] == [1, 1]"},
      {"white space", " {\t\"b\" : 1 ,\r\n \"a\" : [ 1 , 2 ] } \n", Road::OnePass, "v == {'a': [1, 2], 'b': 1}"},
      {"keys sorted by bytes", R"({"b":1,"a":2,"B":3,"é":4,"z":5})", Road::OnePass,
       "list(v) == ['B', 'a', 'b', 'z', 'é']"},
      {"later duplicate wins", R"({"b":1,"a":2,"b":3,"a":4,"a":5})", Road::OnePass,
       "list(v.items()) == [('a', 5), ('b', 3)]"},
      {"escaped key sorts by its bytes", R"({"\u0062":1,"a":2,"b\"":3})", Road::OnePass,
       "list(v) == ['a', 'b', 'b\"']"},
      {"nested objects sorted", R"({"z":{"y":1,"x":[{"b":0,"a":0}]},"a":[]})", Road::OnePass,
       "list(v) == ['a', 'z'] and list(v['z']) == ['x', 'y'] and list(v['z']['x'][0]) == ['a', 'b']"},
      {"empty containers", R"({"a":{},"b":[],"c":""})", Road::OnePass, "v == {'a': {}, 'b': [], 'c': ''}"},
      {"integers", "[0,-0,-1,9223372036854775807,9223372036854775808,18446744073709551615,-9223372036854775808]",
       Road::OnePass,
       "[type(x) for x in v] == [int, float, int, int, float, float, int] and str(v[1]) == '-0.0' "
       "and v[4] == 2.0**63 and v[5] == 2.0**64"},
      {"integers past 64 bits", "[18446744073709551616,-9223372036854775809,123456789012345678901234567890]",
       Road::OnePass, "all(type(x) is float for x in v) and v[0] == 2.0**64"},
      {"floats", "[-0.0,0.1,1.5e3,1E-2,2.5e-308,1.7976931348623157e308,5e-324]", Road::OnePass,
       "v == [-0.0, 0.1, 1500.0, 0.01, 2.5e-308, 1.7976931348623157e308, 5e-324] and str(v[0]) == '-0.0'"},
      {"escapes", R"("q\"b\\s\/b\bf\fn\nr\rt\tA\u0041é\u00e9中\u4e2dnul\u0000")", Road::OnePass,
       "v == 'q\"b\\\\s/b\\bf\\fn\\nr\\rt\\tAAéé中中nul\\x00'"},
      {"surrogate pair", R"(["\ud83d\ude00","x\uD83D\uDE00y"])", Road::OnePass, "v == ['\\U0001F600', 'x\\U0001F600y']"},
      {"raw UTF-8", "\"数据 ✓ \xF0\x9F\x98\x80\"", Road::OnePass, "v == '数据 ✓ \\U0001F600'"},
      {"scalars", "true", Road::OnePass, "v is True"},
      {"null", " null ", Road::OnePass, "v is None"},
      {"string", "\"x\"", Road::OnePass, "v == 'x'"},
      {"128 levels", nested(128), Road::OnePass, "type(v) is list"},
      {"underflow reads as zero", "[1e-400]", Road::Parser, "v == [0.0]"},
      {"129 levels", nested(129), Road::Refused},
      {"lone surrogate", R"("\ud800")", Road::Refused},
      {"low surrogate first", R"("\udc00\ud800")", Road::Refused},
      {"float overflow", "1e400", Road::Refused},
      {"trailing comma", "[1,]", Road::Refused},
      {"unclosed", R"({"a":1)", Road::Refused},
      {"leading zero", "[01]", Road::Refused},
      {"two values", "1 2", Road::Refused},
      {"bad literal", "nul", Road::Refused},
      {"raw control character", "\"a\x01\"", Road::Refused},
      {"invalid UTF-8", "\"\xFF\"", Road::Refused},
      {"UTF-8 of a surrogate", "\"\xED\xA0\x80\"", Road::Refused},
      {"empty text", "", Road::Refused},
      {"byte order mark", "\xEF\xBB\xBF{}", Road::Refused},
      {"NUL after the value", std::string("{}\0", 3), Road::Refused},
      {"bare minus", "-", Road::Refused},
      {"missing colon", R"({"a" 1})", Road::Refused},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    PyRef fast = py::json_text_to_py(c.text);
    // An empty result means the text is left to the parser, not that Python failed, so no
    // exception may be pending. The ASSERT ends the test because the Python calls below must not
    // start with one set.
    ASSERT_FALSE(PyErr_Occurred());
    EXPECT_EQ(static_cast<bool>(fast), c.road == Road::OnePass);
    PyRef read = py::payload_text_to_py(c.text);
    ASSERT_FALSE(PyErr_Occurred());
    PyRef reference = through_parser(c.text);
    ASSERT_FALSE(PyErr_Occurred());
    EXPECT_EQ(static_cast<bool>(reference), c.road != Road::Refused);
    EXPECT_EQ(static_cast<bool>(read), c.road != Road::Refused);
    // Refused texts have no value to compare, and this also keeps a null object out of set_global
    // when an expectation above has failed.
    if (!read || !reference) continue;
    test::set_global("v", read.get());
    test::set_global("ref", reference.get());
    test::expect_true("same(v, ref)");
    // The comparison with ref shows that two roads agree; this pins the value itself, so a mistake
    // shared by both still fails.
    if (c.check) test::expect_true(c.check);
  }
}

}  // namespace
}  // namespace zorvanedb
