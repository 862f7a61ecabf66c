/*
 * Carries a Python method call into its C++ body. parse_spec turns a method's declared signature
 * into names, defaults and a docstring; call_fast uses that to match arguments to slots, then
 * checks the type of self, takes access to the object, converts the arguments and runs the body.
 * call_noargs does the same without the argument steps. Failures travel as C++ exceptions, and
 * map_current_exception turns them into a Python error in the method's style. A per-thread counter
 * records how many frames are active.
 */
#include "bindings/python/frame.hpp"

#include "bindings/python/arg_convert.hpp"
#include "bindings/python/exceptions.hpp"

#include <fmt/format.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace zorvanedb::py {

namespace {

thread_local int t_frames = 0;

using Tag = Args::Value::Tag;

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

// Splits the parameter list at top-level commas (commas inside quoted
// defaults stay).
std::vector<std::string> split_params(std::string_view list) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    // Quotes are kept in the text, so default_value can recognise a string literal. There is no
    // escape handling; a quote simply toggles the state. `a, b="x,y"` gives two parameters.
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// The value of a default literal for a parameter of the given kind.
Args::Value default_value(const std::string& literal, char kind, const std::string& where) {
  Args::Value v;
  if (literal == "None") {
    if (kind == 'o' || kind == 'd') {
      v.tag = Tag::Object;
      v.o = Py_None;
    }
    return v;  // "not given" for the optional kinds
  }
  // Setting bit 0x20 lowers an ASCII letter: 'U' (0x55) becomes 'u' (0x75).
  const char k = static_cast<char>(kind | 0x20);  // the optional kinds default like the plain ones
  if ((k == 's' || k == 't') && literal.size() >= 2 && literal.front() == '"' && literal.back() == '"') {
    v.tag = Tag::Text;
    v.s = literal.substr(1, literal.size() - 2);
    return v;
  }
  if ((k == 'b' || k == 'p') && (literal == "True" || literal == "False")) {
    v.tag = Tag::Bool;
    v.b = literal == "True";
    return v;
  }
  if (k == 'u' && literal.find_first_not_of("0123456789") == std::string::npos) {
    v.tag = Tag::U64;
    v.u = std::stoull(literal);
    return v;
  }
  if (k == 'f') {
    v.tag = Tag::F64;
    v.f = std::stod(literal);
    return v;
  }
  throw std::logic_error("default " + literal + " does not fit its kind in " + where);
}

// Parameters without a default count as required: with three parameters of which one has a
// default, the text is "from 2 to 3 positional arguments".
std::string positional_count_text(const ParsedSpec& p) {
  size_t required = 0;
  for (const auto& d : p.defaults) {
    if (!d) ++required;
  }
  const size_t n = p.params.size();
  if (required == n) return fmt::format("{} positional argument{}", n, n == 1 ? "" : "s");
  return fmt::format("from {} to {} positional arguments", required, n);
}

[[noreturn]] void throw_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PyErrSet{};
}

// Matches the call's positional and keyword arguments to parameter slots
// (borrowed references; null for "not passed").
using Slots = absl::InlinedVector<PyObject*, 8>;

[[gnu::hot]] Slots match_arguments(const ParsedSpec& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const size_t n = p.params.size();
  Slots slots(n, nullptr);
  // Checked before the copy below, which writes one slot per positional argument and would
  // otherwise run past the end of `slots`.
  if (static_cast<size_t>(nargs) > n) {
    throw_type_error(fmt::format("{}() takes {} but {} were given", p.name, positional_count_text(p), nargs));
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<size_t>(i)] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      Py_ssize_t len = 0;
      const char* utf8 = key ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
      if (!utf8) throw PyErrSet{};
      const std::string_view name(utf8, static_cast<size_t>(len));
      size_t idx = n;
      for (size_t i = 0; i < n; ++i) {
        if (p.params[i] == name) {
          idx = i;
          break;
        }
      }
      if (idx == n) {
        throw_type_error(fmt::format("{}() got an unexpected keyword argument '{}'", p.name, name));
      }
      if (slots[idx]) {
        throw_type_error(fmt::format("argument for {}() given by name ('{}') and position ({})", p.name,
                                     name, idx + 1));
      }
      // Keyword values follow the positional ones in `args`, in the order of `kwnames`: with nargs
      // 1 the first keyword's value is args[1].
      slots[idx] = args[nargs + k];
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!slots[i] && !p.defaults[i]) {
      throw_type_error(
          fmt::format("{}() missing required argument '{}' (pos {})", p.name, p.params[i], i + 1));
    }
  }
  return slots;
}

// Has to pass before an AccessGuard is made, since the guard casts self to MethodObject and writes
// its borrow count.
[[gnu::hot]] void check_instance(const MethodSpec& spec, PyObject* self) {
  PyTypeObject* type = spec.self_type();
  if (!type) throw PyErrSet{};
  if (PyObject_TypeCheck(self, type)) return;
  PyRef expected = check(PyType_GetName(type));
  PyRef actual = check(PyType_GetName(Py_TYPE(self)));
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%U'", actual.get(), expected.get());
  throw PyErrSet{};
}

[[gnu::hot]] Args convert_arguments(const MethodSpec& spec, const ParsedSpec& p, const Slots& slots) {
  Args out;
  auto& values = out.values();
  values.resize(p.params.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    const char kind = spec.kinds[i];
    if (!slots[i]) {
      values[i] = p.default_values[i];
      continue;
    }
    convert_argument(slots[i], kind, p.params[i], values[i]);
  }
  return out;
}

}  // namespace

// ---- Args --------------------------------------------------------------------

[[gnu::hot]] const Args::Value& Args::at(size_t i, Value::Tag expected) const {
  // A body that disagrees with its kinds string gets an exception rather than another kind's
  // field, and map_current_exception reports it as InternalError.
  const Value& v = values_.at(i);
  if (v.tag != expected) throw std::logic_error("argument read with the wrong kind");
  return v;
}

std::optional<uint64_t> Args::opt_u64(size_t i) const {
  if (!given(i)) return std::nullopt;
  return u64(i);
}
std::optional<double> Args::opt_f64(size_t i) const {
  if (!given(i)) return std::nullopt;
  return f64(i);
}
std::optional<bool> Args::opt_boolean(size_t i) const {
  if (!given(i)) return std::nullopt;
  return boolean(i);
}
std::optional<std::string> Args::opt_text(size_t i) const {
  if (!given(i)) return std::nullopt;
  return text(i);
}
[[gnu::hot]] std::optional<std::vector<std::string>> Args::opt_text_list(size_t i) const {
  if (!given(i)) return std::nullopt;
  return at(i, Value::Tag::TextList).list;
}

// ---- spec parsing -----------------------------------------------------------------

ParsedSpec parse_spec(const MethodSpec& spec) {
  ParsedSpec p;
  const std::string_view sig = spec.signature;
  const size_t open = sig.find('(');
  if (open == std::string_view::npos || sig.back() != ')') {
    throw std::logic_error(std::string("malformed signature: ") + spec.signature);
  }
  p.name = std::string(sig.substr(0, open));
  // The 2 taken off stands for the parentheses: for "delete($self, id)" the size is 17 and `open`
  // is 6, so 9 characters remain, "$self, id", and after $self is dropped only id is left.
  auto params = split_params(sig.substr(open + 1, sig.size() - open - 2));
  if (params.empty() || params.front() != "$self") {
    throw std::logic_error("signature must start with $self: " + p.name);
  }
  params.erase(params.begin());
  for (const auto& param : params) {
    const size_t eq = param.find('=');
    if (eq == std::string::npos) {
      p.params.push_back(param);
      p.defaults.emplace_back(std::nullopt);
    } else {
      p.params.push_back(trim(std::string_view(param).substr(0, eq)));
      p.defaults.emplace_back(trim(std::string_view(param).substr(eq + 1)));
    }
  }
  // convert_arguments reads kinds[i] for each parameter without a bounds check, so the lengths
  // must agree from here on.
  if (std::strlen(spec.kinds) != p.params.size()) {
    throw std::logic_error("kinds do not match the parameters of " + p.name);
  }
  for (size_t i = 0; i < p.params.size(); ++i) {
    p.default_values.push_back(p.defaults[i] ? default_value(*p.defaults[i], spec.kinds[i], p.name)  // validates
                                             : Args::Value{});
  }
  p.no_args = p.params.empty();
  // The "--" line is CPython's marker between a text signature and the doc: inspect reads the part
  // before it, __doc__ shows the part after it.
  p.doc = std::string(spec.signature) + "\n--\n\n" + spec.doc;
  return p;
}

// ---- access ---------------------------------------------------------------------

[[gnu::hot]] AccessGuard::AccessGuard(PyObject* self, Access access) {
  if (access == Access::None) return;
  // The borrow count is 0 when free, -1 under one exclusive holder and n under n shared holders. A
  // conflicting request raises at once instead of waiting, so a call that re-enters the same
  // object through Python code gets an exception, not a deadlock.
  auto* obj = reinterpret_cast<MethodObject*>(self);
  if (access == Access::Exclusive) {
    if (obj->borrow != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      throw PyErrSet{};
    }
    obj->borrow = -1;
  } else {
    if (obj->borrow < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      throw PyErrSet{};
    }
    ++obj->borrow;
  }
  // Recorded only after the count has changed; a refused access leaves by the throws above with
  // the count as it was.
  obj_ = obj;
  access_ = access;
}

// The source is left with a null object, so its destructor gives nothing back and the access is
// returned once.
AccessGuard::AccessGuard(AccessGuard&& o) noexcept
    : obj_(std::exchange(o.obj_, nullptr)), access_(std::exchange(o.access_, Access::None)) {}

AccessGuard& AccessGuard::operator=(AccessGuard&& o) noexcept {
  if (this != &o) {
    this->~AccessGuard();
    obj_ = std::exchange(o.obj_, nullptr);
    access_ = std::exchange(o.access_, Access::None);
  }
  return *this;
}

[[gnu::hot]] AccessGuard::~AccessGuard() {
  if (!obj_) return;
  if (access_ == Access::Exclusive) {
    obj_->borrow = 0;
  } else if (obj_->borrow > 0) {
    --obj_->borrow;
  }
  obj_ = nullptr;
}

// ---- error mapping ------------------------------------------------------------------

void set_database_error(const DatabaseError& error, ErrorStyle style) {
  const std::string full = error.message();
  switch (style) {
    case ErrorStyle::Typed:
      switch (error.kind()) {
        case ErrorKind::ReadOnly: return set_error(read_only_error_type(), full);
        case ErrorKind::RecoveryRequired: return set_error(recovery_required_error_type(), full);
        case ErrorKind::ImmutableGenerationInvalid: return set_error(immutable_artifact_error_type(), full);
        case ErrorKind::GenerationBusy: return set_error(generation_busy_error_type(), full);
        case ErrorKind::UnsupportedDatabaseVersion:
          return set_error(unsupported_database_version_error_type(), full);
        case ErrorKind::InvalidInput: return set_error(PyExc_ValueError, error.inner_message());
        default: return set_error(PyExc_RuntimeError, full);
      }
    case ErrorStyle::Runtime: return set_error(PyExc_RuntimeError, full);
    case ErrorStyle::Value: return set_error(PyExc_ValueError, full);
    case ErrorStyle::ValueMemory:
      if (error.kind() == ErrorKind::CapacityReservationRejected ||
          error.kind() == ErrorKind::CapacityAllocationFailed) {
        return set_error(PyExc_MemoryError, full);
      }
      return set_error(PyExc_ValueError, full);
    case ErrorStyle::None:
      // A method that cannot fail in the database did: a broken invariant.
      return set_internal_error("unexpected database error: " + full);
  }
}

namespace detail {

[[gnu::hot]] FrameCounter::FrameCounter() { ++t_frames; }
[[gnu::hot]] FrameCounter::~FrameCounter() { --t_frames; }

// Sets the count to zero and returns the old one, which the caller must hand to resume_frame_count
// on the same thread, as the counter is thread-local.
int suspend_frame_count() { return std::exchange(t_frames, 0); }
void resume_frame_count(int frames) { t_frames = frames; }

void map_current_exception(ErrorStyle style) {
  try {
    // Rethrows the exception being handled, so this function may only be called from inside a
    // catch block; elsewhere a bare throw ends the process. The handler for std::bad_alloc must
    // stay before the one for std::exception, its base class, or memory failures would be reported
    // as InternalError.
    throw;
  } catch (const PyErrSet&) {
    // Returning null to Python without an error set would itself be an error, so one is supplied.
    if (!PyErr_Occurred()) set_internal_error("a failure was reported without a Python error");
  } catch (const DatabaseError& e) {
    set_database_error(e, style);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_error(e.what());
  } catch (...) {
    set_internal_error("unknown C++ exception");
  }
}

}  // namespace detail

int frames_holding_interpreter_lock() { return t_frames; }

// ---- the frame --------------------------------------------------------------------------

[[gnu::hot]] PyObject* call_fast(const MethodSpec& spec, const ParsedSpec& parsed, PyObject* self,
                                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(spec.style, [&] [[gnu::hot]] () -> PyObject* {
    Slots slots = match_arguments(parsed, args, nargs, kwnames);
    check_instance(spec, self);
    // Taken before the arguments are converted, because conversion may run Python code such as
    // __index__; an exclusive method called again on the same object from there raises "Already
    // borrowed". `converted` is destroyed before `access`, so the access is held until the
    // arguments are gone.
    AccessGuard access(self, spec.access);
    Args converted = convert_arguments(spec, parsed, slots);
    return spec.body(self, converted);
  });
}

PyObject* call_noargs(const MethodSpec& spec, const ParsedSpec&, PyObject* self) {
  return guarded(spec.style, [&]() -> PyObject* {
    check_instance(spec, self);
    AccessGuard access(self, spec.access);
    // With no values in it, a body that reads an argument here gets an exception from Args::at.
    Args none;
    return spec.body(self, none);
  });
}

}  // namespace zorvanedb::py
