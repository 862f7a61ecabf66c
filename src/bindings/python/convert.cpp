/*
 * Converts values in both directions between Python and JSON. Going to JSON, convert settles None,
 * booleans and integers first, passes the rest to from_float_protocol_or_later, and recurses
 * through convert_list and convert_dict, which bracket their work with enter and leave. The stack
 * of open containers in path_ serves both the cycle check in enter and cycle_probe, which takes
 * over beyond the depth limit. Going to Python, json_to_py is a plain recursion over the value's
 * type.
 */
#include "bindings/python/convert.hpp"

#include "bindings/python/arg_convert.hpp"
#include "bindings/python/exceptions.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

namespace zorvanedb::py {

namespace {

// Holds the state of one conversion. run and run_list start at depth 0 and are called on a fresh
// object, so path_ is empty and too_deep_ false at the start.
class ToJson {
 public:
  ConvertedJson run(PyObject* obj) {
    ConvertedJson out;
    out.value = convert(obj, 0);
    out.too_deep = too_deep_;
    return out;
  }
  ConvertedJson run_list(PyObject* list) {
    ConvertedJson out;
    out.value = convert_list(list, 0);
    out.too_deep = too_deep_;
    return out;
  }

 private:
  // `depth` counts the containers around `obj`.
  Json convert(PyObject* obj, size_t depth) {
    if (obj == Py_None) return nullptr;
    // Tested before int because bool is a subclass of int: True would otherwise become the number
    // 1.
    if (PyBool_Check(obj)) return obj == Py_True;
    if (PyLong_Check(obj)) {
      if (auto v = small_int(obj)) return *v;
      return from_float_protocol_or_later(obj, depth);
    }
    if (is_numpy_bool(obj)) {
      const int truth = PyObject_IsTrue(obj);
      if (truth >= 0) return truth == 1;
      PyErr_Clear();
      return nullptr;
    }
    if (PyIndex_Check(obj)) {
      PyRef index = PyRef::steal(PyNumber_Index(obj));
      if (index) {
        if (auto v = small_int(index.get())) return *v;
      } else {
        PyErr_Clear();
      }
    }
    return from_float_protocol_or_later(obj, depth);
  }

  // An int that fits in a signed 64-bit integer, in the normal form.
  static std::optional<Json> small_int(PyObject* integer) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (overflow != 0) return std::nullopt;
    // -1 is both a valid result and the error mark, so only PyErr_Occurred tells them apart.
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (v >= 0) return Json(static_cast<uint64_t>(v));
    return Json(static_cast<int64_t>(v));
  }

  // The last steps of the order, also reached by ints too large for 64 bits. 2**70 becomes a float
  // here, while 10**400 makes PyFloat_AsDouble raise OverflowError, which is cleared, and since it
  // is no str, dict or list either it ends as null.
  Json from_float_protocol_or_later(PyObject* obj, size_t depth) {
    // The float protocol is tried before the str, dict and list tests. Exact
    // built-in strings and containers have no float conversion, so the
    // attempt is skipped for them (their subclasses may define one).
    if (!PyUnicode_Check(obj) && !PyDict_Check(obj) && !PyList_Check(obj)) {
      const double d = PyFloat_AsDouble(obj);
      if (!(d == -1.0 && PyErr_Occurred())) {
        if (std::isfinite(d)) return d;
        return nullptr;
      }
      PyErr_Clear();
    } else if (has_float_protocol(obj)) {
      const double d = PyFloat_AsDouble(obj);
      if (!(d == -1.0 && PyErr_Occurred())) {
        if (std::isfinite(d)) return d;
        return nullptr;
      }
      PyErr_Clear();
    }
    if (PyUnicode_Check(obj)) {
      if (auto s = utf8_of(obj)) return std::move(*s);
      return nullptr;
    }
    if (PyDict_Check(obj)) return convert_dict(obj, depth);
    if (PyList_Check(obj)) return convert_list(obj, depth);
    return nullptr;
  }

  // Subclasses of str, dict and list may define __float__ (or __index__).
  static bool has_float_protocol(PyObject* obj) {
    if (PyUnicode_CheckExact(obj) || PyDict_CheckExact(obj) || PyList_CheckExact(obj)) return false;
    PyTypeObject* t = Py_TYPE(obj);
    return PyType_GetSlot(t, Py_nb_float) != nullptr || PyType_GetSlot(t, Py_nb_index) != nullptr;
  }

  // Entering a container: cycle check, depth accounting, recursion guard.
  bool enter(PyObject* container, size_t depth) {
    // A linear scan is enough: path_ holds one entry per open container, and the check below keeps
    // it at kMaxJsonDepth entries or fewer.
    for (PyObject* open : path_) {
      if (open == container) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while converting a container that contains itself");
        throw PyErrSet{};
      }
    }
    // The outermost container has depth 0, so kMaxJsonDepth nested containers pass and the next
    // one is refused.
    if (depth + 1 > kMaxJsonDepth) {
      // Deeper than any stored value may be: the caller refuses the write.
      too_deep_ = true;
      // Nothing was pushed, so a caller that gets false must not call leave.
      return false;
    }
    if (Py_EnterRecursiveCall(" while converting to JSON") != 0) throw PyErrSet{};
    path_.push_back(container);
    return true;
  }
  void leave() {
    path_.pop_back();
    Py_LeaveRecursiveCall();
  }

  Json convert_list(PyObject* list, size_t depth) {
    if (!enter(list, depth)) return cycle_probe(list, depth);
    Json arr = Json::array();
    try {
      // The size is read again on each round and the item held by its own reference, as converting
      // an item may run Python code that shortens the list or drops the item.
      for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
        PyRef item = PyRef::borrow(PyList_GetItem(list, i));
        if (!item) {
          PyErr_Clear();
          break;
        }
        arr.push_back(convert(item.get(), depth + 1));
      }
    } catch (...) {
      leave();
      throw;
    }
    leave();
    return arr;
  }

  Json convert_dict(PyObject* dict, size_t depth) {
    if (!enter(dict, depth)) return cycle_probe(dict, depth);
    Json obj = Json::object();
    // Members are appended in the dict's order and sorted once at the end.
    auto& members = obj.get_ref<Json::object_t&>();
    try {
      const Py_ssize_t size = PyDict_Size(dict);
      members.reserve(static_cast<size_t>(size));
      Py_ssize_t pos = 0;
      PyObject* key_b = nullptr;
      PyObject* value_b = nullptr;
      while (PyDict_Next(dict, &pos, &key_b, &value_b)) {
        PyRef key = PyRef::borrow(key_b);
        PyRef value = PyRef::borrow(value_b);
        if (PyUnicode_Check(key.get())) {
          if (auto k = utf8_of(key.get())) {
            Json v = convert(value.get(), depth + 1);
            members.append_unordered(std::move(*k), std::move(v));
          }
        }
        // PyDict_Next requires a dict that keeps its size, but converting a value may run Python
        // code that adds or removes keys; the check comes before the next step of the walk.
        if (PyDict_Size(dict) != size) {
          set_internal_error("dictionary changed size during iteration");
          throw PyErrSet{};
        }
      }
      members.settle();
    } catch (...) {
      leave();
      throw;
    }
    leave();
    return obj;
  }

  // Past the depth limit the value is refused anyway; the rest of it is
  // only walked to tell a self-containing container (RecursionError) from a
  // merely deep one. The walk follows containers only and is iterative.
  Json cycle_probe(PyObject* container, size_t) {
    struct Step {
      PyRef obj;
      bool leaving;
    };
    // Starts from the containers still being converted, so a link back to one of those ancestors
    // also counts as a cycle.
    std::unordered_set<PyObject*> open(path_.begin(), path_.end());
    // Containers fully explored without meeting an open one: nothing they
    // reach can close a cycle, so shared sub-containers are walked once.
    std::unordered_set<PyObject*> done;
    std::vector<Step> stack;
    stack.push_back({PyRef::borrow(container), false});
    while (!stack.empty()) {
      Step step = std::move(stack.back());
      stack.pop_back();
      PyObject* obj = step.obj.get();
      if (step.leaving) {
        open.erase(obj);
        done.insert(obj);
        continue;
      }
      // For [x, x] with x a container, two steps for x are pushed; the second finds x in `done`
      // and is dropped instead of being taken for a cycle.
      if (done.count(obj)) continue;
      if (!open.insert(obj).second) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while converting a container that contains itself");
        throw PyErrSet{};
      }
      // Pushed before the children, so it is popped after everything below the container has been
      // explored; until then the container stays in `open`.
      stack.push_back({PyRef::borrow(obj), true});
      if (PyList_Check(obj)) {
        for (Py_ssize_t i = PyList_Size(obj) - 1; i >= 0; --i) {
          PyObject* item = PyList_GetItem(obj, i);
          if (item && (PyList_Check(item) || PyDict_Check(item))) stack.push_back({PyRef::borrow(item), false});
        }
      } else {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(obj, &pos, &k, &v)) {
          if (PyUnicode_Check(k) && (PyList_Check(v) || PyDict_Check(v))) {
            stack.push_back({PyRef::borrow(v), false});
          }
        }
      }
    }
    PyErr_Clear();
    return nullptr;
  }

  // Borrowed pointers from the outermost open container to the innermost; each container is kept
  // alive by its caller's reference while it is listed.
  std::vector<PyObject*> path_;
  // Once set it stays set: the rest of the value is still converted, with null in place of each
  // container beyond the limit.
  bool too_deep_ = false;
};

}  // namespace

ConvertedJson py_to_json(PyObject* obj) { return ToJson().run(obj); }

ConvertedJson py_list_to_json_array(PyObject* list) { return ToJson().run_list(list); }

DatabaseError error_json_too_deep() {
  return DatabaseError::invalid_input("JSON 嵌套深度超过 128 层 (JSON nesting deeper than 128 levels)");
}

PyRef json_to_py(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return PyRef::borrow(Py_None);
    case Json::value_t::boolean:
      return PyRef::borrow(value.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_unsigned: {
      const uint64_t u = value.get<uint64_t>();
      // The limit mirrors small_int, which stores no unsigned value above 2^63 - 1: 2^63 comes
      // back as the float 9223372036854775808.0, not as an int.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return check(PyFloat_FromDouble(static_cast<double>(u)));
      }
      return check(PyLong_FromUnsignedLongLong(u));
    }
    case Json::value_t::number_integer:
      return check(PyLong_FromLongLong(value.get<int64_t>()));
    case Json::value_t::number_float:
      return check(PyFloat_FromDouble(value.get<double>()));
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    case Json::value_t::array: {
      PyRef list = check(PyList_New(static_cast<Py_ssize_t>(value.size())));
      Py_ssize_t i = 0;
      for (const auto& item : value) {
        // Should a later item throw, the list is released half filled; its remaining slots are
        // null, which list deallocation accepts.
        PyRef converted = json_to_py(item);
        PyList_SetItem(list.get(), i++, converted.release());  // steals
      }
      return list;
    }
    case Json::value_t::object: {
      PyRef dict = check(PyDict_New());
      for (const auto& [key, item] : value.items()) {
        PyRef converted = json_to_py(item);
        PyRef k = PyRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (!k || PyDict_SetItem(dict.get(), k.get(), converted.get()) < 0) {
          if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PyErrSet{};
          PyErr_Clear();  // the item is left out
        }
      }
      return dict;
    }
    case Json::value_t::binary:
      break;
  }
  return PyRef::borrow(Py_None);
}

}  // namespace zorvanedb::py
