/*
 * Converts Python call arguments to C++ values by a one-letter kind, and names the argument in the
 * TypeError when one does not fit. The central switch fills a tagged value; the sequence readers
 * call it once per element, and kind l calls back into one of those readers. Failures follow one
 * path: a Python exception is left pending, a TypeError is rewritten with the argument's name, and
 * PyErrSet is thrown to unwind the C++ frames. The only state kept between calls is the cached
 * NumPy boolean type.
 */
#include "bindings/python/arg_convert.hpp"
#include "bindings/python/search_args.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

namespace zorvanedb::py {

namespace {

using Tag = Args::Value::Tag;

[[noreturn]] void type_error(PyObject* obj, const char* expected, const std::string& name) {
  PyRef tname = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!tname) throw PyErrSet{};
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", tname.get(), expected);
  reraise_with_argument_prefix(name);
}

// TypeError "'{type}' object cannot be converted to '{target}'", with the
// argument prefix: the search methods' wording.
[[noreturn]] void cannot_convert(PyObject* obj, const char* target, const std::string& name) {
  PyRef tname = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!tname) throw PyErrSet{};
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", tname.get(), target);
  reraise_with_argument_prefix(name);
}

// Null until the first NumPy boolean is recognised. Relaxed order is enough, because the pointer
// is only compared and never followed.
std::atomic<PyTypeObject*> g_numpy_bool_type{nullptr};

// Goes by the type's module and name, so NumPy need not be imported here. A failed lookup means
// "no", with its error cleared so that it cannot surface in a later, unrelated call.
bool type_is_numpy_bool(PyTypeObject* type) {
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  PyRef qualname = PyRef::steal(PyType_GetQualName(type));
  if (!qualname) {
    PyErr_Clear();
    return false;
  }
  // A class may set __module__ to something other than a str.
  if (!PyUnicode_Check(module.get())) return false;
  const char* m = PyUnicode_AsUTF8AndSize(module.get(), nullptr);
  const char* q = PyUnicode_AsUTF8AndSize(qualname.get(), nullptr);
  if (!m || !q) {
    PyErr_Clear();
    return false;
  }
  return std::strcmp(m, "numpy") == 0 && (std::strcmp(q, "bool_") == 0 || std::strcmp(q, "bool") == 0);
}

}  // namespace

// Needs a pending exception on entry.
void reraise_with_argument_prefix(const std::string& name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet{};
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // The fetched value may not be an exception instance yet; it must be one before it can carry a
  // traceback or serve as a cause.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  // Takes over the reference that PyErr_Fetch gave for the value; those for the type and traceback
  // were dropped above.
  PyRef original = PyRef::steal(value);
  PyRef text = original ? PyRef::steal(PyObject_Str(original.get())) : PyRef();
  // str() of an exception can run Python code and fail; the new message then ends after the
  // prefix.
  if (!text) PyErr_Clear();
  const char* msg = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (!msg) PyErr_Clear();
  PyRef message = PyRef::steal(PyUnicode_FromString(
      fmt::format("argument '{}': {}", name, msg ? msg : "").c_str()));
  if (!message) throw PyErrSet{};
  PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!exc) throw PyErrSet{};
  // PyException_SetCause steals the reference, hence release() and not get().
  if (original) PyException_SetCause(exc.get(), original.release());
  PyErr_SetObject(PyExc_TypeError, exc.get());
  throw PyErrSet{};
}

void refuse_non_sequence(PyObject* obj) {
  // Tested first, since a str also passes PySequence_Check.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    throw PyErrSet{};
  }
  if (PySequence_Check(obj)) return;
  PyRef tname = check(PyType_GetName(Py_TYPE(obj)));
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'Sequence'", tname.get());
  throw PyErrSet{};
}

Py_ssize_t sequence_length_hint(PyObject* obj, Py_ssize_t cap) {
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return n < cap ? n : cap;
}

bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type == g_numpy_bool_type.load(std::memory_order_relaxed)) return true;
  // The common built-in types can never be NumPy scalars; skip the lookups.
  if (PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyUnicode_CheckExact(obj) ||
      PyList_CheckExact(obj) || PyDict_CheckExact(obj) || PyTuple_CheckExact(obj) || obj == Py_None) {
    return false;
  }
  if (!type_is_numpy_bool(type)) return false;
  // Keep the type alive for the rest of the process: the cache compares pointers.
  PyTypeObject* expected = nullptr;
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  // If another type was stored in the meantime, the exchange fails and the extra reference is
  // given back. The answer is still true, since it rests on the names and not on the cache.
  if (!g_numpy_bool_type.compare_exchange_strong(expected, type)) Py_DECREF(reinterpret_cast<PyObject*>(type));
  return true;
}

std::optional<std::string> utf8_of(PyObject* str) {
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &len);
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Built with the length, so a text with embedded NUL characters stays whole.
  return std::string(data, static_cast<size_t>(len));
}

// Hot (here and below): on the path of a short call from Python (see frame.hpp).
[[gnu::hot]] void convert_argument(PyObject* obj, char kind, const std::string& name, Args::Value& out) {
  const bool optional = kind >= 'A' && kind <= 'Z';
  if (optional && obj == Py_None) {
    // Only the tag is written; the other fields keep what they held, so readers must go by the
    // tag.
    out.tag = Tag::None;
    return;
  }
  // Setting bit 0x20 folds upper case to lower: 'U' (0x55) becomes 'u' (0x75), and 'u' stays as it
  // is.
  switch (kind | 0x20) {
    case 'u': {
      // Takes bool as well (True gives 1) but refuses a float, even 3.0, with TypeError.
      PyRef index = PyRef::steal(PyNumber_Index(obj));
      if (!index) reraise_with_argument_prefix(name);
      const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
      // The error value is also a valid result: 18446744073709551615 converts to the same bits, so
      // only a pending exception tells the two apart.
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // Negative values raise OverflowError here already; keep it unchanged.
        reraise_with_argument_prefix(name);
      }
      out.tag = Tag::U64;
      out.u = v;
      return;
    }
    case 's':
    case 't': {
      if (!PyUnicode_Check(obj)) {
        // Kinds s and t accept the same objects and differ only in the wording of the refusal.
        if ((kind | 0x20) == 's') type_error(obj, "str", name);
        cannot_convert(obj, "PyString", name);
      }
      Py_ssize_t len = 0;
      const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
      if (!data) reraise_with_argument_prefix(name);
      out.tag = Tag::Text;
      out.s.assign(data, static_cast<size_t>(len));
      return;
    }
    case 'b':
    case 'p': {
      if (PyBool_Check(obj)) {
        out.b = obj == Py_True;
      } else if (is_numpy_bool(obj)) {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) reraise_with_argument_prefix(name);
        out.b = truth == 1;
      } else if ((kind | 0x20) == 'b') {
        type_error(obj, "bool", name);
      } else {
        cannot_convert(obj, "PyBool", name);
      }
      out.tag = Tag::Bool;
      return;
    }
    case 'f': {
      const double v = PyFloat_AsDouble(obj);
      // -1.0 is a legitimate argument too, so the pending exception decides.
      if (v == -1.0 && PyErr_Occurred()) reraise_with_argument_prefix(name);
      out.tag = Tag::F64;
      out.f = v;
      return;
    }
    case 'o':
      out.tag = Tag::Object;
      out.o = obj;
      return;
    case 'd':
      // Plain d lets None through as an object, whereas D has already returned above with
      // Tag::None.
      if (obj != Py_None && !PyDict_Check(obj)) cannot_convert(obj, "PyDict", name);
      out.tag = Tag::Object;
      out.o = obj;
      return;
    case 'v':
      // The errors raised inside lack the argument's name, which the handler adds. Items are
      // appended, so out.list must be empty on entry; a failure part way drops those already read.
      try {
        for_each_sequence_item(obj, [&](PyObject* item) {
          if (!PyUnicode_Check(item)) {
            PyRef tname = check(PyType_GetName(Py_TYPE(item)));
            PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'PyString'", tname.get());
            throw PyErrSet{};
          }
          Py_ssize_t len = 0;
          const char* data = PyUnicode_AsUTF8AndSize(item, &len);
          if (!data) throw PyErrSet{};
          out.list.emplace_back(data, static_cast<size_t>(len));
        });
      } catch (const PyErrSet&) {
        out.list.clear();
        reraise_with_argument_prefix(name);
      }
      out.tag = Tag::TextList;
      return;
    case 'l':
      // No handler here: read_text_sequence puts the name into its errors itself.
      out.list = read_text_sequence(obj, name);
      out.tag = Tag::TextList;
      return;
    case 'w':
      try {
        out.words = query_vector_from_python<uint64_t>(obj);
      } catch (const PyErrSet&) {
        reraise_with_argument_prefix(name);
      }
      out.tag = Tag::Words;
      return;
    default:
      // Signals a mistake in the C++ caller's kind letter, not in the Python argument, so no
      // Python exception is set.
      throw std::logic_error(fmt::format("unknown argument kind '{}' for {}", kind, name));
  }
}

namespace {

// Each element of a non-str sequence, converted as `kind`.
template <class F>
void read_sequence(PyObject* obj, const std::string& name, char kind, F&& take) {
  // Without the str test, "abc" would be read as three one-letter items.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyRef tname = check(PyType_GetName(Py_TYPE(obj)));
    PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to 'Sequence'", name.c_str(),
                 tname.get());
    throw PyErrSet{};
  }
  Args::Value value;
  for (Py_ssize_t i = 0;; ++i) {
    // With three items whose first empties the list during conversion, i = 1 meets n = 0 and the
    // loop ends with one value, where a length read once would lead to an IndexError.
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) throw PyErrSet{};
    if (i >= n) break;
    // Holds its own reference, since converting the item may run code that removes it from the
    // sequence.
    PyRef item = check(PySequence_GetItem(obj, i));
    convert_argument(item.get(), kind, name, value);
    take(value);
  }
}

}  // namespace

std::vector<uint64_t> read_u64_sequence(PyObject* obj, const std::string& name) {
  std::vector<uint64_t> values;
  read_sequence(obj, name, 'u', [&](Args::Value& v) { values.push_back(v.u); });
  return values;
}

std::vector<std::string> read_text_sequence(PyObject* obj, const std::string& name) {
  std::vector<std::string> values;
  // Moving the text out is fine although the value is reused: the next conversion assigns the
  // string afresh.
  read_sequence(obj, name, 's', [&](Args::Value& v) { values.push_back(std::move(v.s)); });
  return values;
}

}  // namespace zorvanedb::py
