// A batch's query vectors read from Python, inside an embedded interpreter:
// every form of batch against reading its items one after another, the
// reading the parallel one must equal in values, lengths and errors.
#include "bindings/python/batch_queries.hpp"
#include "py_embed.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "bindings/python/arg_convert.hpp"
#include "bindings/python/search_args.hpp"

namespace zorvanedb {
namespace {

using py::PyRef;
using test::eval;
using test::exec;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::PythonEnvironment);

// The bits of every value of every vector, or the error raised.
template <typename T>
std::string outcome(const std::vector<std::vector<T>>& vectors) {
  std::string out;
  for (const auto& v : vectors) {
    out += std::to_string(v.size()) + ":";
    for (const T& x : v) {
      char bytes[sizeof(T)];
      std::memcpy(bytes, &x, sizeof(T));
      out.append(bytes, sizeof(T));
    }
    out += ";";
  }
  return out;
}

template <typename T, typename Read>
std::string read_batch(const std::string& expr, Read&& read) {
  PyRef obj = eval(expr);
  if (!obj) {
    PyErr_Print();
    ADD_FAILURE() << "cannot evaluate " << expr;
    return {};
  }
  try {
    return outcome(read(obj.get()));
  } catch (const py::PyErrSet&) {
    return "error " + test::take_error();
  }
}

// The items one after another through the one-query conversion.
template <typename T>
std::vector<std::vector<T>> one_after_another(PyObject* obj) {
  std::vector<std::vector<T>> out;
  py::for_each_sequence_item(obj, [&](PyObject* item) { out.push_back(py::query_vector_from_python<T>(item)); });
  return out;
}

template <typename T>
void expect_in_order_outcome(const std::string& form) {
  // Each read gets a batch of its own: some forms change it while read.
  const std::string expr = "make('" + form + "')";
  const std::string expected = read_batch<T>(expr, one_after_another<T>);
  ASSERT_FALSE(expected.empty()) << form;
  for (const uint64_t parallelism : {0, 1, 2, 8, 65}) {
    const std::string got =
        read_batch<T>(expr, [&](PyObject* obj) { return py::batch_query_vectors<T>(obj, parallelism); });
    EXPECT_EQ(got.substr(0, 200), expected.substr(0, 200)) << form << " parallelism " << parallelism;
    EXPECT_TRUE(got == expected) << form << " parallelism " << parallelism;
  }
}

TEST(BatchQueryVectorsTest, EveryFormReadsAsItemsOneAfterAnother) {
  exec("import random\n"
       "class Sub(float): pass\n"
       "def make(form):\n"
       "    rng = random.Random(7)\n"
       "    special = [0.1, -0.0, float('nan'), float('inf'), 1e39, 3.4e38, 65519.0, 70000.0, 5e-324]\n"
       "    lists = [[rng.gauss(0, 1) for _ in range(1000)] for _ in range(40)]\n"
       "    lists[3][:len(special)] = special\n"
       "    if form == 'an int mid-way': lists[25][500] = 3\n"
       "    if form == 'a float subclass': lists[39][999] = Sub(2.5)\n"
       "    if form == 'a tuple item': lists[10] = tuple(lists[10])\n"
       "    if form == 'a str mid-way': lists[30][7] = 'x'\n"
       "    if form == 'ragged': lists[12] = lists[12][:3]; lists[13] = []\n"
       "    if form == 'changes later lists':\n"
       "        class Grow:\n"
       "            def __float__(self):\n"
       "                lists[30].append(1.0); lists[35][0] = 2.0\n"
       "                return 4.0\n"
       "        lists[5][0] = Grow()\n"
       "    if form == 'few values': lists = [l[:8] for l in lists[:4]]\n"
       "    if form == 'one list': lists = [lists[0] * 40]\n"
       "    if form == 'outer tuple': return tuple(lists)\n"
       "    return lists\n");
  for (const char* form : {"plain", "an int mid-way", "a float subclass", "a tuple item", "a str mid-way", "ragged",
                           "changes later lists", "few values", "one list", "outer tuple"}) {
    expect_in_order_outcome<float>(form);
    expect_in_order_outcome<F16>(form);
  }
  // The reference itself sees what each form is made to show.
  EXPECT_EQ(read_batch<float>("make('a str mid-way')", one_after_another<float>),
            "error TypeError: must be real number, not str");
  EXPECT_NE(read_batch<float>("make('changes later lists')", one_after_another<float>).find("1001:"),
            std::string::npos);
}

}  // namespace
}  // namespace zorvanedb
