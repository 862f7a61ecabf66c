// The method frame: argument matching and conversion, access counting,
// error mapping by style, and internal failures. A probe class with a few
// methods stands in for the real ones.
#include "bindings/python/exceptions.hpp"
#include "bindings/python/frame.hpp"
#include "bindings/python/module.hpp"
#include "bindings/python/type_builder.hpp"
#include "py_embed.hpp"

#include <stdexcept>

namespace zorvanedb {
namespace {

using py::Access;
using py::Args;
using py::ErrorStyle;
using py::MethodSpec;
using py::PyRef;
using test::exec;
using test::expect_true;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::PythonEnvironment);

PyTypeObject* probe_type();

// Returns the converted arguments as a tuple (None for "not given").
PyObject* probe_body(PyObject*, Args& a) {
  PyRef d = a.opt_u64(3) ? PyRef::steal(PyLong_FromUnsignedLongLong(*a.opt_u64(3))) : PyRef::borrow(Py_None);
  return Py_BuildValue("(KsdOO)", static_cast<unsigned long long>(a.u64(0)), a.text(1).c_str(), a.f64(2), d.get(),
                       a.boolean(4) ? Py_True : Py_False);
}

// Calls its argument while holding its own access.
PyObject* call_back_body(PyObject*, Args& a) { return PyObject_CallNoArgs(a.object(0)); }

// Raises the DatabaseError chosen by its argument.
PyObject* fail_body(PyObject*, Args& a) {
  switch (a.u64(0)) {
    case 0: throw DatabaseError(err::ReadOnly{"flush"});
    case 1: throw DatabaseError::invalid_input("bad thing");
    case 2: throw DatabaseError(err::NodeNotFound{7});
    case 3: throw DatabaseError(err::CapacityReservationRejected{1, 2, 3, 4});
    case 4: throw DatabaseError(err::UnsupportedDatabaseVersion{4, 5, 9});
    case 5: throw std::runtime_error("invariant broken");
    default: Py_RETURN_NONE;
  }
}

constexpr MethodSpec kProbe{"probe($self, a, b=\"x\", c=1.5, d=None, e=True)", "", "usfUb", Access::Shared,
                            ErrorStyle::Runtime, probe_body, probe_type};
constexpr MethodSpec kExclusiveCall{"exclusive_call($self, fn)", "", "o", Access::Exclusive, ErrorStyle::Runtime,
                                    call_back_body, probe_type};
constexpr MethodSpec kSharedCall{"shared_call($self, fn)", "", "o", Access::Shared, ErrorStyle::Runtime,
                                 call_back_body, probe_type};
constexpr MethodSpec kFailT{"fail_t($self, which)", "", "u", Access::Shared, ErrorStyle::Typed, fail_body,
                            probe_type};
constexpr MethodSpec kFailR{"fail_r($self, which)", "", "u", Access::Shared, ErrorStyle::Runtime, fail_body,
                            probe_type};
constexpr MethodSpec kFailV{"fail_v($self, which)", "", "u", Access::Shared, ErrorStyle::Value, fail_body,
                            probe_type};
constexpr MethodSpec kFailVM{"fail_vm($self, which)", "", "u", Access::Shared, ErrorStyle::ValueMemory, fail_body,
                             probe_type};

PyObject* probe_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* obj = py::alloc_instance(type);
  if (obj) reinterpret_cast<py::MethodObject*>(obj)->borrow = 0;
  return obj;
}

void probe_dealloc(PyObject* self) { py::free_instance(self); }

PyTypeObject* probe_type() {
  static PyMethodDef methods[] = {
      py::method_def<kProbe>(),  py::method_def<kExclusiveCall>(), py::method_def<kSharedCall>(),
      py::method_def<kFailT>(),  py::method_def<kFailR>(),         py::method_def<kFailV>(),
      py::method_def<kFailVM>(), {nullptr, nullptr, 0, nullptr},
  };
  static py::ClassSpec spec{.name = "Probe",
                            .basicsize = static_cast<int>(sizeof(py::MethodObject)),
                            .doc = nullptr,
                            .methods = methods,
                            .tp_new = probe_new,
                            .dealloc = probe_dealloc};
  return py::type_or_fatal(spec);
}

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      // Module registration makes the typed exceptions visible by name.
      test::zorvanedb_module();
      test::set_global("Probe", reinterpret_cast<PyObject*>(probe_type()));
      exec(
          "import inspect\n"
          "p = Probe()\n"
          "def raises(fn, exc):\n"
          "    try:\n"
          "        fn()\n"
          "    except BaseException as e:\n"
          "        return type(e) is exc and e\n"
          "    return False\n");
      return true;
    }();
    (void)once;
  }
};

TEST_F(Frame, SignatureAndDefaultsComeFromTheTextSignature) {
  expect_true("str(inspect.signature(p.probe)) == \"(a, b='x', c=1.5, d=None, e=True)\"");
  expect_true("p.probe.__doc__ is None or p.probe.__doc__ == ''");
  expect_true("p.probe(1) == (1, 'x', 1.5, None, True)");
  expect_true("p.probe(2, 'y', 3, 4, False) == (2, 'y', 3.0, 4, False)");
  expect_true("p.probe(e=False, a=3) == (3, 'x', 1.5, None, False)");
  expect_true("p.probe(5, d=None) == (5, 'x', 1.5, None, True)");
}

TEST_F(Frame, ArgumentMatchingErrorsNameTheMethod) {
  struct Bad {
    const char* call;
    const char* needle;
  };
  const Bad cases[] = {
      {"p.probe()", "probe() missing required argument 'a'"},
      {"p.probe(1, 'x', 1.0, 1, True, 9)", "probe() takes from 1 to 5 positional arguments but 6 were given"},
      {"p.probe(1, z=2)", "probe() got an unexpected keyword argument 'z'"},
      {"p.probe(1, a=2)", "probe() given by name ('a') and position (1)"},
  };
  for (const auto& c : cases) {
    expect_true(std::string("(lambda e: bool(e) and \"") + c.needle + "\" in str(e))(raises(lambda: " + c.call +
                ", TypeError))");
  }
}

TEST_F(Frame, ConversionFailuresArePrefixedOrPassedUnchanged) {
  // TypeErrors get the argument prefix and keep the original as the cause.
  expect_true("(lambda e: str(e).startswith(\"argument 'a': \") and type(e.__cause__) is TypeError)"
              "(raises(lambda: p.probe('1'), TypeError))");
  expect_true("str(raises(lambda: p.probe(1, e=1), TypeError)).startswith(\"argument 'e': \")");
  expect_true("str(raises(lambda: p.probe(1, b=2), TypeError)).startswith(\"argument 'b': \")");
  expect_true("str(raises(lambda: p.probe(1, c='x'), TypeError)).startswith(\"argument 'c': \")");
  // OverflowError passes unchanged, without the prefix.
  expect_true("not str(raises(lambda: p.probe(-1), OverflowError)).startswith('argument')");
  expect_true("bool(raises(lambda: p.probe(2**64), OverflowError))");
  expect_true("p.probe(2**64 - 1)[0] == 2**64 - 1");
  // Conversion stops at the first failing parameter, in signature order.
  expect_true("str(raises(lambda: p.probe('x', b=1), TypeError)).startswith(\"argument 'a': \")");
}

TEST_F(Frame, AccessCountingRefusesConflictingAccess) {
  expect_true("str(raises(lambda: p.exclusive_call(lambda: p.probe(1)), RuntimeError)) == 'Already mutably borrowed'");
  expect_true("str(raises(lambda: p.shared_call(lambda: p.exclusive_call(int)), RuntimeError)) == 'Already borrowed'");
  expect_true("p.shared_call(lambda: p.probe(7)) == (7, 'x', 1.5, None, True)");
  // Access is given back on every path, failures included.
  expect_true("p.exclusive_call(int) == 0");
  // Counting is per object.
  expect_true("Probe().exclusive_call(lambda: p.exclusive_call(int)) == 0");
}

TEST_F(Frame, DatabaseErrorsAreMappedByStyle) {
  struct Mapping {
    const char* call;
    const char* exc;
    const char* message;
  };
  const Mapping cases[] = {
      {"p.fail_t(0)", "zdb.ReadOnlyError", "只读数据库不允许执行操作 (Read-only database operation denied): flush"},
      {"p.fail_t(1)", "ValueError", "bad thing"},
      {"p.fail_t(2)", "RuntimeError", "节点不存在 (Node not found): 7"},
      {"p.fail_t(4)", "zdb.UnsupportedDatabaseVersionError", nullptr},
      {"p.fail_r(0)", "RuntimeError", "只读数据库不允许执行操作 (Read-only database operation denied): flush"},
      {"p.fail_r(1)", "RuntimeError", "无效输入 (Invalid input): bad thing"},
      {"p.fail_v(1)", "ValueError", "无效输入 (Invalid input): bad thing"},
      {"p.fail_v(3)", "ValueError", nullptr},
      {"p.fail_vm(3)", "MemoryError", nullptr},
      {"p.fail_vm(2)", "ValueError", "节点不存在 (Node not found): 7"},
  };
  for (const auto& c : cases) {
    std::string check = std::string("(lambda e: bool(e) and len(e.args) == 1") +
                        (c.message ? std::string(" and e.args[0] == '") + c.message + "'" : "") +
                        ")(raises(lambda: " + c.call + ", " + c.exc + "))";
    expect_true(check);
  }
}

TEST_F(Frame, EscapingCppExceptionsBecomeInternalError) {
  expect_true("issubclass(zdb.InternalError, BaseException) and not issubclass(zdb.InternalError, Exception)");
  expect_true("str(raises(lambda: p.fail_r(5), zdb.InternalError)) == 'invariant broken'");
  // The object is usable again afterwards.
  expect_true("p.fail_r(9) is None");
}

}  // namespace
}  // namespace zorvanedb
