// The two vector readers, run inside an embedded interpreter.
#include "bindings/python/vector_convert.hpp"
#include "py_embed.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/half.hpp"
#include "common/statement_vector.hpp"

namespace zorvanedb {
namespace {

using py::PyRef;
using test::eval;
using test::exec;

// Runs Python expressions through two readers that turn a sequence into a C++ vector, and pins
// where they differ. The strict reader takes just integers for uint64_t and leaves its errors as
// they are, while the f64 cast reader also takes floats, saturates at the ends of the range and
// prefixes its TypeErrors with the argument name. Both go through read, which evaluates the
// expression and turns a raised exception into text. The environment registered here supplies the
// interpreter they need.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::PythonEnvironment);

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Reads `expr` with `reader`; on a Python error returns nothing and puts
// "Type: message" into *error.
template <typename T, std::vector<T> (*Reader)(PyObject*)>
std::optional<std::vector<T>> read(const std::string& expr, std::string* error = nullptr) {
  PyRef obj = eval(expr);
  // An expression that does not evaluate is a mistake in the test, so it is printed and recorded
  // as a failure. Without that, the empty result would look like the refusal that many tests
  // expect.
  if (!obj) {
    PyErr_Print();
    ADD_FAILURE() << "cannot evaluate " << expr;
    return std::nullopt;
  }
  try {
    return Reader(obj.get());
  } catch (const py::PyErrSet&) {
    const std::string e = test::take_error();
    // The string is written on a refusal and left alone otherwise, so a test that reuses one
    // string sees the old text if an expected refusal does not happen.
    if (error) *error = e;
    return std::nullopt;
  }
}

template <typename T>
std::optional<std::vector<T>> strict(const std::string& expr, std::string* error = nullptr) {
  return read<T, py::vector_from_python<T>>(expr, error);
}
template <typename T>
std::optional<std::vector<T>> cast(const std::string& expr, std::string* error = nullptr) {
  return read<T, py::vector_from_python_f64_cast<T>>(expr, error);
}

// Comparing the raw 16 bits makes the rounding result exact.
std::vector<uint16_t> bits(const std::vector<F16>& v) {
  std::vector<uint16_t> out;
  for (F16 x : v) out.push_back(x.bits);
  return out;
}

TEST(VectorFromPython, FloatTypesNarrowFromDouble) {
  // Seq is neither a list nor a tuple and offers just __len__ and __getitem__, so it shows that
  // the readers accept any such sequence. It also mixes a float with an int.
  exec("class Seq:\n"
       "    def __len__(self): return 2\n"
       "    def __getitem__(self, i):\n"
       "        if i >= 2: raise IndexError(i)\n"
       "        return [0.1, 3][i]\n");
  for (const char* expr : {"[0.1, 3]", "(0.1, 3)", "Seq()"}) {
    EXPECT_EQ(strict<float>(expr), (std::vector<float>{0.1f, 3.0f})) << expr;
    EXPECT_EQ(cast<float>(expr), (std::vector<float>{0.1f, 3.0f})) << expr;
  }
  // f16 goes through the nearest float, then to binary16 (ties to even).
  const std::vector<uint16_t> expected = {float_to_half(0.1f), float_to_half(65504.0f), 0x7C00, 0x3C00};
  // 65504 is the largest finite binary16 value, so 70000 becomes infinity, 0x7C00, without an
  // error; 1.0 is 0x3C00.
  EXPECT_EQ(bits(*strict<F16>("[0.1, 65504.0, 70000.0, 1.0]")), expected);
  EXPECT_EQ(bits(*cast<F16>("[0.1, 65504.0, 70000.0, 1.0]")), expected);
  // 1e39 is a valid double but lies beyond the float maximum of about 3.4e38, so it narrows to
  // infinity.
  EXPECT_TRUE(std::isinf((*strict<float>("[1e39]"))[0]));
  EXPECT_TRUE(strict<float>("[]")->empty());
}

TEST(VectorFromPython, StrictU64ReadsUnsignedIntegers) {
  exec("class Idx:\n    def __index__(self): return 7\n");
  // 2**53 + 1 has no exact double, so getting it back intact shows that integers are not read by
  // way of one. True and an object with __index__ count as integers.
  EXPECT_EQ(strict<uint64_t>("[0, 2**64 - 1, True, Idx(), 2**53 + 1]"),
            (std::vector<uint64_t>{0, kMax, 1, 7, (uint64_t{1} << 53) + 1}));
  std::string error;
  EXPECT_FALSE(strict<uint64_t>("[1, 1.5]", &error));
  EXPECT_EQ(error, "TypeError: 'float' object cannot be interpreted as an integer");
  EXPECT_FALSE(strict<uint64_t>("[-1]", &error));
  // Just the exception type is compared here, not the message that follows it.
  EXPECT_EQ(error.rfind("OverflowError: ", 0), 0u) << error;
  EXPECT_FALSE(strict<uint64_t>("[2**64]", &error));
  EXPECT_EQ(error.rfind("OverflowError: ", 0), 0u) << error;
}

TEST(VectorFromPython, CastU64FromFloatsAndIntsExactly) {
  exec("class Idx:\n    def __index__(self): return 2**64 - 2\n");
  // Floats are cut toward zero and clamped: 1.5 gives 1, -3.0 gives 0, 2.0**70 gives kMax and nan
  // gives 0. Integers are clamped as well, so -7 gives 0 and 2**70 gives kMax, but those in range
  // keep all their bits.
  EXPECT_EQ(cast<uint64_t>("[1.5, -3.0, 2.0**70, float('nan'), -0.5, 2**64 - 1, 2**53 + 1, -7, 2**70, Idx(), True]"),
            (std::vector<uint64_t>{1, 0, kMax, 0, 0, kMax, (uint64_t{1} << 53) + 1, 0, kMax, kMax - 1, 1}));
  // Doubles just below 2^64 are 2048 apart, so this value is 2^64 - 2048 and must convert exactly;
  // the next double is 2^64 itself, which saturates.
  EXPECT_EQ(saturating_u64_from_double(18446744073709549568.0), 18446744073709549568ull);  // largest below 2^64
  EXPECT_EQ(saturating_u64_from_double(18446744073709551616.0), kMax);
  EXPECT_EQ(saturating_u64_from_double(-std::numeric_limits<double>::infinity()), 0u);
  EXPECT_EQ(saturating_u64_from_double(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(saturating_u64_from_double(0.999), 0u);
}

struct Failure {
  const char* expr;
  const char* strict_error;  // exact "Type: message"
};

TEST(VectorFromPython, RefusalsStrictUnprefixedCastPrefixed) {
  const Failure failures[] = {
      {"'abc'", "TypeError: a str cannot be read as a vector: expected a sequence of numbers"},
      {"3", "TypeError: 'int' object cannot be converted to 'Sequence'"},
      {"{'a': 1}", "TypeError: 'dict' object cannot be converted to 'Sequence'"},
      {"(x for x in [1.0])", "TypeError: 'generator' object cannot be converted to 'Sequence'"},
      {"[1.0, 'x']", "TypeError: must be real number, not str"},
      {"[None]", "TypeError: must be real number, not NoneType"},
  };
  for (const Failure& f : failures) {
    std::string error;
    EXPECT_FALSE(strict<float>(f.expr, &error)) << f.expr;
    EXPECT_EQ(error, f.strict_error) << f.expr;
    EXPECT_FALSE(cast<float>(f.expr, &error)) << f.expr;
    // Cutting off the type name lets the cast message be built from the strict one: "TypeError:
    // must be real number, not str" becomes "TypeError: argument 'vector': must be real number,
    // not str".
    const std::string tail = std::string(f.strict_error).substr(std::string("TypeError: ").size());
    EXPECT_EQ(error, "TypeError: argument 'vector': " + tail) << f.expr;
    EXPECT_FALSE(cast<uint64_t>(f.expr, &error)) << f.expr;
    // For uint64_t just the prefix is checked, since the rest of the message is not pinned to the
    // strict float text.
    EXPECT_EQ(error.rfind("TypeError: argument 'vector': ", 0), 0u) << f.expr << " " << error;
  }
  // Not a TypeError: passed unchanged by both.
  std::string error;
  EXPECT_FALSE(cast<float>("[10**400]", &error));
  EXPECT_EQ(error, "OverflowError: int too large to convert to float");
}

TEST(VectorFromPython, PrefixedErrorKeepsTheOriginalAsCause) {
  PyRef obj = eval("[1.0, 'x']");
  ASSERT_TRUE(obj);
  try {
    (void)py::vector_from_python_f64_cast<float>(obj.get());
    ADD_FAILURE() << "no error";
  } catch (const py::PyErrSet&) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // PyErr_Fetch may hand back a value that is not yet an exception object, and
    // PyException_GetCause needs one, so normalizing has to come first.
    PyErr_NormalizeException(&type, &value, &tb);
    // PyException_GetCause returns a new reference, or null without a cause, so PyRef takes
    // ownership. The three fetched references are owned here too and are released by hand below.
    PyRef cause = PyRef::steal(PyException_GetCause(value));
    EXPECT_TRUE(cause && PyObject_IsInstance(cause.get(), PyExc_TypeError) == 1);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
}

TEST(VectorFromPython, ListShrunkByAnElementEndsTheWalk) {
  // Reading item 1 calls __float__, which cuts the list from four items to two during the walk.
  // The reader must notice the new length: it keeps 0.0 and 5.0 and stops, where a length
  // remembered from the start would lead it to items 2 and 3, which are gone.
  exec("victim = [0.0, 0.0, 0.0, 0.0]\n"
       "class Shrinker:\n"
       "    def __float__(self):\n"
       "        del victim[2:]\n"
       "        return 5.0\n"
       "victim[1] = Shrinker()\n");
  EXPECT_EQ(strict<float>("victim"), (std::vector<float>{0.0f, 5.0f}));
}

}  // namespace
}  // namespace zorvanedb
