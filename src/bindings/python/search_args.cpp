#include "bindings/python/search_args.hpp"

#include "bindings/python/arg_convert.hpp"
#include "bindings/python/bulk_convert.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/frame.hpp"
#include "bindings/python/value_classes.hpp"
#include "bindings/python/vector_convert.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

namespace zorvanedb::py {

namespace {

// At most this many elements are reserved from a sequence's own length
// claim; a longer vector grows as it is read.
constexpr Py_ssize_t kReserveCap = Py_ssize_t{1} << 16;

// What a one-dimensional buffer holds, when the fast path can read it.
enum class BufferKind { None, Double, Float, Word };

// The element kind of a buffer format, native little-endian only ("@", "="
// and "<" prefixes; x86-64 is little-endian).
BufferKind buffer_kind(const char* format, Py_ssize_t itemsize) {
  std::string_view f = format ? format : "B";
  if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.remove_prefix(1);
  if (f.size() != 1) return BufferKind::None;
  switch (f[0]) {
    case 'd': return itemsize == 8 ? BufferKind::Double : BufferKind::None;
    case 'f': return itemsize == 4 ? BufferKind::Float : BufferKind::None;
    case 'Q':
    case 'L': return itemsize == 8 ? BufferKind::Word : BufferKind::None;
    default: return BufferKind::None;
  }
}

// Borrows the buffer of `obj` for the duration of a read.
class BufferView {
 public:
  explicit BufferView(PyObject* obj) {
    if (!PyObject_CheckBuffer(obj)) return;
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) {
      PyErr_Clear();  // the item-by-item path reads it instead
      return;
    }
    held_ = true;
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  BufferKind kind() const {
    if (!held_ || view_.ndim != 1 || !view_.shape) return BufferKind::None;
    return buffer_kind(view_.format, view_.itemsize);
  }
  Py_ssize_t size() const { return view_.shape[0]; }
  template <typename E>
  E at(Py_ssize_t i) const {
    const Py_ssize_t stride = view_.strides ? view_.strides[0] : view_.itemsize;
    E e;
    std::memcpy(&e, static_cast<const char*>(view_.buf) + i * stride, sizeof(E));
    return e;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// A float or double buffer read as floats, or nothing when the fast path
// does not apply.
std::optional<std::vector<float>> floats_from_buffer(PyObject* obj) {
  BufferView view(obj);
  const BufferKind kind = view.kind();
  if (kind != BufferKind::Double && kind != BufferKind::Float) return std::nullopt;
  std::vector<float> out(static_cast<size_t>(view.size()));
  for (Py_ssize_t i = 0; i < view.size(); ++i) {
    out[static_cast<size_t>(i)] =
        kind == BufferKind::Double ? static_cast<float>(view.at<double>(i)) : view.at<float>(i);
  }
  return out;
}

std::optional<std::vector<uint64_t>> words_from_buffer(PyObject* obj) {
  BufferView view(obj);
  if (view.kind() != BufferKind::Word) return std::nullopt;
  std::vector<uint64_t> out(static_cast<size_t>(view.size()));
  for (Py_ssize_t i = 0; i < view.size(); ++i) out[static_cast<size_t>(i)] = view.at<uint64_t>(i);
  return out;
}

// The values of an exact list's items, read by index as its iterator reads
// them: the length is read again after any item whose reading may run
// Python code (anything but an exact float, which is read borrowed and
// runs none), and such an item is held while it is read.
std::vector<float> read_list_floats(PyObject* list) {
  Py_ssize_t size = PyList_Size(list);
  std::vector<float> out;
  // The leading run of exact floats: reading them runs no code, so the
  // length holds, and they are stored in place without a capacity test
  // per item (the items exist, so the length is no mere claim).
  out.resize(static_cast<size_t>(size));
  Py_ssize_t i = read_exact_float_run(list, size, out.data());
  out.resize(static_cast<size_t>(i));
  for (; i < size; ++i) {
    PyObject* borrowed = PyList_GetItem(list, i);
    if (PyFloat_CheckExact(borrowed)) {
      out.push_back(static_cast<float>(PyFloat_AsDouble(borrowed)));
      continue;
    }
    double value = 0.0;
    {
      Py_INCREF(borrowed);
      PyRef item = PyRef::steal(borrowed);
      value = read_double(item.get());
    }  // the item let go first: its release may run code too
    out.push_back(static_cast<float>(value));
    size = PyList_Size(list);
  }
  return out;
}

std::vector<float> query_floats(PyObject* obj) {
  refuse_non_sequence(obj);
  if (PyList_CheckExact(obj)) return read_list_floats(obj);
  if (auto fast = floats_from_buffer(obj)) return std::move(*fast);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(sequence_length_hint(obj, kReserveCap)));
  for_each_sequence_item(obj, [&](PyObject* item) { out.push_back(static_cast<float>(read_double(item))); });
  return out;
}

std::vector<uint64_t> query_words(PyObject* obj) {
  refuse_non_sequence(obj);
  if (auto fast = words_from_buffer(obj)) return std::move(*fast);
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(sequence_length_hint(obj, kReserveCap)));
  for_each_sequence_item(obj, [&](PyObject* item) { out.push_back(read_u64_exact(item)); });
  return out;
}

}  // namespace

Py_ssize_t read_exact_float_run(PyObject* list, Py_ssize_t size, float* out) {
  // Reading an item waits on its object, which lies anywhere in the heap:
  // the items kFloatsAhead places on are taken (borrowed, nothing read
  // through them) and their objects asked for while the current one is
  // read. Only the list's own slots are read ahead, never past `size`.
  constexpr Py_ssize_t kFloatsAhead = 64;
  PyObject* ahead[kFloatsAhead];
  Py_ssize_t taken = 0;
  const auto take = [&] {
    PyObject* item = PyList_GetItem(list, taken);
    __builtin_prefetch(item);
    ahead[taken % kFloatsAhead] = item;
    ++taken;
  };
  while (taken < size && taken < kFloatsAhead) take();
  Py_ssize_t i = 0;
  for (; i < size; ++i) {
    PyObject* borrowed = ahead[i % kFloatsAhead];
    if (taken < size) take();
    if (!PyFloat_CheckExact(borrowed)) break;
    out[i] = static_cast<float>(PyFloat_AsDouble(borrowed));
  }
  return i;
}

template <typename T>
std::vector<T> query_vector_from_python(PyObject* obj) {
  if constexpr (std::is_same_v<T, float>) {
    return query_floats(obj);
  } else if constexpr (std::is_same_v<T, F16>) {
    return to_half(query_floats(obj));
  } else {
    static_assert(std::is_same_v<T, uint64_t>);
    return query_words(obj);
  }
}

template std::vector<float> query_vector_from_python<float>(PyObject*);
template std::vector<F16> query_vector_from_python<F16>(PyObject*);
template std::vector<uint64_t> query_vector_from_python<uint64_t>(PyObject*);

InterpreterUnlocked::InterpreterUnlocked() : frames_(detail::suspend_frame_count()) {
  state_ = PyEval_SaveThread();
}

InterpreterUnlocked::~InterpreterUnlocked() {
  PyEval_RestoreThread(state_);
  detail::resume_frame_count(frames_);
}

InterpreterUnlocked::Relocked::Relocked(InterpreterUnlocked& unlocked) : unlocked_(unlocked) {
  PyEval_RestoreThread(unlocked_.state_);
  detail::resume_frame_count(unlocked_.frames_);
}

InterpreterUnlocked::Relocked::~Relocked() {
  unlocked_.frames_ = detail::suspend_frame_count();
  unlocked_.state_ = PyEval_SaveThread();
}

namespace {

// The payload a hit hands over: a share of the store's value, or its own
// value (moved out when the hit list is consumed, copied otherwise).
HitPayload take_payload(SharedHit& h) { return {std::move(h.payload), Json{}}; }
HitPayload take_payload(SearchHit& h) { return {nullptr, std::move(h.payload)}; }
HitPayload take_payload(const SearchHit& h) { return {nullptr, h.payload}; }

// The payload dicts of one call's hits, built on first read, with the
// object keys they share.
class PayloadSource final : public HitPayloadSource {
 public:
  PyRef build(const HitPayload& payload) override { return keys_.json(payload.value()); }

 private:
  JsonKeyCache keys_;
};

template <class Hits>
PyRef hits_list(Hits& hits) {
  CollectorPause pause;
  // Held here too, so that a failure before the first hit is wrapped still
  // frees it.
  LazyObject<HitPayload> holder(HitPayload{}, new PayloadSource);
  // Each hit's record is made straight into its instance: no list of
  // records in between, and no payload moved more than once.
  struct Making {
    Hits& hits;
    HitPayloadSource* source;
  } making{hits, holder.source};
  return wrap_search_hits(
      hits.size(),
      [](void* context, size_t i) -> SearchHitRecord {
        Making& m = *static_cast<Making*>(context);
        auto& h = m.hits[i];
        return {h.id, h.score, LazyObject<HitPayload>(take_payload(h), m.source)};
      },
      &making);
}

}  // namespace

PyRef hits_to_python(const std::vector<SearchHit>& hits) { return hits_list(hits); }

PyRef hits_to_python(std::vector<SearchHit>&& hits) { return hits_list(hits); }

PyRef hits_to_python(std::vector<SharedHit>&& hits) { return hits_list(hits); }

}  // namespace zorvanedb::py
