// ZQL rows to Python (both routes) and prepared-statement parameters from
// Python, inside an embedded interpreter.
#include "bindings/python/zql_rows.hpp"
#include "bindings/python/convert.hpp"
#include "py_embed.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

using py::PyRef;
using test::eval;
using test::exec;
using test::expect_true;
using zql::QueryRow;
using zql::ResultValue;

// Builds query rows in C++, converts them along one of two routes, and checks the resulting Python
// objects with Python expressions. Row tests pass each converted list through set_rows, which
// stores it as the global `rows`; exec and expect_true then read that global, so a later set_rows
// replaces what earlier expressions saw. Parameter tests run the other way: eval makes a Python
// object, and convert_value or convert_dict turns the converted result or the raised error into a
// string to compare. The environment is registered during static initialisation, before the tests
// run, and googletest owns and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::PythonEnvironment);

// 2**63 + 1 is above the int64 range, and a double cannot hold it: doubles there are 2048 apart,
// so it rounds to 2**63. A detour through either type would therefore show up in a comparison.
constexpr uint64_t kBigId = (uint64_t{1} << 63) + 1;

ResultValue node(NodeId id, Json payload, uint64_t edges) {
  return ResultValue::node(zql::NodeView{id, std::make_shared<const Json>(std::move(payload)), edges});
}

ResultValue edge(float weight) {
  return ResultValue::edge(zql::EdgeBinding{kBigId, 3, "knows", weight, Json{{"z", 1}, {"a", 2}}});
}

// Rows covering every cell kind; columns deliberately not in name order.
std::vector<QueryRow> sample_rows() {
  QueryRow row;
  row.insert("n", node(kBigId, Json{{"big", kBigId}, {"b", 1}, {"a", 2}}, 2));
  row.insert("e", edge(0.1f));
  row.insert("int", ResultValue::integer(-7));
  // The two non-finite cells separate the routes: zql_rows_to_py keeps them as floats, while
  // prepared_rows_to_py turns them into None.
  row.insert("nan", ResultValue::real(std::numeric_limits<double>::quiet_NaN()));
  row.insert("inf", ResultValue::real(std::numeric_limits<double>::infinity()));
  row.insert("str", ResultValue::text("héllo"));
  row.insert("bool", ResultValue::boolean(true));
  row.insert("ids", ResultValue::ids({1, std::numeric_limits<uint64_t>::max()}));
  row.insert("arr", ResultValue::array(Json::array({1, "x", nullptr}).get<Json::array_t>()));
  row.insert("null", ResultValue::null());
  std::vector<QueryRow> rows;
  rows.push_back(std::move(row));
  rows.emplace_back();  // a row without columns
  return rows;
}

// A null list means the conversion failed, and the pending Python error becomes the failure text.
// The ASSERT returns from this helper only, so the calling test would go on with the previous
// `rows`.
void set_rows(PyRef list) {
  ASSERT_TRUE(list) << test::take_error();
  test::set_global("rows", list.get());
}

TEST(ZqlRowsToPy, CellsKeepTheirKindsAndExactIds) {
  ASSERT_NE(test::zorvanedb_module(), nullptr);
  set_rows(py::zql_rows_to_py(sample_rows()));
  exec("r = rows[0].row\nimport math");
  expect_true("len(rows) == 2 and type(rows[0]).__name__ == 'QueryRow' and rows[1].row == {}");
  // This route keeps the insertion order of the columns; the prepared route sorts them instead.
  expect_true("list(r) == ['n', 'e', 'int', 'nan', 'inf', 'str', 'bool', 'ids', 'arr', 'null']");
  // Node cells: exactly these keys; the id exact, the same number in the
  // payload a float.
  expect_true("list(r['n']) == ['id', 'payload', 'num_edges']");
  expect_true("r['n']['id'] == 2**63 + 1 and type(r['n']['id']) is int and r['n']['num_edges'] == 2");
  // Dict equality ignores key order, so this checks values only. The type check that follows is
  // separate because Python compares ints and floats by value.
  expect_true("r['n']['payload'] == {'a': 2, 'b': 1, 'big': float(2**63 + 1)}");
  expect_true("type(r['n']['payload']['big']) is float");
  // Edge cells: the f32 weight widened exactly, not rounded for display.
  expect_true("list(r['e']) == ['type', 'source', 'target', 'label', 'weight', 'metadata']");
  // 0.1f is not 0.1: widened to double it reads 0.10000000149011612. The source id stays an exact
  // int here, unlike the big number inside a node payload.
  expect_true("r['e'] == {'type': 'edge', 'source': 2**63 + 1, 'target': 3, 'label': 'knows', "
              "'weight': 0.10000000149011612, 'metadata': {'a': 2, 'z': 1}}");
  // NaN is unequal even to itself, so it needs isnan rather than ==.
  expect_true("r['int'] == -7 and math.isnan(r['nan']) and r['inf'] == math.inf");
  // The doubled backslash leaves the escape for Python to decode, and `is True` is needed because
  // 1 == True.
  expect_true("r['str'] == 'h\\u00e9llo' and r['bool'] is True and r['null'] is None");
  expect_true("r['ids'] == [1, 2**64 - 1] and r['arr'] == [1, 'x', None]");
}

TEST(ZqlRowsToPy, NoRowsGiveAnEmptyList) {
  ASSERT_NE(test::zorvanedb_module(), nullptr);
  set_rows(py::zql_rows_to_py({}));
  expect_true("rows == []");
}

TEST(PreparedRowsToPy, SortedKeysNoneForNonFiniteAndFloatsFrom2To63) {
  ASSERT_NE(test::zorvanedb_module(), nullptr);
  std::vector<QueryRow> rows = sample_rows();
  // The sample edge has a finite weight, so this extra one checks that a NaN nested inside an edge
  // cell also becomes None, not just a NaN cell.
  rows[0].insert("e_nan", edge(std::numeric_limits<float>::quiet_NaN()));
  set_rows(py::prepared_rows_to_py(std::move(rows)));
  exec("r = rows[0].row");
  expect_true("list(r) == sorted(r) and rows[1].row == {}");
  // Here ids follow the same number rule as payloads: beyond 2**63 - 1 they become floats, so
  // kBigId arrives rounded.
  expect_true("list(r['n']) == ['id', 'num_edges', 'payload'] and r['n']['id'] == float(2**63 + 1)");
  expect_true("type(r['n']['id']) is float");
  expect_true("list(r['e']) == ['label', 'metadata', 'source', 'target', 'type', 'weight']");
  expect_true("r['e']['weight'] == 0.10000000149011612 and r['e']['source'] == float(2**63 + 1)");
  expect_true("r['e_nan']['weight'] is None and r['nan'] is None and r['inf'] is None");
  // Conversion is per element: the small id stays 1, while 2**64 - 1 becomes a float, which rounds
  // to 2**64.
  expect_true("r['ids'] == [1, float(2**64 - 1)] and r['int'] == -7 and r['str'] == 'h\\u00e9llo'");
}

// Payloads and metadata go through the rows' own converter; it must give
// exactly what json_to_py gives (values, kinds, key order, left-out
// entries), on both routes, for every value kind and past the key cache's
// limits (long keys, more distinct keys than it holds, keys that do not
// decode).
TEST(ZqlRowsToPy, PayloadsAndMetadataConvertAsJsonToPy) {
  ASSERT_NE(test::zorvanedb_module(), nullptr);
  // The first object puts integers on both sides of the int64 limit: "m" is the largest signed
  // value, "s" is one more, and "u" is the largest unsigned one. It also holds negative zero,
  // non-ASCII and empty keys, and empty containers.
  std::vector<Json> payloads = {
      Json::parse(R"({"u": 18446744073709551615, "s": 9223372036854775808, "m": 9223372036854775807,
                      "neg": -9223372036854775808, "f": 1.5, "z": -0.0, "t": true, "n": null,
                      "uni": "zß水😀", "ключ": [1, [2, [3, {"x": null, "y": [[]]}]], {}],
                      "nested": {"a": {"b": [true, false, 0.1]}}, "e": {}, "": "empty key"})"),
      Json::parse(R"([{"a": 1}, {"a": 2, "b": "x"}, 2.5])"),
      Json::parse(R"("just text")"),
      Json::parse("12"),
      Json(nullptr),
  };
  Json long_keys = Json::object();
  // Lengths 64 and 65 differ by one byte, and the 65-byte key appears again under a 300-byte one,
  // so one payload converts the same long key twice.
  long_keys[std::string(64, 'k')] = 1;
  long_keys[std::string(65, 'k')] = 2;
  long_keys[std::string(300, 'q')] = Json{{std::string(65, 'k'), 3}};
  payloads.push_back(long_keys);
  Json undecodable = Json::object();
  undecodable["ok"] = 1;
  // The byte 0xff never occurs in valid UTF-8, so this key cannot become a Python str. The nested
  // object repeats the case one level down.
  undecodable["bad\xff"] = 2;
  undecodable["inner"] = Json{{"bad\xff", 3}, {"fine", 4}};
  payloads.push_back(undecodable);
  for (int block = 0; block < 3; ++block) {  // 6,000 distinct keys, then repeats
    Json many = Json::object();
    // Blocks 0 and 1 use key0 to key5999 without overlap. Block 2 returns to key0 to key2999, so
    // those keys are looked up again after 3,000 others have passed through.
    for (int i = 0; i < 3000; ++i) many["key" + std::to_string(block == 2 ? i : block * 3000 + i)] = i;
    payloads.push_back(many);
  }

  std::vector<QueryRow> rows;
  PyRef reference = py::check(PyList_New(0));
  for (size_t i = 0; i < payloads.size(); ++i) {
    QueryRow row;
    row.insert("n", node(i + 1, payloads[i], 0));
    row.insert("e", ResultValue::edge(zql::EdgeBinding{1, 2, "r", 1.0f, payloads[i]}));
    // Holding the payload twice makes the second copy meet keys that the first has just converted.
    row.insert("arr", ResultValue::array(Json::array({payloads[i], payloads[i]}).get<Json::array_t>()));
    rows.push_back(std::move(row));
    PyRef ref = py::json_to_py(payloads[i]);
    ASSERT_TRUE(ref) << test::take_error();
    // PyList_Append takes its own reference, so `ref` can be released at the end of each pass.
    ASSERT_EQ(PyList_Append(reference.get(), ref.get()), 0);
  }
  // Copied before the move below, so that both routes convert equal input.
  std::vector<QueryRow> copies = rows;
  test::set_global("ref", reference.get());
  set_rows(py::zql_rows_to_py(std::move(rows)));
  // The row dicts are collected under their own name because the next set_rows replaces `rows`.
  exec("direct = [r.row for r in rows]");
  set_rows(py::prepared_rows_to_py(std::move(copies)));
  exec("prepared = [r.row for r in rows]");
  // repr tells 1 from 1.0 and True from 1, and shows the key order.
  expect_true("len(direct) == len(prepared) == len(ref)");
  for (size_t i = 0; i < payloads.size(); ++i) {
    const std::string at = std::to_string(i);
    for (const char* route : {"direct", "prepared"}) {
      const std::string r = std::string(route) + "[" + at + "]";
      expect_true("repr(" + r + "['n']['payload']) == repr(ref[" + at + "])");
      expect_true("repr(" + r + "['e']['metadata']) == repr(ref[" + at + "])");
      expect_true("repr(" + r + "['arr']) == repr([ref[" + at + "], ref[" + at + "]])");
    }
  }
  // Index 6 is `undecodable`: five literal payloads come first, then long_keys at 5. The repr
  // checks only show that the converters agree; this one pins down what they agree on.
  expect_true("ref[6] == {'inner': {'fine': 4}, 'ok': 1}");  // the undecodable keys are left out
}

TEST(ZqlRowsToPy, CollectorStateIsKept) {
  ASSERT_NE(test::zorvanedb_module(), nullptr);
  // The collector setting belongs to the whole interpreter, which other tests share, so it is
  // saved here and put back at the end.
  exec("import gc\nwas = gc.isenabled()\ngc.enable()");
  set_rows(py::zql_rows_to_py(sample_rows()));
  // The row dict holds other containers, so the collector must track it; it would not search an
  // untracked dict for cycles.
  expect_true("gc.isenabled() and gc.is_tracked(rows[0].row)");
  exec("gc.disable()");
  set_rows(py::prepared_rows_to_py(sample_rows()));
  // A converter that always switched the collector on when done would fail here. Both routes are
  // tried with it off.
  expect_true("not gc.isenabled()");
  set_rows(py::zql_rows_to_py(sample_rows()));
  expect_true("not gc.isenabled()");
  exec("gc.enable() if was else gc.disable()");
}

// "<Kind>(<value>)" of a converted parameter, or "error <type>: <text>".
std::string convert_value(const std::string& expr) {
  // `obj` holds the Python object alive for the whole conversion. An expression that fails to
  // evaluate gets its own prefix, so it cannot pass for a conversion error.
  PyRef obj = eval(expr);
  if (!obj) return "eval failed: " + test::take_error();
  try {
    zql::ParamValue v = py::prepared_parameter_value(obj.get());
    return std::visit(
        [](const auto& x) -> std::string {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, int64_t>) return "Int(" + std::to_string(x) + ")";
          // std::to_string prints six decimals, hence expected texts such as "Float(2.500000)".
          if constexpr (std::is_same_v<X, double>) return "Float(" + std::to_string(x) + ")";
          if constexpr (std::is_same_v<X, std::string>) return "Str(" + x + ")";
          if constexpr (std::is_same_v<X, bool>) return x ? "Bool(true)" : "Bool(false)";
          return "Null";
        },
        v.value);
  } catch (const DatabaseError& e) {
    return "error " + std::string(e.kind() == ErrorKind::InvalidInput ? "invalid: " : "other: ") + e.inner_message();
  } catch (const py::PyErrSet&) {
    // PyErrSet signals that the error is pending in the interpreter, so its text comes from
    // take_error and not from the exception.
    return "error " + test::take_error();
  }
}

TEST(PreparedParameters, ConversionTable) {
  exec("import decimal\n"
       "class S(str): pass\n"
       "class Ix:\n"
       "    def __index__(self): return 5\n"
       "class Fl:\n"
       "    def __float__(self): return 2.5\n"
       "class Bad:\n"
       "    def __float__(self): raise KeyError('k')\n");
  const std::string finite = std::string("error invalid: ") + py::kPreparedParameterNotFinite;
  const std::string type = std::string("error invalid: ") + py::kPreparedParameterType;
  // -2**63 is the smallest int64 and stays an Int, while 2**63 is one past the largest and becomes
  // a Float. 10**400 exceeds the double range (about 1.8e308) and is reported as not finite. True
  // must give Bool although Python's bool is a subclass of int. An exception raised by __float__
  // comes through unchanged instead of becoming the type message.
  const std::pair<const char*, std::string> cases[] = {
      {"None", "Null"},
      {"True", "Bool(true)"},
      {"False", "Bool(false)"},
      {"1", "Int(1)"},
      {"-2**63", "Int(-9223372036854775808)"},
      {"2**63", "Float(9223372036854775808.000000)"},
      {"Ix()", "Int(5)"},
      {"10**400", finite},
      {"1.0", "Float(1.000000)"},
      {"Fl()", "Float(2.500000)"},
      {"decimal.Decimal('0.5')", "Float(0.500000)"},
      {"float('nan')", finite},
      {"float('-inf')", finite},
      {"'x'", "Str(x)"},
      {"S('y')", "Str(y)"},
      {"[1]", type},
      {"{'a': 1}", type},
      {"(1,)", type},
      {"{1}", type},
      {"b'x'", type},
      {"object()", type},
      {"Bad()", "error KeyError: 'k'"},
  };
  for (const auto& [expr, expected] : cases) EXPECT_EQ(convert_value(expr), expected) << expr;
}

std::string convert_dict(const std::string& expr, zql::ParameterMap* out = nullptr) {
  PyRef obj = eval(expr);
  if (!obj) return "eval failed: " + test::take_error();
  try {
    zql::ParameterMap map = py::prepared_parameters(obj.get());
    // `out` is written only on success; after an error it keeps its earlier contents.
    if (out) *out = std::move(map);
    return "ok";
  } catch (const DatabaseError& e) {
    return "error invalid: " + e.inner_message();
  } catch (const py::PyErrSet&) {
    return "error " + test::take_error();
  }
}

TEST(PreparedParameters, DictWalk) {
  // Grow and Shrink change the dict being walked from inside __index__, while their own value is
  // converted. Both return a valid 1, so the expected error can come only from the size change.
  // Sub's overrides offer a key that is not stored.
  exec("class Grow:\n"
       "    def __init__(self, d): self.d = d\n"
       "    def __index__(self):\n"
       "        self.d['new'] = 1\n"
       "        return 1\n"
       "class Shrink:\n"
       "    def __init__(self, d): self.d = d\n"
       "    def __index__(self):\n"
       "        self.d.clear()\n"
       "        return 1\n"
       "class Sub(dict):\n"
       "    def items(self): return [('hidden', 1)]\n"
       "    def __iter__(self): return iter(['hidden'])\n"
       "g = {}\n"
       "g['a'] = Grow(g)\n"
       "s = {}\n"
       "s['a'] = Shrink(s)\n"
       "s['b'] = 'payload'\n");
  zql::ParameterMap map;
  EXPECT_EQ(convert_dict("{'a': 1, 'b': 'x'}", &map), "ok");
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(convert_dict("Sub(x=2.5)", &map), "ok");
  // The map still held two entries from the previous call, so a size of 1 also shows that it was
  // replaced, not added to.
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "x");  // the stored items, not the overridden ones
  EXPECT_EQ(convert_dict("{1: 2}"), "error TypeError: 'int' object cannot be converted to 'PyString'");
  EXPECT_EQ(convert_dict("{'a': [1]}"), std::string("error invalid: ") + py::kPreparedParameterType);
  EXPECT_EQ(convert_dict("g"), "error RuntimeError: dictionary changed size during iteration");
  // Clearing the dict frees none of the items still to be converted.
  EXPECT_EQ(convert_dict("s"), "error RuntimeError: dictionary changed size during iteration");
}

}  // namespace
}  // namespace zorvanedb
