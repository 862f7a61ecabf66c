// The method frame: how every Python method of ZorvaneDB, Transaction and
// PreparedZql reaches its C++ body.
//
// A method is declared once, as a constexpr MethodSpec:
//   - `signature`: the exact text signature, "link($self, src, dst, label=\"related\", weight=1.0)".
//     Parameter names and defaults are parsed from it, so the signature that
//     Python shows and the defaults the body gets can never disagree.
//   - `kinds`: one letter per parameter: u (unsigned 64-bit int), s (str),
//     t (str, refusing other values as "cannot be converted to 'PyString'",
//     the search methods' wording), b (bool, NumPy bool accepted), f (float),
//     o (any object, converted by the body), l (a sequence of str; a str
//     itself is refused); upper case (U, S, T, B, F, L) accepts None as
//     "not given". The search methods add p (bool, refusals naming
//     'PyBool'), d (a dict or None, kept as the object; refusals naming
//     'PyDict'), v / V (a sequence of str read by iterating; a str is
//     refused as "Can't extract `str` to `Vec`") and w (a sequence of
//     unsigned 64-bit words read by the query-vector conversion, for id
//     lists taken like a u64 query); see arg_convert.hpp.
//   - `access`: shared or exclusive access to the object for the call, or none.
//   - `style`: how a DatabaseError becomes a Python exception (T typed,
//     R RuntimeError, V ValueError, VM ValueError with MemoryError for the
//     capacity errors, N none expected).
//
// A call runs, in order: argument matching (interpreter-style TypeErrors
// naming the method), instance check and access ("Already borrowed" /
// "Already mutably borrowed"), conversion parameter by parameter (a TypeError
// gets the prefix "argument '{name}': " with the original as its cause;
// OverflowError passes unchanged), the body, and the mapping of failures:
// DatabaseError by style, PyErrSet as "already set", std::bad_alloc as
// MemoryError, any other C++ exception as zorvanedb.InternalError.
//
// Everything here runs with the interpreter lock held.
#pragma once

#include "bindings/python/py_ref.hpp"
#include "common/error.hpp"

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb::py {

enum class Access : uint8_t { None, Shared, Exclusive };
enum class ErrorStyle : uint8_t { Typed, Runtime, Value, ValueMemory, None };

// Every object whose class has methods starts with this header; the frame
// counts accesses in it (0 free, n > 0 shared holders, -1 exclusive).
struct MethodObject {
  PyObject_HEAD
  int64_t borrow;
};

// The converted arguments of one call, by parameter position.
class Args {
 public:
  struct Value {
    enum class Tag : uint8_t { None, U64, F64, Bool, Text, Object, TextList, Words } tag = Tag::None;
    uint64_t u = 0;
    double f = 0;
    bool b = false;
    std::string s;
    std::vector<std::string> list;
    std::vector<uint64_t> words;
    PyObject* o = nullptr;  // borrowed from the call (or Py_None)
  };

  uint64_t u64(size_t i) const { return at(i, Value::Tag::U64).u; }
  double f64(size_t i) const { return at(i, Value::Tag::F64).f; }
  bool boolean(size_t i) const { return at(i, Value::Tag::Bool).b; }
  const std::string& text(size_t i) const { return at(i, Value::Tag::Text).s; }
  // Any-object parameters: the object as given, Py_None for a None default.
  PyObject* object(size_t i) const { return at(i, Value::Tag::Object).o; }
  const std::vector<uint64_t>& words(size_t i) const { return at(i, Value::Tag::Words).words; }
  bool given(size_t i) const { return values_.at(i).tag != Value::Tag::None; }

  std::optional<uint64_t> opt_u64(size_t i) const;
  std::optional<double> opt_f64(size_t i) const;
  std::optional<bool> opt_boolean(size_t i) const;
  std::optional<std::string> opt_text(size_t i) const;
  std::optional<std::vector<std::string>> opt_text_list(size_t i) const;

  // Most methods take at most eight parameters (the traversal methods take
  // eight): their values live in the frame itself, so a call allocates
  // nothing for them.
  using Values = absl::InlinedVector<Value, 8>;
  Values& values() { return values_; }

 private:
  const Value& at(size_t i, Value::Tag expected) const;
  Values values_;
};

using Body = PyObject* (*)(PyObject* self, Args& args);

struct MethodSpec {
  const char* signature;
  const char* doc;    // description after the signature; "" for none
  const char* kinds;  // one letter per parameter after $self
  Access access;
  ErrorStyle style;
  Body body;
  PyTypeObject* (*self_type)();  // the class the method belongs to
};

// Parsed once per spec.
struct ParsedSpec {
  std::string name;
  std::string doc;  // "sig\n--\n\ndescription"
  std::vector<std::string> params;
  std::vector<std::optional<std::string>> defaults;  // literal text of each default
  // The value each default literal gives its parameter (a default-made
  // value where there is no default), converted once here, not per call.
  std::vector<Args::Value> default_values;
  bool no_args = false;
};

// Parses a spec; throws std::logic_error when the signature and kinds disagree.
ParsedSpec parse_spec(const MethodSpec& spec);

// The frame itself (entry functions below call these).
PyObject* call_fast(const MethodSpec& spec, const ParsedSpec& parsed, PyObject* self,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_noargs(const MethodSpec& spec, const ParsedSpec& parsed, PyObject* self);

template <const MethodSpec& S>
const ParsedSpec& parsed_spec() {
  static const ParsedSpec p = parse_spec(S);
  return p;
}

// The frame and the path of the short reads under it (argument matching and
// conversion, the access and frame guards, the operation gate, the store
// read lock, the reachable call and its result list) are marked hot, which
// makes the linker lay them out together. A call that comes after other work
// has evicted the caches and the address translations, as a call from a
// Python loop does, then reads a few pages of code instead of one page per
// function, each with its own page-table walk. Layout only: no behaviour
// depends on it.
template <const MethodSpec& S>
[[gnu::hot]] PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_fast(S, parsed_spec<S>(), self, args, nargs, kwnames);
}

template <const MethodSpec& S>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return call_noargs(S, parsed_spec<S>(), self);
}

// The method-table record of a spec (names and docs have static storage).
template <const MethodSpec& S>
PyMethodDef method_def() {
  const ParsedSpec& p = parsed_spec<S>();
  if (p.no_args) {
    return {p.name.c_str(), reinterpret_cast<PyCFunction>(noargs_entry<S>), METH_NOARGS, p.doc.c_str()};
  }
  return {p.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<S>)),
          METH_FASTCALL | METH_KEYWORDS, p.doc.c_str()};
}

// Sets the Python exception for a DatabaseError under the given style.
void set_database_error(const DatabaseError& error, ErrorStyle style);

// Runs `fn` (returning a new reference) with the frame's failure mapping;
// for type slots and module functions that are not table methods.
template <typename Fn>
PyObject* guarded(ErrorStyle style, Fn&& fn);

// Takes and gives back access to a method object (RAII).
class AccessGuard {
 public:
  AccessGuard() = default;
  // Throws PyErrSet with RuntimeError set when access is refused.
  AccessGuard(PyObject* self, Access access);
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;
  AccessGuard(AccessGuard&& o) noexcept;
  AccessGuard& operator=(AccessGuard&& o) noexcept;
  ~AccessGuard();

 private:
  MethodObject* obj_ = nullptr;
  Access access_ = Access::None;
};

// Number of binding frames on this thread that hold the interpreter lock.
int frames_holding_interpreter_lock();

namespace detail {
void map_current_exception(ErrorStyle style);
// Sets this thread's frame count to 0 and returns the old one (for the span
// in which a frame gives up the interpreter lock), and restores it.
int suspend_frame_count();
void resume_frame_count(int frames);
struct FrameCounter {
  FrameCounter();
  ~FrameCounter();
};
}  // namespace detail

template <typename Fn>
[[gnu::hot]] PyObject* guarded(ErrorStyle style, Fn&& fn) {
  detail::FrameCounter counter;
  try {
    return fn();
  } catch (...) {
    detail::map_current_exception(style);
    return nullptr;
  }
}

}  // namespace zorvanedb::py
