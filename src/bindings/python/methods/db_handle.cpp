// The ZorvaneDB handle: constructor, type slots and lifecycle methods.
#include "bindings/python/arg_convert.hpp"
#include "bindings/python/methods/db_methods.hpp"
#include "bindings/python/exceptions.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/parsers.hpp"

#include <fmt/format.h>

#include <new>
#include <string_view>
#include <vector>

namespace zorvanedb::py {

namespace {

// ---- constructor ------------------------------------------------------------------

// The constructor runs through the method frame like any method: the "self"
// it sees is the type being instantiated, which takes no access.
PyTypeObject* type_of_types() { return &PyType_Type; }

// Declared early because kConstructor below needs its address, while the definition needs the
// positions in CtorArg that follow.
PyObject* construct_body(PyObject* type_obj, Args& a);

constexpr const char* kCtorSignature =
    "ZorvaneDB($self, path, dim=1536, dtype=\"f32\", sync_mode=\"normal\", load_text_index=False, "
    "auto_build_quiver=True, expected_nodes=None, memory_limit_mb=0, payload_cache_mb=64, "
    "payload_cache_entry_mb=8, access_mode=\"read_write\", missing_index_policy=\"fallback\", "
    "max_query_rows=None, row_overflow=\"throw\")";

// The class shows kZorvaneDbSignature; the frame parses this one. They must
// be the same list.
constexpr bool same_parameters(std::string_view with_self, std::string_view shown) {
  // Cuts "$self, " out of the first text and compares what is left with the second. For
  // "ZorvaneDB($self, path" the cut starts at 10, so "ZorvaneDB(" is compared with the first 10
  // characters shown and the rest from position 17 with the remainder.
  constexpr std::string_view self = "$self, ";
  const size_t at = with_self.find(self);
  return at != std::string_view::npos && with_self.substr(0, at) == shown.substr(0, at) &&
         with_self.substr(at + self.size()) == shown.substr(at);
}
// A default or name changed in only one of the two signatures stops the build here.
static_assert(same_parameters(kCtorSignature, kZorvaneDbSignature));

// Fourteen codes for the fourteen parameters. The two capital U codes are expected_nodes and
// max_query_rows, which may be None and are read with opt_u64.
constexpr MethodSpec kConstructor{kCtorSignature, "", "sussbbUuuussUs", Access::None, ErrorStyle::Typed,
                                  construct_body, type_of_types};

// Parameter positions of the constructor.
enum CtorArg : size_t {
  // The enumerators are used directly as argument indices, from kPath = 0 to kRowOverflow = 13, so
  // their order must follow the signature and the code string.
  kPath, kDim, kDtype, kSyncMode, kLoadTextIndex, kAutoBuildQuiver, kExpectedNodes, kMemoryLimitMb,
  kPayloadCacheMb, kPayloadCacheEntryMb, kAccessMode, kMissingIndexPolicy, kMaxQueryRows, kRowOverflow,
};

// MiB to bytes; sizes of 2^44 MiB or more would not fit in 64 bits.
uint64_t mib_to_bytes(uint64_t mib, const char* name) {
  if (mib >= (uint64_t{1} << 44)) {
    set_error(PyExc_OverflowError, fmt::format("{} 换算字节时溢出", name));
    throw PyErrSet{};
  }
  // The default payload cache of 64 MiB becomes 67108864 bytes.
  return mib << 20;
}

[[noreturn]] void value_error(const char* message) {
  set_error(PyExc_ValueError, message);
  throw PyErrSet{};
}

PyObject* construct_body(PyObject* type_obj, Args& a) {
  // The words and sizes are checked before anything is opened, so a bad argument raises without
  // touching the path.
  OpenOptions options;
  options.sync_mode = parse_sync_mode(a.text(kSyncMode));
  options.memory_limit_bytes = mib_to_bytes(a.u64(kMemoryLimitMb), "memory_limit_mb");
  options.payload_cache_bytes = mib_to_bytes(a.u64(kPayloadCacheMb), "payload_cache_mb");
  options.payload_cache_entry_bytes = mib_to_bytes(a.u64(kPayloadCacheEntryMb), "payload_cache_entry_mb");
  const std::optional<AccessMode> access = parse_access_mode(a.text(kAccessMode));
  if (!access) value_error("access_mode 必须是 read_write / read_only / immutable");
  const std::optional<MissingIndexPolicy> policy = parse_missing_index_policy(a.text(kMissingIndexPolicy));
  if (!policy) value_error("missing_index_policy 必须是 fallback / build_in_memory / error");
  const std::string& row_overflow = a.text(kRowOverflow);
  if (row_overflow != "throw" && row_overflow != "break") value_error("row_overflow 必须是 throw / break");

  options.dim = a.u64(kDim);
  options.expected_nodes = a.opt_u64(kExpectedNodes);
  options.max_query_rows = a.opt_u64(kMaxQueryRows);
  options.storage_mode = StorageMode::Mmap;
  options.auto_build_quiver = a.boolean(kAutoBuildQuiver);
  options.load_text_index = a.boolean(kLoadTextIndex);
  // Only "throw" and "break" get past the check above, so false here always means "throw".
  options.row_overflow_break = row_overflow == "break";
  options.access_mode = *access;
  options.missing_index_policy = *policy;

  // The text is kept beside the parsed type because the instance stores it for its repr.
  const std::string& dtype = a.text(kDtype);
  const std::optional<ElementType> element = parse_element_type(dtype);
  if (!element) value_error("Unsupported dtype. Use 'f32', 'f16', or 'u64'");

  // The runtime element type selects T, and wrapping the result in AnyDatabase gives the
  // instantiations one common return type.
  AnyDatabase db = with_element_type(*element, [&]<class T>() {
    return AnyDatabase(Database<T>::open(a.text(kPath), options));
  });

  // An instance that cannot be created drops the database just opened.
  PyObject* obj = alloc_instance(reinterpret_cast<PyTypeObject*>(type_obj));
  if (!obj) throw PyErrSet{};
  DbObject* self = as_db(obj);
  self->base.borrow = 0;
  // alloc_instance returns storage in which the C++ members have not been constructed, so they are
  // built in place; a plain assignment would act on objects that do not exist yet.
  new (&self->db) AnyDatabase(std::move(db));
  new (&self->dtype) std::string(dtype);
  self->tx_records_hint = 0;
  return obj;
}

// Runs a slot body under the frame's failure mapping with the given access;
// false when it failed (the Python error is set).
template <typename Fn>
bool run_slot(PyObject* self, Fn&& fn) {
  // guarded works with object results, but the slots return integers. None therefore serves as the
  // success token, and its reference is dropped below.
  PyObject* done = guarded(ErrorStyle::None, [&]() -> PyObject* {
    // The access is fixed to Shared, which suits the two callers, db_length and db_contains; a
    // slot that writes could not use this helper as it stands.
    AccessGuard access(self, Access::Shared);
    fn();
    Py_RETURN_NONE;
  });
  if (!done) return false;
  Py_DECREF(done);
  return true;
}

// ---- methods ----------------------------------------------------------------------

PyObject* node_count_body(PyObject* self, Args&) {
  // A null from a failed allocation goes straight back to the frame with the Python error set.
  return PyLong_FromUnsignedLongLong(with_database(self, []<class T>(Database<T>& db) { return db.node_count(); }));
}

PyObject* dim_body(PyObject* self, Args&) {
  return PyLong_FromUnsignedLongLong(with_database(self, []<class T>(Database<T>& db) { return db.dim(); }));
}

PyObject* flush_body(PyObject* self, Args&) {
  with_database(self, []<class T>(Database<T>& db) { db.flush_through_gate(); });
  Py_RETURN_NONE;
}

PyObject* close_body(PyObject* self, Args&) {
  with_database(self, []<class T>(Database<T>& db) { db.close(); });
  Py_RETURN_NONE;
}

PyObject* enter_body(PyObject* self, Args&) {
  // Python binds the returned object to the name after "as" and owns that reference, so one must
  // be added.
  Py_INCREF(self);
  return self;
}

// Closes whether or not the block raised; returning False lets the block's
// exception propagate.
PyObject* exit_body(PyObject* self, Args&) {
  // If closing throws, the error raised from here takes the place of the block's exception, which
  // Python keeps as its context.
  with_database(self, []<class T>(Database<T>& db) { db.close(); });
  Py_RETURN_FALSE;
}

}  // namespace

const MethodSpec kDbNodeCount{"node_count($self)", "", "", Access::Shared, ErrorStyle::None, node_count_body,
                              zorvanedb_type};
const MethodSpec kDbFlush{"flush($self)", "", "", Access::Exclusive, ErrorStyle::Runtime, flush_body, zorvanedb_type};
const MethodSpec kDbDim{"dim($self)", "", "", Access::Shared, ErrorStyle::None, dim_body, zorvanedb_type};
// Entering takes no access and does not look at the database, so it does not check whether the
// handle is still open.
const MethodSpec kDbEnter{"__enter__($self)", "", "", Access::None, ErrorStyle::None, enter_body, zorvanedb_type};
// Python passes three values to __exit__, so the spec must accept them, though the body reads
// none.
const MethodSpec kDbExit{"__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)", "", "ooo",
                         Access::Exclusive, ErrorStyle::Typed, exit_body, zorvanedb_type};
const MethodSpec kDbClose{"close($self)", "显式关闭数据库（落盘后释放资源）", "", Access::Exclusive, ErrorStyle::Typed,
                          close_body, zorvanedb_type};

PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The frame takes the vectorcall layout: positional values, then keyword
  // values, with the keyword names in a tuple.
  const Py_ssize_t nargs = PyTuple_Size(args);
  // The Python error is already set when PyTuple_Size returns -1.
  if (nargs < 0) return nullptr;
  // held keeps the references alive until the call returns, while argv has the bare pointers in
  // the same order.
  std::vector<PyRef> held;
  std::vector<PyObject*> argv;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    held.push_back(PyRef::borrow(PyTuple_GetItem(args, i)));
    argv.push_back(held.back().get());
  }
  PyRef kwnames;
  // Without keywords kwnames stays empty and the frame gets a null pointer, the vectorcall form
  // for no keyword arguments.
  if (kwargs && PyDict_Size(kwargs) > 0) {
    kwnames = PyRef::steal(PyTuple_New(PyDict_Size(kwargs)));
    if (!kwnames) return nullptr;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    // Name and value are stored in the same pass, so name k belongs to argv[nargs + k].
    // ZorvaneDB("a.zdb", dim=8) gives nargs 1, argv with the path and 8, and kwnames ("dim",).
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyDict_Next lends the key, but PyTuple_SetItem takes a reference over, so one is added
      // first.
      Py_INCREF(key);
      PyTuple_SetItem(kwnames.get(), k++, key);
      held.push_back(PyRef::borrow(value));
      argv.push_back(value);
    }
  }
  // nargs counts the positional values only. The type goes in the self position and reaches
  // construct_body as type_obj.
  return call_fast(kConstructor, parsed_spec<kConstructor>(), reinterpret_cast<PyObject*>(type), argv.data(), nargs,
                   kwnames.get());
}

PyObject* db_repr(PyObject* self) {
  // Python calls this slot directly and not through the method frame, so it sets up the failure
  // mapping and the access itself.
  return guarded(ErrorStyle::None, [&]() -> PyObject* {
    AccessGuard access(self, Access::Shared);
    const auto [nodes, dim] = with_database(self, []<class T>(Database<T>& db) {
      const uint64_t n = db.node_count();
      return std::pair<uint64_t, uint64_t>(n, db.dim());
    });
    // An f32 handle with 3 nodes prints as ZorvaneDB(dtype=f32, nodes=3, dim=1536).
    const std::string text = fmt::format("ZorvaneDB(dtype={}, nodes={}, dim={})", as_db(self)->dtype, nodes, dim);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

Py_ssize_t db_length(PyObject* self) {
  uint64_t n = 0;
  // run_slot reports only success, so the count comes out through the captured variable. Returning
  // -1 with an error set is how a length slot signals failure.
  if (!run_slot(self, [&] { n = with_database(self, []<class T>(Database<T>& db) { return db.node_count(); }); })) {
    return -1;
  }
  return static_cast<Py_ssize_t>(n);
}

int db_contains(PyObject* self, PyObject* key) {
  bool found = false;
  const bool ok = run_slot(self, [&] {
    Args::Value id;
    // The key goes through the same 'u' conversion as an integer method argument, so an error
    // thrown for an unsuitable key makes the "in" test raise and not answer False.
    convert_argument(key, 'u', "id", id);
    found = with_database(self, [&]<class T>(Database<T>& db) { return db.contains_node(id.u); });
  });
  // The slot has three answers: 1 for present, 0 for absent and -1 for a pending error, so failure
  // must be told apart before found is read.
  if (!ok) return -1;
  return found ? 1 : 0;
}

}  // namespace zorvanedb::py
